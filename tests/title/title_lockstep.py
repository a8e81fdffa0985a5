#!/usr/bin/env python3
"""The function-level lockstep comparison on the bundled title's translated
code: over 60 frames of the 3D scene every compiled segment entered from the
dispatcher is recorded and replayed in the interpreter. The comparison must
check segments, find no divergence, stop counting after its window and leave
the scene running.

    title_lockstep.py --veldrun V --image DISC --game TOML --bios ROM

Exit status 0 passes, 1 fails, 77 skips.
"""
import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "debug"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
from dbg_client import DebugClient, free_port  # noqa: E402
from title_e2e import SKIP, Run, report  # noqa: E402

SCENE_3D = "tty: firstlight: scene 1 3D\n"
SCENE_AFTER_3D = "tty: firstlight: scene 2 "
WINDOW = 60


class Title:
    def __init__(self, game, bios):
        self.game, self.bios = game, bios


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--veldrun", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--game", required=True)
    ap.add_argument("--bios", required=True)
    a = ap.parse_args()
    errors = []
    port = free_port()
    run = Run(a.veldrun, a.image, ["--debug-port", str(port)], {}, Title(a.game, a.bios))
    client = DebugClient(port=port, timeout=60)
    try:
        try:
            client.wait_listening(seconds=15)
        except OSError:
            print("SKIP: this build starts no debug server for --debug-port")
            return SKIP
        if not run.wait_for(SCENE_3D, 120):
            return report(["the 3D scene never started"], run.text()[-2000:])
        lo = client.frame() + 2
        hi = lo + WINDOW - 1
        armed = client.request("lockstep_func", lo=lo, hi=hi)["lockstep_func"]
        if armed["window"] != [lo, hi] or armed["segments_checked"] != 0:
            errors.append("window not set: %r" % armed)
        client.wait_frame_after(hi + 2, seconds=120, poll=0.01)
        rep = client.request("lockstep_func")["lockstep_func"]
        if rep["found"] != 0 or rep["kind"] != "none":
            errors.append("divergence in correct translated code: %r" % rep)
        if rep["segments_checked"] <= 0:
            errors.append("no segment checked in the window: %r" % rep)
        if rep["skipped_disabled"] <= 0:
            errors.append("calls after the window were not counted as outside it: %r" % rep)
        later = client.request("lockstep_func")["lockstep_func"]
        if later["segments_checked"] != rep["segments_checked"]:
            errors.append("segments still checked after the window: %r then %r" % (rep, later))
        if SCENE_AFTER_3D not in run.text() and not run.wait_for(SCENE_AFTER_3D, 120):
            errors.append("the title did not go on to the next scene")
        print("segments_checked=%d skipped_irq=%d skipped_unhandled=%d" %
              (rep["segments_checked"], rep["skipped_irq"], rep["skipped_unhandled"]))
    finally:
        run.stop()
    return report(errors, "")


if __name__ == "__main__":
    sys.exit(main())
