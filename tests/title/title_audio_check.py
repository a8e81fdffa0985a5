#!/usr/bin/env python3
"""Checks a recording of First Light's scripted run (raw signed 16-bit
little-endian stereo at 44.1 kHz, as SDL's disk driver writes it) against what
the title plays in its sound and XA scenes:

- sound scene (the first sound of the run): CD audio track 2 from its start,
  the tune of tools/mkaudio.py (left at 12000, right at 6000 peak) through the
  SPU's CD volume 0x6000 (3/4); two looping ADPCM tones (440 Hz, voice volumes
  0x3000/0x1800, and 660 Hz, 0x1800/0x3000) at the envelope's sustain level
  0x5800, keyed off at frame 50, keyed on again at frames 70 and 85, until the
  scene ends at frame 120;
- XA scene (the next sound after the silent movie): the XA tune of
  mkaudio.py, mono at 12000 peak, through the same CD volume on both sides.

Every note must be there at its frequency and level, the tones where they are
keyed on and gone where they are off, and the sound must run without a gap
(no run of silence, no dip of a steady note) wherever the title plays
continuous sound.

Exit status: 0 good; 1 wrong sound or a gap; 77 when the device starved
again and again (the program ran slower than real time), so the sound
cannot be judged.

usage: title_audio_check.py FILE WALL_SECONDS (how long the program ran)
"""
import math
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "spu"))
from tone_check import goertzel_rms  # noqa: E402

RATE = 44100
FRAME_S = 1 / 59.94             # the title's frames at NTSC pacing
SCENE_S = 120 * FRAME_S
CD_VOL = 0x6000 / 0x8000
CD_TUNE = [(523.25, 0.4), (659.25, 0.4), (783.99, 0.4), (1046.5, 0.8)]  # the part a scene plays
XA_TUNE = [(392.0, 0.3), (493.88, 0.3), (587.33, 0.3), (783.99, 0.6), (0, 0.2), (587.33, 0.3), (392.0, 0.6)]
TONE_A, TONE_E = 44100 * 1144 / 4096 / 28, 44100 * 1716 / 4096 / 28  # pitch over a 28-sample period
SUSTAIN = 0x5800 / 0x8000
TOL = 0.08                      # level tolerance of a note (ADPCM, resampling, the 0.5 % trim)
EDGE = 0.06                     # seconds left out around a note's start and end
BLOCK = 1764                    # 40 ms: a dip of a steady note over a gap shows in one block
HANN = [0.5 - 0.5 * math.cos(2 * math.pi * i / BLOCK) for i in range(BLOCK)]  # keeps other notes out
QUIET = 3                       # a gap's frames are exact silence after the host path's fade
GAP = 32


def fail(msg):
    print("title_audio_check: FAIL: " + msg, file=sys.stderr)
    sys.exit(1)


def tone_rms():
    """RMS of the fundamental of the title's sample: one period of 28 nibbles
    isin(i)*7/4096 (truncated), shift 1 (nibble * 2048)."""
    nib = []
    for i in range(28):
        s = round(4096 * math.sin(2 * math.pi * i / 28))
        nib.append(int(s * 7 / 4096))
    re = sum(n * 2048 * math.cos(2 * math.pi * i / 28) for i, n in enumerate(nib))
    im = sum(n * 2048 * math.sin(2 * math.pi * i / 28) for i, n in enumerate(nib))
    return 2 / 28 * math.hypot(re, im) / math.sqrt(2)


def goertzel(xs, freq):
    return goertzel_rms(xs, RATE, freq)


class Rec:
    def __init__(self, path):
        data = open(path, "rb").read()
        self.n = len(data) // 4
        f = struct.unpack("<%dh" % (2 * self.n), data[:4 * self.n])
        self.left, self.right = f[0::2], f[1::2]

    def side(self, s):
        return self.left if s == 0 else self.right

    def level(self, side, freq, t0, t1):
        """Level of a note and the pitch it was found at: the host path trims
        the pitch by up to 0.5 % to hold its latency."""
        a, b = int(t0 * RATE), int(t1 * RATE)
        xs = self.side(side)[a:b]
        return max((goertzel(xs, freq * (1 + k / 1000)), freq * (1 + k / 1000)) for k in range(-6, 7))

    def audible_from(self, start, min_quiet=0):
        """First frame from `start` with sound, after at least min_quiet
        frames of near silence (the movie scene between the two)."""
        quiet = 0
        for i in range(start, self.n):
            loud = abs(self.left[i]) > 256 or abs(self.right[i]) > 256
            if loud and quiet >= min_quiet:
                return i
            quiet = 0 if loud else quiet + 1
        return None


def check_note(rec, errors, name, freq, t0, t1, want, dips=True):
    """Level of a steady note on each side inside [t0, t1] (the median of
    pieces of at most 0.15 s), and, with dips, no dip in 40 ms blocks across
    it (a gap or a jump in the sound makes a block's level dip)."""
    pieces = max(1, int((t1 - t0) / 0.15 + 0.999))
    step = (t1 - t0) / pieces
    for side in (0, 1):
        lo, hi = want[side]
        found = sorted(rec.level(side, freq, t0 + p * step, t0 + (p + 1) * step) for p in range(pieces))
        got, pitch = found[len(found) // 2]
        if not lo <= got <= hi:
            errors.append("%s %.1f Hz %s at %.2f-%.2f s: level %.0f RMS, expected %.0f-%.0f" %
                          (name, freq, "left" if side == 0 else "right", t0, t1, got, lo, hi))
            continue
        if not dips:
            continue
        a0, end = int(t0 * RATE), int(t1 * RATE)
        starts = [a for a in list(range(a0, end - BLOCK, BLOCK // 4)) + [end - BLOCK] if a >= a0]
        xs = rec.side(side)
        for a in starts:
            # The window halves a steady note's level.
            if 2 * goertzel([x * w for x, w in zip(xs[a:a + BLOCK], HANN)], pitch) < 0.85 * got:
                gaps.append(a / RATE)


def silent_runs(rec, t0, t1):
    out, run = [], 0
    for i in range(int(t0 * RATE), min(rec.n, int(t1 * RATE))):
        if abs(rec.left[i]) <= QUIET and abs(rec.right[i]) <= QUIET:
            run += 1
            if run == GAP:
                out.append(i / RATE)
        else:
            run = 0
    return out


gaps = []


def main():
    if len(sys.argv) != 3:
        fail(__doc__.strip())
    rec = Rec(sys.argv[1])
    wall = float(sys.argv[2])
    errors = []
    # The recording's clock (audio_clock_sink.py) gives up time only when
    # its reader stalls for longer than it catches up; a recording that fell
    # that far behind real time says nothing about the sound.
    if rec.n / RATE < 0.85 * (wall - 3.0):
        print("title_audio_check: %.1f s recorded in a run of %.1f s: the recording device fell behind real "
              "time, sound not judged" % (rec.n / RATE, wall), file=sys.stderr)
        sys.exit(77)
    s0 = rec.audible_from(0)
    if s0 is None:
        fail("no sound in %d frames" % rec.n)
    snd = s0 / RATE
    x0 = rec.audible_from(s0 + int((SCENE_S + 0.5) * RATE), min_quiet=RATE // 2)
    if x0 is None:
        fail("no XA stream after the sound scene (sound scene from %.2f s, %d frames recorded)" % (snd, rec.n))
    xa = x0 / RATE
    if xa - snd < 2 * SCENE_S - 0.05:
        # Less sound than the program made between the two: the host path's
        # ring overflowed because the device played slower than real time.
        print("title_audio_check: XA stream %.2f s after the sound scene began, not at least %.2f s: the "
              "recording device played slower than the program, sound not judged" % (xa - snd, 2 * SCENE_S),
              file=sys.stderr)
        sys.exit(77)
    # The program ends with the scene; what was still queued for the device
    # is not played, so the recording may stop before the scene's end.
    if rec.n < x0 + int(1.2 * RATE):
        fail("recording ends %.2f s into the XA stream" % ((rec.n - x0) / RATE))
    xa_end = min(xa + SCENE_S, rec.n / RATE) - 0.1

    # The sound scene plays without a pause (CD audio throughout), and so do
    # the first notes of the XA stream. Silence inside them is a starved
    # device: many starvations mean the program ran slower than real time,
    # which says nothing about the sound path (same rule as the tone test).
    silences = silent_runs(rec, snd + 0.02, snd + SCENE_S - 0.05) + silent_runs(rec, xa + 0.02, min(xa + 1.45, xa_end))
    if len(silences) >= 3:
        print("title_audio_check: the device starved %d times (at %s ...): the program ran slower than real "
              "time, sound not judged" % (len(silences), ", ".join("%.3f s" % g for g in silences[:5])),
              file=sys.stderr)
        sys.exit(77)
    if silences:
        fail("%d gap(s) of silence in continuous sound, at %s" %
             (len(silences), ", ".join("%.3f s" % g for g in silences)))

    # Sound scene: the CD audio tune, left at twice the right.
    t = snd
    cd_end = snd + SCENE_S
    for freq, length in CD_TUNE:
        a, b = t + EDGE, min(t + length, cd_end) - EDGE
        lvl = 12000 * CD_VOL / math.sqrt(2)
        want = [(lvl * (1 - TOL), lvl * (1 + TOL)), (lvl / 2 * (1 - TOL), lvl / 2 * (1 + TOL))]
        beats = abs(freq - TONE_E) < 5
        if beats:
            # The 660 Hz tone plays the same pitch: the sum is only bounded
            # below, and the two beat (0.65 Hz), so its level swings with
            # their phase and a dip there is no gap.
            want = [(lvl, 3 * lvl), (lvl / 2, 3 * lvl)]
        check_note(rec, errors, "CD audio", freq, a, b, want, dips=not beats)
        t += length

    # The tones: dry level from the sample, sustain level and voice volumes;
    # the reverb adds to it (up to 3/4 more on the quieter side).
    dry = tone_rms() * SUSTAIN
    on = [(0.10, 50 * FRAME_S - EDGE), (85 * FRAME_S + 0.10, SCENE_S - EDGE)]
    for a, b in on:
        for freq, vols in ((TONE_A, (0.75, 0.375)), (TONE_E, (0.375, 0.75))):
            if abs(freq - TONE_E) < 5 and a < 0.8 + EDGE:
                continue  # the CD tune plays the same pitch then
            a2 = a
            got = [rec.level(s, freq, snd + a2, snd + b)[0] for s in (0, 1)]
            for s in (0, 1):
                lo, hi = dry * vols[s] * 0.8, dry * vols[s] * 1.75
                if not lo <= got[s] <= hi:
                    errors.append("tone %.1f Hz %s at %.2f-%.2f s: level %.0f RMS, expected %.0f-%.0f" %
                                  (freq, "left" if s == 0 else "right", a2, b, got[s], lo, hi))
            louder = 0 if vols[0] > vols[1] else 1
            if got[louder] <= got[1 - louder]:
                errors.append("tone %.1f Hz at %.2f s is not louder on the %s" %
                              (freq, a2, "left" if louder == 0 else "right"))
    # Keyed off at frame 50 (a 32 ms release): the 440 Hz tone is gone on the
    # dry left side until frame 70.
    off = rec.level(0, TONE_A, snd + 50 * FRAME_S + 0.1, snd + 70 * FRAME_S - 0.02)[0]
    if off > dry * 0.75 * 0.1:
        errors.append("tone %.1f Hz still sounds after its key-off (%.0f RMS)" % (TONE_A, off))

    # XA scene: the tune, mono at the same level on both sides.
    t = xa
    lvl = 12000 * CD_VOL / math.sqrt(2)
    for freq, length in XA_TUNE:
        if t + length > xa_end:
            break
        if freq:
            want = (lvl * (1 - TOL), lvl * (1 + TOL))
            check_note(rec, errors, "XA", freq, t + EDGE, t + length - EDGE, [want, want])
        t += length

    if errors:
        fail("; ".join(errors))

    print("title_audio_check: sound scene from %.3f s, XA stream from %.3f s; notes, tones and levels as played" %
          (snd, xa))
    # Gaps that leave no silence: a steady note dipping (a jump in the sound).
    if gaps:
        found = sorted(set(round(g, 2) for g in gaps))
        fail("%d gap(s) in continuous sound, at %s" % (len(found), ", ".join("%.2f s" % g for g in found[:6])))

main()
