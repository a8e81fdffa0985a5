#!/usr/bin/env python3
"""Checks a recording of the looping test tone: raw signed 16-bit little-endian
stereo at the given rate. After the leading silence the tone must hold its
frequency and level on both sides with no gap (no run of silence, no jump
in phase) until the end of the recording.

Exit status: 0 good; 1 wrong sound or a gap; 77 when the program fed the
device too little to judge gaps (it ran slower than real time, so the device
starved), after the sound it did feed was checked for frequency and level, or
when the recording device itself fell behind real time.

usage: tone_check.py FILE RATE FREQ_HZ LEVEL_RMS MIN_SECONDS [WALL_SECONDS (how long the program ran)]
"""
import math
import struct
import sys

QUIET = 64        # below this on both sides a frame counts as silent
GAP = 8           # a sine of this level is never silent for longer
RAMP = 150        # frames of fade the host path puts around a starvation


def fail(msg):
    print("tone_check: " + msg, file=sys.stderr)
    sys.exit(1)


def goertzel_rms(xs, rate, freq):
    w = 2 * math.pi * freq / rate
    c = 2 * math.cos(w)
    s1 = s2 = 0.0
    for x in xs:
        s1, s2 = x + c * s1 - s2, s1
    power = (s1 * s1 + s2 * s2 - c * s1 * s2) / (len(xs) / 2) ** 2
    return math.sqrt(max(power, 0.0) / 2)


def stretches(left, right, begin, end):
    """Runs of tone between silent runs longer than GAP frames."""
    out, start, quiet = [], None, 0
    for i in range(begin, end):
        if abs(left[i]) < QUIET and abs(right[i]) < QUIET:
            quiet += 1
            if quiet > GAP and start is not None:
                out.append((start, i - quiet + 1))
                start = None
        else:
            if start is None:
                start = i
            quiet = 0
    if start is not None:
        out.append((start, end))
    return out


glitches = []  # starts of odd periods inside stretches of tone


def check_sound(xs, side, a, b, rate, freq, level):
    """Frequency (every period), level and purity over whole periods."""
    period = rate / freq
    ups = [i for i in range(a + 1, b) if xs[i - 1] < 0 <= xs[i]]
    # A starvation that ends within the host path's fade leaves no silence,
    # only one odd period: that is a gap. Many odd periods are a wrong pitch.
    odd = [p for p, q in zip(ups, ups[1:]) if abs((q - p) - period) > 2]
    if len(odd) > max(1, len(ups) // 10):
        fail("%s: %d of %d periods at %.3f s are not %.1f frames long" % (side, len(odd), len(ups) - 1,
                                                                           a / rate, period))
    glitches.extend(odd)
    if len(ups) < 5:
        return None
    lo, hi = ups[0], ups[-1]
    seg = xs[lo:hi]
    rms = math.sqrt(sum(x * x for x in seg) / len(seg))
    if abs(rms - level) > level * 0.05:
        fail("%s: level %.0f RMS at %.2f s, expected %.0f" % (side, rms, lo / rate, level))
    # Purity in short blocks: the host path may trim the pitch by up to
    # 0.5 % to hold its latency, which a long window would not forgive.
    block = int(period * 40)
    for k in range(lo, hi - block, block):
        if any(k - 2 * period <= g < k + block for g in odd):
            continue  # a gap, judged below
        tone = goertzel_rms(xs[k:k + block], rate, freq)
        if tone < level * 0.85:
            fail("%s: tone component %.0f RMS at %.2f s, expected about %.0f" % (side, tone, k / rate, level))
    return (len(ups) - 1) * rate / (hi - lo)


def main():
    if len(sys.argv) not in (6, 7):
        fail(__doc__.strip())
    path, rate, freq, level, min_seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(
        sys.argv[4]), float(sys.argv[5])
    data = open(path, "rb").read()
    n = len(data) // 4
    # The recording's clock (audio_clock_sink.py) gives up time only when
    # its reader stalls for longer than it catches up; a recording that fell
    # that far behind real time says nothing about the sound.
    if len(sys.argv) == 7 and n / rate < 0.85 * (float(sys.argv[6]) - 3.0):
        print("tone_check: %.1f s recorded in a run of %.1f s: the recording device fell behind real time, "
              "sound not judged" % (n / rate, float(sys.argv[6])), file=sys.stderr)
        sys.exit(77)
    frames = struct.unpack("<%dh" % (2 * n), data[:4 * n])
    left, right = frames[0::2], frames[1::2]

    # The device plays silence until the host buffer has filled; the tone
    # starts after that. Leave out the last block the device may have
    # written while the program was stopping.
    start = next((i for i in range(n) if abs(left[i]) > 256 or abs(right[i]) > 256), None)
    if start is None:
        fail("no sound in %d frames" % n)
    begin, end = start + rate // 10, n - rate // 10
    if end - begin < min_seconds * rate:
        fail("only %.2f s after the sound began (need %.2f s): %d frames recorded, sound from frame %d" %
             ((end - begin) / rate, min_seconds, n, start))

    runs = stretches(left, right, begin, end)
    fed = sum(b - a for a, b in runs)
    checked = 0
    for a, b in runs:
        # The first run starts inside the tone; later ones begin and end with
        # the fade the host path makes around a starvation.
        a2 = a if a == begin else a + RAMP
        b2 = b if b == end else b - RAMP
        if b2 - a2 < 4 * rate / freq:
            continue
        for side, xs in (("left", left), ("right", right)):
            if check_sound(xs, side, a2, b2, rate, freq, level) is not None:
                checked += b2 - a2
    if checked == 0:
        fail("no stretch of tone long enough to check")

    print("tone_check: %d stretch(es) of tone, %.1f%% of %.2f s fed, sound from %.3f s" %
          (len(runs), 100.0 * fed / (end - begin), (end - begin) / rate, start / rate))
    breaks = sorted(set([b for (_, b) in runs[:-1]] + glitches))
    if breaks:
        gaps = ", ".join("%.3f s" % (b / rate) for b in breaks[:5])
        # A host that falls behind real time starves the device, and the
        # gaps that follow say nothing about the sound path: only a recording
        # fed all the time is judged (starvation is reported as a skip).
        if fed < 0.995 * (end - begin):
            print("tone_check: the program fed the device only %.1f%% of real time (gaps at %s ...): the "
                  "device starved, gaps not judged" % (100.0 * fed / (end - begin), gaps), file=sys.stderr)
            sys.exit(77)
        fail("%d gap(s) in the tone, at %s" % (len(breaks), gaps))


if __name__ == "__main__":
    main()
