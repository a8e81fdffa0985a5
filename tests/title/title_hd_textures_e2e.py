#!/usr/bin/env python3
"""Replacement textures of the bundled title on the OpenGL back end: a
software run dumps the title's textures into a pack folder; the dumps,
recoloured, become the pack's replacements; a run on OpenGL (hidden window
under Xvfb) with replacements on counts every dump as a replacement and
draws replaced textures, as the debug server's hd_textures report shows, and
the debug screenshot of every scene's still picture from then on shows the
replacements (it differs from the scene's golden, which has the game's own
textures).

    title_hd_textures_e2e.py --veldrun V --image DISC --game TOML --bios ROM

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
from title_e2e import (HALTED, SKIP, STATUS_ADDR, STATUS_DONE, STATUS_HOLDING, STATUS_MAGIC, Run,  # noqa: E402
                       compare_15bit, hold_title, release_title, report)
from png_files import png_read  # noqa: E402
from dbg_client import DebugClient, DebugError, free_port  # noqa: E402
from missing_tool import missing  # noqa: E402


def png_chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)


def recolour(src, dst):
    """The dump (8-bit RGBA, rows without filters, as the dump writer makes
    them) with its colours inverted; transparent pixels stay as they are."""
    data = open(src, "rb").read()
    pos, idat, w, h = 8, b"", 0, 0
    while pos + 8 <= len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            w, h = struct.unpack(">II", body[:8])
        elif kind == b"IDAT":
            idat += body
        pos += 12 + n
    raw = bytearray(zlib.decompress(idat))
    row = w * 4 + 1
    for y in range(h):
        if raw[y * row] != 0:
            raise ValueError("%s: row %d uses a filter" % (src, y))
        for x in range(w):
            p = y * row + 1 + x * 4
            if raw[p + 3]:
                for c in range(3):
                    raw[p + c] = 255 - raw[p + c]
    out = b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
    out += png_chunk(b"IDAT", zlib.compress(bytes(raw))) + png_chunk(b"IEND", b"")
    open(dst, "wb").write(out)


# A JPEG whose Huffman table claims 0xAD01 bytes of a 9-byte file.
BROKEN_JPEG = bytes([0xFF, 0xD8, 0xFF, 0xC4, 0xAD, 0x01, 0x00, 0xC2, 0xAD])


def broken_pack_run(a, work, dumps):
    root = os.path.join(work, "broken")
    os.makedirs(os.path.join(root, "replacements"))
    for name in dumps:
        with open(os.path.join(root, "replacements", name), "wb") as f:
            f.write(BROKEN_JPEG)
    port = free_port()
    run = Run(a.veldrun, a.image, extra=["--debug-port", str(port), "--memcard-dir", work],
              env={"PS1_CORVALE_HD_TEXTURE_ROOT": root, "PS1_CORVALE_HD_REPLACEMENTS": "1"}, title=a)
    client = DebugClient(port=port, timeout=20)
    errors, reply = [], {}
    refused = "veldrun: texture pack: %s/replacements/" % root
    try:
        client.wait_listening(seconds=30)
        deadline = time.monotonic() + a.timeout
        while time.monotonic() < deadline and run.proc.poll() is None and refused not in run.text():
            time.sleep(0.05)
        # The frames after the refusal still draw the game's own textures.
        client.wait_frame_after(client.frame() + 10, poll=0.01)
        reply = client.request("hd_textures")
    except (OSError, DebugError) as e:
        errors.append("debug server: %s" % e)
    finally:
        try:
            client.quit()
        except OSError:
            pass
        run.stop()
    text = run.text()
    named = [l for l in text.splitlines() if l.startswith(refused)]
    if not named:
        errors.append("no broken replacement named on standard error")
    for line in named:
        name = line[len(refused):].split(":", 1)[0]
        if name not in dumps or not line.endswith(": malformed JPEG texture image header"):
            errors.append("unexpected refusal line: %s" % line)
    if len(named) != len(set(named)):
        errors.append("a broken replacement was named more than once")
    if reply.get("applied_draws"):
        errors.append("draws replaced from broken files: %s" % reply)
    print("%d broken replacements named, %s draws replaced" % (len(named), reply.get("applied_draws")))
    return errors, text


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
        return SKIP
    work = tempfile.mkdtemp(prefix="firstlight.hdtex.")
    errors = []
    text = ""
    try:
        root = os.path.join(work, "pack")
        dump = Run(a.veldrun, a.image, env={"PS1_CORVALE_HD_TEXTURE_ROOT": root, "PS1_CORVALE_HD_DUMP": "1"},
                   title=a)
        halted = dump.wait_for(HALTED, a.timeout)
        dump.stop(grace=30 if halted else 0)
        dumps = sorted(f for f in os.listdir(os.path.join(root, "dumps")) if f.endswith(".png")) \
            if os.path.isdir(os.path.join(root, "dumps")) else []
        if not dumps:
            print(dump.text()[-2000:])
            return report(["the software run dumped no texture"], dump.text())
        for name in dumps:
            recolour(os.path.join(root, "dumps", name), os.path.join(root, "replacements", name))
        shutil.rmtree(os.path.join(root, "dumps"))

        a.opengl = True
        port = free_port()
        run = Run(a.veldrun, a.image, extra=["--debug-port", str(port), "--memcard-dir", work],
                  env={"PS1_CORVALE_HD_TEXTURE_ROOT": root, "PS1_CORVALE_HD_REPLACEMENTS": "1"}, title=a)
        client = DebugClient(port=port, timeout=20)
        try:
            client.wait_listening(seconds=30)
        except OSError:
            run.stop()
            text = run.text()
            if "GL context creation failed" in text or "OpenGL" not in text:
                return missing("no OpenGL 3.3 core context here")
            return report(["no debug server"], text)
        try:
            reply = {}
            deadline = time.monotonic() + a.timeout
            while time.monotonic() < deadline and run.proc.poll() is None:
                try:
                    reply = client.request("hd_textures")
                except OSError:
                    break
                if reply.get("applied_draws", 0) > 0:
                    break
                time.sleep(0.02)
            if reply.get("backend") != "opengl" or not reply.get("replacement_backend_supported"):
                errors.append("hd_textures does not report the OpenGL back end: %s" % reply)
            if reply.get("replacement_count") != len(dumps):
                errors.append("%s replacements counted, %d in the pack" % (reply.get("replacement_count"), len(dumps)))
            if not reply.get("applied_draws"):
                errors.append("no draw was replaced: %s" % reply)
            if reply.get("gl_uploads", 0) < 1:
                errors.append("no replacement texture uploaded: %s" % reply)
            # Every scene that holds its still picture from here on, against
            # its golden: each draws the title's font at least, so each
            # differs once the replacements show.
            shots = []
            while time.monotonic() < deadline and run.proc.poll() is None:
                try:
                    st = struct.unpack("<6I", client.read_ram(STATUS_ADDR, 24))
                    if st[0] == STATUS_MAGIC and st[2] == STATUS_DONE:
                        break
                    if st[0] == STATUS_MAGIC and st[2] == STATUS_HOLDING and st[1] not in shots:
                        # Held inside the still until the shot is taken.
                        held = hold_title(client, st[5] + 2, deadline)
                        if held[1] == st[1] and held[2] == STATUS_HOLDING:
                            client.wait_frame_after(client.frame() + 2, poll=0.002)
                            client.screenshot_file("hd_scene%d.png" % st[1])
                            shots.append(st[1])
                        release_title(client)
                except (DebugError, OSError):  # busy for a moment, or the title has ended
                    time.sleep(0.05)
                    continue
                time.sleep(0.002)
            if len(shots) < 3:
                errors.append("only %d still pictures seen after the replacements applied" % len(shots))
            for scene in shots:
                golden = os.path.join(HERE, "golden", "scene%d.png" % scene)
                if not os.path.exists(golden):
                    continue
                bad, _ = compare_15bit(png_read(os.path.join(work, "hd_scene%d.png" % scene)), png_read(golden))
                if bad <= 0:
                    errors.append("the screenshot of scene %d shows the game's own textures" % scene)
            print("replaced textures in the screenshots of scenes %s" % shots)
        finally:
            try:
                client.quit()
            except OSError:
                pass
            run.stop()
            text = run.text()
        want = "veldrun: texture pack '%s': %d replacements, 0 ambiguous, 0 ignored" % (root, len(dumps))
        if want not in text:
            errors.append("missing '%s'" % want)
        if not errors:
            errors, text = broken_pack_run(a, work, dumps)
        return report(errors, text)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
