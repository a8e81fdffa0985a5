#!/usr/bin/env python3
"""Compiles captured overlay code into native modules for the overlay cache.

The program runs this from its overlay toolchain folder with an argument
array (never through a shell), after it wrote a capture store:

  compile_overlays.py --captures STORE --game-toml TOML --recompiler XLATE
                      --runtime-include INCLUDE --project-root ROOT --out-dir CACHE
                      [--cps] --compiler tcc|gcc [--tcc PATH | --gcc PATH]

Each "veldrun overlay capture v3" record of the store becomes one module,
named by its load address and the CRC-32 of its bytes (so two overlays loaded
at one address stay apart), under

  CACHE/<game id>/<compiler>/<arch>/cg22_0bea7895_gc<config hash>_f<flavor>/

with its ".ranges" manifest. Both are written under temporary names; the
manifest is moved into place before the library, and then the library is
announced with "PSX_SHARD_PUBLISHED <path>". The last line is always
"PSX_SHARD_RESULT ok=N failed=N skipped=N". A store that does not read as a
whole is refused: nothing is written and the exit status is 1.

The environment of the program's run: PSX_OVERLAY_CACHE_DIR (the cache root,
in place of --out-dir), PSX_OVERLAY_CAPTURES (in place of --captures),
PSX_OVERLAY_ARCH_ABI, PSX_OVERLAY_FLAVOR and PSX_OVERLAY_CONFIG_HASH.
"""
import argparse
import base64
import binascii
import ctypes
import json
import os
import shutil
import subprocess
import sys
import zlib

CODEGEN_VERSION = 22  # the runtime reads the same generation (overlay/native_state.h)
CODEGEN_HASH = 0x0BEA7895
OVERLAY_ABI = 0x2001E
SCHEMA = "veldrun overlay capture v3"
COMPILE_TIMEOUT_S = 240
RAM_WINDOW = 0x800000


def say(line):
    print(line, flush=True)


class StoreError(Exception):
    pass


def _addr(text, what):
    if not isinstance(text, str) or not text.startswith("0x") or len(text) != 10:
        raise StoreError("%s is not an address" % what)
    try:
        return int(text, 16)
    except ValueError:
        raise StoreError("%s is not an address" % what)


def read_store(path):
    """The records of a capture store, checked as a whole."""
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except OSError as e:
        raise StoreError("cannot read: %s" % e)
    try:
        records = json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as e:
        raise StoreError("not a JSON capture store: %s" % e)
    if not isinstance(records, list):
        raise StoreError("the store is not a JSON array")
    out = []
    for n, r in enumerate(records):
        where = "record %d" % n
        if not isinstance(r, dict) or r.get("schema") != SCHEMA:
            raise StoreError("%s is not a %s record" % (where, SCHEMA))
        load = _addr(r.get("load_addr"), where + " load_addr")
        size, guard = r.get("size"), r.get("guard_bytes")
        if not isinstance(size, int) or not isinstance(guard, int) or guard not in (0, 4) or size <= guard:
            raise StoreError("%s has a bad size or guard" % where)
        if load & 0xFFF or not (0x80000000 <= load and load + size <= 0x80000000 + RAM_WINDOW):
            raise StoreError("%s lies outside RAM" % where)
        try:
            data = base64.b64decode(r.get("bytes_b64", ""), validate=True)
        except (binascii.Error, TypeError):
            raise StoreError("%s has bad Base64" % where)
        if len(data) != size:
            raise StoreError("%s holds %d bytes, its size says %d" % (where, len(data), size))
        lists = {}
        for key in ("executed_pcs", "dispatch_entry_pcs", "seeds"):
            items = r.get(key)
            if not isinstance(items, list):
                raise StoreError("%s lacks %s" % (where, key))
            lists[key] = [_addr(a, "%s %s" % (where, key)) for a in items]
            for a in lists[key]:
                if a & 3 or not load <= a < load + size:
                    raise StoreError("%s: %s entry 0x%08X outside the record" % (where, key, a))
        out.append({"load": load, "data": data[:size - guard], "executed": lists["executed_pcs"],
                    "seeds": sorted(set(lists["seeds"]) | set(lists["dispatch_entry_pcs"]))})
    return out


def manifest_ok(text):
    """The structural guard the runtime applies to a manifest."""
    funcs, cur, entries = [], None, set()
    for line in text.split("\n"):
        if len(line) > 128:
            return "line too long"
        s = line.lstrip(" \t\v\f\r")
        if not s or s[0] not in "SFRP" or (len(s) > 1 and s[1] != " "):
            continue
        f = s.split()
        if f[0] == "F":
            cur = [int(f[1], 16), int(f[2], 16), []]
            funcs.append(cur)
        elif f[0] == "R":
            if cur is None:
                return "range before function"
            cur[2].append((int(f[1], 16), int(f[2], 16)))
    for entry, _crc, ranges in funcs:
        if not 1 <= len(ranges) <= 16:
            return "function 0x%08X has %d ranges" % (entry, len(ranges))
        e29 = entry & 0x1FFFFFFF
        if e29 in entries:
            return "entry 0x%08X twice" % entry
        entries.add(e29)
        seen = []
        inside = False
        for start, length in ranges:
            if not 0x80000000 <= start < 0x80000000 + RAM_WINDOW or start & 3 or length < 4 or length & 3:
                return "bad range %08X+%X" % (start, length)
            if (start & 0x1FFFFFFF) + length > RAM_WINDOW:
                return "range %08X+%X past RAM" % (start, length)
            if any(start < s + l and s < start + length for s, l in seen):
                return "overlapping ranges"
            seen.append((start, length))
            inside = inside or start <= entry <= start + length - 4
        if entry & 3 or not inside:
            return "entry 0x%08X outside its ranges" % entry
    return None if funcs else "no functions"


def compiler_argv(a, include, src, out):
    if a.compiler == "tcc":
        cc = a.tcc if a.tcc and os.path.exists(a.tcc) else shutil.which("tcc")
        if not cc:
            return None
        return [cc, "-shared", "-fPIC", "-I", include, "-o", out, src]
    cc = a.gcc or shutil.which("gcc") or shutil.which("cc") or shutil.which("clang")
    if not cc:
        return None
    return [cc, "-shared", "-fPIC", "-O1", "-fvisibility=hidden", "-w", "-I", include, "-o", out, src]


def self_check(path, entries):
    try:
        lib = ctypes.CDLL(os.path.abspath(path), mode=os.RTLD_NOW | os.RTLD_LOCAL)
    except OSError as e:
        return "does not load on its own: %s" % e
    for name in ["overlay_abi", "overlay_init", "overlay_flush_cycles"] + ["func_%08X" % e for e in entries]:
        if not hasattr(lib, name):
            return "export %s missing" % name
    lib.overlay_abi.restype = ctypes.c_uint32
    if lib.overlay_abi() != OVERLAY_ABI:
        return "ABI tag %08x" % lib.overlay_abi()
    return None


def game_token(path):
    try:
        import tomllib
        with open(path, "rb") as f:
            doc = tomllib.load(f)
        token = str(doc.get("game", {}).get("id", ""))
    except (OSError, ValueError, ImportError):
        token = ""
    return token or "UNKNOWN"


def build_one(a, xl, rec, out_dir, include):
    """Returns "ok", "skipped" or an error text."""
    from mipsxlate import analysis, image, overlay_module
    data, load = rec["data"], rec["load"]
    stem = "%08X_%08X" % (load, zlib.crc32(data) & 0xFFFFFFFF)
    final = os.path.join(out_dir, stem + ".so")
    manifest = os.path.join(out_dir, stem + ".ranges")
    if os.path.isfile(final) and os.path.isfile(manifest):
        return "skipped"
    seeds = [s for s in rec["seeds"] if s < load + len(data)]
    if not seeds:
        return "skipped"
    img = image.game_image(data, load)
    prog = analysis.Program(img, seeds, "reachable")
    prog.discover()
    if not prog.functions:
        return "skipped"
    text = overlay_module.ranges_manifest(prog)
    why = manifest_ok(text)
    if why:
        return "%s: manifest refused (%s)" % (stem, why)
    work = os.path.join(out_dir, ".partial-%s-%d" % (stem, os.getpid()))
    os.makedirs(work, exist_ok=True)
    try:
        src = os.path.join(work, stem + ".c")
        with open(src, "w") as f:
            f.write(overlay_module.overlay_module(prog))
        tmp_lib = os.path.join(work, stem + ".so")
        cmd = compiler_argv(a, include, src, tmp_lib)
        if not cmd:
            return "no %s compiler found" % a.compiler
        try:
            res = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=COMPILE_TIMEOUT_S)
        except (subprocess.TimeoutExpired, OSError) as e:
            return "%s: compiler did not run: %s" % (stem, e)
        if res.returncode != 0 or not os.path.isfile(tmp_lib):
            out = res.stdout.decode("utf-8", "replace").strip().splitlines()
            return "%s: compiler exited %d%s" % (stem, res.returncode, (": " + out[0][:200]) if out else "")
        why = self_check(tmp_lib, sorted(prog.functions))
        if why:
            return "%s: built module failed its check: %s" % (stem, why)
        tmp_manifest = os.path.join(work, stem + ".ranges")
        with open(tmp_manifest, "w") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        # The manifest first: a library is never seen without its manifest.
        os.replace(tmp_manifest, manifest)
        os.replace(tmp_lib, final)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    say("compile: %s: %d function(s)" % (stem, len(prog.functions)))
    say("PSX_SHARD_PUBLISHED %s" % final)
    return "ok"


def main(argv=None):
    ap = argparse.ArgumentParser(prog="compile_overlays.py")
    ap.add_argument("--captures")
    ap.add_argument("--game-toml", default="game.toml")
    ap.add_argument("--recompiler", required=True, help="the translator package folder")
    ap.add_argument("--runtime-include", required=True)
    ap.add_argument("--project-root")
    ap.add_argument("--out-dir", default="cache")
    ap.add_argument("--cps", action="store_true", help="resumable bodies (the only form this toolchain writes)")
    ap.add_argument("--compiler", choices=("tcc", "gcc"), required=True)
    ap.add_argument("--tcc")
    ap.add_argument("--gcc")
    a = ap.parse_args(argv)

    captures = os.environ.get("PSX_OVERLAY_CAPTURES") or a.captures
    root = os.environ.get("PSX_OVERLAY_CACHE_DIR") or a.out_dir
    arch = os.environ.get("PSX_OVERLAY_ARCH_ABI") or "linux-x64"
    flavor = os.environ.get("PSX_OVERLAY_FLAVOR") or "2"
    try:
        config_hash = int(os.environ.get("PSX_OVERLAY_CONFIG_HASH") or "0", 16)
    except ValueError:
        config_hash = 0
    if not captures:
        say("error: no capture store named (--captures or PSX_OVERLAY_CAPTURES)")
        say("PSX_SHARD_RESULT ok=0 failed=1 skipped=0")
        return 1
    try:
        records = read_store(captures)
    except StoreError as e:
        say("error: capture store %s refused: %s" % (captures, e))
        say("PSX_SHARD_RESULT ok=0 failed=1 skipped=0")
        return 1
    sys.path.insert(0, os.path.dirname(os.path.abspath(a.recompiler)))
    out_dir = os.path.join(os.path.abspath(root), game_token(a.game_toml), a.compiler, arch,
                           "cg%d_%08x_gc%08x_f%s" % (CODEGEN_VERSION, CODEGEN_HASH, config_hash, flavor))
    ok = failed = skipped = 0
    if records:
        os.makedirs(out_dir, exist_ok=True)
    for rec in records:
        try:
            result = build_one(a, None, rec, out_dir, a.runtime_include)
        except Exception as e:  # one bad record must not stop the others
            result = "record at 0x%08X: %s" % (rec["load"], e)
        if result == "ok":
            ok += 1
        elif result == "skipped":
            skipped += 1
        else:
            failed += 1
            say("error: " + result)
    say("PSX_SHARD_RESULT ok=%d failed=%d skipped=%d" % (ok, failed, skipped))
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
