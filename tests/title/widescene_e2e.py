#!/usr/bin/env python3
"""Wide Scene in squash mode at 16:9, set through the debug server: the 3D
scene draws the object it culls at the 4:3 edge and squashes its geometry
and HUD; the 2D screen stays 4:3; the draw-distance clamp of game.toml draws
the far object, and without it the object is gone. The title's Shift-JIS
greeting is translated from translations/en.toml (full-width in the TTY, and
on the 2D screen, where a vram_patch of the same file makes the font's "U" a
solid block); with PSX_LANG=jp it is left alone (no text on the screen). Pictures are compared with golden PNGs
(software renderer).

    widescene_e2e.py --veldrun V --image CUE --game TOML --bios ROM [--update-golden]

Exit status 0 passes, 1 fails, 77 skips.
"""
import argparse
import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "debug"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
from dbg_client import DebugClient, free_port  # noqa: E402
from png_files import png_read  # noqa: E402
from title_e2e import SKIP, Run, compare_15bit  # noqa: E402

STATUS = 0x801F0000
GREETING = (120, 140)  # where the 2D screen shows the greeting, 8x8 a letter
MAGIC = 0x4E435357
RELEASE = STATUS + 16
GOLDEN = os.path.join(HERE, "golden")


class Title:
    def __init__(self, game, bios):
        self.game, self.bios = game, bios


def status(client):
    words = client.request("mem_words", addr="0x%08X" % STATUS, count=5)["words"]
    magic, scene, frame, drawn, release = (int(w, 16) for w in words)
    return {"magic": magic, "scene": scene, "frame": frame, "drawn": drawn}


def wait_scene(client, scene, min_frame, seconds=120):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        s = status(client)
        if s["magic"] == MAGIC and s["scene"] == scene and s["frame"] >= min_frame:
            return s
        time.sleep(0.05)
    raise RuntimeError("scene %d frame %d not reached" % (scene, min_frame))


def settle(client, frames=4):
    """A few whole frames drawn with the current settings."""
    f = client.frame()
    client.wait_frame_after(f + frames, seconds=60, poll=0.01)


def native_wide_at_scene_1(client):
    """Waits for the first 3D scene, asks for a 16:9 display with native
    wide on and lets a few frames draw so; the ws_nw reply."""
    wait_scene(client, 1, 30)
    client.request("display_aspect", num=16, den=9)
    nw = client.request("ws_nw", on=1)
    settle(client, 6)
    return nw


def shot(client, run, name, update, errors):
    path = client.request("screenshot_file", path=name + ".png")["path"]
    if not os.path.isabs(path):
        path = os.path.join(run.dir, path)
    golden = os.path.join(GOLDEN, name + ".png")
    if update:
        shutil.copyfile(path, golden)
        return
    bad, first = compare_15bit(png_read(path), png_read(golden))
    if bad:
        errors.append("%s: %d pixels differ from the golden picture (%s)" % (name, bad, first))


def greeting_cells(client, run, name):
    """Pixels unlike the background in each of the greeting's three cells."""
    path = client.request("screenshot_file", path=name + ".png")["path"]
    if not os.path.isabs(path):
        path = os.path.join(run.dir, path)
    w, h, rows = png_read(path)
    gx, gy = GREETING
    bg = rows[gy - 2][(gx - 2) * 3:(gx - 1) * 3]
    return [sum(1 for y in range(gy, gy + 8) for x in range(gx + 8 * c, gx + 8 * c + 8)
                if rows[y][x * 3:x * 3 + 3] != bg) for c in range(3)]


def start(a, game, env=None):
    port = free_port()
    state = tempfile.mkdtemp(prefix="widescene.")
    run = Run(a.veldrun, a.image, extra=["--debug-port", str(port), "--memcard-dir", state],
              title=Title(game, a.bios), env=env)
    client = DebugClient(port=port, timeout=60)
    client.wait_listening(seconds=30)
    return run, client


def squash_run(a, errors):
    run, client = start(a, a.game)
    try:
        s = wait_scene(client, 1, 30)
        if s["drawn"] != 2:
            errors.append("4:3: %d objects drawn, want 2 (middle and far; the edge one culled)" % s["drawn"])
        shot(client, run, "widescene_43", a.update_golden, errors)
        # Squash, not the title's default native-wide presentation.
        client.request("ws_nw", on=0)
        client.request("ws_aspect", num=16, den=9)
        settle(client)
        s = status(client)
        if s["drawn"] != 3:
            errors.append("16:9: %d objects drawn, want 3 (the edge object too)" % s["drawn"])
        ws = client.request("gpu_state")["ws"]
        want = {"configured": 1, "active": 1, "present_native_43": 0, "squash": [3, 4], "mode": 1}
        for k, v in want.items():
            if ws.get(k) != v:
                errors.append("16:9 gpu_state ws %s = %r, want %r" % (k, ws.get(k), v))
        if not 53 <= ws.get("x_margin", 0) <= 53 + 16:
            errors.append("16:9 x_margin %r, want 53 plus the guard" % ws.get("x_margin"))
        shot(client, run, "widescene_169", a.update_golden, errors)
        client.request("write_ram", addr="0x%08X" % RELEASE, val=1)
        wait_scene(client, 2, 20)
        settle(client)
        ws = client.request("gpu_state")["ws"]
        if ws.get("present_native_43") != 1:
            errors.append("2D screen: gate %r, want 1 (stays 4:3)" % ws.get("present_native_43"))
        shot(client, run, "widescene_2d", a.update_golden, errors)
        # The translated greeting on screen: "A" and "I" in the font, and "U"
        # a solid block from the vram_patch of translations/en.toml.
        cells = greeting_cells(client, run, "widescene_2d_greeting")
        if not (0 < cells[0] < 64 and 0 < cells[1] < 64 and cells[2] == 64):
            errors.append("2D screen: greeting cells %r, want the letters A and I and a solid patched U" % cells)
        client.request("write_ram", addr="0x%08X" % RELEASE, val=2)
        run.wait_for("widescene: done", 60)
    finally:
        run.stop(grace=10)
    out = open(run.out_path, "rb").read()
    for line in (b"widescene: 3d drew 3 objects", b"widescene: done", b"(lang=en apply=on)",
                 b"[xlate] loaded 1 entries + 0 glyph-labels",
                 b"widescene: say \x82\x81\x82\x89\x82\x95\n"):  # "aiu" in full width
        if line not in out:
            errors.append("missing output %r" % line)


def vanilla_run(a, errors):
    """game.toml without the clamp: the far object is not drawn; in Japanese
    the greeting is not translated."""
    folder = tempfile.mkdtemp(prefix="widescene.vanilla.")
    pkg = os.path.dirname(os.path.abspath(a.game))
    for name in os.listdir(pkg):
        src = os.path.join(pkg, name)
        if os.path.isdir(src):
            shutil.copytree(src, os.path.join(folder, name))
        elif name != "game.toml":
            shutil.copy(src, folder)
    text = open(a.game).read()
    cut = text.index("[[draw_distance.clamp]]")
    game = os.path.join(folder, "game.toml")
    with open(game, "w") as f:
        f.write(text[:cut])
    run, client = start(a, game, env={"PSX_LANG": "jp"})
    try:
        s = wait_scene(client, 1, 30)
        if s["drawn"] != 1:
            errors.append("without the clamp: %d objects drawn, want 1" % s["drawn"])
        client.request("write_ram", addr="0x%08X" % RELEASE, val=1)
        wait_scene(client, 2, 4)
        settle(client)
        cells = greeting_cells(client, run, "widescene_2d_jp")
        if cells != [0, 0, 0]:
            errors.append("PSX_LANG=jp: greeting cells %r, want blank (kana have no glyph)" % cells)
        client.request("write_ram", addr="0x%08X" % RELEASE, val=2)
    finally:
        run.stop(grace=10)
    out = open(run.out_path, "rb").read()
    for line in (b"(lang=jp apply=off)", b"widescene: say \x82\xa0\x82\xa2\x82\xa4\n"):
        if line not in out:
            errors.append("PSX_LANG=jp: missing output %r" % line)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--veldrun", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--game", required=True)
    ap.add_argument("--bios", required=True)
    ap.add_argument("--update-golden", action="store_true")
    a = ap.parse_args()
    if not os.path.exists(a.image):
        print("SKIP: no disc image")
        return SKIP
    errors = []
    squash_run(a, errors)
    vanilla_run(a, errors)
    for e in errors:
        print("FAIL:", e)
    print("widescene: %s" % ("failed" if errors else "passed"))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
