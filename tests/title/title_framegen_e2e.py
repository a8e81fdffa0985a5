#!/usr/bin/env python3
"""Frame generation asked for with the render thread on the OpenGL back end
(hidden window under Xvfb, First Light scripted, slow-turning cube): the
render thread captures each frame, counts flips, pairs the cube's triangles
with their GTE vertices and solves the camera between frames; the statistics
show it. No in-between frame is shown yet, so "on" is not announced and
nothing is generated.

    title_framegen_e2e.py --veldrun V --image DISC --game TOML --bios ROM

Exit status 0 passes, 1 fails, 77 skips (no OpenGL 3.3 core context).
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "debug"))
from dbg_client import DebugClient, free_port  # noqa: E402

SKIP = 77
TITLE_START = "tty: firstlight: start"
SCENE_3D = "tty: firstlight: scene 1 3D\n"
OPTIONS_ADDR = "0x801F0018"  # the title's status block: options word
OPTION_SLOW_CUBE = 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--veldrun", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--game", required=True)
    ap.add_argument("--bios", required=True)
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="framegen.")
    port = free_port()
    env = dict(os.environ, LIBGL_ALWAYS_SOFTWARE="1", SDL_AUDIODRIVER="dummy", PSX_RENDER_THREAD="1",
               PSX_FRAME_GEN="1", PSX_GEOMETRY_CORRECTION="1")
    env.pop("PSX_FRAME_GEN_FORCE", None)
    argv = [a.veldrun, "--disc", a.image, "--game", a.game, "--bios", a.bios, "--memcard-dir", work,
            "--renderer", "opengl", "--hidden-window", "--debug-port", str(port)]
    log = os.path.join(work, "out.txt")

    def text():
        with open(log, "rb") as f:
            return f.read().decode(errors="replace")

    def wait_for(line, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and p.poll() is None:
            if line in text():
                return True
            time.sleep(0.2)
        return line in text()

    failures = []
    stats = []
    with open(log, "wb") as out:
        p = subprocess.Popen(argv, cwd=work, env=env, stdout=out, stderr=subprocess.STDOUT)
        try:
            if not wait_for(TITLE_START, 120):
                failures.append("the title never started")
            else:
                client = DebugClient(port)
                client.request("write_ram", addr=OPTIONS_ADDR, val=OPTION_SLOW_CUBE)
                if not wait_for(SCENE_3D, 120):
                    failures.append("the 3D scene never began")
                # Sample while the cube turns; keep the sample that solved most.
                for _ in range(6):
                    time.sleep(0.5)
                    stats.append(client.request("frame_gen"))
        finally:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
    output = text()
    if "OpenGL context created" not in output:
        print("skip: no OpenGL context")
        return SKIP
    if "veldrun: render thread on" not in output:
        failures.append("the render thread did not start")
    if "Smooth motion (frame generation) on" in output:
        failures.append("'on' announced although no in-between frame is shown")
    if stats:
        last = stats[-1]
        best = max(stats, key=lambda s: s.get("pairs", 0))
        print("frame_gen: flips %s dups %s src_triangles %s; best solve: prims %s views %s pairs %s match_ms %s "
              "reject_why %r noplan_why %r" % (last.get("flips"), last.get("dups"), last.get("src_triangles"),
                                               best.get("prims"), best.get("views"), best.get("pairs"),
                                               best.get("match_ms"), best.get("reject_why"),
                                               best.get("noplan_why")))
        if last.get("enabled") != 1 or last.get("active") != 1:
            failures.append("frame generation not enabled on the render thread: %r" % last)
        if not last.get("flips", 0) > 10:
            failures.append("no flips counted: %r" % last.get("flips"))
        if not last.get("src_triangles", 0) > 0:
            failures.append("no GTE projection reached the capture")
        if last.get("generated") != 0:
            failures.append("frames generated: %r" % last.get("generated"))
        # The cube's vertices carry the same ids in both buffers' frames.
        if not any(s.get("prims", 0) > 0 and s.get("views", 0) >= 1 and s.get("pairs", 0) > 0 for s in stats):
            failures.append("the cube's vertices were never paired between frames")
    elif not failures:
        failures.append("no statistics read")
    for f in failures:
        print("FAIL:", f)
    if failures:
        print(output[-3000:])
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
