#!/usr/bin/env python3
"""The layering check on a made-up build tree: a bus object that calls a
debug function, a debug object that defines it, and the allow-list cases.
Usage: machine_layer_test.py <c++ compiler>"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "machine_layer.py")


def compile_to(cxx, root, obj, text):
    path = os.path.join(root, obj)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    src = path + ".cpp"
    with open(src, "w") as f:
        f.write(text)
    subprocess.run([cxx, "-c", "-fPIC", "-o", path, src], check=True)
    return path


def run(root, objs, allow_text):
    args = [sys.executable, CHECK, "--build-root", root]
    if allow_text is not None:
        allow = os.path.join(root, "allow.txt")
        with open(allow, "w") as f:
            f.write(allow_text)
        args += ["--allow", allow]
    p = subprocess.run(args + objs, capture_output=True, text=True)
    return p.returncode, p.stdout


def main(cxx):
    failures = []
    with tempfile.TemporaryDirectory() as root:
        bus = compile_to(cxx, root, "runtime/bus/CMakeFiles/veldrun_bus_objects.dir/bus.cpp.o",
                         "void dbg_probe(int);\nvoid bus_store(int v) { dbg_probe(v); }\n")
        dbg = compile_to(cxx, root, "debug/CMakeFiles/veldrun_debug_objects.dir/probe.cpp.o",
                         "void bus_store(int);\nvoid dbg_probe(int) {}\nvoid dbg_poke() { bus_store(1); }\n")
        # A feature calling the machine is the normal direction.
        lone = compile_to(cxx, root, "gpu/gl/CMakeFiles/veldrun_gl_objects.dir/gl.cpp.o",
                          "void bus_store(int);\nvoid gl_draw() { bus_store(2); }\n")
        objs = [bus, dbg, lone]
        cases = [
            # (what, allow-list text or None, expected exit code, text the output must hold)
            ("a call up into debug/ is reported", None, 1, "calls dbg_probe(int) (defined in debug/)"),
            ("an entry with its reason allows it", "## the probe waits for the hooks table\ndbg_probe(int)\n", 0,
             "1 allowed references to 1 names"),
            ("an entry without a reason fails", "dbg_probe(int)\n", 1, "has no reason"),
            ("an entry nothing references fails", "## why\ndbg_probe(int)\ngone()\n", 1,
             "'gone()' is no longer referenced"),
        ]
        for what, allow, want_rc, want_text in cases:
            rc, out = run(root, objs, allow)
            if rc != want_rc or want_text not in out:
                failures.append(f"{what}: exit {rc}, output:\n{out}")
        # The circle: the bus and debug objects call each other; the GL one only calls in.
        fig = subprocess.run([sys.executable, CHECK, "--build-root", root, "--figures"] + objs,
                             capture_output=True, text=True).stdout
        if "largest circle of mutual references: 2 objects" not in fig or "references into features: 1 to 1" not in fig:
            failures.append(f"figures:\n{fig}")
    for f in failures:
        print(f)
    print("ok" if not failures else f"{len(failures)} cases failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
