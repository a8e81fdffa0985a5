#!/usr/bin/env python3
"""The cost of the automatic widescreen gate on the bundled title's scripted
run: translated, headless and unpaced, timed from the first scene to the end
of the last, with widescreen off (4:3) and on (a 16:9 display, native-wide,
no title mode: the gate decides every frame and primitive by itself). Both
runs start the debug server and put the same requests to it; only the "on"
run's first two requests switch widescreen on, before the title's first
scene. The runs alternate, so a busy machine slows both alike; the best of
each is printed side by side with the gate's answers in the 3D scene.

    title_ws_bench.py --veldrun V --image firstlight_scripted.cue --game game.toml --bios openbios.bin [--runs N]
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

GUEST_FRAMES = 8 * 120
START = "tty: firstlight: scene 0 2D"
SCENE_3D = "tty: firstlight: scene 1 3D"
END = "tty: firstlight: scripted run complete"


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def one_run(a, wide, timeout):
    """(scene seconds, CPU seconds, gate answers in the 3D scene) or an error text."""
    cpu0 = children_cpu()
    port = free_port()
    with tempfile.TemporaryDirectory(prefix="firstlight.wsbench.") as work:
        out_path = os.path.join(work, "out.txt")
        argv = [os.path.abspath(a.veldrun), "--headless", "--disc", os.path.abspath(a.image), "--memcard-dir", work,
                "--game", os.path.abspath(a.game), "--bios", os.path.abspath(a.bios), "--debug-port", str(port)]
        with open(out_path, "wb") as out:
            proc = subprocess.Popen(argv, cwd=work, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            try:
                client = DebugClient(port=port, timeout=30)
                client.wait_listening(seconds=30)
                # The same two requests in both runs; only their values differ.
                client.request("display_aspect", num=16 if wide else 4, den=9 if wide else 3)
                client.request("ws_nw", on=1 if wide else 0)

                def text():
                    return open(out_path, "rb").read().decode("utf-8", "replace")

                if START in text():
                    return "widescreen was set after the first scene began"
                t0 = time.monotonic()
                started = ended = gate = None
                while time.monotonic() - t0 < timeout and proc.poll() is None:
                    t, now = text(), time.monotonic()
                    if started is None and START in t:
                        started = now
                    if gate is None and SCENE_3D in t:
                        ws = client.request("gpu_state")["ws"]
                        gate = {k: ws[k] for k in ("mode", "game_mode", "present_native_43", "nw_extra")}
                    if END in t:
                        ended = now
                        break
                    time.sleep(0.005)
            finally:
                if proc.poll() is None:
                    proc.send_signal(signal.SIGTERM)
                proc.wait(timeout=30)
    if started is None or ended is None:
        return "the run did not finish"
    return ended - started, children_cpu() - cpu0, gate


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--veldrun", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--game", required=True)
    ap.add_argument("--bios", required=True)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--timeout", type=int, default=600)
    a = ap.parse_args()
    best = {}
    for _ in range(a.runs):
        for label, wide in (("off", False), ("on", True)):
            r = one_run(a, wide, a.timeout)
            if isinstance(r, str):
                print("widescreen %s: %s" % (label, r))
                return 1
            if label not in best or r[0] < best[label][0]:
                best[label] = r
    for label in ("off", "on"):
        s, c, gate = best[label]
        print("widescreen %-3s %d guest frames in %6.2f s (%6.1f frames/s), CPU %6.2f s; gate in the 3D scene %s"
              % (label, GUEST_FRAMES, s, GUEST_FRAMES / s, c, gate))
    print("widescreen on (automatic gate) / off: %.3fx scene time, %.3fx CPU (best of %d each)"
          % (best["on"][0] / best["off"][0], best["on"][1] / best["off"][1], a.runs))
    return 0


if __name__ == "__main__":
    sys.exit(main())
