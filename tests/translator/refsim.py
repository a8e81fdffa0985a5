"""A small, deliberately plain MIPS I reference simulator for checking the
translator's output (registers and memory only; no timing)."""
import struct

M32 = 0xFFFFFFFF


def s32(v):
    v &= M32
    return v - (1 << 32) if v & 0x80000000 else v


def sx16(v):
    v &= 0xFFFF
    return v - 0x10000 if v & 0x8000 else v


class Sim:
    def __init__(self, ram_size=0x200000):
        self.ram = bytearray(ram_size)
        self.r = [0] * 32
        self.hi = self.lo = 0
        self.pc = 0
        self.steps = 0

    def phys(self, a):
        return (a & 0x1FFFFFFF) % len(self.ram)

    def rd32(self, a):
        return struct.unpack_from("<I", self.ram, self.phys(a))[0]

    def wr32(self, a, v):
        struct.pack_into("<I", self.ram, self.phys(a), v & M32)

    def rd8(self, a):
        return self.ram[self.phys(a)]

    def wr8(self, a, v):
        self.ram[self.phys(a)] = v & 0xFF

    def rd16(self, a):
        return struct.unpack_from("<H", self.ram, self.phys(a))[0]

    def wr16(self, a, v):
        struct.pack_into("<H", self.ram, self.phys(a), v & 0xFFFF)

    def setr(self, n, v):
        if n:
            self.r[n] = v & M32

    def run(self, pc, stop_pc, limit=10_000_000):
        self.pc = pc
        delay_target = None
        while self.pc != stop_pc:
            self.steps += 1
            if self.steps > limit:
                raise RuntimeError("step limit")
            w = self.rd32(self.pc)
            nxt = self.pc + 4
            target = self.exec(w, self.pc)
            if delay_target is not None:
                nxt = delay_target
                delay_target = None
            if target is not None:
                delay_target = target
            self.pc = nxt & M32

    def exec(self, w, pc):
        op = w >> 26
        rs, rt, rd, sa, fn = (w >> 21) & 31, (w >> 16) & 31, (w >> 11) & 31, (w >> 6) & 31, w & 63
        a, b = self.r[rs], self.r[rt]
        imm = sx16(w)
        if op == 0:
            if fn == 0x00: self.setr(rd, b << sa)
            elif fn == 0x02: self.setr(rd, b >> sa)
            elif fn == 0x03: self.setr(rd, s32(b) >> sa)
            elif fn == 0x04: self.setr(rd, b << (a & 31))
            elif fn == 0x06: self.setr(rd, b >> (a & 31))
            elif fn == 0x07: self.setr(rd, s32(b) >> (a & 31))
            elif fn == 0x08: return a
            elif fn == 0x09:
                self.setr(rd, pc + 8)
                return a
            elif fn == 0x10: self.setr(rd, self.hi)
            elif fn == 0x11: self.hi = a
            elif fn == 0x12: self.setr(rd, self.lo)
            elif fn == 0x13: self.lo = a
            elif fn == 0x18:
                p = s32(a) * s32(b)
                self.hi, self.lo = (p >> 32) & M32, p & M32
            elif fn == 0x19:
                p = a * b
                self.hi, self.lo = (p >> 32) & M32, p & M32
            elif fn == 0x1A:
                if b == 0:
                    self.lo = 1 if s32(a) < 0 else M32
                    self.hi = a
                elif a == 0x80000000 and b == M32:
                    self.lo, self.hi = 0x80000000, 0
                else:
                    q = abs(s32(a)) // abs(s32(b))
                    if (s32(a) < 0) != (s32(b) < 0):
                        q = -q
                    self.lo = q & M32
                    self.hi = (s32(a) - q * s32(b)) & M32
            elif fn == 0x1B:
                if b == 0:
                    self.lo, self.hi = M32, a
                else:
                    self.lo, self.hi = a // b, a % b
            elif fn in (0x20, 0x21): self.setr(rd, a + b)
            elif fn in (0x22, 0x23): self.setr(rd, a - b)
            elif fn == 0x24: self.setr(rd, a & b)
            elif fn == 0x25: self.setr(rd, a | b)
            elif fn == 0x26: self.setr(rd, a ^ b)
            elif fn == 0x27: self.setr(rd, ~(a | b))
            elif fn == 0x2A: self.setr(rd, int(s32(a) < s32(b)))
            elif fn == 0x2B: self.setr(rd, int(a < b))
            else: raise ValueError("special %x at %08x" % (fn, pc))
            return None
        if op == 1:
            take = (s32(a) >= 0) if rt & 1 else (s32(a) < 0)
            if (rt & 0x1E) == 0x10:
                self.setr(31, pc + 8)
            return (pc + 4 + (imm << 2)) & M32 if take else None
        if op == 2:
            return ((pc + 4) & 0xF0000000) | ((w & 0x3FFFFFF) << 2)
        if op == 3:
            self.setr(31, pc + 8)
            return ((pc + 4) & 0xF0000000) | ((w & 0x3FFFFFF) << 2)
        if op in (4, 5, 6, 7):
            take = {4: a == b, 5: a != b, 6: s32(a) <= 0, 7: s32(a) > 0}[op]
            return (pc + 4 + (imm << 2)) & M32 if take else None
        if op in (8, 9): self.setr(rt, a + imm)
        elif op == 0x0A: self.setr(rt, int(s32(a) < imm))
        elif op == 0x0B: self.setr(rt, int(a < (imm & M32)))
        elif op == 0x0C: self.setr(rt, a & (w & 0xFFFF))
        elif op == 0x0D: self.setr(rt, a | (w & 0xFFFF))
        elif op == 0x0E: self.setr(rt, a ^ (w & 0xFFFF))
        elif op == 0x0F: self.setr(rt, (w & 0xFFFF) << 16)
        else:
            addr = (a + imm) & M32
            if op == 0x20: self.setr(rt, s32(self.rd8(addr) << 24) >> 24)
            elif op == 0x21: self.setr(rt, s32(self.rd16(addr) << 16) >> 16)
            elif op == 0x23: self.setr(rt, self.rd32(addr))
            elif op == 0x24: self.setr(rt, self.rd8(addr))
            elif op == 0x25: self.setr(rt, self.rd16(addr))
            elif op in (0x22, 0x26):
                m = self.rd32(addr & ~3)
                k = addr & 3
                if op == 0x22:
                    sh = 8 * (3 - k)
                    keep = 0x00FFFFFF >> (8 * k)
                    self.setr(rt, (self.r[rt] & keep) | (m << sh))
                else:
                    sh = 8 * k
                    keep = (~(M32 >> sh)) & M32
                    self.setr(rt, (self.r[rt] & keep) | (m >> sh))
            elif op == 0x28: self.wr8(addr, b)
            elif op == 0x29: self.wr16(addr, b)
            elif op == 0x2B: self.wr32(addr, b)
            elif op in (0x2A, 0x2E):
                al = addr & ~3
                m = self.rd32(al)
                bs = bytearray(struct.pack("<I", m))
                vb = struct.pack("<I", b)
                k = addr & 3
                if op == 0x2A:   # SWL: register's high bytes go to addr downwards
                    for j in range(k + 1):
                        bs[k - j] = vb[3 - j]
                else:            # SWR: register's low bytes go to addr upwards
                    for j in range(4 - k):
                        bs[k + j] = vb[j]
                self.wr32(al, struct.unpack("<I", bytes(bs))[0])
            else:
                raise ValueError("op %x at %08x" % (op, pc))
        return None
