#!/usr/bin/env python3
"""End to end: the program runs a disc whose guest program draws a fixed
picture and then waits for vertical blanks forever; a tool on the debug port
looks inside the running program and finally ends it with quit.

Arguments: veldrun, mkdisc, the guest program's PS-X EXE."""
import json
import os
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "debug"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from dbg_client import DebugClient, free_port  # noqa: E402
from program_folder import freeze_dumps, private_program, reports_folder  # noqa: E402
from png_files import png_read as read_png  # noqa: E402

VELDRUN = MKDISC = GUEST_EXE = None
VBLANK_COUNT_ADDR = 0x800F0000
FATAL_REQUEST_ADDR = 0x800F0004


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


class RunningProgram:
    """The program on a disc of the guest program, with its debug port open."""

    def __init__(self, *extra, env=None):
        self.work = tempfile.TemporaryDirectory()
        w = self.work.name
        os.makedirs(os.path.join(w, "in"))
        self.state = os.path.join(w, "state")
        os.makedirs(self.state)
        with open(GUEST_EXE, "rb") as src, open(os.path.join(w, "in", "MAIN.EXE"), "wb") as dst:
            dst.write(src.read())
        subprocess.run([MKDISC, "--input", os.path.join(w, "in"), "--output", os.path.join(w, "disc"),
                        "--boot", "MAIN.EXE"], check=True, stdout=subprocess.DEVNULL)
        self.port = free_port()
        self.log_path = os.path.join(w, "out.txt")
        self.log = open(self.log_path, "wb")
        # A program folder of its own: the run report and dumps stay beside it.
        self.program = private_program(VELDRUN, os.path.join(w, "prog"))
        self.proc = subprocess.Popen(
            [self.program, *extra, "--disc", os.path.join(w, "disc.iso"), "--debug-port", str(self.port),
             "--memcard-dir", self.state],
            cwd=w, stdout=self.log, stderr=subprocess.STDOUT, env=env)
        self.client = DebugClient(self.port, timeout=40)
        self.client.wait_listening()
        # The picture is drawn once the guest counts its first vertical blanks.
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            if 0 < self.vblanks() < 0x10000000:
                return
            time.sleep(0.1)
        raise AssertionError("the guest program never counted a vertical blank:\n" + self.output())

    def vblanks(self):
        return struct.unpack("<I", self.client.read_ram(VBLANK_COUNT_ADDR, 4))[0]

    def output(self):
        self.log.flush()
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def reports(self):
        """The folder the program said its reports go to: beside its program."""
        folder = reports_folder(self.output())
        assert folder == os.path.dirname(self.program), "reports folder %s" % folder
        return folder

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.log.close()
        self.work.cleanup()


def display_rgb_rows(client):
    """The display area as RGB rows, read from VRAM through the debug port."""
    vram = vram_rect(client, 0, 0, 320, 240)
    rows = []
    for y in range(240):
        row = bytearray()
        for p in vram[y]:
            row += bytes([widen5(p & 31), widen5((p >> 5) & 31), widen5((p >> 10) & 31)])
        rows.append(bytes(row))
    return vram, rows


class ProgramOnTheDebugPort(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.run_ = RunningProgram("--headless")
        cls.client = cls.run_.client
        cls.state = cls.run_.state
        cls.proc = cls.run_.proc
        cls.work = cls.run_.work
        cls.port = cls.run_.port

    @classmethod
    def tearDownClass(cls):
        cls.run_.close()

    def output(self):
        return self.run_.output()

    def test_1_machine_state(self):
        c = self.client
        first = c.frame()
        self.assertGreater(c.wait_frame_after(first), first)

        regs = c.registers()
        self.assertEqual(len(regs["gpr"]), 32)
        self.assertEqual(regs["gpr"][0], "0x00000000")
        self.assertRegex(regs["pc"], r"^0x[0-9A-F]{8}$")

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
        a = self.run_.vblanks()
        c.wait_frame_after(c.frame() + 2)
        self.assertGreater(self.run_.vblanks(), a)

    def test_2_screenshot_equals_vram(self):
        c = self.client
        reply = c.screenshot_file("picture.png")
        self.assertEqual((reply["width"], reply["height"]), (320, 240))
        path = os.path.join(self.state, "picture.png")
        self.assertEqual(os.path.realpath(reply["path"]), os.path.realpath(path))
        width, height, rows = read_png(path)
        self.assertEqual((width, height), (320, 240))
        vram, expect = display_rgb_rows(c)
        for y in range(240):
            self.assertEqual(rows[y], expect[y], "row %d" % y)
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
            (b"x" * 9000 + b"\n", b'"error":"request line too long"'),  # over-long: refused whole
            (b"frame\n", b'"ok":true,"frame":'),                     # a bare word is the command
            (b"nonsense\n", b'"ok":false,"error":"unknown command"'),
            (b'{"cmd":"read_ram","id":3}\n', b'"id":3,"ok":false,"error":"missing addr"'),
            (b'{"cmd":"read_ram","id":4,"addr":"0xZZ","len":"abc"}\n', b'"id":4,"ok":false,"error":"addr is not a number"'),
            (b'{"cmd":"read_ram","id":6,"addr":-16}\n', b'"id":6,"ok":false,"error":"addr is not a number"'),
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
        # Without a window there is no display or renderer to report.
        self.assertNotIn("CORVALE_DISPLAY", out)
        self.assertNotIn("CORVALE_RENDERER", out)
        with open(os.path.join(self.run_.reports(), "psx_last_run_report.json")) as f:
            report = f.read()
        self.assertIn('"exit_origin": "debug_quit"', report)
        # The memory cards were mounted from the state directory.
        self.assertTrue(os.path.exists(os.path.join(self.state, "card1.mcd")))


class FatalStopKeepsServing(unittest.TestCase):
    """A fatal stop while the debug port listens: the emulation halts, tools
    can still look inside, and quit ends the run with the fatal status."""

    def test_post_mortem(self):
        run = RunningProgram("--headless")
        try:
            c = run.client
            c.request("write_ram", addr="0x%08X" % FATAL_REQUEST_ADDR, val="0xEF")
            c.request("write_ram", addr="0x%08X" % (FATAL_REQUEST_ADDR + 1), val="0xBE")
            c.request("write_ram", addr="0x%08X" % (FATAL_REQUEST_ADDR + 2), val="0xAD")
            c.request("write_ram", addr="0x%08X" % (FATAL_REQUEST_ADDR + 3), val="0xDE")
            deadline = time.monotonic() + 60
            while "stays live on port %d" % run.port not in run.output():
                self.assertIsNone(run.proc.poll(), run.output())
                self.assertLess(time.monotonic(), deadline, run.output())
                time.sleep(0.1)
            self.assertIn("FATAL: GPU GP1 unknown command 0x3E", run.output())
            # Halted: the frame no longer moves, but state can still be read.
            frame = c.frame()
            time.sleep(0.3)
            self.assertEqual(c.frame(), frame)
            self.assertEqual(c.read_ram(FATAL_REQUEST_ADDR, 4), b"\xef\xbe\xad\xde")
            self.assertEqual(c.quit()["ok"], True)
            self.assertEqual(run.proc.wait(timeout=30), 1)
            with open(os.path.join(run.reports(), "psx_last_run_report.json")) as f:
                text = f.read()
            self.assertIn("GPU GP1 unknown command", text)
            # The sections come from the run: the functions it entered last,
            # the guard that never tripped, the debug server's stack profile.
            report = json.loads(text)
            recent = report["recent_fn"]
            self.assertGreater(recent["total"], 64)
            self.assertEqual(recent["count"], 64)
            self.assertEqual(len(recent["addrs"]), 64)
            self.assertTrue(any(a != "0x00000000" for a in recent["addrs"]))
            self.assertEqual(report["recursion_func"], "0x00000000")
            self.assertIn("cur_max_kb", report["ce_profile"])
            self.assertIn("overlay_loader", report)
            self.assertIn("dirty_block_tail", report)
            # One final dump of the fatal stop (a busy machine may add dumps of slow frames).
            fatal_dumps = 0
            for path in freeze_dumps(run.reports()):
                if os.path.basename(path).startswith("psx_freeze_dump_psx-runtime_"):
                    with open(path) as f:
                        fatal_dumps += '"wedge_kind_name":"fatal"' in f.read()
            self.assertEqual(fatal_dumps, 1)
            self.assertFalse(freeze_dumps(run.work.name), "a dump in the working directory")
        finally:
            run.close()


class HiddenWindowPresents(unittest.TestCase):
    """Under a display: the hidden window presents the display area, and a
    present shot is the window's picture, the display scaled to 640x480."""

    def test_present_shot(self):
        env = dict(os.environ, SDL_AUDIODRIVER="dummy")
        run = RunningProgram("--hidden-window", "--renderer", "software", env=env)
        try:
            c = run.client
            out = run.output()
            display = out.index("CORVALE_DISPLAY renderer=0 requested_scale=1\n")
            renderer = out.index("CORVALE_RENDERER geometry=0 perspective=0 cpu_tracking=0 color=0 lod=0 aniso=1 "
                                 "hd_active=0 replacements=0 dump=0 replacement_count=0\n")
            self.assertLess(display, renderer)
            seq = c.request("present_shot_seq")["seq"]
            staged = c.request("present_shot", path="present.png")
            self.assertTrue(staged["staged"])
            deadline = time.monotonic() + 30
            while c.request("present_shot_seq")["seq"] == seq:
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.05)
            self.assertEqual(c.request("present_shot_seq")["wrote"], 1)
            width, height, shot = read_png(os.path.join(run.state, "present.png"))
            self.assertEqual((width, height), (640, 480))
            _, display = display_rgb_rows(c)
            for y in range(480):
                src = display[y // 2]
                expect = b"".join(src[3 * (x // 2):3 * (x // 2) + 3] for x in range(640))
                self.assertEqual(shot[y], expect, "row %d" % y)
            # The window's own picture is also refused a path outside the state directory.
            self.assertFalse(c.request("present_shot", check=False, path="/tmp/../etc/x.png")["ok"])
            self.assertEqual(c.quit()["ok"], True)
            self.assertEqual(run.proc.wait(timeout=60), 0)
        finally:
            run.close()


if __name__ == "__main__":
    VELDRUN, MKDISC, GUEST_EXE = (os.path.abspath(p) for p in sys.argv[1:4])
    windowed = "--hidden-window" in sys.argv[4:]
    del sys.argv[1:]
    names = ["HiddenWindowPresents"] if windowed else ["ProgramOnTheDebugPort", "FatalStopKeepsServing"]
    suite = unittest.TestSuite(unittest.defaultTestLoader.loadTestsFromName(n, sys.modules[__name__]) for n in names)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
