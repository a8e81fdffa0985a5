#!/usr/bin/env python3
"""Reference model of the PlayStation GTE, fuzzed against the executor.

Written from the hardware rules with Python's unbounded integers: every MAC sum
is checked and wrapped to 44 bits explicitly, every register is kept as an
unsigned 32-bit word in read form. The model drives the C++ executor through
gte_fuzz_driver and compares all 64 stored words and all 64 read-back words
after every command, FLAG included, plus random sequences of register
transfers. Every run first sweeps the perspective division on its own over
every SZ3 at the overflow limit and the reciprocal table's index steps.

CI runs a small count. The full acceptance run (a million cases) is:

    python3 tests/gte/gte_reference.py --driver build/tests/gte/gte_fuzz_driver \
        --count 1000000 --seed 1

It takes a few minutes on one core.
"""
import argparse
import random
import subprocess
import sys
import threading

MASK32 = 0xFFFFFFFF
MAX44 = (1 << 43) - 1
MIN44 = -(1 << 43)

# Command number -> name; every other number is rejected by the executor.
COMMANDS = {
    0x01: "RTPS", 0x06: "NCLIP", 0x0C: "OP", 0x10: "DPCS", 0x11: "INTPL", 0x12: "MVMVA",
    0x13: "NCDS", 0x14: "CDP", 0x16: "NCDT", 0x1B: "NCCS", 0x1C: "CC", 0x1E: "NCS",
    0x20: "NCT", 0x28: "SQR", 0x29: "DCPL", 0x2A: "DPCT", 0x2D: "AVSZ3", 0x2E: "AVSZ4",
    0x30: "RTPT", 0x3D: "GPF", 0x3E: "GPL", 0x3F: "NCCT",
}

SEXT_CTRL = {4, 12, 20, 26, 27, 29, 30}


def s16(v):
    v &= 0xFFFF
    return v - 0x10000 if v & 0x8000 else v


def u16(v):
    return v & 0xFFFF


def s32(v):
    v &= MASK32
    return v - (1 << 32) if v & 0x80000000 else v


def wrap44(v):
    v &= (1 << 44) - 1
    return v - (1 << 44) if v & (1 << 43) else v


def clamp(v, lo, hi):
    return lo if v < lo else hi if v > hi else v


def word(v):
    return v & MASK32


def unr_table():
    t = [max(0, (0x40000 // (i + 0x100) + 1) // 2 - 0x101) for i in range(256)]
    t.append(t[255])
    return t


UNR = unr_table()


def irgb_of(ir1, ir2, ir3):
    def five(ir):
        ir = s16(ir)
        if ir <= 0:
            return 0
        if ir >= 3968:
            return 31
        return ir >> 7
    return five(ir1) | five(ir2) << 5 | five(ir3) << 10


def lzcr_of(v):
    v &= MASK32
    if v in (0, MASK32):
        return 32
    sign = v >> 31
    n = 0
    for bit in range(31, -1, -1):
        if (v >> bit) & 1 != sign:
            break
        n += 1
    return n


# Quirk directions the fuzz run must have exercised (both sides of each).
QUIRKS = {
    "ir3 flag, ir3 not limited": 0,
    "ir3 limited, no ir3 flag": 0,
    "division overflow": 0,
    "division in range": 0,
    "depth cue first stage below 0 with lm": 0,
    "mvmva cv2 first column flag only": 0,
    "mvmva cv2 no flag": 0,
    "mac 44-bit positive": 0,
    "mac 44-bit negative": 0,
    "mac0 positive": 0,
    "mac0 negative": 0,
    "screen x limited": 0,
    "screen y limited": 0,
    "ir0 limited": 0,
    "otz/sz3 limited": 0,
    "colour limited": 0,
}


class Gte:
    """The register file (read form) and the rules that change it."""

    def __init__(self):
        self.d = [0] * 32
        self.c = [0] * 32

    # ---- read form and transfers ----

    def normalize(self):
        d, c = self.d, self.c
        for i in (7, 16, 17, 18, 19):
            d[i] = u16(d[i])
        for i in (1, 3, 5, 8, 9, 10, 11):
            d[i] = word(s16(d[i]))
        d[15] = d[14]
        d[28] = d[29] = irgb_of(d[9], d[10], d[11])
        d[31] = lzcr_of(d[30])
        for i in SEXT_CTRL:
            c[i] = word(s16(c[i]))

    def read_data(self, reg):
        reg &= 0xFF
        if reg >= 32:
            return 0
        d = self.d
        if reg in (1, 3, 5, 8, 9, 10, 11):
            return word(s16(d[reg]))
        if reg in (7, 16, 17, 18, 19):
            return u16(d[reg])
        if reg == 15:
            return d[14]
        if reg in (28, 29):
            return irgb_of(d[9], d[10], d[11])
        if reg == 31:
            return lzcr_of(d[30])
        return d[reg]

    def read_ctrl(self, reg):
        if reg > 31:
            return 0
        return word(s16(self.c[reg])) if reg in SEXT_CTRL else self.c[reg]

    def write_data(self, reg, value):
        if reg >= 32:
            return
        self.normalize()
        d = self.d
        value = word(value)
        if reg in (1, 3, 5, 8):
            d[reg] = word(s16(value))
        elif reg in (9, 10, 11):
            d[reg] = word(s16(value))
            d[28] = d[29] = irgb_of(d[9], d[10], d[11])
        elif reg in (7, 16, 17, 18, 19):
            d[reg] = u16(value)
        elif reg in (12, 13):
            d[reg] = value
        elif reg == 14:
            d[14] = d[15] = value
        elif reg == 15:
            d[12], d[13] = d[13], d[14]
            d[14] = d[15] = value
        elif reg == 28:
            d[9] = (value & 0x1F) << 7
            d[10] = ((value >> 5) & 0x1F) << 7
            d[11] = ((value >> 10) & 0x1F) << 7
            d[28] = d[29] = value & 0x7FFF
        elif reg == 29:
            d[29] = irgb_of(d[9], d[10], d[11])
        elif reg == 31:
            d[31] = lzcr_of(d[30])
        elif reg == 30:
            d[30] = value
            d[31] = lzcr_of(value)
        else:
            d[reg] = value

    def write_ctrl(self, reg, value):
        if reg > 31:
            return
        self.normalize()
        value = word(value)
        if reg == 31:
            f = value & 0x7FFFF000
            if value & 0x7F87E000:
                f |= 0x80000000
            self.c[31] = f
        elif reg in SEXT_CTRL:
            self.c[reg] = word(s16(value))
        else:
            self.c[reg] = value

    # ---- the command ----

    def execute(self, cmd):
        number = cmd & 0x3F
        name = COMMANDS[number]
        self.sf = 12 if cmd & (1 << 19) else 0
        self.lm = bool(cmd & (1 << 10))
        self.flag = 0
        d, c = self.d, self.c

        # Named views of the inputs.
        self.V = [(s16(d[2 * n]), s16(d[2 * n] >> 16), s16(d[2 * n + 1])) for n in range(3)]
        rgbc = d[6]
        self.R, self.G, self.B, self.CODE = rgbc & 0xFF, (rgbc >> 8) & 0xFF, (rgbc >> 16) & 0xFF, rgbc >> 24
        self.IR0 = s16(d[8])
        self.IR = [s16(d[9]), s16(d[10]), s16(d[11])]
        self.SXY = [(s16(d[12 + n]), s16(d[12 + n] >> 16)) for n in range(3)]
        self.SZ = [u16(d[16 + n]) for n in range(4)]
        self.RGB = [d[20], d[21], d[22]]
        self.MAC0 = s32(d[24])
        self.MAC = [s32(d[25]), s32(d[26]), s32(d[27])]
        self.OTZ = u16(d[7])

        def matrix(base):
            e = [s16(c[base]), s16(c[base] >> 16), s16(c[base + 1]), s16(c[base + 1] >> 16),
                 s16(c[base + 2]), s16(c[base + 2] >> 16), s16(c[base + 3]), s16(c[base + 3] >> 16),
                 s16(c[base + 4])]
            return [e[0:3], e[3:6], e[6:9]]

        self.RT = matrix(0)
        self.LLM = matrix(8)
        self.LCM = matrix(16)
        self.TR = [s32(c[5]), s32(c[6]), s32(c[7])]
        self.BK = [s32(c[13]), s32(c[14]), s32(c[15])]
        self.FC = [s32(c[21]), s32(c[22]), s32(c[23])]
        self.OFX, self.OFY = s32(c[24]), s32(c[25])
        self.H = u16(c[26])
        self.DQA = s16(c[27])
        self.DQB = s32(c[28])
        self.ZSF3, self.ZSF4 = s16(c[29]), s16(c[30])

        getattr(self, "op_" + name)(cmd)

        # Write-back.
        d[7] = self.OTZ
        d[8] = word(self.IR0)
        for i in range(3):
            d[9 + i] = word(self.IR[i])
            x, y = self.SXY[i]
            d[12 + i] = u16(x) | u16(y) << 16
            d[20 + i] = self.RGB[i]
            d[25 + i] = word(self.MAC[i])
        d[15] = d[14]
        for i in range(4):
            d[16 + i] = self.SZ[i]
        d[24] = word(self.MAC0)
        d[28] = d[29] = irgb_of(d[9], d[10], d[11])
        d[31] = lzcr_of(d[30])
        f = self.flag & 0x7FFFF000
        if f & 0x7F87E000:
            f |= 0x80000000
        c[31] = f

    # ---- building blocks ----

    def setf(self, bit):
        self.flag |= 1 << bit

    def mac_sum(self, i, terms):
        """Adds the terms in order, checking and wrapping 44 bits after each."""
        total = 0
        for t in terms:
            total += t
            if total > MAX44:
                self.setf(30 - i)
                QUIRKS["mac 44-bit positive"] += 1
            elif total < MIN44:
                self.setf(27 - i)
                QUIRKS["mac 44-bit negative"] += 1
            total = wrap44(total)
        return total

    def limit_ir(self, i, value, lm):
        lo = 0 if lm else -0x8000
        if value < lo or value > 0x7FFF:
            self.setf(24 - i)
            return clamp(value, lo, 0x7FFF)
        return value

    def store_mac(self, i, total):
        """MAC i from a sum; IR i limited from the 32-bit MAC."""
        self.MAC[i] = s32(total >> self.sf)
        self.IR[i] = self.limit_ir(i, self.MAC[i], self.lm)

    def mac0_check(self, value):
        if value > 0x7FFFFFFF:
            self.setf(16)
            QUIRKS["mac0 positive"] += 1
        elif value < -0x80000000:
            self.setf(15)
            QUIRKS["mac0 negative"] += 1

    def push_colour(self):
        out = []
        for i in range(3):
            v = self.MAC[i] >> 4
            if v < 0 or v > 255:
                self.setf(21 - i)
                QUIRKS["colour limited"] += 1
                v = clamp(v, 0, 255)
            out.append(v)
        self.RGB = [self.RGB[1], self.RGB[2], out[0] | out[1] << 8 | out[2] << 16 | self.CODE << 24]

    def matmul_stage(self, m, vec, trans):
        for i in range(3):
            terms = [trans[i] * 4096] + [m[i][j] * vec[j] for j in range(3)]
            self.store_mac(i, self.mac_sum(i, terms))

    def light(self, n):
        self.matmul_stage(self.LLM, self.V[n], [0, 0, 0])

    def colour(self):
        self.matmul_stage(self.LCM, list(self.IR), self.BK)

    def depth_cue(self, src):
        for i in range(3):
            t = self.mac_sum(i, [self.FC[i] * 4096, -src[i]])
            v = s32(t >> self.sf)
            if self.lm and v < 0:
                QUIRKS["depth cue first stage below 0 with lm"] += 1
            self.IR[i] = self.limit_ir(i, v, False)
        for i in range(3):
            self.store_mac(i, src[i] + self.IR0 * self.IR[i])
        self.push_colour()

    def colour_ir(self):
        return [self.R * self.IR[0] << 4, self.G * self.IR[1] << 4, self.B * self.IR[2] << 4]

    def divide(self, h, sz3):
        if h < sz3 * 2:
            QUIRKS["division in range"] += 1
            z = 16 - sz3.bit_length()
            dd = sz3 << z
            n = h << z
            u = UNR[((dd & 0x7FC0) + 0x40) >> 7] + 0x101
            dd = (0x2000080 - dd * u) >> 8
            dd = (0x80 + dd * u) >> 8
            return min(0x1FFFF, (n * dd + 0x8000) >> 16)
        QUIRKS["division overflow"] += 1
        self.setf(17)
        return 0x1FFFF

    def rtp(self, n):
        vx, vy, vz = self.V[n]
        sums = []
        for i in range(3):
            m = self.RT[i]
            sums.append(self.mac_sum(i, [self.TR[i] * 4096, m[0] * vx, m[1] * vy, m[2] * vz]))
        for i in range(2):
            self.store_mac(i, sums[i])
        self.MAC[2] = s32(sums[2] >> self.sf)
        ir3 = clamp(self.MAC[2], 0 if self.lm else -0x8000, 0x7FFF)
        z12 = sums[2] >> 12
        ir3_flag = z12 < -0x8000 or z12 > 0x7FFF
        if ir3_flag:
            self.setf(22)
        if ir3_flag and ir3 == self.MAC[2]:
            QUIRKS["ir3 flag, ir3 not limited"] += 1
        if not ir3_flag and ir3 != self.MAC[2]:
            QUIRKS["ir3 limited, no ir3 flag"] += 1
        self.IR[2] = ir3
        sz3 = z12
        if sz3 < 0 or sz3 > 0xFFFF:
            self.setf(18)
            QUIRKS["otz/sz3 limited"] += 1
            sz3 = clamp(sz3, 0, 0xFFFF)
        self.SZ = self.SZ[1:] + [sz3]
        q = self.divide(self.H, sz3)
        x = q * self.IR[0] + self.OFX
        y = q * self.IR[1] + self.OFY
        self.mac0_check(x)
        self.mac0_check(y)
        sx, sy = x >> 16, y >> 16
        if sx < -0x400 or sx > 0x3FF:
            self.setf(14)
            QUIRKS["screen x limited"] += 1
        if sy < -0x400 or sy > 0x3FF:
            self.setf(13)
            QUIRKS["screen y limited"] += 1
        self.SXY = self.SXY[1:] + [(clamp(sx, -0x400, 0x3FF), clamp(sy, -0x400, 0x3FF))]
        return q

    def depth_ir0(self, q):
        m0 = q * self.DQA + self.DQB
        self.mac0_check(m0)
        self.MAC0 = s32(m0)
        ir0 = m0 >> 12
        if ir0 < 0 or ir0 > 0x1000:
            self.setf(12)
            QUIRKS["ir0 limited"] += 1
        self.IR0 = clamp(ir0, 0, 0x1000)

    # ---- the 22 commands ----

    def op_RTPS(self, cmd):
        self.depth_ir0(self.rtp(0))

    def op_RTPT(self, cmd):
        self.rtp(0)
        self.rtp(1)
        self.depth_ir0(self.rtp(2))

    def op_NCLIP(self, cmd):
        (x0, y0), (x1, y1), (x2, y2) = self.SXY
        m0 = x0 * (y1 - y2) + x1 * (y2 - y0) + x2 * (y0 - y1)
        self.mac0_check(m0)
        self.MAC0 = s32(m0)

    def op_OP(self, cmd):
        d1, d2, d3 = self.RT[0][0], self.RT[1][1], self.RT[2][2]
        i1, i2, i3 = self.IR
        vals = [i3 * d2 - i2 * d3, i1 * d3 - i3 * d1, i2 * d1 - i1 * d2]
        for i in range(3):
            self.store_mac(i, vals[i])

    def op_DPCS(self, cmd):
        self.depth_cue([self.R << 16, self.G << 16, self.B << 16])

    def op_INTPL(self, cmd):
        self.depth_cue([v << 12 for v in self.IR])

    def op_MVMVA(self, cmd):
        mx, v, cv = (cmd >> 17) & 3, (cmd >> 15) & 3, (cmd >> 13) & 3
        if mx == 3:
            r4 = self.R << 4
            m = [[-r4, r4, self.IR0], [self.RT[0][2]] * 3, [self.RT[1][1]] * 3]
        else:
            m = [self.RT, self.LLM, self.LCM][mx]
        vec = list(self.IR) if v == 3 else list(self.V[v])
        t = [self.TR, self.BK, self.FC, [0, 0, 0]][cv]
        if cv != 2:
            self.matmul_stage(m, vec, t)
            return
        for i in range(3):
            first = s32(self.mac_sum(i, [t[i] * 4096, m[i][0] * vec[0]]) >> self.sf)
            flagged = first < -0x8000 or first > 0x7FFF
            if flagged:
                self.setf(24 - i)
            rest = self.mac_sum(i, [m[i][1] * vec[1], m[i][2] * vec[2]])
            self.store_mac(i, rest)
            if flagged and -0x8000 <= s32(rest >> self.sf) <= 0x7FFF:
                QUIRKS["mvmva cv2 first column flag only"] += 1
            if not flagged:
                QUIRKS["mvmva cv2 no flag"] += 1

    def op_NCDS(self, cmd):
        self.ncd(0)

    def ncd(self, n):
        self.light(n)
        self.colour()
        self.depth_cue(self.colour_ir())

    def op_CDP(self, cmd):
        self.colour()
        self.depth_cue(self.colour_ir())

    def op_NCDT(self, cmd):
        for n in range(3):
            self.ncd(n)

    def ncc(self, n):
        self.light(n)
        self.colour()
        self.cc_tail()

    def cc_tail(self):
        vals = self.colour_ir()
        for i in range(3):
            self.store_mac(i, vals[i])
        self.push_colour()

    def op_NCCS(self, cmd):
        self.ncc(0)

    def op_CC(self, cmd):
        self.colour()
        self.cc_tail()

    def nc(self, n):
        self.light(n)
        self.colour()
        self.push_colour()

    def op_NCS(self, cmd):
        self.nc(0)

    def op_NCT(self, cmd):
        for n in range(3):
            self.nc(n)

    def op_SQR(self, cmd):
        for i in range(3):
            self.store_mac(i, self.IR[i] * self.IR[i])

    def op_DCPL(self, cmd):
        self.depth_cue(self.colour_ir())

    def op_DPCT(self, cmd):
        for _ in range(3):
            c0 = self.RGB[0]
            self.depth_cue([(c0 & 0xFF) << 16, ((c0 >> 8) & 0xFF) << 16, ((c0 >> 16) & 0xFF) << 16])

    def avsz(self, zsf, total):
        m0 = zsf * total
        self.mac0_check(m0)
        self.MAC0 = s32(m0)
        otz = m0 >> 12
        if otz < 0 or otz > 0xFFFF:
            self.setf(18)
            QUIRKS["otz/sz3 limited"] += 1
        self.OTZ = clamp(otz, 0, 0xFFFF)

    def op_AVSZ3(self, cmd):
        self.avsz(self.ZSF3, sum(self.SZ[1:]))

    def op_AVSZ4(self, cmd):
        self.avsz(self.ZSF4, sum(self.SZ))

    def op_GPF(self, cmd):
        for i in range(3):
            self.store_mac(i, self.IR[i] * self.IR0)
        self.push_colour()

    def op_GPL(self, cmd):
        for i in range(3):
            self.store_mac(i, (self.MAC[i] << self.sf) + self.IR[i] * self.IR0)
        self.push_colour()

    def op_NCCT(self, cmd):
        for n in range(3):
            self.ncc(n)


# ---- random inputs ----

EDGE16 = [0, 1, 2, 0x7F, 0x80, 0xFF, 0x100, 0xF80, 0xFFF, 0x1000, 0x1001, 0x3FF, 0x400,
          0x7FFE, 0x7FFF, 0x8000, 0x8001, 0xFFFF, 0xFFFE, 0xFC00, 0xF000]
EDGE32 = [0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x00010000, 0x02000000, 0xFE000000,
          0x7FFF0000, 0x80000000, 0x00FF00FF]


def rand16(rng):
    k = rng.random()
    if k < 0.35:
        return rng.getrandbits(16)
    if k < 0.65:
        return rng.choice(EDGE16)
    return rng.randint(-0x1000, 0x1000) & 0xFFFF


def rand32(rng):
    k = rng.random()
    if k < 0.3:
        return rng.getrandbits(32)
    if k < 0.5:
        return rng.choice(EDGE32)
    if k < 0.75:
        return rand16(rng) | rand16(rng) << 16
    return rng.randint(-0x100000, 0x100000) & MASK32


def random_file(rng):
    data = [rand32(rng) for _ in range(32)]
    ctrl = [rand32(rng) for _ in range(32)]
    # Bias the depth inputs towards the range where the division works.
    if rng.random() < 0.5:
        ctrl[26] = rng.randint(0, 0x400)
    if rng.random() < 0.5:
        ctrl[7] = rng.randint(-0x10000, 0x40000) & MASK32
    if rng.random() < 0.3:
        # Small rotation entries keep the sums in range.
        ctrl[0:5] = [rng.randint(-0x1000, 0x1000) & 0xFFFF | (rng.randint(-0x1000, 0x1000) & 0xFFFF) << 16
                     for _ in range(5)]
    if rng.random() < 0.3:
        ctrl[24] = rng.randint(-0x2000000, 0x2000000) & MASK32
        ctrl[25] = rng.randint(-0x2000000, 0x2000000) & MASK32
    return data, ctrl


def random_command(rng):
    number = rng.choice(sorted(COMMANDS))
    cmd = number
    cmd |= rng.getrandbits(1) << 10  # lm
    cmd |= rng.getrandbits(1) << 19  # sf
    cmd |= rng.getrandbits(6) << 13  # cv, v, mx
    if rng.random() < 0.3:
        # Bits no command reads must change nothing.
        cmd |= (rng.getrandbits(4) << 6) | (rng.getrandbits(2) << 11) | (rng.getrandbits(5) << 20)
    return cmd


# ---- driving the executor ----

class Driver:
    def __init__(self, path):
        self.proc = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, bufsize=1 << 16)

    def run(self, lines, expect_outputs):
        # Write from a second thread so neither side blocks on a full pipe.
        def feed():
            self.proc.stdin.write("".join(lines))
            self.proc.stdin.flush()
        writer = threading.Thread(target=feed)
        writer.start()
        out = [self.proc.stdout.readline().split() for _ in range(expect_outputs)]
        writer.join()
        return out

    def close(self):
        self.proc.stdin.close()
        return self.proc.wait()


def fmt_file(data, ctrl):
    return "L " + " ".join("%x" % v for v in data + ctrl) + "\n"


def expected_dump(g):
    return ["%08x" % v for v in g.d + g.c] + \
        ["%08x" % g.read_data(i) for i in range(32)] + ["%08x" % g.read_ctrl(i) for i in range(32)]


def describe_diff(got, want):
    names = ["d%d" % i for i in range(32)] + ["c%d" % i for i in range(32)]
    names += ["read d%d" % i for i in range(32)] + ["read c%d" % i for i in range(32)]
    return ", ".join("%s got %s want %s" % (names[i], got[i], want[i])
                     for i in range(len(want)) if got[i] != want[i])


def fuzz_commands(driver, rng, count, batch=500):
    failures = 0
    done = 0
    flag_seen = {}
    while done < count:
        n = min(batch, count - done)
        lines, cases = [], []
        for _ in range(n):
            data, ctrl = random_file(rng)
            cmd = random_command(rng)
            lines.append(fmt_file(data, ctrl))
            lines.append("X %x\n" % cmd)
            cases.append((data, ctrl, cmd))
        outputs = driver.run(lines, n)
        for (data, ctrl, cmd), got in zip(cases, outputs):
            g = Gte()
            g.d, g.c = list(data), list(ctrl)
            g.normalize()
            before = (list(g.d), list(g.c))
            g.execute(cmd)
            name = COMMANDS[cmd & 0x3F]
            seen = flag_seen.setdefault(name, [0, 0])
            seen[0] |= g.c[31]
            seen[1] |= ~g.c[31] & MASK32
            want = expected_dump(g)
            if got != want:
                failures += 1
                if failures <= 5:
                    print("MISMATCH %s cmd=%08x" % (name, cmd))
                    print("  input data=%s" % " ".join("%08x" % v for v in before[0]))
                    print("  input ctrl=%s" % " ".join("%08x" % v for v in before[1]))
                    print("  " + describe_diff(got, want))
        done += n
    return failures, flag_seen


def fuzz_transfers(driver, rng, count):
    """Random MTC2/CTC2/MFC2/CFC2 sequences, every read compared."""
    failures = 0
    for case in range(count):
        g = Gte()
        data, ctrl = random_file(rng)
        g.d, g.c = list(data), list(ctrl)
        g.normalize()
        lines = [fmt_file(data, ctrl)]
        want = []
        for _ in range(24):
            k = rng.random()
            reg = rng.randint(0, 33) if rng.random() < 0.95 else rng.randint(0, 300)
            value = rand32(rng)
            if k < 0.35:
                lines.append("WD %x %x\n" % (reg, value))
                g.write_data(reg, value)
            elif k < 0.55:
                lines.append("WC %x %x\n" % (reg, value))
                g.write_ctrl(reg, value)
            elif k < 0.8:
                lines.append("RD %x\n" % reg)
                want.append(["%08x" % g.read_data(reg)])
            else:
                lines.append("RC %x\n" % reg)
                want.append(["%08x" % g.read_ctrl(reg)])
        lines.append("D\n")
        want.append(expected_dump(g))
        got = driver.run(lines, len(want))
        if got != want:
            failures += 1
            if failures <= 5:
                print("TRANSFER MISMATCH in case %d: %s" % (case, "".join(lines[1:])))
                for a, b in zip(got, want):
                    if a != b:
                        print("  got %s want %s" % (" ".join(a)[:200], " ".join(b)[:200]))
                        break
    return failures


def division_sweep(driver):
    """The division against the model at every boundary: each SZ3 from 0 to
    0xFFFF (so every step of the reciprocal table index, the last entry
    included) with H just below and at the overflow limit 2 x SZ3, H = SZ3
    and the largest H."""
    cases = []
    for sz3 in range(0x10000):
        hs = {sz3, 0xFFFF, 0, 1}
        if sz3:
            hs.add(min(2 * sz3 - 1, 0xFFFF))
        if 2 * sz3 <= 0xFFFF:
            hs.add(2 * sz3)
        cases += [(h, sz3) for h in sorted(hs)]
    got = driver.run(["Q %x %x\n" % c for c in cases], len(cases))
    failures = 0
    for (h, sz3), out in zip(cases, got):
        g = Gte()
        g.flag = 0
        q = g.divide(h, sz3)
        want = ["%05x" % q, "%08x" % g.flag]
        if out != want:
            failures += 1
            if failures <= 5:
                print("DIVISION MISMATCH h=%04x sz3=%04x got %s want %s" % (h, sz3, out, want))
    return len(cases), failures


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--driver", required=True)
    ap.add_argument("--count", type=int, default=20000, help="command cases")
    ap.add_argument("--transfers", type=int, default=None, help="transfer sequences (default count/20)")
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    driver = Driver(args.driver)
    divisions, failures = division_sweep(driver)
    print("%d divisions checked" % divisions)
    more, flag_seen = fuzz_commands(driver, rng, args.count)
    failures += more
    transfers = args.transfers if args.transfers is not None else max(100, args.count // 20)
    failures += fuzz_transfers(driver, rng, transfers)
    rc = driver.close()
    if rc != 0:
        print("driver exited with %d" % rc)
        failures += 1
    print("%d command cases, %d transfer sequences, %d failures" % (args.count, transfers, failures))
    # Every error bit must have been produced by the run, and every quirk
    # exercised in both directions, or the fuzzing proves little.
    if args.count >= 10000:
        all_set = 0
        for s in flag_seen.values():
            all_set |= s[0]
        missing = [b for b in range(12, 32) if not (all_set >> b) & 1]
        if missing:
            print("FLAG bits never set: %s" % missing)
            failures += 1
        for name, n in QUIRKS.items():
            if n == 0:
                print("quirk never exercised: %s" % name)
                failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
