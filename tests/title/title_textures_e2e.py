#!/usr/bin/env python3
"""Texture dumps of the bundled title: a scripted run with a texture pack
folder and dumping on writes one PNG per distinct texture under its key name;
a second run (interpreted) finds the same names and writes nothing new; a run
killed with SIGKILL leaves only complete PNGs under final names.

    title_textures_e2e.py --veldrun V --image DISC --game TOML --bios ROM

Exit status 0 passes, 1 fails, 77 skips.
"""
import argparse
import os
import re
import shutil
import signal
import struct
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from title_e2e import HALTED, SKIP, Run  # noqa: E402

NAME = re.compile(r"^tex(upload|page)-(ST)?(P4|P8|C16)-[0-9A-F]{16}(-[0-9A-F]{16})?-\d+x\d+-\d+-\d+-\d+x\d+(-P\d+-\d+)?\.png$")


def png_complete(path):
    """A whole, consistent RGBA PNG: chunk CRCs, the zlib stream and its size."""
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        return False
    pos, idat, w, h, seen_end = 8, b"", 0, 0, False
    while pos + 8 <= len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        if len(body) != n or pos + 12 + n > len(data):
            return False
        crc = struct.unpack(">I", data[pos + 8 + n:pos + 12 + n])[0]
        if zlib.crc32(kind + body) & 0xFFFFFFFF != crc:
            return False
        if kind == b"IHDR":
            w, h = struct.unpack(">II", body[:8])
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            seen_end = True
        pos += 12 + n
    try:
        raw = zlib.decompress(idat)
    except zlib.error:
        return False
    return seen_end and len(raw) == h * (w * 4 + 1)


def listing(root):
    dumps = os.path.join(root, "dumps")
    return {f: os.stat(os.path.join(dumps, f)).st_mtime_ns for f in os.listdir(dumps)}


def dump_run(a, root, interp, errors, label):
    env = {"PS1_CORVALE_HD_TEXTURE_ROOT": root, "PS1_CORVALE_HD_DUMP": "1"}
    if interp:
        env["PSX_FORCE_INTERP"] = "1"
    run = Run(a.veldrun, a.image, env=env, title=a)
    halted = run.wait_for(HALTED, a.timeout)
    status, _ = run.stop(grace=30 if halted else 0)
    text = run.text()
    want = "veldrun: texture pack '%s': 0 replacements, 0 ambiguous, 0 ignored" % root
    if not halted:
        errors.append("%s: no '%s' within %d s" % (label, HALTED, a.timeout))
    if want not in text:
        errors.append("%s: missing '%s'" % (label, want))
    if status != 0:
        errors.append("%s: exit status %d" % (label, status))
    return text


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
    work = tempfile.mkdtemp(prefix="firstlight.textures.")
    errors = []
    try:
        root = os.path.join(work, "pack")
        text = dump_run(a, root, False, errors, "translated run")
        for d in ("replacements", "dumps"):
            if not os.path.isdir(os.path.join(root, d)):
                errors.append("no %s folder" % d)
        first = listing(root) if os.path.isdir(os.path.join(root, "dumps")) else {}
        if not first:
            errors.append("no texture dumped")
        for name in first:
            if not NAME.match(name):
                errors.append("unexpected dump name %s" % name)
            elif not png_complete(os.path.join(root, "dumps", name)):
                errors.append("incomplete PNG %s" % name)
        print("%d textures dumped" % len(first))
        text2 = dump_run(a, root, True, errors, "interpreted run")
        second = listing(root)
        if second != first:
            new = sorted(set(second) - set(first))
            errors.append("the second run changed the dumps (new: %s)" % ", ".join(new[:5]))
        # Killed while dumping: only complete PNGs under final names.
        killed = os.path.join(work, "killed")
        run = Run(a.veldrun, a.image, env={"PS1_CORVALE_HD_TEXTURE_ROOT": killed, "PS1_CORVALE_HD_DUMP": "1"},
                  title=a)
        run.wait_for("tty: firstlight: scene 2", a.timeout)
        run.proc.send_signal(signal.SIGKILL)
        run.proc.wait()
        dumps = os.path.join(killed, "dumps")
        for name in os.listdir(dumps) if os.path.isdir(dumps) else []:
            if name.endswith(".png") and not png_complete(os.path.join(dumps, name)):
                errors.append("after SIGKILL: incomplete PNG under a final name: %s" % name)
        if errors:
            for e in errors:
                print("FAIL: " + e)
            print((text + text2)[-3000:])
            return 1
        print("PASS")
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
