#!/usr/bin/env python3
"""Writes a small title whose game.toml names site tables inside a loop: a
word load, a compare with a draw-distance clamp on the register it reads,
and the loop's registers kept in locals by the translated body.

    site_title.py OUT_DIR

Writes OUT_DIR/XSITES.EXE, seeds.txt, game.toml and .gitignore (which makes
OUT_DIR the root of the file's relative paths)."""
import os
import struct
import sys

LOAD = 0x80010000
DATA = LOAD + 0x100
WORDS = [
    0x3C088001,  # lui t0, 0x8001
    0x35080100,  # ori t0, t0, 0x0100
    0x240403E8,  # addiu a0, zero, 1000
    0x24050000,  # addiu a1, zero, 0
    0x24060008,  # addiu a2, zero, 8
    0x8D030000,  # loop: lw v1, 0(t0)       the load site
    0x288207D0,  # slti v0, a0, 2000         the compare site, a0 clamped first
    0x00A22821,  # addu a1, a1, v0
    0x00A32821,  # addu a1, a1, v1
    0x2484012C,  # addiu a0, a0, 300
    0x24C6FFFF,  # addiu a2, a2, -1
    0x14C0FFF9,  # bne a2, zero, loop
    0x00000000,
    0x03E00008,  # jr ra
    0x00000000,
]
LOAD_SITE, COMPARE_SITE = LOAD + 0x14, LOAD + 0x18


def exe_bytes():
    text = bytearray(0x800)
    for n, w in enumerate(WORDS):
        struct.pack_into("<I", text, 4 * n, w)
    struct.pack_into("<I", text, DATA - LOAD, 5)
    head = bytearray(2048)
    head[0:8] = b"PS-X EXE"
    struct.pack_into("<IIII", head, 0x10, LOAD, 0, LOAD, len(text))
    return bytes(head) + bytes(text)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "XSITES.EXE"), "wb") as f:
        f.write(exe_bytes())
    with open(os.path.join(out, "seeds.txt"), "w") as f:
        f.write("0x%08X\n" % LOAD)
    with open(os.path.join(out, ".gitignore"), "w") as f:
        f.write("*\n")
    with open(os.path.join(out, "game.toml"), "w") as f:
        f.write('[game]\nname = "Site Test Title"\nid = "VLDR-T0002"\nexe = "XSITES.EXE"\n\n'
                '[recompiler]\nseeds = "seeds.txt"\nout_stem = "xlat_sites"\n\n'
                '[widescreen.cull]\nslti_sites = ["%08X"]\nxclip_load_sites = ["%08X"]\n\n'
                '[[draw_distance.clamp]]\naddress = "%08X"\nexpected = "288207D0"\nreg = 4\nmax = 1500\n'
                % (COMPARE_SITE, LOAD_SITE, COMPARE_SITE))


if __name__ == "__main__":
    main()
