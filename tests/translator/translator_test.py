"""Checks translated code against a plain reference simulator: random guest
programs (ALU, loads/stores of every width, branches with delay slots, calls,
loops, multiply/divide edge cases) are translated, compiled with gcc and tcc,
run in a minimal runtime and compared register by register."""
import os
import random
import shutil
import re
import struct
import subprocess
import sys
import tempfile
import unittest

SRC = os.environ.get("VELDRUN_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
sys.path.insert(0, os.path.join(SRC, "tools"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from mipsxlate import analysis, emit, image, module  # noqa: E402
from refsim import Sim  # noqa: E402

LOAD = 0x80010000
STOP = 0xDEAD0000
DATA = 0x80100000


def R(op, rs, rt, rd, sa, fn):
    return (op << 26) | (rs << 21) | (rt << 16) | (rd << 11) | (sa << 6) | fn


def I(op, rs, rt, imm):
    return (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFF)


def J(op, target):
    return (op << 26) | ((target >> 2) & 0x3FFFFFF)


NOP = 0
# Registers the generator may clobber freely; r26 counts loops, r28 points at
# data, r29 is sp, r30 holds the stop address, r31 is ra.
FREE = list(range(1, 26))


class Gen:
    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.words = []

    def pc(self):
        return LOAD + 4 * len(self.words)

    def emit(self, w):
        self.words.append(w & 0xFFFFFFFF)

    def li(self, r, v):
        self.emit(I(0x0F, 0, r, v >> 16))
        self.emit(I(0x0D, r, r, v & 0xFFFF))

    def alu(self):
        g = self.rng
        rs, rt, rd = g.choice(FREE), g.choice(FREE), g.choice(FREE)
        k = g.randrange(6)
        if k == 0:
            fn = g.choice([0x21, 0x23, 0x24, 0x25, 0x26, 0x27, 0x2A, 0x2B, 0x04, 0x06, 0x07])
            self.emit(R(0, rs, rt, rd, 0, fn))
        elif k == 1:
            self.emit(R(0, 0, rt, rd, g.randrange(32), g.choice([0, 2, 3])))
        elif k == 2:
            self.emit(I(g.choice([0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E]), rs, rt, g.randrange(0x10000)))
        elif k == 3:
            self.emit(I(0x0F, 0, rt, g.randrange(0x10000)))
        elif k == 4:
            self.mem()
        else:
            self.emit(R(0, rs, rt, 0, 0, g.choice([0x18, 0x19, 0x1A, 0x1B])))
            self.emit(R(0, 0, 0, rd, 0, g.choice([0x10, 0x12])))

    def mem(self):
        g = self.rng
        rt = g.choice(FREE)
        off = g.randrange(0, 0x3F0)
        op = g.choice([0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x28, 0x29, 0x2A, 0x2B, 0x2E])
        if op in (0x21, 0x25, 0x29):
            off &= ~1
        if op in (0x23, 0x2B):
            off &= ~3
        self.emit(I(op, 28, rt, off))

    def block(self, n):
        for _ in range(n):
            self.alu()

    def program(self):
        g = self.rng
        for r in FREE:
            self.li(r, g.randrange(1 << 32))
        self.li(28, DATA)
        self.li(30, STOP)
        sub_calls = []
        for _ in range(g.randrange(6, 12)):
            self.block(g.randrange(1, 8))
            kind = g.randrange(4)
            if kind == 0:    # forward conditional branch over a few instructions
                op = g.choice([4, 5, 6, 7])
                skip = g.randrange(1, 5)
                self.emit(I(op, g.choice(FREE), g.choice(FREE) if op in (4, 5) else 0, skip + 1))
                self.alu_nomem()  # delay slot
                self.block(skip)
                # the skipped instructions must be exactly skip words: alu_nomem emits 1 word
            elif kind == 1:  # bounded loop
                self.emit(I(0x09, 0, 26, g.randrange(1, 6)))
                top = self.pc()
                self.alu_nomem()
                self.alu_nomem()
                self.emit(I(0x09, 26, 26, -1))
                off = (top - (self.pc() + 4)) >> 2
                self.emit(I(5, 26, 0, off))
                self.alu_nomem()
            elif kind == 2:  # call
                sub_calls.append(len(self.words))
                self.emit(0)  # patched with JAL
                self.alu_nomem()
            else:
                self.emit(I(0x01, g.choice(FREE), 0x11, 2))  # bgezal forward 2
                self.alu_nomem()
                self.alu_nomem()
                self.alu_nomem()
        self.emit(R(0, 30, 0, 0, 0, 8))  # jr r30 -> stop
        self.emit(NOP)
        sub = self.pc()
        self.block(3)
        self.emit(R(0, 31, 0, 0, 0, 8))  # jr ra
        self.alu_nomem()
        for idx in sub_calls:
            self.words[idx] = J(3, sub)
        return b"".join(struct.pack("<I", w) for w in self.words)

    def alu_nomem(self):
        g = self.rng
        self.emit(R(0, g.choice(FREE), g.choice(FREE), g.choice(FREE), 0, g.choice([0x21, 0x23, 0x25, 0x26, 0x2A])))

    def block_fixed(self, n):
        for _ in range(n):
            self.alu_nomem()


def reference(payload):
    s = Sim()
    s.ram[LOAD & 0x1FFFFF: (LOAD & 0x1FFFFF) + len(payload)] = payload
    s.r[31] = STOP
    s.r[29] = 0x801FFF00
    s.run(LOAD, STOP)
    out = {"r%d" % i: s.r[i] for i in range(32)}
    out["hi"], out["lo"] = s.hi, s.lo
    acc = 0
    for a in range(0x00100000, 0x00100400, 4):
        acc = (acc * 31 + s.rd32(a)) & 0xFFFFFFFF
    out["mem"] = acc
    return out


class TranslatorAgainstReference(unittest.TestCase):
    tmp = None

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="xlat-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def build_and_run(self, payload, cc, name, discovery, seeds=(), plain_loads=False, copies=True, env=None,
                      rebuild=True, gpr_locals=True, lean_alu=False, calls=False):
        img = image.game_image(payload, LOAD)
        prog = analysis.Program(img, [LOAD] + list(seeds), discovery)
        prog.discover()
        c_path = os.path.join(self.tmp, name + ".c")
        emit.KNOWN_COPIES = copies
        emit.GPR_LOCALS = gpr_locals
        emit.LEAN_ALU = lean_alu
        try:
            text = module.game_unit(prog, "unit")
        finally:
            emit.KNOWN_COPIES = True
            emit.GPR_LOCALS = True
            emit.LEAN_ALU = False
        with open(c_path, "w") as f:
            f.write(text)
        self.last_text = text
        bin_path = os.path.join(self.tmp, name + ".bin")
        with open(bin_path, "wb") as f:
            f.write(payload)
        exe = os.path.join(self.tmp, name + "_" + os.path.basename(cc))
        here = os.path.dirname(os.path.abspath(__file__))
        args = [cc, "-I", SRC, "-o", exe, c_path, os.path.join(here, "harness.c")]
        if cc == "gcc":
            args[1:1] = ["-O1", "-std=c11", "-Wall", "-Werror", "-Wno-unused-label", "-Wno-unused-function"]
        if plain_loads:
            # The bodies' plain RAM path and cache-hit test (gcc only).
            args[1:1] = ["-DHARNESS_PLAIN_LOADS", "-include", os.path.join(here, "harness_plain.h")]
        if calls:
            # Calls to the unit's own functions run their bodies in place.
            args[1:1] = ["-include", os.path.join(here, "harness_calls.h")]
        if rebuild or not os.path.exists(exe):
            subprocess.run(args, check=True)
        res = subprocess.run([exe, bin_path, hex(LOAD), hex(LOAD)], capture_output=True, text=True,
                             env=dict(os.environ, **(env or {})))
        self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
        out = {}
        for line in res.stdout.splitlines():
            k, v = line.split()
            out[k] = int(v, 16) if k not in ("overflow", "batch_hold", "direct") else int(v)
        return out

    def check(self, payload, name, discovery="whole-image", compilers=("gcc", "tcc")):
        want = reference(payload)
        for cc in compilers:
            got = self.build_and_run(payload, cc, name, discovery)
            self.assertEqual(got["overflow"], 0)
            self.assertEqual(got["batch_hold"], 0, "bodies must leave batch_hold balanced")
            for k, v in want.items():
                self.assertEqual(got[k], v, "%s (%s, %s): %s = %08x, reference %08x" % (name, cc, discovery, k, got[k], v))

    def test_random_programs(self):
        for seed in range(12):
            payload = Gen(seed).program()
            self.check(payload, "rand%d" % seed, "whole-image" if seed % 2 == 0 else "reachable",
                       compilers=("gcc", "tcc") if seed < 3 else ("gcc",))

    def test_divide_edge_cases(self):
        g = Gen(0)
        cases = [(0xFFFFFFFB, 0), (5, 0), (0x80000000, 0xFFFFFFFF), (7, 0xFFFFFFFE), (0xFFFFFFF9, 2)]
        for i, (a, b) in enumerate(cases):
            g.li(1, a)
            g.li(2, b)
            g.emit(R(0, 1, 2, 0, 0, 0x1A))       # div
            g.emit(R(0, 0, 0, 3 + 2 * i, 0, 0x12))  # mflo
            g.emit(R(0, 0, 0, 4 + 2 * i, 0, 0x10))  # mfhi
        g.emit(R(0, 31, 0, 0, 0, 8))
        g.emit(NOP)
        payload = b"".join(struct.pack("<I", w) for w in g.words)
        want = reference(payload)
        self.assertEqual(want["r3"], 1)            # -5 / 0
        self.assertEqual(want["r4"], 0xFFFFFFFB)
        self.assertEqual(want["r5"], 0xFFFFFFFF)   # 5 / 0
        self.assertEqual(want["r7"], 0x80000000)   # 0x80000000 / -1
        self.assertEqual(want["r8"], 0)
        self.check(payload, "div")

    def test_overflow_traps_without_writing(self):
        g = Gen(0)
        g.li(1, 0x7FFFFFFF)
        g.li(2, 1)
        g.li(3, 0x1234)
        g.emit(R(0, 1, 2, 3, 0, 0x20))  # add r3 = r1 + r2 overflows
        g.emit(R(0, 31, 0, 0, 0, 8))
        g.emit(NOP)
        payload = b"".join(struct.pack("<I", w) for w in g.words)
        got = self.build_and_run(payload, "gcc", "ovf", "whole-image")
        self.assertEqual(got["overflow"], 1)
        self.assertEqual(got["r3"], 0x1234)


    def test_known_state_copies_match_the_plain_code(self):
        """After a plain RAM load a block goes on in a copy that runs the
        steps on the known state (counted drains, clears without the stall
        test, commits of a known register) and returns to the plain code at
        a fetch that misses, a load off the plain path or a runtime call.
        Built with and without the copies, a unit must leave the same cycle
        count and the same load-delay state wherever the runtime looks.
        A loop's way back from a copy goes on in a copy of its head made
        for the state it arrives with, when the edge was quiet; there the
        clock's batch is known empty until something charges, and a load
        takes the forms for it only then (the harness counts any other)."""
        copies = bails = loops = cleans = 0
        # (Loops with loads in them reach the loop-head copies.)
        for seed, gen in [(s, LoadHeavyGen) for s in range(8)] + [(s, LoopLoadGen) for s in range(105, 109)] + [
                (s, TableWalkGen) for s in range(6)]:
            payload = gen(seed).program()
            want = reference(payload)
            # The copies leave the precision hooks out, so they must not be
            # entered while the switch is on (HARNESS_PG).
            for env in ({}, {"HARNESS_PG": "1"}):
                runs = []
                for with_copies in (True, False):
                    got = self.build_and_run(payload, "gcc", "known%d_%d" % (seed, with_copies),
                                             "whole-image" if seed % 2 == 0 else "reachable",
                                             plain_loads=True, copies=with_copies, env=env, rebuild=not env)
                    for k, v in want.items():
                        self.assertEqual(got[k], v, "seed %d copies %s: %s" % (seed, with_copies, k))
                    self.assertEqual(got["clean_wrong"], 0, "seed %d: an empty batch assumed after a charge" % seed)
                    got.pop("clean_wrong")
                    cleans += self.last_text.count("if (XL_SETTLE_DUE_CLEAN(")
                    if not with_copies:
                        self.assertNotIn("\nF_", self.last_text)
                    elif not env:
                        copies += self.last_text.count("\nF_")
                        bails += self.last_text.count("goto G_")
                        loops += len(re.findall(r"goto K\d_", self.last_text))
                    runs.append(got)
                self.assertEqual(runs[0], runs[1], "seed %d %s: with and without the known-state copies" % (seed, env))
                self.assertEqual(runs[0]["hooks"] != 0, bool(env))
        # The programs do reach the copies and their ways back.
        self.assertGreater(copies, 20)
        self.assertGreater(bails, 20)
        self.assertGreater(loops, 5)
        self.assertGreater(cleans, 0)

    def test_steady_loop_copies_test_the_cache_again_after_runtime_code(self):
        """A small loop's head copy goes on, after a pass with no runtime
        code, in a steady copy without fetch tests; runtime code in a pass
        (the load's catch-up, a store through the slot) sends it back to the
        head copy, which tests again. With the cache's answers moving at
        every runtime call (HARNESS_TAGS), a unit built with the copies must
        leave the reference's registers and the same cycles and trace of
        every look as one built without them."""
        steady = 0
        for seed, gen in [(s, TableWalkGen) for s in range(6)] + [(s, LoopLoadGen) for s in range(105, 107)]:
            payload = gen(seed).program()
            want = reference(payload)
            runs = []
            for with_copies in (True, False):
                got = self.build_and_run(payload, "gcc", "steady%d_%d" % (seed, with_copies),
                                         "whole-image" if seed % 2 == 0 else "reachable", plain_loads=True,
                                         copies=with_copies, env={"HARNESS_TAGS": "1"})
                for k, v in want.items():
                    self.assertEqual(got[k], v, "seed %d copies %s: %s" % (seed, with_copies, k))
                self.assertEqual(got.pop("clean_wrong"), 0, "seed %d: an empty batch assumed after a charge" % seed)
                if with_copies:
                    steady += len(re.findall(r"\nS\d_[0-9A-F]{8}:;", self.last_text))
                runs.append(got)
            self.assertEqual(runs[0], runs[1], "seed %d: with and without the steady copies" % seed)
        self.assertGreater(steady, 3)

    def test_lean_alu_form_matches_the_full_form_with_the_hooks_on_and_off(self):
        """Module bodies write an ALU result straight into the context while
        the precision hooks are off and keep the full form (temporaries and
        the hook) for when they are on: built both ways, a unit leaves the
        reference's registers, the same cycles and, with the switch on, the
        same hook calls."""
        for seed in range(4):
            payload = Gen(40 + seed).program()
            want = reference(payload)
            for env in ({}, {"HARNESS_PG": "1"}):
                runs = []
                for lean in (True, False):
                    got = self.build_and_run(payload, "gcc", "lean%d_%d" % (seed, lean), "whole-image",
                                             plain_loads=True, env=env, rebuild=not env, lean_alu=lean)
                    for k, v in want.items():
                        self.assertEqual(got[k], v, "seed %d lean %s %s: %s" % (seed, lean, env, k))
                    if lean and not env:
                        self.assertIn("if (XL_PG_OFF()) cpu->gpr[", self.last_text)
                    elif not lean:
                        self.assertNotIn("if (XL_PG_OFF()) cpu->gpr[", self.last_text)
                    runs.append(got)
                self.assertEqual(runs[0], runs[1], "seed %d %s: lean and full ALU forms" % (seed, env))
                self.assertEqual(runs[0]["hooks"] != 0, bool(env))

    def test_registers_in_locals_are_the_contexts_wherever_the_runtime_looks(self):
        """Bodies keep guest registers in locals. Wherever the runtime may
        look (loads off the plain path, fetch misses, the load's catch-up,
        edges, exits) the context must hold them, and whatever the runtime
        changed there the body must go on with (HARNESS_CLOBBER changes a
        register at every look). Built with the registers in the context
        instead, a unit must give the same registers, memory, cycles and
        trace of every look. (Only the registers a body's loops name are
        kept in locals.)"""
        in_locals = 0
        for seed in range(6):
            payload = (LoadHeavyGen if seed % 2 else Gen)(seed + 40).program()
            for plain, cc in ((True, "gcc"), (False, "gcc"), (False, "tcc")):
                for env in ({}, {"HARNESS_CLOBBER": "1"}):
                    runs = []
                    for on in (True, False):
                        runs.append(self.build_and_run(payload, cc, "loc%d_%d_%s_%d" % (seed, plain, cc, on),
                                                       "whole-image" if seed % 3 else "reachable",
                                                       plain_loads=plain, env=env, rebuild=not env, gpr_locals=on))
                        kept = "#define XL_FILL() ((void)(xg" in self.last_text
                        self.assertTrue(on or not kept)
                        in_locals += kept
                    self.assertEqual(runs[0], runs[1], "seed %d %s %s %s" % (seed, cc, plain, env))
                    if not env:
                        want = reference(payload)
                        for k, v in want.items():
                            self.assertEqual(runs[0][k], v, "seed %d %s: %s" % (seed, cc, k))
        self.assertGreater(in_locals, 10)


    def test_calls_in_place_go_on_as_a_leave_and_re_entry_would(self):
        """A call to a function of the unit may run the callee's body in
        place and go on at the return label (XL_CALL_DIRECT). The caller
        must then continue exactly as its re-entry through the resume switch
        would: the same registers (taken back from the context, whatever the
        runtime changed there: HARNESS_CLOBBER), memory, cycles, load-delay
        state and trace of every look, and a balanced batch hold; a callee
        that goes elsewhere, or a call past the nesting cap, leaves as
        before."""
        direct = 0
        for seed in range(3):
            payload = (LoadHeavyGen if seed % 2 else Gen)(seed + 70).program()
            for plain, cc in ((True, "gcc"), (False, "gcc"), (False, "tcc"))[:3 if seed == 0 else 2]:
                for env in ({}, {"HARNESS_CLOBBER": "1"}):
                    runs = []
                    for on in (True, False):
                        runs.append(self.build_and_run(payload, cc, "call%d_%d_%s_%d" % (seed, plain, cc, on),
                                                       "whole-image" if seed % 3 else "reachable",
                                                       plain_loads=plain, env=env, rebuild=not env, calls=on))
                    direct += runs[0].pop("direct")
                    self.assertEqual(runs[1].pop("direct"), 0)
                    self.assertEqual(runs[0], runs[1], "seed %d %s %s %s" % (seed, cc, plain, env))
                    self.assertEqual(runs[0]["batch_hold"], 0)
                    if not env:
                        for k, v in reference(payload).items():
                            self.assertEqual(runs[0][k], v, "seed %d %s: %s" % (seed, cc, k))
        self.assertGreater(direct, 10)

    def test_only_calls_to_the_units_own_functions_with_a_resume_point_go_in_place(self):
        """The direct form is emitted for a jal to a function entry of the
        unit whose return address is one of the caller's resume points, and
        the body goes on at the return label after it."""
        words = [
            I(0x09, 29, 29, -8 & 0xFFFF),  # 0: addiu sp, sp, -8
            I(0x2B, 29, 31, 0),            # 4: sw ra, 0(sp)
            J(3, LOAD + 0x28),             # 8: jal sub
            NOP,                           # c
            R(0, 0, 2, 3, 0, 0x21),        # 10: addu v1, zero, v0  (the return label)
            I(0x23, 29, 31, 0),            # 14: lw ra, 0(sp)
            I(0x09, 29, 29, 8),            # 18: addiu sp, sp, 8
            R(0, 31, 0, 0, 0, 8),          # 1c: jr ra
            NOP,                           # 20
            NOP,                           # 24
            I(0x09, 0, 2, 7),              # 28: sub: addiu v0, zero, 7
            R(0, 31, 0, 0, 0, 8),          # 2c: jr ra
            NOP,
        ]
        payload = b"".join(struct.pack("<I", w) for w in words)
        prog = analysis.Program(image.game_image(payload, LOAD), [LOAD], "reachable")
        prog.discover()
        lines = [l.strip() for l in module.game_unit(prog, "unit").splitlines()]
        calls = [n for n, l in enumerate(lines) if l.startswith("XL_CALL_DIRECT(")]
        self.assertEqual(len(calls), 1, "\n".join(lines))
        n = calls[0]
        self.assertEqual(lines[n], "XL_CALL_DIRECT(func_%08X, 0x%08Xu, 0x%08Xu, func_%08X);"
                         % (LOAD + 0x28, LOAD + 0x28, LOAD + 0x10, LOAD))
        # Runtime code ran: the gate and the tracking switch are taken again,
        # then the body goes on at the return label.
        self.assertEqual(lines[n + 1:n + 4], ["XL_GATE_DROP();", "XL_PG_REFRESH();", "goto L_%08X;" % (LOAD + 0x10)])
        # Bodies built for a module keep the leave (modules call natively
        # through their own path), as do BIOS bodies.
        emitted = emit.BodyEmitter(prog, prog.functions[LOAD], False, native_calls=True, gpr_locals=False).emit()
        self.assertNotIn("XL_CALL_DIRECT", emitted)


class LoadHeavyGen(Gen):
    """Programs dense in loads, many of them read right after."""

    def alu(self):
        g = self.rng
        k = g.random()
        if k < 0.35:
            self.mem()
        elif k < 0.55:
            rt = g.choice(FREE)
            self.emit(I(g.choice([0x20, 0x21, 0x23, 0x24, 0x25]), 28, rt, g.randrange(0, 0x3F0) & ~3))
            if g.random() < 0.5:
                self.alu_nomem()
            self.emit(R(0, rt, g.choice(FREE), g.choice(FREE), 0, g.choice([0x21, 0x25, 0x26])))
        elif k < 0.6:
            # addi: an overflow test whose trap leaves the body
            self.emit(I(0x08, g.choice(FREE), g.choice(FREE), g.randrange(-64, 64)))
        elif k < 0.7:
            # A run of loads into few registers: the same one loaded twice
            # in a row, one loaded while another still counts down.
            for _ in range(g.randrange(2, 5)):
                self.emit(I(0x23, 28, g.choice([1, 2, 3]), g.randrange(0, 0x3F0) & ~3))
        else:
            super().alu()


class LoopLoadGen(LoadHeavyGen):
    """Load-heavy programs whose loops and delay slots load too."""

    def alu_nomem(self):
        g = self.rng
        if g.random() < 0.5:
            self.emit(I(g.choice([0x23, 0x21, 0x24]), 28, g.choice(FREE), g.randrange(0, 0x3F0) & ~3))
        else:
            super().alu_nomem()


class TableWalkGen(Gen):
    """A loop that walks a table: a load at its head (after a store, for odd
    seeds), work after it that counts cycles again before the way back, a store of the result (a word, half or byte by
    seed) and the walk's step in the delay slot. It sits in two cache lines
    the harness always hits, so that its ways back stay in the known state."""

    def __init__(self, seed):
        super().__init__(seed)
        self.seed = seed

    def program(self):
        store = [0x2B, 0x29, 0x28][self.seed % 3]
        self.li(5, DATA)
        self.li(25, DATA + 4 * 48)
        self.li(8, 0x12345 * (self.seed + 1))
        while self.pc() < LOAD + 0x50:
            self.emit(NOP)
        head = self.pc()
        if self.seed % 2:
            self.emit(I(store, 5, 3, 0x100))         # the last result stored before the load
        self.emit(I(0x23, 5, 6, 0))                  # lw   a2, 0(a1)
        self.emit(R(0, 0, 8, 3, 3 + self.seed % 5, 2))  # srl  v1, t0, 3..7
        self.emit(R(0, 8, 3, 8, 0, 0x26))            # xor  t0, t0, v1
        self.emit(R(0, 8, 6, 3, 0, 0x21))            # addu v1, t0, a2
        self.emit(I(store, 5, 3, 0))                 # sw/sh/sb v1, 0(a1)
        self.emit(I(5, 5, 25, (head - self.pc() - 4) // 4))  # bne a1, t9, head
        self.emit(I(0x09, 5, 5, 4))                  # addiu a1, a1, 4
        assert self.pc() <= LOAD + 0x70
        self.emit(R(0, 31, 0, 0, 0, 8))              # jr ra
        self.emit(NOP)
        return b"".join(struct.pack("<I", w) for w in self.words)


class StepBookkeeping(unittest.TestCase):
    """The instruction step leaves out clears of load countdowns it knows to
    be 0 already, and only those."""

    @staticmethod
    def steps(words):
        payload = b"".join(struct.pack("<I", w) for w in words)
        prog = analysis.Program(image.game_image(payload, LOAD), [LOAD], "whole-image")
        prog.discover()
        text = module.game_unit(prog, "unit")
        out, pc = {}, None
        for line in text.splitlines():
            line = line.strip()
            if line.startswith("F_"):
                break  # the known-state copies after the plain code
            if line.startswith("/* 8"):
                pc = int(line[3:11], 16)
            elif pc is not None and "XL_DRAIN();" in line and "XL_LOAD_FAST" not in line:
                out[pc] = sorted(int(x) for x in line.split("XL_CLEAR(")[1:] for x in [x.split(")")[0]])
        return out

    def test_clears_kept_where_a_countdown_may_have_been_raised(self):
        addu = lambda d, a, b: R(0, a, b, d, 0, 0x21)  # noqa: E731
        words = [
            addu(1, 2, 3),           # 0: first step of the block: its commit is of an unknown load
            addu(1, 2, 3),           # 4: 1, 2, 3 may still be counting
            addu(1, 2, 3),           # 8: now all known to be 0
            I(0x23, 28, 1, 0),       # c: lw r1 -> r1 becomes pending
            addu(4, 2, 3),           # 10: commits r1 (and maybe the load before it)
            addu(4, 1, 2),           # 14: r1 counts down again
            R(0, 0, 0, 0, 0, 0x0C),  # 18: syscall: anything may have run
            addu(4, 1, 2),           # 1c
            addu(4, 1, 2),           # 20: (as at 4)
            addu(4, 1, 2),           # 24
            R(0, 31, 0, 0, 0, 8),    # 28: jr ra
            NOP,
        ]
        got = self.steps(words)
        self.assertEqual(got[LOAD + 0x00], [1, 2, 3])
        self.assertEqual(got[LOAD + 0x04], [1, 2, 3])
        self.assertEqual(got[LOAD + 0x08], [])
        self.assertEqual(got[LOAD + 0x10], [4])
        self.assertEqual(got[LOAD + 0x14], [1])
        self.assertEqual(got[LOAD + 0x1C], [1, 2, 4])   # the block after the syscall starts unknown
        self.assertEqual(got[LOAD + 0x20], [1, 2, 4])
        self.assertEqual(got[LOAD + 0x24], [])

    def test_copies_store_the_step_state_only_where_it_can_be_seen(self):
        """In a known-state copy the step's constant stores into the context
        wait for the next place the runtime can look (the edge, a slow path,
        a way into the plain code, a due catch-up): a load loop's pass makes
        them at most once, before its edge, and not one per instruction; and
        a loop-head copy leaves out those of values the context already
        holds from the way in (here all of them). (That every look still
        sees the plain code's state is the known-state test's.)"""
        words = [
            I(0x23, 4, 8, 0),          # 0: lw t0, 0(a0)       (loop head)
            R(0, 0, 5, 3, 7, 0x02),    # 4: srl v1, a1, 7      (commits t0)
            R(0, 0, 5, 7, 2, 0x00),    # 8: sll a3, a1, 2
            R(0, 3, 8, 3, 0, 0x26),    # c: xor v1, v1, t0     (ends the overlap)
            I(0x2B, 4, 3, 0),          # 10: sw v1, 0(a0)
            I(0x09, 4, 4, 4),          # 14: addiu a0, a0, 4
            I(0x05, 4, 6, -0x1C >> 2), # 18: bne a0, a2, 0
            NOP,
            R(0, 31, 0, 0, 0, 8),      # 20: jr ra
            NOP,
        ]
        payload = b"".join(struct.pack("<I", w & 0xFFFFFFFF) for w in words)
        prog = analysis.Program(image.game_image(payload, LOAD), [LOAD], "whole-image")
        prog.discover()
        text = module.game_unit(prog, "unit")
        lines = [l.strip() for l in text.splitlines()]
        start = next(n for n, l in enumerate(lines) if re.match(r"K\d_%08X:;" % LOAD, l))
        edge = next(n for n in range(start, len(lines)) if lines[n].startswith("XL_EDGE"))
        store = re.compile(r"cpu->(load_delay\[\d+\]|last_load_reg|stall_reg|pending_load_reg|pending_load_latency)"
                           r" = \d+;")
        # The loop's way back has its edge inside the branch's test.
        save = max(n for n in range(start, edge) if lines[n] == "XL_STEP_SAVE();")
        self.assertEqual(lines[save + 1:edge], ["if (take) {"], "\n".join(lines[start:edge + 1]))
        straight = [n for n in range(start, edge) if store.search(lines[n]) and not lines[n].startswith("else")
                    and not re.search(r"XL_SETTLE_DUE|XL_STORE_SLOW|goto G_", lines[n])]
        self.assertEqual(straight, [], "\n".join(lines[start:edge + 1]))


class GateDrops(unittest.TestCase):
    """A body keeps the plain-access answers only while no runtime code runs:
    after every runtime call it makes (and after a Status write) the next
    line drops them."""

    def test_every_call_drops_the_gate(self):
        words = [
            I(0x23, 28, 1, 0),            # lw r1
            I(0x2B, 28, 1, 4),            # sw r1
            R(0, 1, 2, 0, 0, 0x18),       # mult
            R(0, 0, 0, 3, 0, 0x10),       # mfhi r3
            I(0x22, 28, 4, 1),            # lwl r4
            I(0x2A, 28, 4, 5),            # swl r4
            R(0x10, 4, 5, 12, 0, 0),      # mtc0 r5, Status
            R(0x10, 0x10, 0, 0, 0, 0x10),  # rfe
            R(0x12, 4, 6, 0, 0, 0),       # mtc2 r6
            R(0, 0, 0, 0, 0, 0x0C),       # syscall
            I(0x2B, 28, 1, 8),            # sw r1
            R(0, 31, 0, 0, 0, 8),         # jr ra
            NOP,
        ]
        payload = b"".join(struct.pack("<I", w) for w in words)
        prog = analysis.Program(image.game_image(payload, LOAD), [LOAD], "whole-image")
        prog.discover()
        lines = [l.strip() for l in module.game_unit(prog, "unit").splitlines()]
        calls = ("XL_READ32(", "XL_SWL(", "XL_MULDIV_START(", "XL_HILO_STALL()", "XL_RFE_NOTE()", "XL_GTE_MOVE(",
                 "XL_SYSCALL(", "cpu->cop0[12] = cpu->gpr")
        seen = set()
        for n, line in enumerate(lines):
            for c in calls:
                if c in line and not line.startswith("#"):
                    seen.add(c)
                    # A load's slow path keeps the gate only where the runtime
                    # reports the access neutral, noted from before the call.
                    kept = "XL_IO_BEGIN(); v = " in line and line.rstrip(" }").endswith("XL_GATE_DROP_IO();")
                    self.assertTrue("XL_GATE_DROP();" in line or lines[n + 1] == "XL_GATE_DROP();" or kept,
                                    "no drop after: " + line)
        self.assertEqual(seen, set(calls))
        # Block edges run the flush and the interrupt check as one step.
        self.assertNotIn("XL_IRQ_CHECK(", "\n".join(l for l in lines if not l.startswith("#")))
        self.assertEqual(sum(l.startswith("XL_EDGE(") for l in lines), 1)


class CoprocessorUsability(unittest.TestCase):
    """Every GTE instruction tests SR.CU2 first and, when it is clear,
    raises coprocessor unusable and leaves the body; in a delay slot the
    exception names the branch."""

    def test_gte_instructions_test_cu2_and_name_the_branch_in_a_delay_slot(self):
        words = [
            R(0x12, 4, 6, 9, 0, 0),       # 0: mtc2 r6, $9
            0x4A180001,                   # 4: rtps
            I(0x32, 28, 1, 0),            # 8: lwc2 $1, 0(r28)
            I(0x3A, 28, 1, 4),            # c: swc2 $1, 4(r28)
            I(0x05, 1, 0, 2),             # 10: bne r1, zero, +2
            R(0x12, 0, 3, 7, 0, 0),       # 14: mfc2 r3, $7 (delay slot)
            R(0, 31, 0, 0, 0, 8),         # 18: jr ra
            NOP,
        ]
        payload = b"".join(struct.pack("<I", w) for w in words)
        prog = analysis.Program(image.game_image(payload, LOAD), [LOAD], "whole-image")
        prog.discover()
        text = module.game_unit(prog, "unit")
        raised = re.findall(r"if \(XL_COP2_OFF\(\)\) \{ XL_COP_UNUSABLE\(2, (\w+), (\w+), (\w+)\); XL_EXIT\(\); \}",
                            text)
        got = sorted((int(pc.rstrip("u"), 16), int(bpc.rstrip("u"), 0), int(w.rstrip("u"), 16))
                     for pc, bpc, w in raised)
        want = sorted([(LOAD + 0x00, 0, words[0]), (LOAD + 0x04, 0, words[1]), (LOAD + 0x08, 0, words[2]),
                       (LOAD + 0x0C, 0, words[3])])
        self.assertEqual([g for g in got if g[0] != LOAD + 0x14], want)
        # The delay slot is emitted on both paths of the branch, each naming it.
        slot = [g for g in got if g[0] == LOAD + 0x14]
        self.assertTrue(slot)
        self.assertTrue(all(g == (LOAD + 0x14, LOAD + 0x10, words[5]) for g in slot), slot)


if __name__ == "__main__":
    unittest.main()
