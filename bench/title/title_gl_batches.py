#!/usr/bin/env python3
"""Batching of the OpenGL back end on each scene of the bundled title: draw
commands (GP0 primitives, debug command gpu_state) and batch draws
(non-empty batch flushes, debug command batch_sites) per guest frame while a
scene runs, and primitives per batch draw, at internal scale 1 and 4 (GL
draws every primitive at both). Run under Xvfb:

    xvfb-run -a -s "-screen 0 1024x768x24" title_gl_batches.py --veldrun V --image DISC [--game TOML --bios ROM]
"""
import argparse
import os
import struct
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "title"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
from dbg_client import DebugClient, DebugError, free_port  # noqa: E402
import title_e2e as t  # noqa: E402


def sample(client):
    state = client.request("gpu_state")
    sites = client.request("batch_sites")
    flushes = sum(c for _, c in sites["tex"]) + sum(c for _, c in sites["flat"])
    return client.frame(), state["gp0_draw"], flushes


def one_scale(a, lines):
    a.opengl = True
    port = free_port()
    state = tempfile.mkdtemp(prefix="firstlight.batches.")
    env = {"LIBGL_ALWAYS_SOFTWARE": "1", "SDL_AUDIODRIVER": "dummy", "PSX_INTERNAL_RESOLUTION": lines}
    run = t.Run(a.veldrun, a.image, extra=["--debug-port", str(port), "--memcard-dir", state], env=env, title=a)
    client = DebugClient(port=port, timeout=60)
    starts, holds = {}, {}
    try:
        client.wait_listening(seconds=30)
        deadline = time.monotonic() + a.timeout
        while time.monotonic() < deadline and run.proc.poll() is None:
            try:
                st = struct.unpack("<6I", client.read_ram(t.STATUS_ADDR, 24))
                if st[0] != t.STATUS_MAGIC:
                    continue
                if st[2] == t.STATUS_DONE:
                    break
                scene = st[1]
                if scene not in starts:
                    starts[scene] = sample(client)
                elif st[2] == t.STATUS_HOLDING and scene not in holds:
                    holds[scene] = sample(client)
            except DebugError:
                pass  # the machine was busy for a moment: ask again
            except OSError:
                break  # the program ended
            time.sleep(0.001)
    finally:
        try:
            client.quit()
        except OSError:
            pass
        run.stop()
    return starts, holds


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--veldrun", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--game")
    ap.add_argument("--bios")
    ap.add_argument("--timeout", type=int, default=600)
    a = ap.parse_args()
    for scale, lines in ((1, "240"), (4, "960")):
        starts, holds = one_scale(a, lines)
        print("internal scale %d" % scale)
        for scene, name in enumerate(t.SCENES):
            if scene not in starts or scene not in holds:
                print("  scene %d %-12s not sampled" % (scene, name))
                continue
            (f0, p0, d0), (f1, p1, d1) = starts[scene], holds[scene]
            frames = max(1, f1 - f0)
            prims, draws = (p1 - p0) / frames, (d1 - d0) / frames
            ratio = "%.1f" % (prims / draws) if draws else "-"
            print("  scene %d %-12s %7.1f primitives/frame %6.1f batch draws/frame  %s primitives per draw"
                  % (scene, name, prims, draws, ratio))
    return 0


if __name__ == "__main__":
    sys.exit(main())
