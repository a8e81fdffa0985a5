#!/usr/bin/env python3
"""First Light's 3D scene through the OpenGL post effects, in a hidden window
under Xvfb at internal scale 2 (so the cube is drawn by GL and marks its
pixels as bloom and mask sources). The window picture is read back before
the swap (debug command present_shot) while the scene holds its still
picture, and compared with a reviewed golden per effect:

- one run switches bloom (strength 1), fxaa and fxaa_hq in turn through the
  debug commands bloom and post_aa, with a plain picture first;
- one run loads the player preset corvale-postfx/three.pfx (a half-size
  rgba16f pass, a pass on its result, a last pass with a mask input and a
  screen blend) through PSX_POST_SHADER and checks its status line.

    title_postfx_e2e.py --veldrun V --image DISC --game TOML --bios ROM --golden DIR [--update]

Tolerance: a pixel counts as different when one of its channels is more than
1 level (of 255) from the golden; at most 0.5 % of the pixels may differ.
The tolerance is that tight because bloom at strength 1 moves the cube's
pixels by 1 or 2 levels only. Each effect must also change at least 1 % of
the plain picture's pixels, and fxaa_hq must differ from fxaa, so a golden
taken with the wrong effect cannot pass. --update writes the pictures as new goldens (look at
them before committing).

Exit status 0 passes, 1 fails, 77 skips (no Xvfb or no OpenGL 3.3 core
context).
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "debug"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
from dbg_client import DebugClient, DebugError, free_port  # noqa: E402
from png_files import png_read, png_write  # noqa: E402
import title_e2e as t  # noqa: E402
from missing_tool import missing  # noqa: E402

SKIP = 77
CHANNEL_LEVELS = 1
CHANGED_FRACTION = 0.01
PIXEL_FRACTION = 0.005
CUBE_SCENE = 1
OPTIONS_ADDR = t.STATUS_ADDR + 0x18
OPTION_LONG_SCENES = 2  # the scene holds for 70 frames instead of 30
PRESET = os.path.join(HERE, "corvale-postfx", "three.pfx")
BASE_ENV = {"LIBGL_ALWAYS_SOFTWARE": "1", "SDL_AUDIODRIVER": "dummy", "PSX_INTERNAL_RESOLUTION": "480",
            "PSX_GEOMETRY_CORRECTION": "1"}
# name -> (debug commands setting the effect)
SWITCHED = [
    ("plain", [("bloom", {"strength": 0}), ("post_aa", {"mode": 0})]),
    ("bloom", [("bloom", {"strength": 1}), ("post_aa", {"mode": 0})]),
    ("fxaa", [("bloom", {"strength": 0}), ("post_aa", {"mode": 1})]),
    ("fxaa_hq", [("bloom", {"strength": 0}), ("post_aa", {"mode": 2})]),
]


class Skip(Exception):
    pass


def status(client):
    words = client.read_ram(t.STATUS_ADDR, 12)
    return [int.from_bytes(words[i:i + 4], "little") for i in (0, 4, 8)]


def holding_cube(client):
    magic, scene, phase = status(client)
    return magic == t.STATUS_MAGIC and scene == CUBE_SCENE and phase == t.STATUS_HOLDING


def take_shot(client, name, seconds=30):
    """Asks for the next present's window picture and waits until it is written."""
    reply = client.request("present_shot", path=name)
    seq, path = reply["seq"], reply["path"]
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        reply = client.request("present_shot_seq")
        if reply["seq"] != seq:
            if not reply["wrote"]:
                raise DebugError("present_shot %s was not written" % name)
            return path
        time.sleep(0.01)
    raise DebugError("present_shot %s: no present within %d s" % (name, seconds))


def run_title(a, label, env, shots):
    """Runs the title in a hidden OpenGL window; at the cube scene's still
    picture applies each (name, commands) of `shots` and reads the window back.
    Returns ({name: picture}, the run's text)."""
    work = tempfile.mkdtemp(prefix="firstlight.postfx.%s." % label)
    port = free_port()
    argv = [os.path.abspath(a.veldrun), "--renderer", "opengl", "--hidden-window", "--disc",
            os.path.abspath(a.image), "--game", os.path.abspath(a.game), "--bios", os.path.abspath(a.bios),
            "--memcard-dir", work, "--debug-port", str(port)]
    full_env = dict(os.environ)
    full_env.update(BASE_ENV)
    full_env.update(env)
    out_path = os.path.join(work, "out.txt")
    with open(out_path, "wb") as out:
        proc = subprocess.Popen(argv, cwd=work, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                env=full_env)
    client = DebugClient(port=port, timeout=60)
    pictures, files = {}, {}
    try:
        client.wait_listening(seconds=30)
        deadline = time.monotonic() + a.timeout
        while time.monotonic() < deadline and proc.poll() is None:
            text = open(out_path, "rb").read().decode("utf-8", "replace")
            if "GL context creation failed" in text:
                raise Skip("no OpenGL 3.3 core context on this machine")
            try:
                magic, scene, _ = status(client)
                # Asked once the cube scene runs: the first scene would hold for 900 frames.
                if (magic == t.STATUS_MAGIC and scene == CUBE_SCENE
                        and client.read_ram(OPTIONS_ADDR, 4) != OPTION_LONG_SCENES.to_bytes(4, "little")):
                    client.request("write_ram", addr="0x%08X" % OPTIONS_ADDR, val=OPTION_LONG_SCENES)
                if holding_cube(client):
                    break
            except DebugError:
                pass  # the machine was busy for a moment: ask again
            time.sleep(0.005)
        else:
            raise DebugError("%s: the cube scene never held its picture" % label)
        for name, commands in shots:
            for cmd, args in commands:
                client.request(cmd, **args)
            client.wait_frame_after(client.frame() + 2, poll=0.002)
            files[name] = take_shot(client, name + ".png")
            if not holding_cube(client):
                raise DebugError("%s: the cube scene stopped holding before the %s picture" % (label, name))
        for name, _ in shots:
            pictures[name] = png_read(os.path.join(work, files[name]))
    finally:
        try:
            client.quit()
        except OSError:
            pass
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        text = open(out_path, "rb").read().decode("utf-8", "replace")
        shutil.rmtree(work, ignore_errors=True)
    return pictures, text


def differing(a, b, levels):
    """Pixels of two equal-sized RGB pictures with a channel more than `levels` apart."""
    (w, h, ra), (_, _, rb) = a, b
    count = 0
    for y in range(h):
        x_row, y_row = ra[y], rb[y]
        if x_row == y_row:
            continue
        for x in range(w):
            i = x * 3
            if (abs(x_row[i] - y_row[i]) > levels or abs(x_row[i + 1] - y_row[i + 1]) > levels
                    or abs(x_row[i + 2] - y_row[i + 2]) > levels):
                count += 1
    return count


def check(errors, name, picture, plain, golden_dir, update):
    path = os.path.join(golden_dir, "postfx_%s.png" % name)
    w, h, rows = picture
    if update:
        png_write(path, w, h, rows)
        print("wrote %s" % path)
        return
    if name != "plain" and differing(picture, plain, 0) < CHANGED_FRACTION * w * h:
        errors.append("%s: the effect changed under %d %% of the picture" % (name, CHANGED_FRACTION * 100))
    if not os.path.exists(path):
        errors.append("%s: no golden %s (run with --update and look at it)" % (name, path))
        return
    golden = png_read(path)
    if golden[:2] != (w, h):
        errors.append("%s: picture %dx%d, golden %dx%d" % (name, w, h, golden[0], golden[1]))
        return
    bad = differing(picture, golden, CHANNEL_LEVELS)
    if bad > PIXEL_FRACTION * w * h:
        errors.append("%s: %d of %d pixels more than %d levels from the golden" % (name, bad, w * h, CHANNEL_LEVELS))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--veldrun", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--game", required=True)
    ap.add_argument("--bios", required=True)
    ap.add_argument("--golden", required=True)
    ap.add_argument("--timeout", type=float, default=120)
    ap.add_argument("--update", action="store_true")
    a = ap.parse_args()
    if not os.environ.get("DISPLAY"):
        return missing("no X display (run under xvfb-run)")
    errors = []
    try:
        switched, text = run_title(a, "switched", {}, SWITCHED)
        player, player_text = run_title(a, "player", {"PSX_POST_SHADER": PRESET}, [("player", [])])
    except Skip as e:
        print(e, file=sys.stderr)
        return SKIP
    except (DebugError, OSError) as e:
        print("FAIL: %s" % e, file=sys.stderr)
        return 1
    line = "veldrun: post shader '%s' (3 passes, mask)" % PRESET
    if line not in player_text:
        errors.append("missing: %s" % line)
    for bad in ("did not compile", "not loaded"):
        if bad in text or bad in player_text:
            errors.append("a post effect failed: %s" % bad)
    plain = switched["plain"]
    if not a.update and differing(switched["fxaa"], switched["fxaa_hq"], 0) == 0:
        errors.append("fxaa_hq drew the same picture as fxaa")
    for name, picture in list(switched.items()) + list(player.items()):
        check(errors, name, picture, plain, a.golden, a.update)
    for e in errors:
        print("FAIL: " + e, file=sys.stderr)
    if errors:
        tail = [l for l in player_text.splitlines() if not l.startswith("ALSA")][-15:]
        print("\n".join(tail), file=sys.stderr)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
