#!/usr/bin/env python3
"""Makes the fuzz seeds the build can make: small disc images (an ISO 9660
volume from genisoimage, its raw 2352-byte form, cue sheets over the fuzz
targets' data files, CHD images from chdman), a formatted memory card, a
mod package archive and manifest, datashard files, and,
when given, the guest executables and the title's game.toml and discs. The checked-in
corpus (corpus/<target>/) holds the hand-written seeds and the regressions."""
import argparse
import io
import os
import shutil
import struct
import subprocess
import tempfile
import zipfile


def write(out, target, name, data):
    d = os.path.join(out, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def edc_free_raw(iso):
    """2048-byte sectors as mode 1 raw sectors (sync, header; no EDC/ECC: the
    readers must not depend on it)."""
    out = bytearray()
    for lba in range(len(iso) // 2048):
        pos = lba + 150
        m, s, f = pos // 4500, pos // 75 % 60, pos % 75
        bcd = lambda v: (v // 10) << 4 | v % 10
        out += b"\x00" + b"\xff" * 10 + b"\x00" + bytes([bcd(m), bcd(s), bcd(f), 1])
        out += iso[lba * 2048:(lba + 1) * 2048] + b"\x00" * 288
    return bytes(out)


def make_iso(genisoimage, work):
    tree = os.path.join(work, "tree")
    os.makedirs(os.path.join(tree, "DATA"))
    with open(os.path.join(tree, "SYSTEM.CNF"), "w") as f:
        f.write("BOOT = cdrom:\\SLUS_000.01;1\r\nTCB = 4\r\nEVENT = 10\r\nSTACK = 801FFFF0\r\n")
    with open(os.path.join(tree, "SLUS_000.01"), "wb") as f:
        f.write(b"PS-X EXE" + b"\x00" * 2040 + b"\x00" * 2048)
    with open(os.path.join(tree, "DATA", "A.BIN"), "wb") as f:
        f.write(bytes(range(256)) * 8)
    iso = os.path.join(work, "seed.iso")
    subprocess.run([genisoimage, "-quiet", "-no-pad", "-V", "SEED", "-sysid", "PLAYSTATION", "-o", iso, tree], check=True)
    with open(iso, "rb") as f:
        return f.read()


def memcard():
    card = bytearray(128 * 1024)
    frame = bytearray(128)
    frame[0:2] = b"MC"

    def seal(fr):
        x = 0
        for b in fr[:127]:
            x ^= b
        fr[127] = x
        return bytes(fr)

    card[0:128] = seal(frame)
    for i in range(1, 16):
        fr = bytearray(128)
        fr[0] = 0xA0
        fr[8:10] = b"\xff\xff"
        card[i * 128:(i + 1) * 128] = seal(fr)
    # One used block: a save in directory frame 1.
    fr = bytearray(card[128:256])
    fr[0] = 0x51
    fr[4:8] = struct.pack("<I", 8192)
    fr[8:10] = b"\xff\xff"
    fr[10:30] = b"BASLUS-00001SEED\x00\x00\x00\x00"
    card[128:256] = seal(fr)
    card[8192:8194] = b"SC"
    return bytes(card)


CUE_SHEETS = {
    "one_track.cue": 'FILE "track1.bin" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n',
    "two_tracks.cue": ('FILE "track1.bin" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n'
                       '  POSTGAP 00:00:02\nFILE "Track 2.bin" BINARY\n  TRACK 02 AUDIO\n    PREGAP 00:02:00\n'
                       '    INDEX 00 00:00:00\n    INDEX 01 00:00:02\n'),
    "shared_file.cue": ('REM one file, two tracks\nFILE track1.bin BINARY\n TRACK 01 MODE1/2352\n INDEX 01 00:00:00\n'
                        ' TRACK 02 AUDIO\n INDEX 00 00:00:10\n INDEX 01 00:00:12\n'),
    "wave.cue": 'FILE "a.wav" WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n',
}


MANIFEST = b"""format_version = 4
id = "fuzz-seed"
version = "1.0.0"
name = "Seed"

[[target]]
game_id = "VLDR-00001"

[[feature]]
id = "f"
name = "F"

[[option]]
feature = "f"
id = "n"
label = "N"
type = "integer"
min = 0
max = 255
default = 0

[[patch]]
feature = "f"
target = "main_exe"
address = 0x80010000
bytes = "00000000"
"""


def mod_zip():
    """A package archive: a root manifest, a deflated and a stored file, a folder."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr("manifest.toml", MANIFEST, compress_type=zipfile.ZIP_DEFLATED)
        z.writestr("patches/", b"")
        z.writestr("patches/a.bin", bytes(range(64)) * 8, compress_type=zipfile.ZIP_DEFLATED)
        z.writestr("readme.txt", b"seed\n", compress_type=zipfile.ZIP_STORED)
    return buf.getvalue()


def datashard(key, inputs, outputs, cycles):
    """A ".dss" file: header, input ranges and bytes, output ranges and bytes."""
    head = struct.pack("<IIIIIIII", 0x31534450, key, cycles & 0xFFFFFFFF, cycles >> 32, len(inputs), len(outputs),
                       sum(len(b) for _, b in inputs), sum(len(b) for _, b in outputs))
    head += struct.pack("<4I", 1, 2, 3, 4) + struct.pack("<19I", *range(19))
    body = b"".join(struct.pack("<II", off, len(b)) for off, b in inputs) + b"".join(b for _, b in inputs)
    body += b"".join(struct.pack("<II", off, len(b)) for off, b in outputs) + b"".join(b for _, b in outputs)
    return head + body


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--exe", action="append", default=[])
    ap.add_argument("--game-toml")
    ap.add_argument("--title-discs", help="folder of the title's disc images (firstlight.*)")
    ap.add_argument("--genisoimage")
    ap.add_argument("--chdman")
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)

    for name, text in CUE_SHEETS.items():
        write(a.out, "cue", name, text)
    write(a.out, "memcard", "formatted.mcd", memcard())
    write(a.out, "mod_zip", "package.zip", mod_zip())
    write(a.out, "mod_manifest", "manifest.toml", MANIFEST)
    write(a.out, "datashard", "outputs-only.dss", datashard(0x80012340, [], [(0x100, b"\x01\x02\x03\x04")], 500))
    write(a.out, "datashard", "inputs-and-outputs.dss",
          datashard(0x80012340, [(0x200, bytes(8)), (0x800010, bytes(4))], [(0x300, b"abcd"), (0x800020, b"z")], 1000))
    for exe in a.exe:
        with open(exe, "rb") as f:
            write(a.out, "exe", os.path.basename(exe), f.read())
    if a.title_discs:
        # The title's own discs: its cue sheet, its CHD and its ISO volume.
        for name, target in (("firstlight.cue", "cue"), ("firstlight.chd", "chd"), ("firstlight.iso", "iso")):
            path = os.path.join(a.title_discs, name)
            if os.path.exists(path):
                with open(path, "rb") as f:
                    write(a.out, target, "title_" + name, f.read())
    if a.game_toml:
        with open(a.game_toml, "rb") as f:
            write(a.out, "game_toml", "title_game.toml", f.read())

    if not a.genisoimage:
        return
    with tempfile.TemporaryDirectory() as work:
        iso = make_iso(a.genisoimage, work)
        raw = edc_free_raw(iso)
        write(a.out, "iso", "seed.iso", iso)
        write(a.out, "disc_probe", "seed.iso", iso)
        write(a.out, "disc_probe", "seed_raw.bin", raw)
        if not a.chdman:
            return
        with open(os.path.join(work, "seed.bin"), "wb") as f:
            f.write(raw)
        with open(os.path.join(work, "seed.cue"), "w") as f:
            f.write('FILE "seed.bin" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n')
        for tag, extra in (("default", []), ("zlib", ["-c", "cdzl"])):
            chd = os.path.join(work, "seed_%s.chd" % tag)
            r = subprocess.run([a.chdman, "createcd", "-i", os.path.join(work, "seed.cue"), "-o", chd] + extra,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if r.returncode == 0:
                with open(chd, "rb") as f:
                    write(a.out, "chd", os.path.basename(chd), f.read())


if __name__ == "__main__":
    main()
