#!/usr/bin/env python3
"""Speed of the whole machine on the bundled title: its scripted run (eight
scenes of 120 guest frames) headless and unpaced, timed from the first scene
to the end of the last, as guest frames per host second and as a multiple of
real time (59.94 frames a second). The program is given the title's
game.toml, so it runs the title's translated code; then the same with the
interpreter forced.

    title_bench.py --veldrun V --image firstlight_scripted.cue --game game.toml --bios openbios.bin [--runs N]
                   [--env NAME=VALUE ...]

--env adds environment switches to every run, e.g. PSX_GEOMETRY_CORRECTION=1
to time precision geometry against a run without it.

--compare-env NAME=VALUE (repeatable) times the translated run without and
with those switches and prints the ratio of the whole runs' wall times.

--compare-veldrun OTHER times the translated run of OTHER (a program built
without some feature) beside the given program and prints the ratio the same
way ("with" is the given program). The runs of the two alternate, so a busy
machine slows both alike.
"""
import argparse
import os
import resource
import signal
import subprocess
import sys
import tempfile
import time

GUEST_FRAMES = 8 * 120
NTSC_FPS = 59.94
START = "tty: firstlight: scene 0 2D"
END = "tty: firstlight: scripted run complete"


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def one_run(veldrun, image, title, env_extra, timeout, mode="--headless"):
    """(scene time, whole run, the program's CPU seconds) or None."""
    cpu0 = children_cpu()
    with tempfile.TemporaryDirectory(prefix="firstlight.bench.") as work:
        out_path = os.path.join(work, "out.txt")
        env = dict(os.environ)
        env.update(env_extra)
        with open(out_path, "wb") as out:
            t0 = time.monotonic()
            proc = subprocess.Popen([os.path.abspath(veldrun), mode, "--disc", os.path.abspath(image),
                                     "--memcard-dir", work] + title, cwd=work, stdout=out,
                                    stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env)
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
            if ended is None and proc.poll() is not None:
                # The program may end (machine switched off) between two looks.
                now = time.monotonic()
                text = open(out_path, "rb").read().decode("utf-8", "replace")
                if started is not None and END in text:
                    ended = now
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=30)
        if started is None or ended is None:
            return None
        return ended - started, ended - t0, children_cpu() - cpu0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--veldrun", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--game", required=True)
    ap.add_argument("--bios", required=True)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--timeout", type=int, default=600)
    ap.add_argument("--env", action="append", default=[])
    ap.add_argument("--compare-env", action="append", default=[])
    ap.add_argument("--compare-veldrun")
    a = ap.parse_args()
    extra = dict(e.split("=", 1) for e in a.env if "=" in e)
    compare = dict(e.split("=", 1) for e in a.compare_env if "=" in e)
    status = 0
    title = ["--game", os.path.abspath(a.game), "--bios", os.path.abspath(a.bios)]
    modes = (("translated", a.veldrun, dict(extra)), ("interpreted", a.veldrun, dict(extra, PSX_FORCE_INTERP="1")))
    if compare:
        modes = (("without", a.veldrun, dict(extra)), ("with", a.veldrun, dict(extra, **compare)))
    elif a.compare_veldrun:
        modes = (("without", a.compare_veldrun, dict(extra)), ("with", a.veldrun, dict(extra)))
    whole = {}
    cpu = {}
    bests = {}
    for _ in range(a.runs):
        for label, program, env in modes:
            r = one_run(program, a.image, title, env, a.timeout)
            if r is None:
                print("%-12s run did not finish" % label)
                status = 1
                continue
            if label not in bests or r[0] < bests[label][0]:
                bests[label] = r
    for label, _, _ in modes:
        best = bests.get(label)
        if best:
            fps = GUEST_FRAMES / best[0]
            print("%-12s %4d guest frames in %6.2f s: %7.1f frames/s, %5.2fx real time (whole run with boot %.2f s, "
                  "CPU %.2f s)" % (label, GUEST_FRAMES, best[0], fps, fps / NTSC_FPS, best[1], best[2]))
            whole[label] = best[1]
            cpu[label] = best[2]
    if (compare or a.compare_veldrun) and len(whole) == 2:
        what = " ".join(a.compare_env) if compare else "%s (against %s)" % (a.veldrun, a.compare_veldrun)
        print("with %s: whole run %.2fx the time without (CPU time of the best runs %.2fx)"
              % (what, whole["with"] / whole["without"], cpu["with"] / cpu["without"]))
    return status


if __name__ == "__main__":
    sys.exit(main())
