#!/usr/bin/env python3
"""The reachability check on a made-up program: main calls one function of a
folder that also holds two functions nobody calls and a file-local helper,
beside a translated unit in the build tree; and the allow-list cases.
Usage: unreached_test.py <c++ compiler>"""
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "unreached.py")


def compile_to(cxx, build, src_path, obj, text, sections=True):
    os.makedirs(os.path.dirname(src_path), exist_ok=True)
    with open(src_path, "w") as f:
        f.write(text)
    path = os.path.join(build, obj)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    cmd = [cxx, "-O2", "-c", "-o", obj, src_path]
    if sections:
        cmd[2:2] = ["-ffunction-sections", "-fdata-sections"]
    subprocess.run(cmd, check=True, cwd=build)
    return path, {"directory": build, "command": " ".join(cmd), "file": src_path}


def run(cxx, src, build, objs, allow_text, report=False):
    args = [sys.executable, CHECK, "--build-root", build, "--source-root", src, "--cxx", cxx]
    if allow_text is not None:
        allow = os.path.join(build, "allow.txt")
        with open(allow, "w") as f:
            f.write(allow_text)
        args += ["--allow", allow]
    if report:
        args.append("--report")
    p = subprocess.run(args + objs, capture_output=True, text=True)
    return p.returncode, p.stdout + p.stderr


def main(cxx):
    failures = []
    with tempfile.TemporaryDirectory() as src:
        build = os.path.join(src, "build")
        entries = []
        objs = []
        units = [
            ("app/main.cpp", "app/main.o",
             "int spu_used(int);\nint gen_entry();\nint main(int c, char**) { return spu_used(c) + gen_entry(); }\n",
             True),
            ("spu/voice.cpp", "spu/voice.o",
             "static int helper(int v) { return v * 3 + 1; }\n"
             "int spu_used(int v) { return v + 1; }\n"
             "int spu_unused(int v) { return helper(v) + 7; }\n"
             "int spu_only_test(int v) { return v * 5; }\n",
             True),
            # Translated code: one section, and whatever it names counts as used.
            (os.path.join(build, "generated", "gen.cpp"), "gen.o",
             "int gen_entry() { return 4; }\nint gen_unused() { return 5; }\n", False),
        ]
        for rel, obj, text, sections in units:
            path, entry = compile_to(cxx, build, os.path.join(src, rel), obj, text, sections)
            objs.append(path)
            entries.append(entry)
        with open(os.path.join(build, "compile_commands.json"), "w") as f:
            json.dump(entries, f)
        cases = [
            # (what, allow-list text or None, expected exit code, texts the output must hold, texts it must not)
            ("a function nothing calls is reported with its folder", None, 1,
             ["spu: spu_unused(int) has no caller", "spu: spu_only_test(int) has no caller"],
             ["spu_used", "helper", "gen_unused", "main"]),
            ("entries with their reason pass", "## test seam\nspu_only_test(int)\n## dead\nspu_unused(int)\n", 0,
             ["every unreached function has its reason (2 listed, in 1 folders)"], []),
            ("an entry without a reason fails", "spu_only_test(int)\nspu_unused(int)\n", 1, ["has no reason"], []),
            ("an entry that is called now fails", "## why\nspu_only_test(int)\nspu_unused(int)\nspu_used(int)\n", 1,
             ["'spu_used(int)' is no longer unreached"], []),
            ("a missing entry fails", "## why\nspu_unused(int)\n", 1, ["spu_only_test(int) has no caller"], []),
        ]
        for what, allow, want_rc, want, unwanted in cases:
            rc, out = run(cxx, src, build, objs, allow)
            if rc != want_rc or any(w not in out for w in want) or any(u in out for u in unwanted):
                failures.append(f"{what}: exit {rc}, output:\n{out}")
        rc, out = run(cxx, src, build, objs, "## test seam\nspu_only_test(int)\n", report=True)
        if rc != 0 or "never references: 2" not in out or "spu: 2" not in out or \
                "spu_unused(int)    [NO REASON]" not in out or "spu_only_test(int)    [test seam]" not in out:
            failures.append(f"report: exit {rc}, output:\n{out}")
        # An object the compile database does not know is an error, not a silent skip.
        stray, _ = compile_to(cxx, build, os.path.join(src, "spu/stray.cpp"), "spu/stray.o", "int stray() { return 1; }\n")
        rc, out = run(cxx, src, build, objs + [stray], None)
        if rc == 0 or "not in" not in out:
            failures.append(f"unknown object: exit {rc}, output:\n{out}")
    for f in failures:
        print(f)
    print("ok" if not failures else f"{len(failures)} cases failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
