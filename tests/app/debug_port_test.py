#!/usr/bin/env python3
"""End to end: the program runs a disc whose guest program draws a fixed
picture and then waits for vertical blanks forever; a tool on the debug port
looks inside the running program and finally ends it with quit.

Arguments: veldrun, mkdisc, the guest program's PS-X EXE."""
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "debug"))
from dbg_client import DebugClient  # noqa: E402

VELDRUN = MKDISC = GUEST_EXE = None
VBLANK_COUNT_ADDR = 0x800F0000


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_png(path):
    """Returns (width, height, rows of RGB bytes) of an 8-bit RGB PNG."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, width, height = 8, b"", 0, 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            assert (depth, colour) == (8, 2), "expected 8-bit RGB"
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = 1 + width * 3
    assert len(raw) == height * stride
    rows, prev = [], bytearray(width * 3)
    for y in range(height):
        kind, line = raw[y * stride], bytearray(raw[y * stride + 1:(y + 1) * stride])
        for i in range(len(line)):
            a = line[i - 3] if i >= 3 else 0
            b, c = prev[i], (prev[i - 3] if i >= 3 else 0)
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
            else:
                assert kind == 0, "unknown PNG filter %d" % kind
        rows.append(bytes(line))
        prev = line
    return width, height, rows


def widen5(c):
    return (c << 3) | (c >> 2)


def vram_rect(client, x, y, w, h):
    """VRAM pixels of a rectangle, read in pieces of at most 128x128."""
    out = [[0] * w for _ in range(h)]
    for y0 in range(0, h, 128):
        for x0 in range(0, w, 128):
            pw, ph = min(128, w - x0), min(128, h - y0)
            hexs = client.request("vram_peek", x=x + x0, y=y + y0, w=pw, h=ph)["hex"]
            for r in range(ph):
                for c in range(pw):
                    k = (r * pw + c) * 4
                    out[y0 + r][x0 + c] = int(hexs[k:k + 4], 16)
    return out


class ProgramOnTheDebugPort(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        w = cls.work.name
        os.makedirs(os.path.join(w, "in"))
        cls.state = os.path.join(w, "state")
        os.makedirs(cls.state)
        with open(GUEST_EXE, "rb") as src, open(os.path.join(w, "in", "MAIN.EXE"), "wb") as dst:
            dst.write(src.read())
        subprocess.run([MKDISC, "--input", os.path.join(w, "in"), "--output", os.path.join(w, "disc"),
                        "--boot", "MAIN.EXE"], check=True, stdout=subprocess.DEVNULL)
        cls.port = free_port()
        cls.log = open(os.path.join(w, "out.txt"), "wb")
        cls.proc = subprocess.Popen(
            [VELDRUN, "--headless", "--disc", os.path.join(w, "disc.iso"), "--debug-port", str(cls.port),
             "--memcard-dir", cls.state],
            cwd=w, stdout=cls.log, stderr=subprocess.STDOUT)
        cls.client = DebugClient(cls.port, timeout=40)
        cls.client.wait_listening()
        # The picture is drawn once the guest counts its first vertical blanks.
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            count = struct.unpack("<I", cls.client.read_ram(VBLANK_COUNT_ADDR, 4))[0]
            if 0 < count < 0x10000000:
                break
            time.sleep(0.1)
        else:
            raise AssertionError("the guest program never counted a vertical blank")

    @classmethod
    def tearDownClass(cls):
        if cls.proc.poll() is None:
            cls.proc.kill()
            cls.proc.wait()
        cls.log.close()
        cls.work.cleanup()

    def output(self):
        self.log.flush()
        with open(os.path.join(self.work.name, "out.txt"), "rb") as f:
            return f.read().decode(errors="replace")

    def test_1_machine_state(self):
        c = self.client
        first = c.frame()
        self.assertGreater(c.wait_frame_after(first), first)

        regs = c.registers()
        self.assertEqual(len(regs["gpr"]), 32)
        self.assertEqual(regs["gpr"][0], "0x00000000")
        pc = int(regs["pc"], 16)
        self.assertTrue(0x80010000 <= pc < 0x80200000 or 0xBFC00000 <= pc < 0xBFC80000, regs["pc"])

        # The BIOS ROM as the program loaded it, read from the running machine.
        bios = os.path.join(os.path.dirname(VELDRUN), "bios", "openbios.bin")
        with open(bios, "rb") as f:
            rom = f.read(64)
        self.assertEqual(c.read_ram(0xBFC00000, 64), rom)

        # RAM written through the server reads back, beside the guest's counter.
        for i, v in enumerate([0x12, 0xA5, 0x00, 0xFF]):
            c.write_ram(0x800F0100 + i, v)
        self.assertEqual(c.read_ram(0x800F0100, 4), bytes([0x12, 0xA5, 0x00, 0xFF]))
        # Only the low byte of a wider value is written.
        c.request("write_ram", addr="0x800F0104", val="0x1234")
        self.assertEqual(c.read_ram(0x800F0104, 1), b"\x34")

        # The guest keeps counting vertical blanks while tools talk to it.
        a = struct.unpack("<I", c.read_ram(VBLANK_COUNT_ADDR, 4))[0]
        c.wait_frame_after(c.frame() + 2)
        b = struct.unpack("<I", c.read_ram(VBLANK_COUNT_ADDR, 4))[0]
        self.assertGreater(b, a)

    def test_2_screenshot_equals_vram(self):
        c = self.client
        reply = c.screenshot_file("picture.png")
        self.assertEqual((reply["width"], reply["height"]), (320, 240))
        path = os.path.join(self.state, "picture.png")
        self.assertEqual(os.path.realpath(reply["path"]), os.path.realpath(path))
        width, height, rows = read_png(path)
        self.assertEqual((width, height), (320, 240))
        vram = vram_rect(c, 0, 0, 320, 240)
        for y in range(240):
            expect = bytearray()
            for p in vram[y]:
                expect += bytes([widen5(p & 31), widen5((p >> 5) & 31), widen5((p >> 10) & 31)])
            self.assertEqual(bytes(rows[y]), bytes(expect), "row %d" % y)
        # The picture is the one the guest drew: background, red box, white band.
        self.assertEqual(vram[0][0] & 0x7FFF, (0x40 >> 3) << 10 | (0x20 >> 3) << 5 | (0x10 >> 3))
        self.assertEqual(vram[20][20] & 0x7FFF, 0x1F)
        self.assertEqual(vram[204][5] & 0x7FFF, 0x7FFF)
        # A path that leaves the state directory is refused and writes nothing.
        reply = c.request("screenshot_file", check=False, path="../escaped.png")
        self.assertFalse(reply["ok"])
        self.assertFalse(os.path.exists(os.path.join(self.work.name, "escaped.png")))
        # Headless: nothing is presented, so a present shot cannot be staged.
        reply = c.request("present_shot", check=False)
        self.assertFalse(reply["ok"])

    def test_3_malformed_input_leaves_the_game_running(self):
        c = self.client
        cases = [
            # (bytes sent, what the answer must hold)
            (b'{"cmd":"frame","id":7}', None),                        # no newline: closed unanswered
            (b"x" * 9000 + b"\n", b'"error":"unknown command"'),      # over-long: cut, then unknown
            (b"frame\n", b'"ok":true,"frame":'),                     # a bare word is the command
            (b"nonsense\n", b'"ok":false,"error":"unknown command"'),
            (b'{"cmd":"read_ram","id":3}\n', b'"id":3,"ok":false,"error":"missing addr"'),
            (b'{"cmd":"read_ram","id":4,"addr":"0xZZ","len":"abc"}\n', b'"id":4,"ok":true'),
            (b'{"cmd":"no_such_cmd","id":5}\n', b'"id":5,"ok":false,"error":"unknown command"'),
            (b'{"cmd":"frame","id":8}\n{"cmd":"quit","id":9}\n', b'"id":8,"ok":true'),  # second line ignored
        ]
        for sent, expect in cases:
            with self.subTest(sent=sent[:40]):
                answer = c.raw(sent)
                if expect is None:
                    self.assertEqual(answer, b"")
                    continue
                self.assertIn(expect, answer)
                self.assertEqual(answer.count(b"\n"), 1, answer[:200])
        self.assertIsNone(self.proc.poll(), "the program ended")
        first = c.frame()
        self.assertGreater(c.wait_frame_after(first), first)

    def test_4_quit_ends_with_status_zero(self):
        c = self.client
        self.assertEqual(c.quit(), {"id": c._next_id - 1, "ok": True})
        self.assertEqual(self.proc.wait(timeout=60), 0)
        out = self.output()
        self.assertIn("debug server LISTENING on 127.0.0.1:%d" % self.port, out)
        self.assertIn("quit requested", out)
        with open(os.path.join(self.work.name, "psx_last_run_report.json")) as f:
            report = f.read()
        self.assertIn('"exit_origin": "debug_quit"', report)
        # The memory cards were mounted from the state directory.
        self.assertTrue(os.path.exists(os.path.join(self.state, "card1.mcd")))


if __name__ == "__main__":
    VELDRUN, MKDISC, GUEST_EXE = (os.path.abspath(p) for p in sys.argv[1:4])
    del sys.argv[1:4]
    unittest.main(verbosity=2)
