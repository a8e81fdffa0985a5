#!/usr/bin/env python3
"""The Overlay Scene title, overlays run natively against interpreted.

    overlay_scene_bench.py --veldrun V --image CUE --game TOML --bios ROM --toolchain DIR --ovl1 OVL1.BIN
                           --bench bench_overlay_native [--runs N]

A first run with a fresh cache captures and compiles both overlays (as the
title_overlay_scene test does). Then:

1. bench_overlay_native times one call of OVL1's entry (400 rounds, once a
   frame in the scene) from the compiled module against the interpreter, in
   guest instructions per second.
2. The whole scene (six phases of 300 frames, headless and unpaced) runs with
   the module cache and with PSX_OVERLAY_NATIVE_OFF=1, alternately, timed from
   "overlayscene: start" to "overlayscene: done" (wall) and by the program's
   CPU time; the ratios are interpreted over native.
"""
import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "title"))
import overlay_scene_e2e as scene  # noqa: E402

START = "tty: overlayscene: start"
END = "tty: overlayscene: done"


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def one_run(a, home, name, env_extra):
    """(scene wall seconds, program CPU seconds, phase lines) or None."""
    work = os.path.join(home, name)
    os.makedirs(work)
    out_path = os.path.join(work, "out.txt")
    env = dict(os.environ)
    env.update(env_extra)
    cpu0 = children_cpu()
    argv = [os.path.join(home, "veldrun"), "--headless", "--disc", os.path.abspath(a.image),
            "--game", os.path.abspath(a.game), "--bios", os.path.abspath(a.bios)]
    with open(out_path, "wb") as out:
        t0 = time.monotonic()
        proc = subprocess.Popen(argv, cwd=work, stdout=out, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, env=env)
        started = ended = None
        while time.monotonic() - t0 < 300 and ended is None:
            done = proc.poll() is not None
            text = open(out_path, "rb").read().decode("utf-8", "replace")
            now = time.monotonic()
            if started is None and START in text:
                started = now
            if END in text:
                ended = now
            if done:
                break
            time.sleep(0.005)
        if proc.poll() is None:
            proc.kill()
        proc.wait()
    text = open(out_path, "rb").read().decode("utf-8", "replace")
    if started is None or ended is None:
        return None
    return ended - started, children_cpu() - cpu0, scene.phases(text)


def main():
    ap = argparse.ArgumentParser()
    for name in ("veldrun", "image", "game", "bios", "toolchain", "ovl1", "bench"):
        ap.add_argument("--" + name, required=True)
    ap.add_argument("--runs", type=int, default=3)
    a = ap.parse_args()
    home = tempfile.mkdtemp(prefix="overlayscene.bench.")
    try:
        shutil.copy2(a.veldrun, os.path.join(home, "veldrun"))
        # A portable folder: the capture store and the cache stay beside the copy.
        open(os.path.join(home, "portable.txt"), "w").close()
        os.symlink(os.path.abspath(a.toolchain), os.path.join(home, "overlay_toolchain"))
        errors = []
        scene.first_run(a, home, errors)
        folder = scene.module_dir(home)
        if errors or not folder:
            print("the compile run failed: %r" % errors)
            return 1

        env = dict(os.environ, BENCH_OVERLAY_SCENE_MODULES=folder, BENCH_OVERLAY_SCENE_OVL1=os.path.abspath(a.ovl1))
        subprocess.run([a.bench, "--benchmark_filter=Scene"], env=env, check=False)

        native, interp = [], []
        for i in range(a.runs):
            for label, env_extra, into in (("native", {}, native),
                                           ("interp", {"PSX_OVERLAY_NATIVE_OFF": "1"}, interp)):
                r = one_run(a, home, "%s%d" % (label, i), env_extra)
                if r is None:
                    print("%s run %d did not finish the scene" % (label, i))
                    return 1
                into.append(r)
        if len(set(tuple(r[2]) for r in native + interp)) != 1:
            print("the runs computed different phase results")
            return 1
        nw = min(r[0] for r in native)
        iw = min(r[0] for r in interp)
        nc = min(r[1] for r in native)
        ic = min(r[1] for r in interp)
        print("whole scene, best of %d, side by side:" % a.runs)
        print("  native:      %.2f s wall, %.2f s CPU" % (nw, nc))
        print("  interpreted: %.2f s wall, %.2f s CPU" % (iw, ic))
        print("  interpreted / native: %.2fx wall, %.2fx CPU" % (iw / nw, ic / nc))
        return 0
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
