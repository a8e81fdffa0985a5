#!/usr/bin/env python3
"""Checks a recording of the looping test tone: raw signed 16-bit little-endian
stereo at the given rate. After the leading silence the tone must hold its
frequency and level on both sides with no gap (no run of silence, no jump
in phase) until the end of the recording.

usage: tone_check.py FILE RATE FREQ_HZ LEVEL_RMS MIN_SECONDS
"""
import math
import struct
import sys


def fail(msg):
    print("tone_check: " + msg, file=sys.stderr)
    sys.exit(1)


def goertzel_power(xs, rate, freq):
    w = 2 * math.pi * freq / rate
    c = 2 * math.cos(w)
    s1 = s2 = 0.0
    for x in xs:
        s1, s2 = x + c * s1 - s2, s1
    return (s1 * s1 + s2 * s2 - c * s1 * s2) / (len(xs) / 2) ** 2


def main():
    if len(sys.argv) != 6:
        fail(__doc__.strip())
    path, rate, freq, level, min_seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(
        sys.argv[4]), float(sys.argv[5])
    data = open(path, "rb").read()
    n = len(data) // 4
    frames = struct.unpack("<%dh" % (2 * n), data[:4 * n])
    left, right = frames[0::2], frames[1::2]

    # The device plays silence until the host buffer has filled; the tone
    # starts after that.
    start = next((i for i in range(n) if abs(left[i]) > 256 or abs(right[i]) > 256), None)
    if start is None:
        fail("no sound in %d frames" % n)
    # Skip the short fade-in, and leave out the last block the device may
    # have written while the program was stopping.
    begin, end = start + rate // 10, n - rate // 10
    if end - begin < min_seconds * rate:
        fail("only %.2f s of tone (need %.2f s): %d frames recorded, sound from frame %d" %
             ((end - begin) / rate, min_seconds, n, start))

    # Gaps: a sine of this level never stays near zero for more than a few
    # frames; a dropout or a stall does.
    quiet_run = longest = 0
    for i in range(begin, end):
        if abs(left[i]) < 64 and abs(right[i]) < 64:
            quiet_run += 1
            longest = max(longest, quiet_run)
        else:
            quiet_run = 0
    if longest > 8:
        fail("gap of %d silent frames in the tone" % longest)

    block = rate // 10
    for side, xs in (("left", left), ("right", right)):
        # Frequency from zero crossings over the whole stretch.
        ups = [i for i in range(begin + 1, end) if xs[i - 1] < 0 <= xs[i]]
        measured = (len(ups) - 1) * rate / (ups[-1] - ups[0]) if len(ups) > 2 else 0.0
        if abs(measured - freq) > freq * 0.005:
            fail("%s: frequency %.2f Hz, expected %.2f Hz" % (side, measured, freq))
        # Level and purity block by block, so a stretch of wrong or distorted
        # sound anywhere shows.
        for b in range(begin, end - block, block):
            seg = xs[b:b + block]
            rms = math.sqrt(sum(x * x for x in seg) / len(seg))
            if abs(rms - level) > level * 0.05:
                fail("%s: level %.0f RMS at %.2f s, expected %.0f" % (side, rms, b / rate, level))
            tone = math.sqrt(goertzel_power(seg, rate, freq) / 2)
            if tone < level * 0.9:
                fail("%s: tone component %.0f RMS at %.2f s, expected about %.0f" % (side, tone, b / rate, level))
        # Continuity: one period after another, each as long as the tone's;
        # a dropped or repeated stretch makes one crossing interval wrong.
        period = rate / freq
        for a, b in zip(ups, ups[1:]):
            if abs((b - a) - period) > 2:
                fail("%s: a period of %d frames at %.3f s, expected %.1f" % (side, b - a, a / rate, period))
        print("tone_check: %s %.2f Hz, %d frames of tone" % (side, measured, end - begin))
    print("tone_check: sound from %.3f s, longest quiet run %d frames" % (start / rate, longest))


main()
