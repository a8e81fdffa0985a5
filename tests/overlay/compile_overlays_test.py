#!/usr/bin/env python3
"""The overlay compile script of the toolchain folder: modules for captured
overlays, their manifests and output lines, and refusal of damaged stores.

    compile_overlays_test.py TOOLCHAIN_DIR
"""
import base64
import ctypes
import json
import os
import re
import signal
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

TOOLCHAIN = None


def code(words):
    body = struct.pack("<%dI" % len(words), *words)
    return body + b"\0" * (4096 - len(body)) + b"\0" * 4


# v0 = a0 + n; return
def adder(n):
    return code([0x24820000 | n, 0x03E00008, 0])


def record(data, load=0x80100000, seeds=(0x80100000,)):
    hexes = ["0x%08X" % s for s in seeds]
    return {"schema": "veldrun overlay capture v3", "load_addr": "0x%08X" % load, "size": len(data),
            "guard_bytes": 4, "bytes_b64": base64.b64encode(data).decode(), "executed_pcs": hexes,
            "dispatch_entry_pcs": hexes, "dispatch_entry_segments": {"kuseg": [], "kseg0": hexes, "kseg1": []},
            "function_entry_pcs": [], "seeds": hexes}


class CompileOverlays(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="veldrun_compile_")
        self.cache = os.path.join(self.dir, "cache")
        with open(os.path.join(self.dir, "game.toml"), "w") as f:
            f.write('[game]\nid = "VLDR-00001"\n')

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def run_script(self, records_or_text, compiler="tcc"):
        store = os.path.join(self.dir, "overlay_captures.json")
        with open(store, "w") as f:
            f.write(records_or_text if isinstance(records_or_text, str) else json.dumps(records_or_text))
        env = dict(os.environ, PSX_OVERLAY_CACHE_DIR=self.cache, PSX_OVERLAY_CONFIG_HASH="1234abcd")
        env.pop("PSX_OVERLAY_CAPTURES", None)
        argv = [sys.executable, os.path.join(TOOLCHAIN, "compile_overlays.py"), "--captures", store,
                "--game-toml", os.path.join(self.dir, "game.toml"),
                "--recompiler", os.path.join(TOOLCHAIN, "mipsxlate"),
                "--runtime-include", os.path.join(TOOLCHAIN, "include"), "--project-root", TOOLCHAIN,
                "--out-dir", "unused", "--cps", "--compiler", compiler]
        res = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300, env=env)
        return res.returncode, res.stdout.decode().splitlines()

    def module_dir(self, compiler="tcc"):
        return os.path.join(self.cache, "VLDR-00001", compiler, "linux-x64", "cg22_0bea7895_gc1234abcd_f2")

    def test_two_overlays_at_one_address_give_two_modules(self):
        rc, out = self.run_script([record(adder(1)), record(adder(2))])
        self.assertEqual(rc, 0, out)
        self.assertEqual(out[-1], "PSX_SHARD_RESULT ok=2 failed=0 skipped=0")
        published = [l.split(" ", 1)[1] for l in out if l.startswith("PSX_SHARD_PUBLISHED ")]
        self.assertEqual(len(published), 2)
        self.assertNotEqual(published[0], published[1])
        for path in published:
            self.assertEqual(os.path.dirname(path), self.module_dir())
            self.assertRegex(os.path.basename(path), r"^80100000_[0-9A-F]{8}\.so$")
            with open(path[:-3] + ".ranges") as f:
                manifest = f.read()
            self.assertIn("\nF 80100000 ", manifest)
            self.assertIn("\nR 80100000 1000\n", manifest)
            lib = ctypes.CDLL(path)
            lib.overlay_abi.restype = ctypes.c_uint32
            self.assertEqual(lib.overlay_abi(), 0x2001E)
            for name in ("overlay_init", "overlay_flush_cycles", "func_80100000"):
                self.assertTrue(hasattr(lib, name), name)
            self.assertFalse(hasattr(lib, "overlay_pair_id"))
        # Nothing temporary is left; a second run finds both modules in place.
        self.assertEqual(sorted(os.listdir(self.module_dir()))[0][:8], "80100000")
        rc, out = self.run_script([record(adder(1)), record(adder(2))])
        self.assertEqual((rc, out[-1]), (0, "PSX_SHARD_RESULT ok=0 failed=0 skipped=2"))

    def test_record_without_seeds_is_skipped(self):
        rec = record(adder(3))
        for key in ("dispatch_entry_pcs", "seeds"):
            rec[key] = []
        rc, out = self.run_script([rec])
        self.assertEqual((rc, out[-1]), (0, "PSX_SHARD_RESULT ok=0 failed=0 skipped=1"))

    def test_gcc_builds_the_same_module(self):
        if not shutil.which("gcc"):
            self.skipTest("no gcc")
        rc, out = self.run_script([record(adder(4))], compiler="gcc")
        self.assertEqual((rc, out[-1]), (0, "PSX_SHARD_RESULT ok=1 failed=0 skipped=0"), out)

    def test_kill_during_publication_leaves_only_whole_modules(self):
        # Killed while it compiles: every file of module form is a whole
        # library with its manifest, and the next run finishes the rest.
        records = [record(adder(n)) for n in range(10, 22)]
        store = os.path.join(self.dir, "overlay_captures.json")
        with open(store, "w") as f:
            json.dump(records, f)
        env = dict(os.environ, PSX_OVERLAY_CACHE_DIR=self.cache, PSX_OVERLAY_CONFIG_HASH="1234abcd")
        env.pop("PSX_OVERLAY_CAPTURES", None)
        argv = [sys.executable, os.path.join(TOOLCHAIN, "compile_overlays.py"), "--captures", store,
                "--game-toml", os.path.join(self.dir, "game.toml"),
                "--recompiler", os.path.join(TOOLCHAIN, "mipsxlate"),
                "--runtime-include", os.path.join(TOOLCHAIN, "include"), "--project-root", TOOLCHAIN,
                "--out-dir", "unused", "--cps", "--compiler", "tcc"]
        proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
        deadline = time.time() + 120
        killed = False
        while time.time() < deadline and proc.poll() is None:
            folder = self.module_dir()
            if os.path.isdir(folder) and any(n.startswith(".partial-") for n in os.listdir(folder)):
                os.kill(proc.pid, signal.SIGKILL)
                killed = True
                break
            time.sleep(0.001)
        proc.wait()
        proc.stdout.close()
        if not killed:
            self.skipTest("the run ended before a publication could be interrupted")
        folder = self.module_dir()
        for name in os.listdir(folder):
            if not re.match(r"^[0-9A-F]{8}_[0-9A-F]{8}\.so$", name):
                continue
            path = os.path.join(folder, name)
            self.assertTrue(os.path.isfile(path[:-3] + ".ranges"), name)
            lib = ctypes.CDLL(path)
            lib.overlay_abi.restype = ctypes.c_uint32
            self.assertEqual(lib.overlay_abi(), 0x2001E, name)
        rc, out = self.run_script(records)
        self.assertEqual(rc, 0, out)
        counts = dict(kv.split("=") for kv in out[-1].split()[1:])
        self.assertEqual(counts["failed"], "0", out)
        self.assertEqual(int(counts["ok"]) + int(counts["skipped"]), len(records), out)

    def test_damaged_stores_are_refused_and_change_nothing(self):
        good = json.dumps([record(adder(1))])
        short = record(adder(1))
        short["size"] = 4096
        outside = record(adder(1), load=0x807FF000, seeds=(0x807FF000,))
        stray = record(adder(1))
        stray["executed_pcs"] = ["0x80200000"]
        cases = [good[: len(good) // 2], "{}", json.dumps([short]), json.dumps([outside]), json.dumps([stray]),
                 json.dumps([dict(record(adder(1)), schema="other")]),
                 json.dumps([dict(record(adder(1)), bytes_b64="!!!")])]
        for text in cases:
            rc, out = self.run_script(text)
            self.assertEqual(rc, 1, text[:80])
            self.assertIn("refused", "\n".join(out))
            self.assertEqual(out[-1], "PSX_SHARD_RESULT ok=0 failed=1 skipped=0")
            self.assertFalse(os.path.exists(self.cache), text[:80])


if __name__ == "__main__":
    TOOLCHAIN = os.path.abspath(sys.argv.pop(1))
    unittest.main()
