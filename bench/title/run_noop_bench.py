#!/usr/bin/env python3
"""Time from starting ./run.sh, with nothing to install or build, to the
bundled title's first guest instruction (the line "veldrun: bios_backend="),
headless; the run is stopped there. Build once first (./run.sh or
scripts/build.sh build ...), then:

    bench/title/run_noop_bench.py [--runs N]

It is not a ninja target: run.sh builds the same tree itself.
"""
import argparse
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MARK = b"veldrun: bios_backend="


def one_run(timeout=60.0):
    title = os.path.join(ROOT, "build", "guest", "titles", "firstlight")
    with tempfile.TemporaryDirectory(prefix="veldrun.runsh.") as work:
        argv = [os.path.join(ROOT, "run.sh"), "--headless", "--game", os.path.join(title, "package", "game.toml"),
                "--bios", os.path.join(ROOT, "build", "app", "bios", "openbios.bin"),
                "--disc", os.path.join(title, "disc", "firstlight_scripted.cue"), "--memcard-dir", work]
        t0 = time.monotonic()
        proc = subprocess.Popen(argv, cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, start_new_session=True)
        took = None
        try:
            for line in proc.stdout:
                if line.startswith(MARK):
                    took = time.monotonic() - t0
                    break
                if time.monotonic() - t0 > timeout:
                    break
        finally:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        return took


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=7)
    a = ap.parse_args()
    one_run()  # settles a first configure or build and warms the page cache
    times = []
    for _ in range(a.runs):
        t = one_run()
        if t is None:
            print("run_noop_bench: ./run.sh did not reach the first guest instruction", file=sys.stderr)
            return 1
        times.append(t)
    print("no-op ./run.sh to the first guest instruction: %.2f s median of %d (min %.2f, max %.2f)" %
          (statistics.median(times), a.runs, min(times), max(times)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
