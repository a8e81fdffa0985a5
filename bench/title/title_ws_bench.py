#!/usr/bin/env python3
"""The cost of the automatic widescreen gate on the bundled title's scripted
run: translated, headless and unpaced, timed from the first scene to the end
of the last, with widescreen off (4:3) and on (a 16:9 display, no title
mode: the gate decides every frame and primitive by itself), squashed and
native-wide. All runs start the debug server and put the same requests to
it; only their values differ, and they land before the title's first
scene. The runs alternate, so a busy machine slows both alike; the best of
each is printed side by side with the gate's answers in the 3D scene.

--callgrind runs each arm once under callgrind instead (the arms side by
side, a load-free measure): the whole run's instructions and the share of
them spent in the widescreen code (functions of the enhance/widescreen*,
enhance/gpu_ws* and gpu/gpu_ws* files, their own instructions).

    title_ws_bench.py --veldrun V --image firstlight_scripted.cue --game game.toml --bios openbios.bin [--runs N]
                      [--callgrind]
"""
import argparse
import os
import resource
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
from dbg_client import DebugClient, free_port  # noqa: E402

GUEST_FRAMES = 8 * 120
START = "tty: firstlight: scene 0 2D"
SCENE_3D = "tty: firstlight: scene 1 3D"
END = "tty: firstlight: scripted run complete"
ARMS = (("off", False, False), ("on", True, False), ("on native-wide", True, True))


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def one_run(a, wide, native_wide, timeout, profile=None):
    """(scene seconds, CPU seconds, gate answers in the 3D scene) or an error text; profile names the
    callgrind output file to run the program under callgrind."""
    cpu0 = children_cpu()
    port = free_port()
    with tempfile.TemporaryDirectory(prefix="firstlight.wsbench.") as work:
        out_path = os.path.join(work, "out.txt")
        prefix = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + profile] if profile else []
        argv = prefix + [os.path.abspath(a.veldrun), "--headless", "--disc", os.path.abspath(a.image), "--memcard-dir", work,
                "--game", os.path.abspath(a.game), "--bios", os.path.abspath(a.bios), "--debug-port", str(port)]
        with open(out_path, "wb") as out:
            proc = subprocess.Popen(argv, cwd=work, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            try:
                client = DebugClient(port=port, timeout=600 if profile else 30)
                client.wait_listening(seconds=600 if profile else 30)
                # The same two requests in both runs; only their values differ.
                client.request("display_aspect", num=16 if wide else 4, den=9 if wide else 3)
                client.request("ws_nw", on=1 if native_wide else 0)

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


WIDESCREEN_FILES = ("enhance/widescreen", "enhance/gpu_ws", "gpu/gpu_ws")


def profile_totals(path):
    """(all instructions, instructions of the widescreen code's own functions)."""
    out = subprocess.run(["callgrind_annotate", "--inclusive=no", "--auto=no", "--threshold=100", path], capture_output=True,
                         text=True, check=True).stdout
    total = ws = 0
    for line in out.splitlines():
        parts = line.split()
        if not parts:
            continue
        count = parts[0].replace(",", "")
        if not count.isdigit():
            continue
        if "PROGRAM TOTALS" in line:
            total = int(count)
        elif any(f in line for f in WIDESCREEN_FILES):
            ws += int(count)
    return total, ws


def callgrind(a):
    results, threads = {}, []
    work = tempfile.mkdtemp(prefix="firstlight.wsprofile.")
    for label, wide, nw in ARMS:
        path = os.path.join(work, "callgrind.%s" % label.replace(" ", "_"))

        def arm(label=label, wide=wide, nw=nw, path=path):
            results[label] = (one_run(a, wide, nw, 6 * a.timeout, profile=path), path)

        threads.append(threading.Thread(target=arm))
        threads[-1].start()
    for t in threads:
        t.join()
    base = None
    for label, _, _ in ARMS:
        r, path = results[label]
        if isinstance(r, str):
            print("widescreen %s: %s" % (label, r))
            return 1
        total, ws = profile_totals(path)
        base = base or total
        print("widescreen %-14s %14d instructions (%.3fx off), widescreen code %12d (%.2f%% of the run); gate %s"
              % (label, total, total / base, ws, 100.0 * ws / total, r[2]))
    print("profiles kept in %s" % work)
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--veldrun", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--game", required=True)
    ap.add_argument("--bios", required=True)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--timeout", type=int, default=600)
    ap.add_argument("--callgrind", action="store_true")
    a = ap.parse_args()
    if a.callgrind:
        return callgrind(a)
    best = {}
    for _ in range(a.runs):
        for label, wide, nw in ARMS:
            r = one_run(a, wide, nw, a.timeout)
            if isinstance(r, str):
                print("widescreen %s: %s" % (label, r))
                return 1
            if label not in best or r[0] < best[label][0]:
                best[label] = r
    for label, _, _ in ARMS:
        s, c, gate = best[label]
        print("widescreen %-14s %d guest frames in %6.2f s (%6.1f frames/s), CPU %6.2f s; gate in the 3D scene %s"
              % (label, GUEST_FRAMES, s, GUEST_FRAMES / s, c, gate))
    for label, _, _ in ARMS[1:]:
        print("widescreen %s (automatic gate) / off: %.3fx scene time, %.3fx CPU (best of %d each)"
              % (label, best[label][0] / best["off"][0], best[label][1] / best["off"][1], a.runs))
    return 0


if __name__ == "__main__":
    sys.exit(main())
