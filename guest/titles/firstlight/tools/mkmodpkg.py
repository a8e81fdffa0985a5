#!/usr/bin/env python3
"""Fills in the showcase mod package's manifest: the guest addresses of the
font palette and the movie scene's name in the executable, and the user-data
offset of MOVIE.BIN's quantisation table on the disc.

    mkmodpkg.py --template manifest.toml.in --exe VLDR_000.01 --iso DISC.iso -o manifest.toml
"""
import argparse
import struct
import sys

SECTOR = 2048
FONT_CLUT = struct.pack("<16H", 0x0000, 0x7FFF, 0x8000, *([0] * 13))
MOVIE_NAME = b"MOVIE\x00"
QUANT_OFFSET = 16  # after "FLMV", frames, width, height


def exe_address(exe, pattern, what):
    if exe[:8] != b"PS-X EXE":
        sys.exit("mkmodpkg: not a PS-X EXE")
    t_addr = struct.unpack_from("<I", exe, 0x18)[0]
    first = exe.find(pattern, 0x800)
    if first < 0 or exe.find(pattern, first + 1) >= 0:
        sys.exit("mkmodpkg: %s is not found exactly once in the executable" % what)
    return t_addr + first - 0x800


def iso_file_lba(iso, name):
    pvd = iso[16 * SECTOR:17 * SECTOR]
    if pvd[0:6] != b"\x01CD001":
        sys.exit("mkmodpkg: no ISO 9660 volume descriptor")
    root = pvd[156:156 + 34]
    lba, size = struct.unpack_from("<I", root, 2)[0], struct.unpack_from("<I", root, 10)[0]
    table = iso[lba * SECTOR:lba * SECTOR + size]
    pos = 0
    while pos < len(table):
        length = table[pos]
        if length == 0:
            pos = (pos // SECTOR + 1) * SECTOR
            continue
        rec = table[pos:pos + length]
        if rec[33:33 + rec[32]].decode("ascii", "replace") == name:
            return struct.unpack_from("<I", rec, 2)[0]
        pos += length
    sys.exit("mkmodpkg: %s is not on the disc" % name)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--template", required=True)
    p.add_argument("--exe", required=True)
    p.add_argument("--iso", required=True)
    p.add_argument("-o", dest="out", required=True)
    a = p.parse_args()
    exe = open(a.exe, "rb").read()
    iso = open(a.iso, "rb").read()
    text = open(a.template).read()
    values = {
        "FONT_CLUT": "0x%08X" % exe_address(exe, FONT_CLUT, "the font palette"),
        "MOVIE_NAME": "0x%08X" % exe_address(exe, MOVIE_NAME, "the movie scene's name"),
        "MOVIE_QUANT": "%d" % (iso_file_lba(iso, "MOVIE.BIN;1") * SECTOR + QUANT_OFFSET),
    }
    for key, value in values.items():
        text = text.replace("@%s@" % key, value)
    with open(a.out, "w") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
