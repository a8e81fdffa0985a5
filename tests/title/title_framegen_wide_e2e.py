#!/usr/bin/env python3
"""In-between frames of a native-wide display warped by the solved camera
(hidden window under Xvfb, render thread, generation forced, the
reprojection method). First Light's camera scene runs with widescreen
native-wide at 16:9: a scratch copy of the title's package names the scene
as its gameplay state, so the scene is drawn into a wide surface (106
columns wider). While the camera moves every in-between frame is a warp,
none falls back to a copy, and the wide present shows them.

A burst of present shots over the scene holds generated ('g') and real
('r') frames in the order shown: a generated frame is neither real frame
around it, also in the wide picture's side columns, which the warp moves
with the rest, and its HUD is that of the real frame shown after it, whose
picture it was warped from.

    title_framegen_wide_e2e.py --veldrun V --image DISC --game TOML --bios ROM

Exit status 0 passes, 1 fails, 77 skips (no OpenGL 3.3 core context).
"""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "debug"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
from dbg_client import DebugClient, free_port  # noqa: E402
from missing_tool import missing  # noqa: E402
from png_files import png_read  # noqa: E402

TITLE_START = "tty: firstlight: start"
SCENE = "tty: firstlight: scene 8 CAMERA\n"
STATUS_ADDR = 0x801F0000
OPTIONS_ADDR = STATUS_ADDR + 0x18
OPTION_CAMERA_SCENE = 4
STATUS_RUNNING = 1
MOVING_FRAMES = 90  # the scene's picture holds still from here
WIDE_EXTRA = 106  # 16:9 against 4:3 at 240 lines: 426 - 320 columns
HUD = (210, 190, 100, 40)  # camera_path.h: the fixed HUD panel, native 4:3 pixels
BURST = 12


def wide_package(game):
    """A copy of the title's package whose game.toml makes the camera scene
    (status word 8) native-wide gameplay."""
    folder = tempfile.mkdtemp(prefix="framegen.wide.pkg.")
    package = os.path.join(folder, "package")
    shutil.copytree(os.path.dirname(os.path.abspath(game)), package)
    toml = os.path.join(package, os.path.basename(game))
    with open(toml) as f:
        text = f.read()
    if "[widescreen]" in text:
        return None
    with open(toml, "a") as f:
        f.write('\n[widescreen]\ngameplay_state_addr = "801F0004"\ngameplay_state_values = ["8"]\n'
                'gte_game_mode = true\n')
    return toml


def status(client):
    return struct.unpack("<4I", client.read_ram(STATUS_ADDR, 16))


def differ(a, b, x0=0, x1=None):
    """Pixels of columns x0..x1 whose channels differ by more than 24."""
    (w, h, ra), (_, _, rb) = a, b
    x1 = w if x1 is None else x1
    n = 0
    for y in range(h):
        p, q = ra[y], rb[y]
        if p == q:
            continue
        for x in range(x0, x1):
            i = 3 * x
            if abs(p[i] - q[i]) > 24 or abs(p[i + 1] - q[i + 1]) > 24 or abs(p[i + 2] - q[i + 2]) > 24:
                n += 1
    return n


def hud_rows(img):
    """The HUD panel's pixels (2 pixels in from its edges) as the window
    shows the wide picture."""
    w, h, rows = img
    x, y, pw, ph = HUD
    sx, sy = w / 426.0, h / 240.0
    x0, x1 = int((x + 53) * sx) + 2, int((x + 53 + pw) * sx) - 2
    return [rows[r][3 * x0:3 * x1] for r in range(int(y * sy) + 2, int((y + ph) * sy) - 2)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--veldrun", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--game", required=True)
    ap.add_argument("--bios", required=True)
    a = ap.parse_args()
    toml = wide_package(a.game)
    if not toml:
        print("FAIL: the title's game.toml already has a [widescreen] table")
        return 1
    work = tempfile.mkdtemp(prefix="framegen.wide.")
    port = free_port()
    env = dict(os.environ, LIBGL_ALWAYS_SOFTWARE="1", SDL_AUDIODRIVER="dummy", PSX_RENDER_THREAD="1",
               PSX_FRAME_GEN="1", PSX_FRAME_GEN_FORCE="1", PSX_FRAME_GEN_METHOD="reprojection",
               PSX_GEOMETRY_CORRECTION="1", PSX_PRESENT_SHOT_BURST=str(BURST))
    env.pop("PSX_PRESENT_SHOT_GENERATED", None)
    argv = [a.veldrun, "--disc", a.image, "--game", toml, "--bios", a.bios, "--memcard-dir", work,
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
    samples = []  # frame_gen replies read while the camera moved in the wide picture
    shot = None
    with open(log, "wb") as out:
        p = subprocess.Popen(argv, cwd=work, env=env, stdout=out, stderr=subprocess.STDOUT)
        try:
            if not wait_for(TITLE_START, 120):
                failures.append("the title never started")
            else:
                client = DebugClient(port)
                client.request("display_aspect", num=16, den=9)
                client.request("ws_nw", on=1)
                client.request("write_ram", addr="0x%08X" % OPTIONS_ADDR, val=OPTION_CAMERA_SCENE)
                if not wait_for(SCENE, 120):
                    failures.append("the camera scene never began")
                # A read every half second: reads at every frame kept the
                # frames from pairing on a loaded machine.
                deadline = time.monotonic() + 150
                wide = None
                while time.monotonic() < deadline and p.poll() is None:
                    before = status(client)
                    if before[1] == 8 and before[2] != STATUS_RUNNING:
                        break
                    if not (before[1] == 8 and 2 <= before[3] < MOVING_FRAMES):
                        time.sleep(0.2)
                        continue
                    # The gate opens with the gameplay state: a few frames in.
                    if wide != WIDE_EXTRA:
                        wide = client.request("ws_nw").get("nw_extra")
                        if wide != WIDE_EXTRA and before[3] > 30:
                            failures.append("the camera scene is not native-wide: nw_extra %r" % wide)
                            break
                        if wide != WIDE_EXTRA:
                            time.sleep(0.2)
                            continue
                    fg = client.request("frame_gen")
                    after = status(client)
                    if after[2] == STATUS_RUNNING and after[3] < MOVING_FRAMES:
                        samples.append(fg)
                    # Once generation runs in the wide picture: the burst.
                    if shot is None and len(samples) >= 2 and samples[-1].get("generated", 0) > \
                            samples[0].get("generated", 0):
                        client.request("present_shot", path=os.path.join(work, "shot.png"))
                        shot = {}
                    time.sleep(0.5)
                # The burst is served at the swaps; it ends within BURST frames.
                deadline = time.monotonic() + 60
                while shot is not None and time.monotonic() < deadline and p.poll() is None:
                    time.sleep(0.5)
                    shot = client.request("present_shot_seq")
                    if shot.get("wrote") == 1:
                        break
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
    if "veldrun: render thread on (OpenGL," not in output:
        failures.append("the render thread did not start")
    if len(samples) < 2:
        failures.append("the moving camera scene was read %d times in native-wide" % len(samples))
    else:
        first, last = samples[0], samples[-1]
        gen = last.get("generated", 0) - first.get("generated", 0)
        warped = last.get("reprojected", 0) - first.get("reprojected", 0)
        fallback = last.get("reproject_fallback", 0) - first.get("reproject_fallback", 0)
        print("native-wide camera scene: generated %d, warped %d, fallbacks %d, rejected solves %d over %d samples" %
              (gen, warped, fallback, last.get("rejected", 0) - first.get("rejected", 0), len(samples)))
        if last.get("reproject") != 1:
            failures.append("the reprojection method is not in use: %r" % last.get("reproject"))
        if gen <= 0:
            failures.append("no in-between frame of the native-wide display was shown")
        if "CORVALE_PRESENT path=1 source=426x240" not in output:
            failures.append("no native-wide present was shown")
        # Forced generation redraws a flip whose camera solve was rejected;
        # every other in-between frame is a warp, and no warp falls back.
        rejected = last.get("rejected", 0) - first.get("rejected", 0)
        if warped <= 0 or fallback != 0 or gen - warped > rejected * max(last.get("last_n", 1), 1):
            failures.append("in-between frames not warped: generated %d, warped %d, fallbacks %d, rejected solves %d"
                            % (gen, warped, fallback, rejected))
    files = sorted(n for n in os.listdir(work) if n.startswith("shot.png_"))
    print("burst: %r %s" % (shot, files))
    frames = []  # (kind, image) in presented order
    for n in sorted(files, key=lambda n: int(n.split("_")[1])):
        frames.append((n.split("_")[2], png_read(os.path.join(work, n))))
    judged = changed = 0
    for i in range(1, len(frames) - 1):
        (k0, r0), (kg, g), (k1, r1) = frames[i - 1], frames[i], frames[i + 1]
        if (k0, kg, k1) != ("r", "g", "r"):
            continue
        w = g[0]
        # The columns a 4:3 picture would not have: 53 of the wide 426 on
        # each side, as the window shows them.
        side = w * 53 // 426
        to_prev, to_next = differ(g, r0), differ(g, r1)
        sides_prev = differ(g, r0, 0, side) + differ(g, r0, w - side, w)
        sides_next = differ(g, r1, 0, side) + differ(g, r1, w - side, w)
        print("burst frame %d: %d pixels off the real frame before, %d off the one after; in the side columns "
              "%d and %d" % (i, to_prev, to_next, sides_prev, sides_next))
        judged += 1
        if to_prev == 0 or to_next == 0:
            failures.append("burst frame %d: the in-between frame is a real frame again" % i)
        if sides_prev == 0 or sides_next == 0:
            failures.append("burst frame %d: the side columns were copied, not warped" % i)
        # Still 2D content comes from the real frame the warp starts from,
        # which is shown right after the in-between frame.
        if hud_rows(g) != hud_rows(r1):
            failures.append("burst frame %d: the HUD is not the next real frame's (shots out of order?)" % i)
        changed += hud_rows(r0) != hud_rows(r1)
    if shot is None or not frames:
        failures.append("no burst was shot in the native-wide scene: %r" % shot)
    elif judged == 0:
        failures.append("the burst holds no generated frame between two real ones: %s" % files)
    elif changed == 0:
        failures.append("the HUD never changed between the real frames around a generated one: %s" % files)
    for f in failures:
        print("FAIL:", f)
    if failures:
        print(output[-3000:])
    shutil.rmtree(os.path.dirname(os.path.dirname(toml)), ignore_errors=True)
    if not failures:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
