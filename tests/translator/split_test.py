"""A translated unit written as several files: the parts hold exactly the
bodies and stubs of the one-file form, the cut is the most even one, the
files are the same on every run, a smaller split or the one-file form
removes the files a larger split left, and the parts of two units compile
and link together without a clash of names."""
import itertools
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

SRC = os.environ.get("VELDRUN_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
sys.path.insert(0, os.path.join(SRC, "tools"))

from mipsxlate import analysis, image, module  # noqa: E402

LOAD = 0x80010000
JR_RA, NOP = 0x03E00008, 0


def jal(t):
    return (3 << 26) | ((t >> 2) & 0x3FFFFFF)


def addiu(rt, rs, imm):
    return (9 << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFF)


def game_program(count):
    """`count` functions of growing length, each calling the next one."""
    words, entries = [], []
    for n in range(count):
        entries.append(LOAD + 4 * len(words))
        words += [addiu(2, 2, n + 1)] * (1 + 3 * n)
        if n + 1 < count:
            nxt = LOAD + 4 * (len(words) + 4)
            words += [jal(nxt), NOP]
        words += [JR_RA, NOP]
    img = image.game_image(b"".join(struct.pack("<I", w) for w in words), LOAD)
    prog = analysis.Program(img, entries, "reachable")
    prog.discover()
    return prog


def bios_program():
    """ROM reset code, a kernel function and a shell function; the calls
    give the ROM and kernel bodies resume stubs."""
    rom = bytearray(0x80000)
    w = lambda *ws: b"".join(struct.pack("<I", x) for x in ws)  # noqa: E731
    rom[0:24] = w(0x3C088000, 0x35080500, 0x0100F809, NOP, 0x1000FFFF, NOP)
    rom[0x10000:0x10010] = w(jal(0x80030000), NOP, JR_RA, NOP)
    rom[0x20000:0x20008] = w(JR_RA, NOP)
    img = image.bios_image(bytes(rom), (0x80000500, 0x10000, 0x100), (0x80030000, 0x20000, 0x100))
    prog = analysis.Program(img, [0xBFC00000, 0x80000500], "reachable")
    prog.discover()
    return prog


_BODY = re.compile(r"^(?:static )?void (func_[0-9A-F]{8})\(CpuContext\* cpu\) \{\n.*?\n\}\n", re.M | re.S)
_STUB = re.compile(r"^(?:static )?void (stub_[0-9A-F]{8})\(CpuContext\* cpu\) \{ .* \}\n", re.M)


def definitions(text):
    """{name: text of its definition} of every body and stub."""
    out = {}
    for m in itertools.chain(_BODY.finditer(text), _STUB.finditer(text)):
        out[m.group(1)] = re.sub(r"^static ", "", m.group(0))
    return out


def fake_unit(sizes):
    u = module.Unit("test", "t")
    u.bodies = [[n, "x" * s, [], []] for n, s in enumerate(sizes)]
    return u


class PartRanges(unittest.TestCase):
    def test_cut_is_contiguous_complete_and_as_even_as_possible(self):
        cases = [
            # sizes, parts
            ([10, 10, 10, 10], 2),
            ([1, 1, 1, 100, 1, 1, 1], 3),     # a large body alone, the rest around it
            ([100, 1, 1, 1, 1, 1, 1, 1], 4),  # a large body first
            ([5, 7, 3, 9, 2, 8, 6, 4, 1], 4),
            ([3, 3, 3], 5),                   # fewer bodies than parts: empty parts last
            ([50], 3),
            ([], 2),
        ]
        for sizes, parts in cases:
            with self.subTest(sizes=sizes, parts=parts):
                got = fake_unit(sizes).part_ranges(parts)
                self.assertEqual(len(got), parts)
                self.assertEqual([i for lo, hi in got for i in range(lo, hi)], list(range(len(sizes))))
                self.assertTrue(all(lo <= hi for lo, hi in got))
                # The best largest part over every way of cutting.
                best = max(sizes, default=0)
                if len(sizes) > 1:
                    k = min(parts, len(sizes)) - 1
                    best = min(max(sum(sizes[a:b]) for a, b in zip((0,) + cuts, cuts + (len(sizes),)))
                               for cuts in itertools.combinations(range(1, len(sizes)), k))
                self.assertEqual(max(sum(sizes[lo:hi]) for lo, hi in got), best)
                # Non-empty parts come first.
                filled = [hi > lo for lo, hi in got]
                self.assertEqual(filled, sorted(filled, reverse=True))


class SplitFiles(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def split(self, unit, parts, name="unit.cpp"):
        path = os.path.join(self.tmp, name)
        files = unit.files(path, parts)
        module.write_files(path, files)
        return path, files

    def test_parts_hold_the_one_file_bodies_and_tables(self):
        cases = [
            ("game", module.game_unit_parts(game_program(9), "g"), 4),
            ("bios", module.bios_unit_parts(bios_program(), "b", {"image_id": "T"}), 2),
        ]
        for kind, unit, parts in cases:
            with self.subTest(kind=kind):
                one = unit.text()
                _, files = self.split(unit, parts)
                self.assertEqual(len(files), parts + 2)
                header, bodies, tables = files[0][1], files[1:-1], files[-1][1]
                split = {}
                for _, text in bodies:
                    defs = definitions(text)
                    self.assertFalse(set(defs) & set(split), "a body in two parts")
                    split.update(defs)
                    # A stub sits in the part of the body it enters.
                    for name, d in defs.items():
                        if name.startswith("stub_"):
                            self.assertIn(re.search(r"func_[0-9A-F]{8}", d).group(0), defs)
                self.assertEqual(split, definitions(one))
                self.assertTrue(any(n.startswith("stub_") for n in split) == (kind == "bios"))
                # Every name is declared for the other parts and the tables.
                for name in split:
                    self.assertIn("void %s(CpuContext* cpu);" % name, header)
                # The tables are the one-file form's, word for word.
                self.assertTrue(one.endswith("".join(unit.tail)))
                self.assertTrue(tables.endswith("".join(unit.tail)))
                self.assertEqual(definitions(tables), {})

    def test_same_input_gives_the_same_files(self):
        a = module.game_unit_parts(game_program(7), "g").files(os.path.join(self.tmp, "u.cpp"), 3)
        b = module.game_unit_parts(game_program(7), "g").files(os.path.join(self.tmp, "u.cpp"), 3)
        self.assertEqual(a, b)

    def test_a_smaller_split_leaves_no_stale_file(self):
        unit = module.game_unit_parts(game_program(9), "g")
        others = [os.path.join(self.tmp, n) for n in ("unit_p09.cpp", "other_p00.cpp", "unit.h.bak")]
        for p in others:
            with open(p, "w") as f:
                f.write("/* not the translator's */\n")
        path, _ = self.split(unit, 8)
        self.assertTrue(os.path.exists(os.path.join(self.tmp, "unit_p07.cpp")))
        _, files = self.split(unit, 3)
        self.assertEqual(sorted(os.listdir(self.tmp)),
                         sorted(os.path.basename(p) for p, _ in files + [(o, "") for o in others]))
        # Writing the same split again touches no file, so nothing compiles again.
        old = 10**18
        for p, _ in files:
            os.utime(p, ns=(old, old))
        self.split(unit, 3)
        self.assertEqual([os.stat(p).st_mtime_ns for p, _ in files], [old] * len(files))
        # Back to one file: the header and every part go.
        module.write_files(path, [(path, unit.text())])
        self.assertEqual(sorted(os.listdir(self.tmp)), sorted(["unit.cpp"] + [os.path.basename(p) for p in others]))

    @unittest.skipUnless(shutil.which("g++"), "needs g++")
    def test_parts_of_two_units_compile_and_link_together(self):
        objs = []
        for prefix in ("ga", "gb"):
            unit = module.game_unit_parts(game_program(6), prefix)
            _, files = self.split(unit, 3, prefix + ".cpp")
            for p, _ in files:
                if p.endswith(".cpp"):
                    o = p[:-4] + ".o"
                    r = subprocess.run(["g++", "-std=c++20", "-O0", "-Wall", "-Werror", "-Wno-unused-label",
                                        "-Wno-unused-function", "-I", SRC, "-c", p, "-o", o],
                                       capture_output=True, text=True)
                    self.assertEqual(r.returncode, 0, "%s: %s" % (p, r.stderr[-2000:]))
                    objs.append(o)
        out = os.path.join(self.tmp, "both.o")
        r = subprocess.run(["ld", "-r", "-o", out] + objs, capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        syms = subprocess.run(["nm", "-C", out], check=True, capture_output=True, text=True).stdout
        undefined = {l.split()[-1] for l in syms.splitlines() if " U " in l}
        self.assertFalse([s for s in undefined if "func_" in s], "bodies left undefined")
        for prefix in ("ga", "gb"):
            self.assertIn("xl_%s::func_%08X(CpuContext*)" % (prefix, LOAD), syms)
            self.assertIn(" %s_table" % prefix, syms)


class CommandLine(unittest.TestCase):
    def test_bad_part_counts_are_refused_and_write_nothing(self):
        tmp = tempfile.mkdtemp()
        try:
            exe = os.path.join(tmp, "x.exe")
            payload = struct.pack("<II", JR_RA, NOP)
            hdr = bytearray(2048)
            hdr[0:8] = b"PS-X EXE"
            struct.pack_into("<I", hdr, 0x10, LOAD)
            struct.pack_into("<II", hdr, 0x18, LOAD, len(payload))
            with open(exe, "wb") as f:
                f.write(bytes(hdr) + payload)
            env = dict(os.environ, PYTHONPATH=os.path.join(SRC, "tools"))
            cases = [
                (["game", exe, "--prefix", "x", "--parts", "0"], "--parts must be 1 to 99"),
                (["game", exe, "--prefix", "x", "--parts", "100"], "--parts must be 1 to 99"),
                (["bios", exe, "--module", "--prefix", "x", "--parts", "2"], "a loadable module is one file"),
            ]
            for args, why in cases:
                with self.subTest(args=args):
                    r = subprocess.run([sys.executable, "-m", "mipsxlate"] + args + ["-o", os.path.join(tmp, "u.cpp")],
                                       env=env, capture_output=True, text=True)
                    self.assertEqual(r.returncode, 2)
                    self.assertIn(why, r.stderr)
                    self.assertEqual(sorted(os.listdir(tmp)), ["x.exe"])
            r = subprocess.run([sys.executable, "-m", "mipsxlate", "game", exe, "--prefix", "x", "--parts", "2",
                                "-o", os.path.join(tmp, "u.cpp")], env=env, capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(sorted(os.listdir(tmp)), ["u.cpp", "u.h", "u_p00.cpp", "u_p01.cpp", "x.exe"])
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
