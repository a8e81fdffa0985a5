"""The BIOS unit's address forms: dispatch keys, resume PCs and fetch PCs of
ROM, kernel and shell code, the re-entry stubs and the kernel function table."""
import os
import re
import struct
import sys
import unittest

SRC = os.environ.get("VELDRUN_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
sys.path.insert(0, os.path.join(SRC, "tools"))

from mipsxlate import analysis, image, module  # noqa: E402


def words(*ws):
    return b"".join(struct.pack("<I", w) for w in ws)


JR_RA, NOP = 0x03E00008, 0


def jal(t):
    return (3 << 26) | ((t >> 2) & 0x3FFFFFF)


KERNEL = (0x80000500, 0x10000, 0x100)   # runs at RAM 0x500, stored at ROM 0x10000
SHELL = (0x80030000, 0x20000, 0x100)    # runs at RAM 0x30000, stored at ROM 0x20000


def make_rom():
    rom = bytearray(0x80000)
    # ROM reset code: call the kernel function through t0 (a JAL cannot leave
    # the ROM's 256 MiB region), then spin on a self-branch.
    rom[0:24] = words(0x3C088000, 0x35080500, 0x0100F809, NOP, 0x1000FFFF, NOP)
    # Kernel function at RAM 0x500: call into the shell, return.
    rom[0x10000:0x10010] = words(jal(0x80030000), NOP, JR_RA, NOP)
    # Shell function at RAM 0x30000: return.
    rom[0x20000:0x20008] = words(JR_RA, NOP)
    return bytes(rom)


class BiosUnit(unittest.TestCase):
    def setUp(self):
        img = image.bios_image(make_rom(), KERNEL, SHELL)
        self.img = img
        self.prog = analysis.Program(img, [0xBFC00000, 0x80000500], "reachable")
        self.prog.discover()
        self.text = module.bios_unit(self.prog, "tb", {"image_id": "TEST", "kbless_ram_lo": 0x500})

    def test_address_forms_per_kind_of_code(self):
        img = self.img
        cases = [
            # pc,        dispatch key, resume PC,  fetch PC
            (0xBFC00000, 0x1FC00000, 0xBFC00000, 0xBFC00000),
            (0x80000508, 0x00000508, 0xBFC10008, 0x00000508),
            (0x80030000, 0x1FC20000, 0xBFC20000, 0x80030000),
        ]
        for pc, key, resume, fetch in cases:
            self.assertEqual(img.dispatch_key(pc), key, hex(pc))
            self.assertEqual(img.resume_pc(pc), resume, hex(pc))
            self.assertEqual(img.fetch_pc(pc), fetch, hex(pc))

    def test_functions_and_calls_are_found(self):
        self.assertEqual(sorted(self.prog.functions), [0x80000500, 0x80030000, 0xBFC00000])

    def test_dispatch_table_is_sorted_and_points_at_stubs_for_resume_keys(self):
        rows = re.findall(r"\{(0x[0-9A-F]+)u, 0, (\w+)\}", self.text)
        keys = [int(k, 16) for k, _ in rows]
        self.assertEqual(keys, sorted(keys))
        table = dict((int(k, 16), fn) for k, fn in rows)
        self.assertEqual(table[0x1FC00000], "func_BFC00000")
        self.assertEqual(table[0x00000500], "func_80000500")
        # The return address after the kernel's call resumes in the ROM copy's KSEG1 form.
        self.assertEqual(table[0x00000508], "stub_BFC10008")
        self.assertIn("static void stub_BFC10008(CpuContext* cpu) { cpu->pc = 0xBFC10008u; func_80000500(cpu); }", self.text)
        self.assertEqual(table[0x1FC20000], "func_80030000")

    def test_kernel_function_table_covers_kernel_keys(self):
        rows = re.findall(r"\{(0x[0-9A-F]+)u, (0x[0-9A-F]+)u, (0x[0-9A-F]+)u\}", self.text)
        self.assertEqual([(int(a, 16), int(b, 16), int(c, 16)) for a, b, c in rows],
                         [(0x500, 0x500, 0x600), (0x508, 0x500, 0x600)])

    def test_rom_code_fetches_every_instruction_cached_code_only_at_lines(self):
        body = self.text.split("void func_BFC00000(CpuContext* cpu) {")[1].split("\n}\n")[0]
        # XL_FETCH_LIVE is the same fetch made while the step state is in locals.
        fetches = lambda text: set(int(a, 16) for a in re.findall(r"XL_FETCH(?:_LIVE)?\((0x[0-9A-F]+)u\)", text))
        self.assertIn(0xBFC0000C, fetches(body))   # delay slot in uncached ROM
        kbody = self.text.split("void func_80000500(CpuContext* cpu) {")[1].split("\n}\n")[0]
        self.assertNotIn(0x504, fetches(kbody))  # same cache line
        self.assertIn(0x500, fetches(kbody))


if __name__ == "__main__":
    unittest.main()
