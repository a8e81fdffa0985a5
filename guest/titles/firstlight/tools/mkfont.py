#!/usr/bin/env python3
"""Makes the title's font texture: 96 glyphs (ASCII 32..127) of 5x7 pixels in
8x8 cells, 16 per row, as a 4-bit texture (128x48 pixels) and its 16-colour
palette, written as a C source the title links.

Pixel values: 0 transparent, 1 the glyph, 2 a shadow one pixel down-right."""
import argparse

# 5-bit rows, top to bottom; bit 4 is the leftmost pixel.
GLYPHS = {
    '!': "04 04 04 04 00 00 04", '"': "0A 0A 0A 00 00 00 00", '#': "0A 0A 1F 0A 1F 0A 0A",
    '$': "04 0F 14 0E 05 1E 04", '%': "18 19 02 04 08 13 03", '&': "0C 12 14 08 15 12 0D",
    "'": "0C 04 08 00 00 00 00", '(': "02 04 08 08 08 04 02", ')': "08 04 02 02 02 04 08",
    '*': "00 04 15 0E 15 04 00", '+': "00 04 04 1F 04 04 00", ',': "00 00 00 00 0C 04 08",
    '-': "00 00 00 1F 00 00 00", '.': "00 00 00 00 00 0C 0C", '/': "00 01 02 04 08 10 00",
    '0': "0E 11 13 15 19 11 0E", '1': "04 0C 04 04 04 04 0E", '2': "0E 11 01 02 04 08 1F",
    '3': "1F 02 04 02 01 11 0E", '4': "02 06 0A 12 1F 02 02", '5': "1F 10 1E 01 01 11 0E",
    '6': "06 08 10 1E 11 11 0E", '7': "1F 01 02 04 08 08 08", '8': "0E 11 11 0E 11 11 0E",
    '9': "0E 11 11 0F 01 02 0C", ':': "00 0C 0C 00 0C 0C 00", ';': "00 0C 0C 00 0C 04 08",
    '<': "02 04 08 10 08 04 02", '=': "00 00 1F 00 1F 00 00", '>': "08 04 02 01 02 04 08",
    '?': "0E 11 01 02 04 00 04", '@': "0E 11 01 0D 15 15 0E", 'A': "0E 11 11 11 1F 11 11",
    'B': "1E 11 11 1E 11 11 1E", 'C': "0E 11 10 10 10 11 0E", 'D': "1C 12 11 11 11 12 1C",
    'E': "1F 10 10 1E 10 10 1F", 'F': "1F 10 10 1E 10 10 10", 'G': "0E 11 10 17 11 11 0F",
    'H': "11 11 11 1F 11 11 11", 'I': "0E 04 04 04 04 04 0E", 'J': "07 02 02 02 02 12 0C",
    'K': "11 12 14 18 14 12 11", 'L': "10 10 10 10 10 10 1F", 'M': "11 1B 15 15 11 11 11",
    'N': "11 11 19 15 13 11 11", 'O': "0E 11 11 11 11 11 0E", 'P': "1E 11 11 1E 10 10 10",
    'Q': "0E 11 11 11 15 12 0D", 'R': "1E 11 11 1E 14 12 11", 'S': "0F 10 10 0E 01 01 1E",
    'T': "1F 04 04 04 04 04 04", 'U': "11 11 11 11 11 11 0E", 'V': "11 11 11 11 11 0A 04",
    'W': "11 11 11 15 15 15 0A", 'X': "11 11 0A 04 0A 11 11", 'Y': "11 11 11 0A 04 04 04",
    'Z': "1F 01 02 04 08 10 1F", '[': "0E 08 08 08 08 08 0E", '\\': "00 10 08 04 02 01 00",
    ']': "0E 02 02 02 02 02 0E", '^': "04 0A 11 00 00 00 00", '_': "00 00 00 00 00 00 1F",
    '`': "08 04 02 00 00 00 00", '{': "02 04 04 08 04 04 02", '|': "04 04 04 04 04 04 04",
    '}': "08 04 04 02 04 04 08", '~': "00 00 08 15 02 00 00",
}

W, H = 128, 48


def glyph_rows(ch):
    if 'a' <= ch <= 'z':
        ch = ch.upper()
    text = GLYPHS.get(ch)
    return [int(x, 16) for x in text.split()] if text else [0] * 7


def build():
    pix = [[0] * W for _ in range(H)]
    for code in range(32, 128):
        g = code - 32
        ox, oy = (g % 16) * 8, (g // 16) * 8
        rows = glyph_rows(chr(code))
        for r, bits in enumerate(rows):
            for c in range(5):
                if bits & (0x10 >> c):
                    # shadow first so the glyph pixel wins where they meet
                    if pix[oy + r + 1][ox + c + 1] == 0:
                        pix[oy + r + 1][ox + c + 1] = 2
        for r, bits in enumerate(rows):
            for c in range(5):
                if bits & (0x10 >> c):
                    pix[oy + r][ox + c] = 1
    halfwords = []
    for y in range(H):
        for x in range(0, W, 4):
            halfwords.append(pix[y][x] | (pix[y][x + 1] << 4) | (pix[y][x + 2] << 8) | (pix[y][x + 3] << 12))
    return halfwords


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-o", "--output", required=True)
    args = ap.parse_args()
    hw = build()
    clut = [0x0000, 0x7FFF, 0x8000] + [0x0000] * 13
    with open(args.output, "w") as f:
        f.write("/* Made by tools/mkfont.py: the title's 4-bit font texture and palette. */\n")
        f.write("const unsigned short font_tex[%d] = {\n" % len(hw))
        for i in range(0, len(hw), 12):
            f.write("  " + ", ".join("0x%04X" % v for v in hw[i:i + 12]) + ",\n")
        f.write("};\n")
        f.write("const unsigned short font_clut[16] = {%s};\n" % ", ".join("0x%04X" % v for v in clut))


if __name__ == "__main__":
    main()
