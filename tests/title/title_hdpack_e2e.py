#!/usr/bin/env python3
"""An HD asset pack for the bundled title on the OpenGL back end at internal
scale 4. A software run reads the words of the title's texture uploads and
palettes back from VRAM (debug command vram_peek); their CRC-32 values name
the pack's images (layout B: Hashes.ini and one "*-texture-replacements"
folder), each at 4x and recoloured as green and blue columns one image pixel
wide. A GL run with replacements on then shows those columns at the scaled
surface's own pixel rate in the 2D and 3D scenes, counts every key in the
status line and reports the pack through hd_textures. A save state taken in
that run writes its ".hdres" side file and loads back without complaint; a
run on another pack that loads the slot at start-up prints the "not
restored" line and goes on; a bad pack is refused with its reason and the
title runs unreplaced.

    title_hdpack_e2e.py --veldrun V --image DISC --game TOML --bios ROM

Exit status 0 passes, 1 fails, 77 skips.
"""
import argparse
import os
import shutil
import struct
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "debug"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
from dbg_client import DebugClient, DebugError, free_port  # noqa: E402
from png_files import png_read  # noqa: E402
import title_e2e as t  # noqa: E402
from missing_tool import missing  # noqa: E402

# The title's uploads (guest/titles/firstlight/fl.h and gpu.c): name, x, y,
# width and height in words, the palette (x, y, entries) or None, texels per
# word.
UPLOADS = [
    ("font", 640, 0, 32, 48, (640, 480, 16), 4),
    ("checker", 640, 256, 8, 32, (640, 482, 16), 4),
    ("rings", 704, 0, 16, 32, (640, 481, 256), 2),
    ("gradient", 768, 0, 64, 64, None, 1),
]
SHOT_SCENES = {0, 1}  # 2D sprites, the 3D cube with the gradient
MIN_STRIPES = 20000   # pixel-rate green/blue pairs a scene's picture must hold (about 1,000 without the pack)


def png_chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)


def stripes_png(w, h):
    raw = bytearray()
    for _ in range(h):
        raw.append(0)
        for x in range(w):
            raw += b"\x00\x00\xff\xff" if x & 1 else b"\x00\xff\x00\xff"
    out = b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
    return out + png_chunk(b"IDAT", zlib.compress(bytes(raw))) + png_chunk(b"IEND", b"")


def peek_crc(client, x, y, w, h):
    """CRC-32 of a VRAM rectangle, words low byte first, row by row."""
    words = []
    for r in range(h):
        for c0 in range(0, w, 128):
            n = min(128, w - c0)
            hexa = client.request("vram_peek", x=x + c0, y=y + r, w=n, h=1)["hex"]
            words += [int(hexa[i:i + 4], 16) for i in range(0, len(hexa), 4)]
    return zlib.crc32(struct.pack("<%dH" % len(words), *words)) & 0xFFFFFFFF


def wait_scene(client, run, scene, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and run.proc.poll() is None:
        try:
            st = struct.unpack("<6I", client.read_ram(t.STATUS_ADDR, 24))
        except DebugError:
            continue
        if st[0] == t.STATUS_MAGIC and (st[1] > scene or st[2] == t.STATUS_DONE):
            return True
        time.sleep(0.01)
    return False


def make_pack(a, root):
    """Reads the uploads' words from a software run; writes the pack and
    returns its number of keys."""
    port = free_port()
    run = t.Run(a.veldrun, a.image, extra=["--debug-port", str(port)], title=a)
    client = DebugClient(port=port, timeout=30)
    keys = {}
    try:
        client.wait_listening(seconds=30)
        if not wait_scene(client, run, 0, a.timeout):  # textures are made when the 2D scene starts
            raise RuntimeError("the title did not get past its 2D scene")
        for name, x, y, w, h, pal, per_word in UPLOADS:
            upload = peek_crc(client, x, y, w, h)
            palette = peek_crc(client, pal[0], pal[1], pal[2], 1) if pal else 0
            keys["%08X-%08X" % (upload, palette)] = (name, w * per_word * 4, h * 4)
    finally:
        try:
            client.quit()
        except OSError:
            pass
        run.stop()
    folder = os.path.join(root, "firstlight-texture-replacements")
    os.makedirs(folder)
    with open(os.path.join(root, "Hashes.ini"), "w") as f:
        for key, (name, w, h) in sorted(keys.items()):
            with open(os.path.join(folder, key + ".png"), "wb") as img:
                img.write(stripes_png(w, h))
            f.write("%s = %s\n" % (key, name))
    return len(keys)


def stripe_pairs(img):
    """Neighbouring pixels of which one is green and the other blue."""
    w, h, rows = img
    n = 0
    for row in rows:
        for x in range(w - 1):
            r0, g0, b0 = row[3 * x:3 * x + 3]
            r1, g1, b1 = row[3 * x + 3:3 * x + 6]
            if (g0 > b0 + 40 and b1 > g1 + 40) or (b0 > g0 + 40 and g1 > b1 + 40):
                n += 1
    return n


def other_pack_load(a, root, work):
    """The slot loaded at start-up with one more key in the pack: another
    pack, so its residency is not restored and the game goes on."""
    other = os.path.join(work, "other")
    shutil.copytree(root, other)
    folder = os.path.join(other, "firstlight-texture-replacements")
    with open(os.path.join(folder, "00000001-00000000.png"), "wb") as img:
        img.write(stripes_png(4, 4))
    env = {"PS1_CORVALE_HD_TEXTURE_ROOT": other, "PS1_CORVALE_HD_REPLACEMENTS": "1",
           "PSX_INTERNAL_RESOLUTION": "960", "PSX_LOAD_SLOT": "0"}
    run = t.Run(a.veldrun, a.image, extra=["--memcard-dir", work], env=env, title=a)
    want = "savestate: slot 0 HD texture residency not restored (different pack or VRAM); replacements resume " \
           "on new uploads"
    seen = run.wait_for(want, a.timeout)
    going = False
    deadline = time.monotonic() + 60
    while seen and not going and time.monotonic() < deadline and run.proc.poll() is None:
        going = "tty: firstlight: scene" in run.text().split(want, 1)[1]
        time.sleep(0.2)
    run.stop()
    if not seen:
        return ["another pack: missing '%s'" % want]
    return [] if going else ["another pack: the game did not go on after the load"]


def bad_pack_run(a, work):
    bad = os.path.join(work, "bad")
    for d in ("a-texture-replacements", "b-texture-replacements"):
        os.makedirs(os.path.join(bad, d))
    open(os.path.join(bad, "Hashes.ini"), "w").close()
    env = {"PS1_CORVALE_HD_TEXTURE_ROOT": bad, "PS1_CORVALE_HD_REPLACEMENTS": "1"}
    run = t.Run(a.veldrun, a.image, env=env, title=a)
    going = run.wait_for("tty: firstlight: scene 1", a.timeout)
    run.stop()
    want = "CORVALE_TEXTURES failed: pack root must contain exactly one *-texture-replacements directory"
    errors = [] if want in run.text() else ["bad pack: missing '%s'" % want]
    return errors + ([] if going else ["bad pack: the title did not run on"])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--veldrun", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--game")
    ap.add_argument("--bios")
    ap.add_argument("--timeout", type=int, default=240)
    a = ap.parse_args()
    if not os.path.exists(a.image):
        print("SKIP: no disc image")
        return t.SKIP
    work = tempfile.mkdtemp(prefix="firstlight.hdpack.")
    errors = []
    text = ""
    try:
        root = os.path.join(work, "pack")
        os.makedirs(root)
        count = make_pack(a, root)

        a.opengl = True
        port = free_port()
        env = {"PS1_CORVALE_HD_TEXTURE_ROOT": root, "PS1_CORVALE_HD_REPLACEMENTS": "1",
               "PSX_INTERNAL_RESOLUTION": "960"}
        run = t.Run(a.veldrun, a.image, extra=["--debug-port", str(port), "--memcard-dir", work], env=env, title=a)
        client = DebugClient(port=port, timeout=60)
        shots, report = {}, {}
        try:
            client.wait_listening(seconds=30)
            deadline = time.monotonic() + a.timeout
            while len(shots) < len(SHOT_SCENES) and time.monotonic() < deadline and run.proc.poll() is None:
                try:
                    st = struct.unpack("<6I", client.read_ram(t.STATUS_ADDR, 24))
                except DebugError:
                    continue
                if st[0] == t.STATUS_MAGIC and st[2] == t.STATUS_DONE:
                    break
                scene = st[1]
                if st[0] == t.STATUS_MAGIC and st[2] == t.STATUS_HOLDING and scene in SHOT_SCENES \
                        and scene not in shots:
                    # Held inside the still until the shot is taken.
                    held = t.hold_title(client, st[5] + 2, deadline)
                    if held[1] == scene and held[2] == t.STATUS_HOLDING:
                        client.wait_frame_after(client.frame() + 2, poll=0.002)
                        name = "hdpack_scene%d.png" % scene
                        reply = client.request("screenshot_hires", path=name)
                        shots[scene] = (reply.get("scale"), os.path.join(work, name))
                    t.release_title(client)
                time.sleep(0.002)
            report = client.request("hd_textures")
            # A save and a load of slot 0 with the same pack and VRAM.
            generation = client.request("savestate_status").get("generation", 0)
            client.request("savestate", slot=0, op="save")
            while time.monotonic() < deadline and \
                    client.request("savestate_status").get("generation", 0) <= generation:
                time.sleep(0.01)
            client.request("savestate", slot=0, op="load")
            while time.monotonic() < deadline and "savestate: LOADED slot 0" not in run.text():
                time.sleep(0.01)
            client.wait_frame_after(client.frame() + 2, poll=0.002)
        except OSError:
            pass
        finally:
            try:
                client.quit()
            except OSError:
                pass
            run.stop()
            text = run.text()
        if "GL context creation failed" in text:
            return missing("no OpenGL 3.3 core context here")
        want = "veldrun: texture pack '%s': %d replacements, 0 ambiguous, 0 ignored" % (root, count)
        if want not in text:
            errors.append("missing '%s'" % want)
        if report.get("format") != 1 or report.get("replacement_count") != count:
            errors.append("hd_textures does not report the HD asset pack: %s" % report)
        if not report.get("applied_draws"):
            errors.append("no draw was replaced: %s" % report)
        hdres = [f for f in os.listdir(os.path.join(work, "openbios")) if f.endswith(".hdres")] \
            if os.path.isdir(os.path.join(work, "openbios")) else []
        if "savestate: LOADED slot 0" not in text or not hdres:
            errors.append("no save and load of slot 0 with its .hdres file (%s)" % hdres)
        if "residency not restored" in text:
            errors.append("the residency of the same pack and VRAM was refused")
        errors += other_pack_load(a, root, work)
        errors += bad_pack_run(a, work)
        for scene in sorted(SHOT_SCENES):
            if scene not in shots:
                errors.append("no picture of scene %d" % scene)
                continue
            scale, path = shots[scene]
            if scale != 4:
                errors.append("scene %d read at scale %s, not 4" % (scene, scale))
            pairs = stripe_pairs(png_read(path))
            print("scene %d %s: %d pixel-rate stripe pairs" % (scene, t.SCENES[scene], pairs))
            if pairs < MIN_STRIPES:
                errors.append("scene %d: the 4x replacements do not show (%d stripe pairs)" % (scene, pairs))
        return t.report(errors, text)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
