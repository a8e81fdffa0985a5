#!/usr/bin/env python3
"""End to end: a headless start with a disc the drive could never read ends
with status 1 and a message that names what is wrong, instead of running a
machine that waits for a disc forever.

Arguments: veldrun."""
import os
import random
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from program_folder import freeze_dumps, private_program, reports_folder  # noqa: E402

VELDRUN = None


def noise(n, seed):
    return random.Random(seed).randbytes(n)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    return path


def cue_of(file_name, tracks):
    lines = ['FILE "%s" BINARY' % file_name]
    for t in range(1, tracks + 1):
        lines.append("  TRACK %02d %s" % (t, "MODE2/2352" if t == 1 else "AUDIO"))
        lines.append("    INDEX 01 %02d:%02d:00" % ((t * 4) // 60, (t * 4) % 60 if t > 1 else 0))
    return ("\n".join(lines) + "\n").encode()


class BadDiscEndsTheStart(unittest.TestCase):
    def test_each_bad_disc_has_its_message(self):
        with tempfile.TemporaryDirectory() as w:
            d = os.path.join(w, "discs")
            chd_header = b"MComprHD" + (124).to_bytes(4, "big") + (5).to_bytes(4, "big") + noise(116, 7)
            cases = [
                # (name, disc path, box title, words the message must hold)
                ("random iso", write(os.path.join(d, "random.iso"), noise(64 * 1024, 1)),
                 "Disc Image Unreadable", ["No ISO9660 CD001 header", "no readable PlayStation data track"]),
                ("random bin", write(os.path.join(d, "random.bin"), noise(2352 * 40, 2)),
                 "Disc Image Unreadable", ["No ISO9660 CD001 header", "no readable PlayStation data track"]),
                ("cue naming a non-disc file", write(os.path.join(d, "nondisc", "game.cue"), cue_of("data.bin", 1)),
                 "Disc Image Unreadable", ["No ISO9660 CD001 header", "no readable PlayStation data track"]),
                ("missing disc", os.path.join(d, "missing.iso"),
                 "Disc Image Not Found", ["No file exists at the selected path"]),
                ("cue naming a file outside its folder",
                 write(os.path.join(d, "escape", "game.cue"), cue_of("../outside.bin", 1)),
                 "Disc Image Unreadable", ["game.cue", "outside the cue sheet's folder"]),
                ("cue of 100 tracks", write(os.path.join(d, "many", "game.cue"), cue_of("game.bin", 100)),
                 "Disc Image Unreadable", ["game.cue", "line 200", "TRACK 100 AUDIO", "from 1 to 99"]),
                ("cue of 100 tracks, numbers repeated",
                 write(os.path.join(d, "past", "game.cue"), cue_of("game.bin", 100).replace(b"TRACK 100", b"TRACK 99")),
                 "Disc Image Unreadable", ["game.cue", "line 200", "at most 99 tracks"]),
                ("chd with a bad header", write(os.path.join(d, "bad.chd"), chd_header + noise(4096, 8)),
                 "Disc Image Unreadable", ["not a readable CHD disc image", "header is malformed"]),
                ("empty iso", write(os.path.join(d, "empty.iso"), b""),
                 "Disc Image Empty", ["\"empty.iso\" is empty (0 bytes)"]),
                ("folder", os.path.join(d, "many"),
                 "Disc Image Unreadable", ["is a folder, not a disc image"]),
            ]
            write(os.path.join(d, "nondisc", "data.bin"), noise(2352 * 40, 3))
            write(os.path.join(d, "outside.bin"), noise(2352 * 40, 4))
            write(os.path.join(d, "many", "game.bin"), noise(2352 * 40, 5))
            write(os.path.join(d, "past", "game.bin"), noise(2352 * 40, 6))
            state = os.path.join(w, "state")
            os.makedirs(state)
            # Leftovers of a killed run: removed at start-up when older than the run.
            old = time.time() - 3600
            for name in ("card1.mcd.tmp", "a.png.partial-3", "fresh.mcd.tmp", "notes.txt", "x.partial-q"):
                write(os.path.join(state, name), b"x")
                if name != "fresh.mcd.tmp":
                    os.utime(os.path.join(state, name), (old, old))
            # Changed after this run began: another running copy's file in progress.
            os.utime(os.path.join(state, "fresh.mcd.tmp"), (time.time() + 3600, time.time() + 3600))
            # A program folder of its own, where its reports and dumps go.
            program = private_program(VELDRUN, os.path.join(w, "prog"))
            timings = []
            for name, disc, title, words in cases:
                with self.subTest(name):
                    started = time.monotonic()
                    r = subprocess.run([program, "--headless", "--disc", disc, "--memcard-dir", state],
                                       cwd=w, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
                    timings.append((name, time.monotonic() - started))
                    err = r.stderr.decode(errors="replace")
                    self.assertEqual(r.returncode, 1, err[-2000:])
                    self.assertIn(title + ": ", err)
                    for word in words:
                        self.assertIn(word, err)
                    self.assertIn("Selected path:\n" + disc, err)
                    self.assertIn("veldrun: no disc image selected; exiting.", err)
                    self.assertNotIn("found and verified", err)
                    self.assertEqual(reports_folder(r.stdout.decode(errors="replace")), os.path.dirname(program))
                    self.assertFalse(freeze_dumps(w) + freeze_dumps(os.path.dirname(program)))
            self.assertEqual(sorted(os.listdir(state)), ["fresh.mcd.tmp", "notes.txt", "x.partial-q"])
            # Windowed, the same refusal goes through the warning box (which
            # cannot open without a display) and ends the start the same way.
            env = dict(os.environ, SDL_VIDEODRIVER="dummy")
            env.pop("DISPLAY", None)
            r = subprocess.run([VELDRUN, "--disc", cases[0][1], "--memcard-dir", state], cwd=w, env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
            self.assertEqual(r.returncode, 1)
            self.assertIn(b"Disc Image Unreadable: No ISO9660 CD001 header", r.stderr)
            for name, seconds in timings:
                print("%-40s %.2f s" % (name, seconds))


if __name__ == "__main__":
    VELDRUN = os.path.abspath(sys.argv.pop(1))
    unittest.main()
