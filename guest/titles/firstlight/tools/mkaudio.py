#!/usr/bin/env python3
"""Makes the title's sound for the disc as raw 16-bit little-endian PCM:
the CD audio track (stereo, 44.1 kHz; the disc builder's input) or, with
--xa, the tune of the XA stream (mono, 37.8 kHz) and --silence, a silent
channel of the same length (the XA encoder's input)."""
import argparse
import math
import struct

RATE = 44100
# (frequency in Hz or 0 for a rest, length in seconds)
TUNE = [(523.25, 0.4), (659.25, 0.4), (783.99, 0.4), (1046.5, 0.8), (0, 0.2),
        (783.99, 0.4), (880.0, 0.4), (698.46, 0.8), (0, 0.2), (523.25, 1.0)]

XA_RATE = 37800
XA_TUNE = [(392.0, 0.3), (493.88, 0.3), (587.33, 0.3), (783.99, 0.6), (0, 0.2), (587.33, 0.3), (392.0, 0.6)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-o", "--output", required=True)
    ap.add_argument("--xa", action="store_true")
    ap.add_argument("--silence", action="store_true")
    a = ap.parse_args()
    out = bytearray()
    rate = XA_RATE if a.xa else RATE
    for freq, length in (XA_TUNE if a.xa else TUNE):
        n = int(rate * length)
        for i in range(n):
            # short fades keep the note edges free of clicks
            env = min(1.0, i / 400.0, (n - i) / 400.0)
            v = 0.0 if freq == 0 or a.silence else math.sin(2 * math.pi * freq * i / rate) * env * 12000
            s = int(round(v))
            out += struct.pack("<h", s) if a.xa else struct.pack("<hh", s, s // 2)
    open(a.output, "wb").write(out)


if __name__ == "__main__":
    main()
