#!/usr/bin/env python3
"""Builds a BIOS module from a player's BIOS image, once, at run time.

The program runs this from its overlay toolchain folder with an argument
array (never through a shell):

  bios_module_build.py --dump BIOS --toolchain ROOT --stem PROFILE --out PATH
                       --flavor 2 --arch-abi linux-x64 --compiler tcc|gcc
                       [--tcc PATH | --gcc PATH]

It translates the image in module mode (layouts/PROFILE.json in the toolchain
gives the kernel and shell copies, the seeds and the anchors), compiles the
C with tcc or gcc into a shared object, checks the result and publishes it at
PATH. Progress goes to standard output as lines beginning with "dump:",
"emit:", "compile:", "self-check:" and finally "PSX_BIOS_MODULE_PUBLISHED".
Exit status 0 only when the module was written.
"""
import argparse
import ctypes
import json
import os
import shutil
import subprocess
import sys
import tempfile
import zlib

IMAGE_BYTES = 0x80000
MODULE_ABI = 0x20002
CODEGEN_HASH = 0x0BEA7895
FLAVOR = "2"
COMPILE_TIMEOUT_S = 540


def say(line):
    print(line, flush=True)


def fail(msg, code=1):
    print("error: " + msg, flush=True)
    return code


def parse(argv):
    ap = argparse.ArgumentParser(prog="bios_module_build.py")
    ap.add_argument("--dump", required=True, help="the BIOS image")
    ap.add_argument("--toolchain", required=True, help="the overlay toolchain folder")
    ap.add_argument("--stem", required=True, help="the build profile id")
    ap.add_argument("--out", required=True, help="where the module goes")
    ap.add_argument("--flavor", default=FLAVOR)
    ap.add_argument("--arch-abi", default="linux-x64")
    ap.add_argument("--compiler", choices=("tcc", "gcc"), required=True)
    ap.add_argument("--tcc")
    ap.add_argument("--gcc")
    return ap.parse_args(argv)


def compiler_argv(a, include, src, out):
    if a.compiler == "tcc":
        cc = a.tcc or shutil.which("tcc")
        if not cc:
            return None
        return [cc, "-shared", "-fPIC", "-I", include, "-o", out, src]
    cc = a.gcc or shutil.which("gcc") or shutil.which("cc") or shutil.which("clang")
    if not cc:
        return None
    return [cc, "-shared", "-fPIC", "-O1", "-fvisibility=hidden", "-w", "-I", include, "-o", out, src]


def self_check(path):
    """Loads the module on its own: it must resolve without the program and
    export the four entry points with the expected ABI and codegen hash."""
    try:
        lib = ctypes.CDLL(os.path.abspath(path), mode=os.RTLD_NOW | os.RTLD_LOCAL)
    except OSError as e:
        return "does not load on its own: %s" % e
    for name in ("psx_bios_module_abi", "psx_bios_module_codegen_hash", "psx_bios_module_init",
                 "psx_bios_module_backend"):
        if not hasattr(lib, name):
            return "export %s missing" % name
    lib.psx_bios_module_abi.restype = ctypes.c_uint32
    lib.psx_bios_module_codegen_hash.restype = ctypes.c_uint32
    if lib.psx_bios_module_abi() != MODULE_ABI:
        return "ABI tag %08x" % lib.psx_bios_module_abi()
    if lib.psx_bios_module_codegen_hash() != CODEGEN_HASH:
        return "codegen hash %08x" % lib.psx_bios_module_codegen_hash()
    return None


def main(argv=None):
    a = parse(argv)
    root = os.path.abspath(a.toolchain)
    if a.flavor != FLAVOR:
        return fail("flavor %s is not built by this toolchain (only %s)" % (a.flavor, FLAVOR))
    if a.arch_abi != "linux-x64":
        return fail("architecture %s is not built by this toolchain" % a.arch_abi)

    try:
        with open(a.dump, "rb") as f:
            data = f.read()
    except OSError as e:
        return fail("cannot read the BIOS image: %s" % e)
    if len(data) != IMAGE_BYTES:
        return fail("the BIOS image is %d bytes (expected %d)" % (len(data), IMAGE_BYTES))
    crc = zlib.crc32(data) & 0xFFFFFFFF
    say("dump: %s, %d bytes, CRC-32 %08X, profile %s" % (a.dump, len(data), crc, a.stem))

    layout_path = os.path.join(root, "layouts", a.stem + ".json")
    try:
        with open(layout_path) as f:
            layout = json.load(f)
    except (OSError, ValueError) as e:
        return fail("no usable layout for profile %s (%s)" % (a.stem, e))
    want = layout.get("crc32")
    if want is not None and int(str(want), 0) != crc:
        return fail("the layout of %s is for CRC-32 %08X, the image has %08X" % (a.stem, int(str(want), 0), crc))

    out_dir = os.path.dirname(os.path.abspath(a.out)) or "."
    work = tempfile.mkdtemp(prefix=".bios_build_", dir=out_dir)
    try:
        image_path = os.path.join(work, "image.bin")
        with open(image_path, "wb") as f:
            f.write(data)
        layout_copy = os.path.join(work, "layout.json")
        with open(layout_copy, "w") as f:
            json.dump(layout, f)
        src = os.path.join(work, "module.c")
        say("emit: translating the image in module mode")
        sys.path.insert(0, root)
        from mipsxlate import __main__ as xlate  # the toolchain's own copy
        rc = xlate.main(["bios", image_path, "--layout", layout_copy, "--module", "--prefix", "xm", "-o", src])
        if rc != 0 or not os.path.isfile(src):
            return fail("the translator failed (%s)" % rc)
        say("emit: %d bytes of C" % os.path.getsize(src))

        tmp_out = os.path.join(work, "module.so")
        cmd = compiler_argv(a, os.path.join(root, "include"), src, tmp_out)
        if not cmd:
            return fail("no %s compiler found" % a.compiler)
        say("compile: %s" % " ".join(cmd))
        try:
            res = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 timeout=COMPILE_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            return fail("the compiler did not finish within %d seconds" % COMPILE_TIMEOUT_S)
        except OSError as e:
            return fail("cannot run the compiler: %s" % e)
        text = res.stdout.decode("utf-8", "replace")
        if text:
            sys.stdout.write(text if text.endswith("\n") else text + "\n")
        if res.returncode != 0 or not os.path.isfile(tmp_out):
            return fail("the compiler exited %d" % res.returncode)

        say("self-check: loading %s" % tmp_out)
        why = self_check(tmp_out)
        if why:
            return fail("the built module failed its check: %s" % why)
        os.replace(tmp_out, a.out)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    say("PSX_BIOS_MODULE_PUBLISHED %s" % a.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
