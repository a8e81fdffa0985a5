#!/usr/bin/env python3
"""The title's camera scene with frame generation on the render thread
(hidden window under Xvfb, generation forced): the scene shows each picture
for two vertical blanks, so every flip counts 2 presents, in-between frames
are shown while the camera moves, and the camera solver recovers the
camera motion the scene applies between two pictures (camera_path.h: a turn
of CAM_YAW_STEP GTE units and a move of |(4, 0, 12)| world units).

    title_camera_scene_e2e.py --veldrun V --image DISC --game TOML --bios ROM

Exit status 0 passes, 1 fails, 77 skips (no OpenGL 3.3 core context).
"""
import argparse
import math
import os
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "debug"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
from dbg_client import DebugClient, free_port  # noqa: E402
from missing_tool import missing  # noqa: E402

SKIP = 77
TITLE_START = "tty: firstlight: start"
SCENE = "tty: firstlight: scene 8 CAMERA\n"
SCENE_DONE = "tty: firstlight: scene 8 CAMERA done after 120 frames"
STATUS_ADDR = 0x801F0000
OPTIONS_ADDR = STATUS_ADDR + 0x18
OPTION_CAMERA_SCENE = 4
STATUS_RUNNING = 1
MOVING_FRAMES = 90  # the scene's picture holds still from here

# The motion between two pictures, from camera_path.h.
TURN_DEG = 6 * 360.0 / 4096.0
SHIFT = math.hypot(4, 12)
# The GTE's rotation is 12-bit fixed point and the scene's translation is
# rounded to whole units per picture (up to half a unit on x and on z, so up
# to about 1.4 between two pictures): one solve is close, the mean of several
# closer.
TURN_TOL_DEG = 0.05
SHIFT_TOL = 1.5
MEAN_SHIFT_TOL = 0.4


def status(client):
    magic, scene, phase, frame = struct.unpack("<4I", client.read_ram(STATUS_ADDR, 16))
    return magic, scene, phase, frame


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--veldrun", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--game", required=True)
    ap.add_argument("--bios", required=True)
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="camera.")
    port = free_port()
    env = dict(os.environ, LIBGL_ALWAYS_SOFTWARE="1", SDL_AUDIODRIVER="dummy", PSX_RENDER_THREAD="1",
               PSX_FRAME_GEN="1", PSX_GEOMETRY_CORRECTION="1")
    # Forced: the solver runs at every flip whatever budget a loaded machine
    # leaves, and every in-between frame is redrawn.
    env["PSX_FRAME_GEN_FORCE"] = "1"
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
            time.sleep(0.1)
        return line in text()

    failures = []
    moving = []  # frame_gen replies read while the camera moved
    with open(log, "wb") as out:
        p = subprocess.Popen(argv, cwd=work, env=env, stdout=out, stderr=subprocess.STDOUT)
        try:
            if not wait_for(TITLE_START, 120):
                failures.append("the title never started")
            else:
                client = DebugClient(port)
                client.request("write_ram", addr="0x%08X" % OPTIONS_ADDR, val=OPTION_CAMERA_SCENE)
                if not wait_for(SCENE, 120):
                    failures.append("the camera scene never began")
                deadline = time.monotonic() + 120
                while time.monotonic() < deadline and p.poll() is None:
                    before = status(client)
                    fg = client.request("frame_gen")
                    after = status(client)
                    if before[1] == 8 and before[2] == STATUS_RUNNING and after[2] == STATUS_RUNNING and \
                            2 <= before[3] and after[3] < MOVING_FRAMES:
                        moving.append(fg)
                    if before[1] == 8 and before[2] != STATUS_RUNNING:
                        break
                    time.sleep(0.15)
                if not wait_for(SCENE_DONE, 60):
                    failures.append("the camera scene did not end after 120 frames")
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
        return missing("no OpenGL context")
    for other in ("scene 0 2D done after 120", "scene 1 3D\n", "scene 7 XA STREAM"):
        if "firstlight: " + other in output:
            failures.append("another scene ran in full beside the camera scene: %r" % other)
    solved = [s for s in moving if s.get("verdict_ok") == 1 and s.get("views") == 1]
    for s in moving:
        print("frame_gen: flip_vblanks %s prims %s pairs %s inliers %s angle %s shift %s match_ms %s why %r "
              "noplan %r np %s generated %s" %
              (s.get("flip_vblanks"), s.get("prims"), s.get("pairs"), s.get("inliers"), s.get("cam_angle_deg"),
               s.get("cam_shift"), s.get("match_ms"), s.get("reject_why"), s.get("noplan_why"), s.get("np"),
               s.get("generated")))
    if len(solved) < 2:
        failures.append("the camera was solved in %d of %d samples while it moved" % (len(solved), len(moving)))
    elif not solved[-1].get("generated", 0) > solved[0].get("generated", 0):
        failures.append("no in-between frame was shown while the camera moved")
    for s in solved:
        if s.get("flip_vblanks") != 2:
            failures.append("a picture is not shown for two presents: %r" % s.get("flip_vblanks"))
        if not s.get("pairs", 0) >= 24:
            failures.append("fewer pairs than the solver needs: %r" % s.get("pairs"))
        if abs(s["cam_angle_deg"] - TURN_DEG) > TURN_TOL_DEG:
            failures.append("turn %.3f deg, the scene turns %.3f" % (s["cam_angle_deg"], TURN_DEG))
        if abs(s["cam_shift"] - SHIFT) > SHIFT_TOL:
            failures.append("move %.1f, the scene moves %.2f" % (s["cam_shift"], SHIFT))
    if solved:
        mean = sum(s["cam_shift"] for s in solved) / len(solved)
        if abs(mean - SHIFT) > MEAN_SHIFT_TOL:
            failures.append("mean move %.2f over %d solves, the scene moves %.2f" % (mean, len(solved), SHIFT))
    for f in failures:
        print("FAIL:", f)
    if failures:
        print(output[-3000:])
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
