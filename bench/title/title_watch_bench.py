#!/usr/bin/env python3
"""Cost of the debug memory watch on the bundled title's scripted run
(translated code, headless, unpaced), side by side in one run:

- "unarmed": no debug server, so nothing is armed (the plain paths);
- "baseline": the same with another program (--baseline, e.g. a build from
  before the watch hooks), when given;
- "armed": the debug server started with its 22 preset write ranges and 2
  read ranges, plus 8 watchpoints on title RAM armed before the first scene.

Prints each mode's best time from the first scene to the end of the last,
the best processor time of the whole run (user and system, all threads: less
disturbed by other load on the host than the wall clock), and the ratios
against "unarmed".

    title_watch_bench.py --veldrun V --image firstlight_scripted.cue --game game.toml --bios openbios.bin
                         [--baseline V0] [--runs N]
"""
import argparse
import os
import resource
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
from dbg_client import DebugClient, free_port  # noqa: E402

START = "tty: firstlight: scene 0 2D"
END = "tty: firstlight: scripted run complete"
# Eight bytes of title RAM the run writes often: the stack top and the
# scene status block.
WATCHES = [0x801FFF00 + 4 * i for i in range(4)] + [0x801F0000 + 4 * i for i in range(4)]


def one_run(veldrun, image, title, armed, timeout):
    with tempfile.TemporaryDirectory(prefix="firstlight.wbench.") as work:
        out_path = os.path.join(work, "out.txt")
        argv = [os.path.abspath(veldrun), "--headless", "--disc", os.path.abspath(image), "--memcard-dir", work]
        port = free_port() if armed else 0
        if armed:
            argv += ["--debug-port", str(port)]
        with open(out_path, "wb") as out:
            r0 = resource.getrusage(resource.RUSAGE_CHILDREN)
            t0 = time.monotonic()
            proc = subprocess.Popen(argv + title, cwd=work, stdout=out, stderr=subprocess.STDOUT,
                                    stdin=subprocess.DEVNULL)
            if armed:
                client = DebugClient(port=port, timeout=30)
                client.wait_listening(seconds=15)
                for addr in WATCHES:
                    client.request("watch", addr="0x%08X" % addr)
                if client.request("wtrace_stats")["ranges"] != 22:
                    print("armed run: the preset write ranges are missing")
            started = ended = None
            while time.monotonic() - t0 < timeout and proc.poll() is None:
                text = open(out_path, "rb").read().decode("utf-8", "replace")
                now = time.monotonic()
                if started is None and START in text:
                    started = now
                if END in text:
                    ended = now
                    break
                time.sleep(0.005)
            if ended is None and started is not None and proc.poll() is not None:
                # The program may end (machine switched off) between two looks.
                if END in open(out_path, "rb").read().decode("utf-8", "replace"):
                    ended = time.monotonic()
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=30)
            r1 = resource.getrusage(resource.RUSAGE_CHILDREN)
        if started is None or ended is None:
            return None
        cpu = (r1.ru_utime + r1.ru_stime) - (r0.ru_utime + r0.ru_stime)
        return ended - started, cpu


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--veldrun", required=True)
    ap.add_argument("--baseline")
    ap.add_argument("--image", required=True)
    ap.add_argument("--game", required=True)
    ap.add_argument("--bios", required=True)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--timeout", type=int, default=600)
    a = ap.parse_args()
    title = ["--game", os.path.abspath(a.game), "--bios", os.path.abspath(a.bios)]
    modes = [("unarmed", a.veldrun, False), ("armed", a.veldrun, True)]
    if a.baseline:
        modes.insert(1, ("baseline", a.baseline, False))
    best, best_cpu = {}, {}
    # Runs interleave the modes so load changes on the host spread evenly.
    for _ in range(a.runs):
        for label, program, armed in modes:
            r = one_run(program, a.image, title, armed, a.timeout)
            if r is None:
                print("%-9s run did not finish" % label)
                continue
            best[label] = min(best.get(label, r[0]), r[0])
            best_cpu[label] = min(best_cpu.get(label, r[1]), r[1])
    for label, _, _ in modes:
        if label in best:
            print("%-9s best %6.2f s from the first scene to the last, %6.2f s processor time (whole run)"
                  % (label, best[label], best_cpu[label]))
    if "unarmed" in best:
        for label in ("baseline", "armed"):
            if label in best:
                print("%s / unarmed: %.3f wall, %.3f processor" %
                      (label, best[label] / best["unarmed"], best_cpu[label] / best_cpu["unarmed"]))
    return 0 if len(best) == len(modes) else 1


if __name__ == "__main__":
    sys.exit(main())
