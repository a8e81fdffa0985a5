#!/usr/bin/env python3
"""The test client against the poll-loop harness: the end-to-end sequence
(ping, frame, registers, ROM, RAM write and read-back, screenshot, quit)."""
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from dbg_client import DebugClient, DebugError, free_port  # noqa: E402
from png_files import png_read  # noqa: E402

HARNESS = None


class ClientAgainstHarness(unittest.TestCase):
    def test_session(self):
        with tempfile.TemporaryDirectory() as out:
            port = free_port()
            proc = subprocess.Popen([HARNESS, str(port), out])
            try:
                c = DebugClient(port, timeout=40)
                pong = c.wait_listening()
                self.assertEqual(pong, {"id": 0, "ok": True, "pong": True, "io_thread": True})

                first = c.frame()
                self.assertGreater(c.wait_frame_after(first), first)

                regs = c.registers()
                self.assertEqual(len(regs["gpr"]), 32)
                self.assertEqual(regs["gpr"][1], "0x11111111")
                self.assertEqual(regs["pc"], "0xBFC00000")

                self.assertEqual(c.read_ram(0xBFC00000, 4), bytes([0x5A, 0x5B, 0x58, 0x59]))

                c.write_ram(0x80010000, 0x1234)
                self.assertEqual(c.read_ram(0x80010000, 2), b"\x34\x00")
                self.assertEqual(c.mem_words(0x80010000, 1), [0x34])

                shot = c.screenshot_file("shot.png")
                self.assertEqual(shot["path"], os.path.join(os.path.realpath(out), "shot.png"))
                self.assertEqual(png_read(shot["path"])[:2], (shot["width"], shot["height"]))
                self.assertEqual((shot["width"], shot["height"]), (320, 240))
                with self.assertRaises(DebugError):
                    c.screenshot_file("../outside.png")

                self.assertEqual(c.raw(b"bogus\n"), b'{"id":0,"ok":false,"error":"unknown command"}\n')
                self.assertEqual(c.raw(b"frame"), b"")  # no newline, then closed: no answer

                self.assertEqual(c.quit(), {"id": c._next_id - 1, "ok": True})
                self.assertEqual(proc.wait(timeout=20), 0)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()


if __name__ == "__main__":
    HARNESS = sys.argv.pop(1)
    unittest.main()
