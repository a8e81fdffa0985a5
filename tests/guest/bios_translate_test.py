"""The open BIOS goes through the translator whole: the BIOS unit is written,
compiles with gcc and with tcc, and no position of the kernel or the shell
is left to the dispatcher as untranslatable (ROM and kernel code can never
be interpreted, so such a position would be a dead end at run time)."""
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

SRC = os.environ["VELDRUN_SOURCE_DIR"]
ROM = os.environ["OPENBIOS_ROM"]
LAYOUT = os.environ["OPENBIOS_LAYOUT"]


class BiosTranslation(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.out = os.path.join(cls.tmp.name, "openbios.c")
        env = dict(os.environ, PYTHONPATH=os.path.join(SRC, "tools"))
        cls.run_result = subprocess.run(
            [sys.executable, "-m", "mipsxlate", "bios", ROM, "--layout", LAYOUT, "--prefix", "openbios",
             "-o", cls.out], env=env, capture_output=True, text=True)
        with open(LAYOUT) as f:
            cls.layout = json.load(f)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def text(self):
        self.assertEqual(self.run_result.returncode, 0, self.run_result.stderr)
        with open(self.out) as f:
            return f.read()

    def test_unit_compiles_with_gcc_and_tcc(self):
        self.text()
        for cc in (["gcc", "-std=c11", "-O1"], ["tcc"]):
            obj = os.path.join(self.tmp.name, cc[0] + ".o")
            r = subprocess.run(cc + ["-c", "-I" + SRC, self.out, "-o", obj], capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, "%s: %s" % (cc[0], r.stderr[-2000:]))

    def test_no_kernel_or_shell_position_is_untranslatable(self):
        bad = []
        for line in self.text().splitlines():
            m = re.search(r"/\* ([0-9A-F]{8}): .* -- not translatable", line)
            if not m:
                continue
            pc = int(m.group(1), 16)
            for name in ("kernel", "shell"):
                base, _, size = self.layout[name]
                if base <= pc < base + size:
                    bad.append("%s %s" % (name, line.strip()))
        self.assertEqual(bad, [])

    def test_every_seed_has_a_body_and_the_anchors_are_dispatch_keys(self):
        text = self.text()
        for seed in self.layout["seeds"]:
            self.assertIn("static void func_%08X(CpuContext* cpu);" % seed, text)
        keys = set(int(k, 16) for k in re.findall(r"\{(0x[0-9A-F]+)u, 0, \w+\}", text))
        info = self.layout["info"]
        self.assertIn(info["deliver_event_ret"], keys)  # kernel keys are physical RAM addresses
        shell_base, shell_off, _ = self.layout["shell"]
        self.assertIn(0x1FC00000 + shell_off + (info["shell_entry_phys"] - (shell_base & 0x1FFFFFFF)), keys)
        self.assertIn(0x1FC00000, keys)  # the reset vector


if __name__ == "__main__":
    unittest.main()
