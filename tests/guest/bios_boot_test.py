"""Boots the open BIOS on a plain reference CPU with small device models
(interrupt controller, TTY, GPU status, VBlank, a CD-ROM drive serving an
ISO image): the banner, the boot screen, SYSTEM.CNF, loading the probe
program, and the probe's own checks of the kernel calls (events, VBlank
interrupts through the kernel's handler, interrupt chains, threads through
system calls, files on the disc). No disc and no boot file end in clear
messages. The CPU is the translator tests' reference simulator, extended
here with coprocessor 0, exceptions and a memory map."""
import copy
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

SRC = os.environ["VELDRUN_SOURCE_DIR"]
sys.path.insert(0, os.path.join(SRC, "tests", "translator"))
sys.path.insert(0, os.path.join(SRC, "tools"))
import bios_layout  # noqa: E402
import refsim  # noqa: E402

ROM = open(os.environ["OPENBIOS_ROM"], "rb").read()
PROBE = os.environ["BIOS_PROBE_EXE"]
M32 = 0xFFFFFFFF
VBLANK_STEPS = 4000


class CdDrive:
    """The controller's registers as the BIOS driver uses them: commands with
    parameters, interrupt flags with acknowledge, response and data FIFOs."""

    def __init__(self, image):
        self.image = image
        self.index = 0
        self.params = []
        self.response = []
        self.data = b""
        self.pending = []     # queued (type, response bytes)
        self.flags = 0
        self.enable = 0
        self.reading = False
        self.lba = 0
        self.sector = b""
        self.sector_taken = True

    def stat(self):
        return 0x02 | (0x20 if self.reading else 0)

    def queue(self, kind, resp=None):
        self.pending.append((kind, resp if resp is not None else [self.stat()]))
        self.advance()

    def advance(self):
        # The next sector arrives once the previous one was taken (a drive
        # needs far longer for a sector than the driver for taking it).
        if self.flags == 0 and not self.pending and self.reading and self.sector_taken:
            if self.image is None or (self.lba + 1) * 2048 > len(self.image):
                self.reading = False
                self.pending.append((5, [self.stat() | 1, 0x40]))
            else:
                self.sector = self.image[self.lba * 2048:(self.lba + 1) * 2048]
                self.lba += 1
                self.sector_taken = False
                self.pending.append((1, [self.stat()]))
        if self.flags == 0 and self.pending:
            kind, resp = self.pending.pop(0)
            self.flags = kind
            self.response = list(resp)

    def command(self, cmd):
        p, self.params = self.params, []
        if cmd == 0x0A:                      # Init
            self.reading = False
            self.queue(3)
            self.queue(2)
        elif cmd in (0x01, 0x0E):            # GetStat, Setmode
            self.queue(3)
        elif cmd == 0x02:                    # Setloc (BCD)
            b = [(v >> 4) * 10 + (v & 15) for v in p]
            self.lba = (b[0] * 60 + b[1]) * 75 + b[2] - 150
            self.queue(3)
        elif cmd == 0x15:                    # SeekL
            self.queue(3)
            if self.image is None:
                self.queue(5, [self.stat() | 1, 0x80])
            else:
                self.queue(2)
        elif cmd == 0x06:                    # ReadN
            self.queue(3)
            self.reading = True
            self.sector_taken = True
            self.advance()
        elif cmd == 0x09:                    # Pause
            self.reading = False
            self.queue(3)
            self.queue(2)
        else:
            self.queue(5, [self.stat() | 1, 0x40])

    def read(self, reg):
        if reg == 0:
            return (self.index | (0x08 if not self.params else 0) | 0x10 |
                    (0x20 if self.response else 0) | (0x40 if self.data else 0))
        if reg == 1:
            return self.response.pop(0) if self.response else 0
        if reg == 2:
            if not self.data:
                return 0
            v, self.data = self.data[0], self.data[1:]
            return v
        return 0xE0 | (self.flags if self.index & 1 else self.enable)

    def write(self, reg, v):
        if reg == 0:
            self.index = v & 3
        elif reg == 1 and self.index == 0:
            self.command(v)
        elif reg == 2:
            if self.index == 0:
                self.params.append(v)
            elif self.index == 1:
                self.enable = v & 0x1F
        elif reg == 3:
            if self.index == 0 and v & 0x80:
                self.data = bytes(self.sector)
                self.sector_taken = True
                self.advance()
            elif self.index == 1:
                self.flags &= ~(v & 0x1F)
                if v & 0x40:
                    self.params = []
                self.advance()


class Sio0:
    """Controller port: a digital pad and a memory card in slot 1, nothing in
    slot 2. Devices signal /ACK (interrupt 7) after every byte but the last
    of a transfer; the first byte addresses the pad (0x01) or the card (0x81)."""

    BUTTONS = 0xFFFE  # active low: SELECT held

    def __init__(self, console):
        self.console = console
        self.ctrl = 0
        self.rx = None
        self.pos = 0
        self.device = None
        self.card = bytearray(128 * 1024)
        self.cmd = 0
        self.sector = 0
        self.buf = bytearray()

    def write_ctrl(self, v):
        if not v & 2 or (v & 0x2000) != (self.ctrl & 0x2000):
            self.pos = 0
        self.ctrl = v & ~0x10

    def write_data(self, v):
        port = (self.ctrl >> 13) & 1
        reply, more = 0xFF, False
        if self.pos == 0:
            self.device = v if self.ctrl & 2 and port == 0 else None
        if self.device == 0x01:
            seq = [(0xFF, v == 0x01), (0x41, v == 0x42), (0x5A, True),
                   (self.BUTTONS & 0xFF, True), (self.BUTTONS >> 8, False)]
            if self.pos < len(seq):
                reply, more = seq[self.pos]
        elif self.device == 0x81:
            reply, more = self.card_byte(v)
        self.pos += 1
        self.rx = reply
        if more:
            self.console.istat |= 0x80

    def card_byte(self, v):
        p = self.pos
        if p == 0:
            return 0xFF, True
        if p == 1:
            self.cmd = v
            return 0x08, v in (0x52, 0x57)
        if p in (2, 3):
            return (0x5A, 0x5D)[p - 2], True
        if p == 4:
            self.sector = v << 8
            return 0x00, True
        if p == 5:
            self.sector |= v
            self.buf = bytearray()
            return self.sector >> 8, True
        base = self.sector * 128
        if self.cmd == 0x52:  # read
            if p in (6, 7):
                return (0x5C, 0x5D)[p - 6], True
            if p in (8, 9):
                return (self.sector >> 8, self.sector & 0xFF)[p - 8], True
            if p < 138:
                return self.card[base + p - 10], True
            if p == 138:
                s = (self.sector >> 8) ^ (self.sector & 0xFF)
                for b in self.card[base:base + 128]:
                    s ^= b
                return s, True
            return 0x47, False
        if p < 134:  # write: data
            self.buf.append(v)
            return 0x00, True
        if p == 134:
            s = (self.sector >> 8) ^ (self.sector & 0xFF)
            for b in self.buf:
                s ^= b
            self.good = s == v
            return 0x00, True
        if p in (135, 136):
            return (0x5C, 0x5D)[p - 135], True
        if self.good:
            self.card[base:base + 128] = self.buf
        return (0x47 if self.good else 0x4E), False

    def stat(self):
        return 0x5 | (2 if self.rx is not None else 0)

    def read_data(self):
        v, self.rx = self.rx, None
        return 0xFF if v is None else v


class Console(refsim.Sim):
    def __init__(self, disc):
        super().__init__()
        self.rom = ROM
        self.scratch = bytearray(1024)
        self.cop0 = [0] * 32
        self.cop0[12] = 0x00400000  # BEV at reset
        self.istat = 0
        self.imask = 0
        self.tty = bytearray()
        self.gp0 = []
        self.gp1 = []
        self.cd = CdDrive(disc)
        self.sio = Sio0(self)
        self.exceptions = []
        self.pc = 0xBFC00000

    # Memory map: RAM (mirrored), scratchpad, I/O ports, ROM.
    def region(self, a):
        p = a & 0x1FFFFFFF if a < 0xC0000000 else None
        if p is None:
            return None, 0
        if p < 0x800000:
            return self.ram, p & 0x1FFFFF
        if 0x1F800000 <= p < 0x1F800400:
            return self.scratch, p - 0x1F800000
        if 0x1FC00000 <= p < 0x1FC80000:
            return self.rom, p - 0x1FC00000
        return None, p

    def io_read(self, p, size):
        if p == 0x1F801070:
            return self.istat
        if p == 0x1F801074:
            return self.imask
        if p == 0x1F801814:
            return 0x1C000000  # ready for commands and DMA
        if 0x1F801800 <= p < 0x1F801804:
            return self.cd.read(p - 0x1F801800)
        if p == 0x1F801040:
            return self.sio.read_data()
        if p == 0x1F801044:
            return self.sio.stat()
        if p == 0x1F80104A:
            return self.sio.ctrl
        return 0

    def io_write(self, p, v, size):
        if p == 0x1F801070:
            self.istat &= v
        elif p == 0x1F801074:
            self.imask = v & 0x7FF
        elif p == 0x1F801810:
            self.gp0.append(v)
        elif p == 0x1F801814:
            self.gp1.append(v)
        elif p == 0x1F802023:
            self.tty.append(v & 0xFF)
        elif p == 0x1F801040:
            self.sio.write_data(v & 0xFF)
        elif p == 0x1F80104A:
            self.sio.write_ctrl(v & 0xFFFF)
        elif 0x1F801800 <= p < 0x1F801804 and size == 1:
            self.cd.write(p - 0x1F801800, v & 0xFF)

    def _rd(self, a, size):
        mem, off = self.region(a)
        if mem is None:
            return self.io_read(off, size) if off else 0
        return int.from_bytes(mem[off:off + size], "little")

    def _wr(self, a, v, size):
        mem, off = self.region(a)
        if mem is None:
            if off:
                self.io_write(off, v, size)
        elif mem is not self.rom:
            mem[off:off + size] = (v & ((1 << (8 * size)) - 1)).to_bytes(size, "little")

    def rd32(self, a): return self._rd(a, 4)
    def rd16(self, a): return self._rd(a, 2)
    def rd8(self, a): return self._rd(a, 1)
    def wr32(self, a, v): self._wr(a, v, 4)
    def wr16(self, a, v): self._wr(a, v, 2)
    def wr8(self, a, v): self._wr(a, v, 1)

    def exception(self, code, epc):
        self.exceptions.append(code)
        c = self.cop0
        c[13] = (c[13] & ~0x7C) | (code << 2)
        c[14] = epc
        c[12] = (c[12] & ~0x3F) | ((c[12] & 0x0F) << 2)
        return 0xBFC00180 if c[12] & 0x00400000 else 0x80000080

    def exec(self, w, pc):
        if w >> 26 == 0x10:  # COP0
            rs, rt, rd = (w >> 21) & 31, (w >> 16) & 31, (w >> 11) & 31
            if rs == 0:
                self.setr(rt, self.cop0[rd])
            elif rs == 4:
                self.cop0[rd] = self.r[rt]
            elif rs == 0x10 and w & 63 == 0x10:  # RFE
                sr = self.cop0[12]
                self.cop0[12] = (sr & ~0x0F) | ((sr >> 2) & 0x0F)
            else:
                raise ValueError("cop0 %08x at %08x" % (w, pc))
            return None
        return super().exec(w, pc)

    def boot(self, until, limit=6_000_000):
        """Runs from the reset vector (or where it stopped) until `until(self)` holds."""
        delay = None
        while not until(self):
            self.steps += 1
            if self.steps > limit:
                raise RuntimeError("step limit; tty so far:\n" + self.tty.decode(errors="replace"))
            if self.steps % VBLANK_STEPS == 0:
                self.istat |= 1
            if delay is None and self.istat & self.imask and self.cop0[12] & 0x401 == 0x401:
                self.cop0[13] |= 0x400
                self.pc = self.exception(0, self.pc)
            else:
                self.cop0[13] &= ~0x400
            w = self.rd32(self.pc)
            if delay is None and w & 0xFC00003F == 0x0000000C:  # SYSCALL
                self.pc = self.exception(8, self.pc)
                continue
            nxt = (self.pc + 4) & M32
            target = self.exec(w, self.pc)
            if delay is not None:
                nxt, delay = delay, None
            if target is not None:
                delay = target
            self.pc = nxt

    def text(self):
        return self.tty.decode(errors="replace")


def make_disc(files):
    tmp = tempfile.mkdtemp()
    try:
        root = os.path.join(tmp, "root")
        for name, data in files.items():
            path = os.path.join(root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        iso = os.path.join(tmp, "disc.iso")
        subprocess.run(["genisoimage", "-quiet", "-o", iso, "-V", "PROBE", root], check=True)
        with open(iso, "rb") as f:
            return f.read()
    finally:
        shutil.rmtree(tmp)


def halted(c):
    return b"System halted." in c.tty or b"Power off." in c.tty


class Boot(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Everything up to the disc boot is the same for every disc: run it once.
        boot_disc = bios_layout.read_symbols(os.environ["OPENBIOS_ELF"])["boot_disc"][0]
        cls.before_disc = Console(None)
        cls.before_disc.boot(lambda c: c.pc == boot_disc)

    def console(self, disc):
        c = copy.deepcopy(self.before_disc)
        c.cd = CdDrive(disc)
        return c

    def test_shell_showed_the_boot_screen_on_the_way(self):
        c = self.before_disc
        tty = c.text()
        self.assertTrue(tty.startswith("Veldrun open BIOS"), tty)
        self.assertIn(0x03000000, c.gp1)  # display on
        self.assertTrue(any(w >> 24 == 0x60 for w in c.gp0))  # logo rectangles
        # The kernel's vectors and tables are in place.
        self.assertEqual(c.rd32(0x800000B8), 0x01000008)  # jr t0
        self.assertEqual(c.rd32(0x80000088), 0x03400008)  # jr k0
        self.assertEqual(c.rd32(0x80000104), 32)  # four exception chains

    def test_boots_the_probe_and_its_kernel_checks_pass(self):
        with open(PROBE, "rb") as f:
            probe = f.read()
        disc = make_disc({
            "SYSTEM.CNF": b"BOOT = cdrom:\\PROBE.EXE;1\r\nTCB = 4\r\nEVENT = 10\r\nSTACK = 801FFF00\r\n",
            "PROBE.EXE": probe,
            "DATA/PATTERN.BIN": bytes((i * 7) & 0xFF for i in range(8192)),
        })
        c = self.console(disc)
        c.boot(halted)
        tty = c.text()
        self.assertIn("BOOT cdrom:\\PROBE.EXE;1", tty)
        self.assertIn("probe: start -42 42 beef BEEF str c     7|3   |002a %", tty)
        self.assertNotIn("FAIL", tty)
        self.assertIn("probe: done, 0 failures", tty)
        self.assertIn("The boot program returned.", tty)
        # The probe formatted the card, wrote a file and erased it: a valid
        # header and fifteen free directory frames, each with its checksum.
        card = c.sio.card
        self.assertEqual(card[0:2], b"MC")
        for n in range(1, 16):
            frame = card[n * 128:(n + 1) * 128]
            self.assertEqual(frame[0], 0xA0, n)
            x = 0
            for b in frame[:127]:
                x ^= b
            self.assertEqual(frame[127], x, n)
        # The file's data went to block 1 (sectors 64..).
        self.assertEqual(card[64 * 128:64 * 128 + 4], bytes([255, 254, 253, 252]))
        # Tables the runtime reads: event table of 16 (EVENT = 10 is hexadecimal), 4 TCBs.
        self.assertEqual(c.rd32(0x80000124), 16 * 28)
        self.assertEqual(c.rd32(0x80000114), 4 * 192)
        self.assertEqual(c.rd32(c.rd32(0x80000108)), c.rd32(0x80000110))  # boot thread current

    def test_disc_without_system_cnf_or_program(self):
        c = self.console(make_disc({"README.TXT": b"nothing to boot\n"}))
        c.boot(halted)
        tty = c.text()
        self.assertIn("No SYSTEM.CNF; trying cdrom:PSX.EXE;1", tty)
        self.assertIn("Cannot boot", tty)
        # The failure is on screen too: a red fill.
        self.assertIn(0x020000A0, c.gp0)

    def test_no_disc(self):
        c = self.console(None)
        c.boot(halted)
        self.assertIn("No disc", c.text())


if __name__ == "__main__":
    unittest.main()
