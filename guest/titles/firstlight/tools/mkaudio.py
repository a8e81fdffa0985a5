#!/usr/bin/env python3
"""Makes the title's CD audio track: a short tune of plain tones as raw
16-bit little-endian stereo PCM at 44.1 kHz (the disc builder's input)."""
import argparse
import math
import struct

RATE = 44100
# (frequency in Hz or 0 for a rest, length in seconds)
TUNE = [(523.25, 0.4), (659.25, 0.4), (783.99, 0.4), (1046.5, 0.8), (0, 0.2),
        (783.99, 0.4), (880.0, 0.4), (698.46, 0.8), (0, 0.2), (523.25, 1.0)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-o", "--output", required=True)
    a = ap.parse_args()
    out = bytearray()
    for freq, length in TUNE:
        n = int(RATE * length)
        for i in range(n):
            # short fades keep the note edges free of clicks
            env = min(1.0, i / 400.0, (n - i) / 400.0)
            v = 0.0 if freq == 0 else math.sin(2 * math.pi * freq * i / RATE) * env * 12000
            s = int(round(v))
            out += struct.pack("<hh", s, s // 2)
    open(a.output, "wb").write(out)


if __name__ == "__main__":
    main()
