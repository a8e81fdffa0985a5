"""Module mode and bios_module_build.py on a small ROM: the module compiles
with tcc and gcc into a shared object that loads on its own (no symbol of the
program), exports the four entry points, and refuses a services table or
hooks record it cannot use; the build script publishes only a checked module
and refuses bad input with a non-zero exit and no output file."""
import ctypes
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

SRC = os.environ.get("VELDRUN_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
sys.path.insert(0, os.path.join(SRC, "tools"))

from mipsxlate import analysis, image, module_dll  # noqa: E402

JR_RA, NOP = 0x03E00008, 0


def words(*ws):
    return b"".join(struct.pack("<I", w) for w in ws)


def jal(t):
    return (3 << 26) | ((t >> 2) & 0x3FFFFFF)


KERNEL = [0x80000500, 0x10000, 0x100]
SHELL = [0x80030000, 0x20000, 0x100]


def make_rom(tag=0):
    rom = bytearray(0x80000)
    rom[0:24] = words(0x3C088000, 0x35080500, 0x0100F809, NOP, 0x1000FFFF, NOP)
    rom[0x10000:0x10010] = words(jal(0x80030000), NOP, JR_RA, NOP)
    rom[0x20000:0x20008] = words(JR_RA, NOP)
    rom[0x7FFF0] = tag
    return bytes(rom)


def layout(crc=None):
    d = {"kernel": KERNEL, "shell": SHELL, "seeds": [0x80000500, 0x80030000],
         "info": {"kbless_ram_lo": 0x500, "kbless_ram_hi": 0x600, "kbless_rom_off": 0x10000,
                  "shell_entry_phys": 0x30000, "deliver_event_ret": 0, "image_id": "SMALL"}}
    if crc is not None:
        d["crc32"] = "0x%08X" % crc
    return d


def module_text(rom):
    lay = layout()
    img = image.bios_image(rom, lay["kernel"], lay["shell"])
    prog = analysis.Program(img, lay["seeds"] + [0xBFC00000], "whole-image", {})
    prog.discover()
    return module_dll.bios_module(prog, lay["info"])


class ModuleMode(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="xlate_module_")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def build(self, compiler):
        cc = shutil.which(compiler)
        if not cc:
            self.skipTest(compiler + " missing")
        src = os.path.join(self.tmp, "m.c")
        with open(src, "w") as f:
            f.write(module_text(make_rom()))
        out = os.path.join(self.tmp, "m_%s.so" % compiler)
        subprocess.run([cc, "-shared", "-fPIC", "-I", SRC, "-o", out, src], check=True)
        return out

    def test_loads_alone_and_exports_the_interface(self):
        for compiler in ("tcc", "gcc"):
            with self.subTest(compiler=compiler):
                lib = ctypes.CDLL(self.build(compiler), mode=os.RTLD_NOW | os.RTLD_LOCAL)
                lib.psx_bios_module_abi.restype = ctypes.c_uint32
                lib.psx_bios_module_codegen_hash.restype = ctypes.c_uint32
                self.assertEqual(lib.psx_bios_module_abi(), 0x20002)
                self.assertEqual(lib.psx_bios_module_codegen_hash(), 0x0BEA7895)
                # Null tables, an empty services table, a hooks record of the
                # wrong size: all refused.
                init = lib.psx_bios_module_init
                init.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
                self.assertEqual(init(None, None), 0)
                services = (ctypes.c_void_p * 52)()
                hooks = (ctypes.c_uint64 * 24)()
                hooks[0] = 192
                self.assertEqual(init(ctypes.addressof(services), ctypes.addressof(hooks)), 0)
                for i in range(52):
                    services[i] = 1
                for i in range(1, 24):
                    hooks[i] = 1
                hooks[0] = 100
                self.assertEqual(init(ctypes.addressof(services), ctypes.addressof(hooks)), 0)
                hooks[0] = 192
                self.assertEqual(init(ctypes.addressof(services), ctypes.addressof(hooks)), 1)

    def test_bodies_reach_the_runtime_only_through_the_tables(self):
        text = module_text(make_rom())
        self.assertIn('#include "runtime/core/xlat_module_abi.h"', text)
        self.assertNotIn("xlat_abi.h\"", text.replace("xlat_module_abi.h\"", ""))
        nm = shutil.which("nm")
        if not nm:
            return
        undefined = subprocess.run([nm, "-D", "--undefined-only", self.build("tcc")], check=True,
                                   capture_output=True, text=True).stdout.split()
        names = [u.split("@")[0] for u in undefined if u not in ("U", "w")]
        self.assertFalse([n for n in names if n not in ("memmove", "memcpy", "memset", "__gmon_start__")],
                         names)


class BuildScript(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="bios_build_")
        self.root = os.path.join(self.tmp, "overlay_toolchain")
        os.makedirs(os.path.join(self.root, "layouts"))
        os.symlink(os.path.join(SRC, "tools", "mipsxlate"), os.path.join(self.root, "mipsxlate"))
        os.symlink(SRC, os.path.join(self.root, "include"))
        self.rom = os.path.join(self.tmp, "bios.bin")
        data = make_rom(7)
        with open(self.rom, "wb") as f:
            f.write(data)
        self.crc = zlib.crc32(data) & 0xFFFFFFFF
        self.out = os.path.join(self.tmp, "out", "SMALL_%08X.so" % self.crc)
        os.makedirs(os.path.dirname(self.out))

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def write_layout(self, lay):
        with open(os.path.join(self.root, "layouts", "SMALL.json"), "w") as f:
            json.dump(lay, f)

    def run_script(self, compiler="tcc", rom=None):
        argv = [sys.executable, os.path.join(SRC, "tools", "bios_module_build.py"), "--dump", rom or self.rom,
                "--toolchain", self.root, "--stem", "SMALL", "--out", self.out, "--flavor", "2",
                "--arch-abi", "linux-x64", "--compiler", compiler]
        return subprocess.run(argv, capture_output=True, text=True, timeout=300)

    def test_publishes_a_checked_module_with_progress_lines(self):
        self.write_layout(layout(self.crc))
        # gcc builds of a whole image take minutes; the module form itself is
        # compiled with gcc in ModuleMode.
        for compiler in ("tcc",):
            if not shutil.which(compiler):
                self.skipTest("tcc missing")
            with self.subTest(compiler=compiler):
                r = self.run_script(compiler)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                keys = [l.split(":")[0].split(" ")[0] for l in r.stdout.splitlines()
                        if l.split(":")[0] in ("dump", "emit", "compile", "self-check")
                        or l.startswith("PSX_BIOS_MODULE_PUBLISHED")]
                self.assertEqual(keys[0], "dump")
                self.assertEqual(keys[-1], "PSX_BIOS_MODULE_PUBLISHED")
                self.assertLess(keys.index("emit"), keys.index("compile"))
                self.assertLess(keys.index("compile"), keys.index("self-check"))
                self.assertTrue(os.path.isfile(self.out))
                self.assertEqual(sorted(os.listdir(os.path.dirname(self.out))), [os.path.basename(self.out)],
                                 "no work files left beside the module")
                os.unlink(self.out)

    def test_refusals_leave_no_module(self):
        short = os.path.join(self.tmp, "short.bin")
        with open(short, "wb") as f:
            f.write(b"\0" * 1024)
        cases = [("no layout", None, None, "no usable layout"),
                 ("wrong image size", layout(), short, "expected 524288"),
                 ("layout for another image", layout(self.crc ^ 1), None, "the layout of SMALL is for")]
        for name, lay, rom, text in cases:
            with self.subTest(name):
                path = os.path.join(self.root, "layouts", "SMALL.json")
                if os.path.exists(path):
                    os.unlink(path)
                if lay is not None:
                    self.write_layout(lay)
                r = self.run_script(rom=rom)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(text, r.stdout)
                self.assertNotIn("PSX_BIOS_MODULE_PUBLISHED", r.stdout)
                self.assertFalse(os.path.exists(self.out))


if __name__ == "__main__":
    unittest.main()
