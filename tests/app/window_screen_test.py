"""A shown game window puts the display area on the X screen.

The program runs a guest program that draws a fixed picture, in a normal
(shown) window on an Xvfb screen whose framebuffer Xvfb keeps in a file; the
window's area of that framebuffer must equal the display area read from VRAM,
scaled to 640x480. Started without a display, the script runs itself again
under xvfb-run with such a screen.
"""
import os
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import debug_port_test as dpt  # noqa: E402

SCREEN_W, SCREEN_H = 1024, 768


def read_xwd(path):
    """(width, height, rows of RGB bytes) of an XWD file of 32-bit pixels."""
    with open(path, "rb") as f:
        d = f.read()
    h = struct.unpack(">25I", d[:100])
    header, width, height, byte_order, bpp, line, ncolors = h[0], h[4], h[5], h[7], h[11], h[12], h[19]
    assert bpp == 32, "expected 32-bit pixels, got %d" % bpp
    off = header + ncolors * 12
    rows = []
    for y in range(height):
        raw = d[off + y * line: off + y * line + width * 4]
        row = bytearray()
        for x in range(width):
            p = raw[4 * x:4 * x + 4]
            if byte_order == 0:
                row += bytes((p[2], p[1], p[0]))
            else:
                row += bytes((p[1], p[2], p[3]))
        rows.append(bytes(row))
    return width, height, rows


class ShownWindowReachesTheScreen(unittest.TestCase):
    def test_screen_shows_the_display(self):
        env = dict(os.environ, SDL_AUDIODRIVER="dummy")
        run = dpt.RunningProgram(env=env)
        try:
            c = run.client
            # A present shot proves frames are being presented.
            seq = c.request("present_shot_seq")["seq"]
            c.request("present_shot", path="present.png")
            deadline = time.monotonic() + 30
            while c.request("present_shot_seq")["seq"] == seq:
                self.assertLess(time.monotonic(), deadline, run.output())
                time.sleep(0.05)
            _, display = dpt.display_rgb_rows(c)
            expect = []
            for y in range(480):
                src = display[y // 2]
                expect.append(b"".join(src[3 * (x // 2):3 * (x // 2) + 3] for x in range(640)))
            # Without a window manager the centred window sits exactly here.
            x0, y0 = (SCREEN_W - 640) // 2, (SCREEN_H - 480) // 2
            fb = os.path.join(os.environ["VELDRUN_FBDIR"], "Xvfb_screen0")
            deadline = time.monotonic() + 20
            while True:
                width, height, rows = read_xwd(fb)
                self.assertEqual((width, height), (SCREEN_W, SCREEN_H))
                window = [rows[y0 + y][3 * x0:3 * (x0 + 640)] for y in range(480)]
                if window == expect or time.monotonic() > deadline:
                    break
                time.sleep(0.2)
            lit = sum(1 for r in window for i in range(0, len(r), 3) if r[i:i + 3] != b"\0\0\0")
            self.assertGreater(lit, 0, "the window is black on the screen")
            for y in range(480):
                self.assertEqual(window[y], expect[y], "screen row %d" % y)
            self.assertEqual(c.quit()["ok"], True)
            self.assertEqual(run.proc.wait(timeout=60), 0)
        finally:
            run.close()


if __name__ == "__main__":
    if "VELDRUN_FBDIR" not in os.environ:
        with tempfile.TemporaryDirectory() as fbdir:
            env = dict(os.environ, VELDRUN_FBDIR=fbdir)
            cmd = ["xvfb-run", "-a", "-s", "-screen 0 %dx%dx24 -fbdir %s" % (SCREEN_W, SCREEN_H, fbdir),
                   sys.executable, os.path.abspath(__file__)] + sys.argv[1:]
            sys.exit(subprocess.call(cmd, env=env))
    dpt.VELDRUN, dpt.MKDISC, dpt.GUEST_EXE = (os.path.abspath(p) for p in sys.argv[1:4])
    del sys.argv[1:]
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(ShownWindowReachesTheScreen)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
