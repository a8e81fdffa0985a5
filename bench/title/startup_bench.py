#!/usr/bin/env python3
"""Start-up time of the program on the bundled title: from starting the
process to the line it prints just before the first guest instruction
("veldrun: bios_backend=..."), headless. The program is stopped there.

    startup_bench.py --veldrun V --image DISC --game TOML --bios ROM [--runs N] [--compare-veldrun OTHER]

With --compare-veldrun the two programs alternate run by run (so a busy
machine slows both alike) and the ratio of their medians is printed.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

MARK = b"veldrun: bios_backend="


def one_start(veldrun, a, timeout=30.0):
    """Seconds to the mark, or None when the program ended or hung first."""
    with tempfile.TemporaryDirectory(prefix="veldrun.startup.") as work:
        argv = [os.path.abspath(veldrun), "--headless", "--disc", os.path.abspath(a.image), "--memcard-dir", work,
                "--game", os.path.abspath(a.game), "--bios", os.path.abspath(a.bios)]
        t0 = time.monotonic()
        proc = subprocess.Popen(argv, cwd=work, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL)
        took = None
        try:
            for line in proc.stdout:
                if line.startswith(MARK):
                    took = time.monotonic() - t0
                    break
                if time.monotonic() - t0 > timeout:
                    break
        finally:
            proc.kill()
            proc.wait()
        return took


def median_ms(values):
    return statistics.median(values) * 1000.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--veldrun", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--game", required=True)
    ap.add_argument("--bios", required=True)
    ap.add_argument("--runs", type=int, default=9)
    ap.add_argument("--compare-veldrun")
    a = ap.parse_args()
    programs = [a.veldrun] + ([a.compare_veldrun] if a.compare_veldrun else [])
    times = {p: [] for p in programs}
    one_start(programs[0], a)  # warm the page cache
    for _ in range(a.runs):
        for p in programs:
            t = one_start(p, a)
            if t is None:
                print("startup_bench: %s did not reach the first guest instruction" % p, file=sys.stderr)
                return 1
            times[p].append(t)
    for p in programs:
        print("start-up to the first guest instruction: %7.1f ms median of %d (%s)" % (median_ms(times[p]), a.runs, p))
    if a.compare_veldrun:
        print("ratio %s / %s: %.2f" % (a.compare_veldrun, a.veldrun,
                                       median_ms(times[a.compare_veldrun]) / median_ms(times[a.veldrun])))
    return 0


if __name__ == "__main__":
    sys.exit(main())
