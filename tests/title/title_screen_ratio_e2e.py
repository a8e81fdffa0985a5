#!/usr/bin/env python3
"""First Light's 2D scene on the X screen at each output aspect, fill-screen
and with bezel artwork, drawn by the OpenGL back end in a shown 800x480
window on an Xvfb screen whose framebuffer Xvfb keeps in a file. Once the
scene holds its still picture, the window's area of the screen is compared
with a reviewed picture per setting:

    setting   environment / mod                     picture in the window
    4:3       PS1_CORVALE_FILL_SCREEN=0             640x480 at x 80, black bars
    16:9      PS1_CORVALE_OUTPUT_ASPECT=16:9        800x450 at y 15
    21:9      PS1_CORVALE_OUTPUT_ASPECT=21:9        800x342 at y 69
    fill      PS1_CORVALE_FILL_SCREEN=1             the whole window
    bezel     the bezel mod with a 4x2 artwork      640x480 at x 80, the
                                                    artwork stretched behind

Fill-screen is on unless the environment names it (the port's default), so
every other setting turns it off. Each setting is one start of the program
(the settings are read once).
Besides the picture, the rows and columns just outside the expected
rectangle must be bar (black, or the artwork for the bezel) and the rows
and columns just inside must not be, so a picture placed a few pixels off
fails even where the golden's tolerance would pass it.

Tolerance: a pixel counts as different when one of its channels is more
than 2 levels (of 255) from the golden; at most 0.5 % of the window's
pixels may differ (the scaling filters of another Mesa build may round a
few edge pixels the other way).

    title_screen_ratio_e2e.py --veldrun V --image DISC --game TOML --bios ROM --golden DIR [--update]

Started without VELDRUN_FBDIR the script runs itself again under xvfb-run
with such a screen. --update writes the pictures as new goldens (look at
them before committing). Exit status 0 passes, 1 fails, 77 skips (no
Xvfb or no OpenGL 3.3 core context).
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
sys.path.insert(0, os.path.join(HERE, "..", "app"))
from dbg_client import DebugClient, DebugError, free_port  # noqa: E402
from png_files import png_read, png_write  # noqa: E402
from window_screen_test import read_xwd  # noqa: E402
import title_e2e as t  # noqa: E402
from missing_tool import missing  # noqa: E402

SKIP = 77
SCREEN_W, SCREEN_H = 1024, 768
WIN_W, WIN_H = 800, 480
CHANNEL_LEVELS = 2
PIXEL_FRACTION = 0.005
OPTIONS_ADDR = t.STATUS_ADDR + 0x18
OPTION_LONG_SCENES = 2
TITLE_MODS = os.path.join(HERE, "..", "..", "guest", "titles", "firstlight", "mods")
# The bezel artwork: top row red, green, blue, yellow; bottom row cyan,
# magenta, white, grey (stretched with linear filtering over the window).
BEZEL_ROWS = [bytes([255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 0]),
              bytes([0, 255, 255, 255, 0, 255, 255, 255, 255, 128, 128, 128])]
# name -> (environment, bezel mod on, picture rectangle x, y, w, h in the window)
SETTINGS = [
    ("43", {}, False, (80, 0, 640, 480)),
    ("169", {"PS1_CORVALE_OUTPUT_ASPECT": "16:9"}, False, (0, 15, 800, 450)),
    ("219", {"PS1_CORVALE_OUTPUT_ASPECT": "21:9"}, False, (0, 69, 800, 342)),
    ("fill", {"PS1_CORVALE_FILL_SCREEN": "1"}, False, (0, 0, 800, 480)),
    ("bezel", {}, True, (80, 0, 640, 480)),
]
BASE_ENV = {"LIBGL_ALWAYS_SOFTWARE": "1", "SDL_AUDIODRIVER": "dummy", "PS1_CORVALE_FILL_SCREEN": "0",
            "PS1_CORVALE_WINDOW_WIDTH": str(WIN_W), "PS1_CORVALE_WINDOW_HEIGHT": str(WIN_H)}


class Skip(Exception):
    pass


def holding_2d(client):
    """The 2D scene holds its still picture; while it runs, it is asked to
    hold for 900 frames instead of 30 (the title reads the option each frame)."""
    words = client.read_ram(t.STATUS_ADDR, 12)
    magic, scene, phase = (int.from_bytes(words[i:i + 4], "little") for i in (0, 4, 8))
    if magic != t.STATUS_MAGIC or scene != 0:
        return False
    if client.read_ram(OPTIONS_ADDR, 4) != OPTION_LONG_SCENES.to_bytes(4, "little"):
        client.request("write_ram", addr="0x%08X" % OPTIONS_ADDR, val=OPTION_LONG_SCENES)
    return phase == t.STATUS_HOLDING


def window_area():
    """The window's area of the X screen: rows of RGB bytes. Without a window
    manager the centred window sits exactly in the middle."""
    fb = os.path.join(os.environ["VELDRUN_FBDIR"], "Xvfb_screen0")
    width, height, rows = read_xwd(fb)
    if (width, height) != (SCREEN_W, SCREEN_H):
        raise DebugError("X screen %dx%d, expected %dx%d" % (width, height, SCREEN_W, SCREEN_H))
    x0, y0 = (SCREEN_W - WIN_W) // 2, (SCREEN_H - WIN_H) // 2
    return [rows[y0 + y][3 * x0:3 * (x0 + WIN_W)] for y in range(WIN_H)]


def write_bezel_mod(program_dir, artwork):
    mods = os.path.join(program_dir, "mods")
    shutil.copytree(TITLE_MODS, mods)
    with open(os.path.join(mods, "state.toml"), "w") as f:
        f.write('format_version = 2\n\n[[feature]]\npackage_id = "psx.enhancement.bezel"\nid = "bezel"\n'
                'enabled = true\n[feature.resources]\n"artwork" = "%s"\n' % artwork)


def grab(a, name, env, bezel, work):
    """Starts the program for one setting, waits for the 2D scene's still
    picture on the screen and returns (window area, the run's text)."""
    run_dir = os.path.join(work, name)
    os.makedirs(run_dir)
    program = os.path.abspath(a.veldrun)
    if bezel:
        # The program finds its mods folder beside itself: run a copy.
        program = os.path.join(run_dir, "veldrun")
        shutil.copy2(a.veldrun, program)
        # A portable folder: its files stay beside the copied program.
        open(os.path.join(os.path.dirname(program), "portable.txt"), "w").close()
        artwork = os.path.join(work, "bezel.png")
        png_write(artwork, 4, 2, BEZEL_ROWS)
        write_bezel_mod(run_dir, artwork)
    port = free_port()
    argv = [program, "--renderer", "opengl", "--disc", os.path.abspath(a.image), "--game", os.path.abspath(a.game),
            "--bios", os.path.abspath(a.bios), "--memcard-dir", run_dir, "--debug-port", str(port)]
    full_env = dict(os.environ)
    full_env.update(BASE_ENV)
    full_env.update(env)
    out_path = os.path.join(run_dir, "out.txt")
    with open(out_path, "wb") as out:
        proc = subprocess.Popen(argv, cwd=run_dir, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                env=full_env)
    client = DebugClient(port=port, timeout=60)

    def text():
        return open(out_path, "rb").read().decode("utf-8", "replace")

    try:
        try:
            client.wait_listening(seconds=30)
        except OSError as e:
            raise DebugError("%s: no debug port (%s); the run said:\n%s" % (name, e, text()[-3000:]))
        deadline = time.monotonic() + a.timeout
        while True:
            if "GL context creation failed" in text():
                raise Skip("no OpenGL 3.3 core context on this machine")
            if proc.poll() is not None or time.monotonic() > deadline:
                raise DebugError("%s: the 2D scene never held its picture; the run said:\n%s" % (name, text()[-3000:]))
            try:
                if holding_2d(client):
                    break
            except DebugError:
                pass  # the machine was busy for a moment: ask again
            time.sleep(0.02)
        # The still picture is on the screen once two grabs some frames apart agree.
        previous = None
        deadline = time.monotonic() + 30
        while True:
            client.wait_frame_after(client.frame() + 3, poll=0.01)
            area = window_area()
            if area == previous:
                break
            if time.monotonic() > deadline:
                raise DebugError("%s: the window never settled" % name)
            previous = area
        if not holding_2d(client):
            raise DebugError("%s: the 2D scene stopped holding before the grab" % name)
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
    return area, text()


def pixel(rows, x, y):
    return rows[y][3 * x:3 * x + 3]


def differing(a, b, levels):
    count = 0
    for ra, rb in zip(a, b):
        if ra == rb:
            continue
        for i in range(0, len(ra), 3):
            if (abs(ra[i] - rb[i]) > levels or abs(ra[i + 1] - rb[i + 1]) > levels
                    or abs(ra[i + 2] - rb[i + 2]) > levels):
                count += 1
    return count


def check_edges(errors, name, area, rect, bezel):
    """Just outside the rectangle is bar, just inside is picture."""
    x, y, w, h = rect
    black = b"\0\0\0"

    def bar(px):
        # The artwork has no black texel, so a bezel bar is never black.
        return px != black if bezel else px == black

    outside, inside = [], []
    for yy in range(y + 8, y + h - 8, 16):
        if x > 0:
            outside += [pixel(area, x - 1, yy), pixel(area, x + w, yy)]
        inside += [pixel(area, x, yy), pixel(area, x + w - 1, yy)]
    for xx in range(x + 8, x + w - 8, 16):
        if y > 0:
            outside += [pixel(area, xx, y - 1), pixel(area, xx, y + h)]
    # The 2D scene's border columns and rows are not all black: the picture
    # must reach each edge somewhere.
    if not all(bar(p) for p in outside):
        errors.append("%s: the picture spills outside %r" % (name, rect))
    if not any(p != black for p in inside[0::2]) or not any(p != black for p in inside[1::2]):
        errors.append("%s: the picture does not reach the sides of %r" % (name, rect))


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
    errors = []
    work = tempfile.mkdtemp(prefix="firstlight.screen.")
    try:
        for name, env, bezel, rect in SETTINGS:
            try:
                area, text = grab(a, name, env, bezel, work)
            except Skip as e:
                return missing(str(e))
            except (DebugError, OSError) as e:
                print("FAIL: %s" % e, file=sys.stderr)
                return 1
            if bezel and "veldrun: bezel artwork 4x2 from " not in text:
                errors.append("bezel: no artwork line in the output")
            path = os.path.join(a.golden, "screen_%s.png" % name)
            if a.update:
                png_write(path, WIN_W, WIN_H, area)
                print("wrote %s" % path)
                continue
            check_edges(errors, name, area, rect, bezel)
            if not os.path.exists(path):
                errors.append("%s: no golden %s (run with --update and look at it)" % (name, path))
                continue
            gw, gh, golden = png_read(path)
            if (gw, gh) != (WIN_W, WIN_H):
                errors.append("%s: golden %dx%d, window %dx%d" % (name, gw, gh, WIN_W, WIN_H))
                continue
            bad = differing(area, golden, CHANNEL_LEVELS)
            if bad > PIXEL_FRACTION * WIN_W * WIN_H:
                errors.append("%s: %d of %d pixels more than %d levels from the golden" %
                              (name, bad, WIN_W * WIN_H, CHANNEL_LEVELS))
            if errors and errors[-1].startswith(name):
                keep = os.path.join(tempfile.gettempdir(), "screen_%s.failed.png" % name)
                png_write(keep, WIN_W, WIN_H, area)
                print("%s: the window area is in %s" % (name, keep), file=sys.stderr)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for e in errors:
        print("FAIL: " + e, file=sys.stderr)
    return 1 if errors else 0


if __name__ == "__main__":
    if "VELDRUN_FBDIR" not in os.environ:
        if not shutil.which("xvfb-run"):
            sys.exit(missing("no xvfb-run here"))
        with tempfile.TemporaryDirectory() as fbdir:
            env = dict(os.environ, VELDRUN_FBDIR=fbdir)
            cmd = ["xvfb-run", "-a", "-s", "-screen 0 %dx%dx24 -fbdir %s" % (SCREEN_W, SCREEN_H, fbdir),
                   sys.executable, os.path.abspath(__file__)] + sys.argv[1:]
            sys.exit(subprocess.call(cmd, env=env))
    sys.exit(main())
