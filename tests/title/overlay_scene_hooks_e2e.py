#!/usr/bin/env python3
"""Plugin code and entry hooks inside native overlay code, on the Overlay
Scene title with the test build of the program: a code hook on a word of OVL1
counts how often it runs, and entry observers count the entries of the
overlay's entry (OVL1 and OVL2 both start there) and of OVL1's helper that
the entry calls once a round (a call between compiled functions). The
overlays are captured and compiled in a first run, then run natively in a
second and interpreted in a third (PSX_OVERLAY_NATIVE_OFF=1); the native run
counts exactly what the interpreted run counts, and the entry counts are the
calls the title makes.

    overlay_scene_hooks_e2e.py --veldrun V --image CUE --game TOML --bios ROM --toolchain DIR --ovl1 OVL1.BIN

Exit status 0 passes, 1 fails, 77 skips.
"""
import argparse
import os
import re
import shutil
import struct
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import overlay_scene_e2e as scene  # noqa: E402

HOOK_OFFSET = 4  # the second word of OVL1
# The title's schedule (guest/titles/overlayscene/main.c): six phases of 300
# frames, OVL2 in phases 1 and 4, one call of the overlay entry a frame and,
# in OVL1, one helper call a round, 400 rounds a call.
PHASES, PHASE_FRAMES, ROUNDS = 6, 300, 400
OVL1_PHASES = sum(1 for p in range(PHASES) if p % 3 != 1)


def options(feature, values):
    return ''.join('\n[[option]]\nfeature = "%s"\nid = "%s"\nlabel = "%s"\ntype = "integer"\nmin = 0\n'
                   'max = 4294967295\ndefault = %d\n' % (feature, k, k, v) for k, v in values)


def manifest(address, expected, entry, helper):
    return ('format_version = 5\nid = "test-overlay-hooks"\nversion = "1.0.0"\nname = "Test overlay hooks"\n'
            'author = "Veldrun"\n\n[[target]]\ngame_id = "%s"\n\n[[feature]]\nid = "count"\nname = "count"\n'
            'default_enabled = true\n\n[[feature]]\nid = "entries"\nname = "entries"\ndefault_enabled = true\n'
            % scene.GAME_ID +
            options("count", (("address", address), ("expected", expected))) +
            options("entries", (("pc", entry), ("pc2", helper))) +
            '\n[[plugin]]\nfeature = "count"\nid = "test.code-count"\n'
            '\n[[plugin]]\nfeature = "entries"\nid = "test.entry-count"\n')


def final_count(text):
    counts = re.findall(r"^test plugin: code count (\d+)$", text, re.M)
    return int(counts[-1]) if counts else 0


def final_entries(text):
    counts = re.findall(r"^test plugin: entry count (\d+) (\d+)$", text, re.M)
    return tuple(int(c) for c in counts[-1]) if counts else (0, 0)


def first_call_target(code, base):
    """The target of the first JAL in the overlay that lands inside it."""
    for n in range(len(code) // 4):
        w, = struct.unpack_from("<I", code, 4 * n)
        if w >> 26 == 3:
            target = ((base + 4 * n) & 0xF0000000) | ((w & 0x3FFFFFF) << 2)
            if base <= target < base + len(code):
                return target
    return None


def main():
    ap = argparse.ArgumentParser()
    for name in ("--veldrun", "--image", "--game", "--bios", "--toolchain", "--ovl1"):
        ap.add_argument(name, required=True)
    a = ap.parse_args()
    for p in (a.veldrun, a.image, a.game, a.bios, a.ovl1):
        if not os.path.exists(p):
            print("skip: %s not built" % p)
            return scene.SKIP
    if not os.path.isfile(os.path.join(a.toolchain, "compile_overlays.py")):
        print("skip: no overlay toolchain")
        return scene.SKIP
    with open(a.ovl1, "rb") as f:
        code = f.read()
    expected, = struct.unpack_from("<I", code, HOOK_OFFSET)
    helper = first_call_target(code, scene.OVL_BASE)
    if helper is None:
        print("FAIL: OVL1 calls no function of its own")
        return 1
    home = tempfile.mkdtemp(prefix="overlayscene.hooks.")
    shutil.copy2(a.veldrun, os.path.join(home, "veldrun"))
    open(os.path.join(home, "portable.txt"), "w").close()
    os.symlink(os.path.abspath(a.toolchain), os.path.join(home, "overlay_toolchain"))
    package = os.path.join(home, "mods", "bundled", "test-overlay-hooks", "1.0.0")
    os.makedirs(package)
    with open(os.path.join(package, "manifest.toml"), "w") as f:
        f.write(manifest(scene.OVL_BASE + HOOK_OFFSET, expected, scene.OVL_BASE, helper))
    errors = []
    scene.first_run(a, home, errors)
    native = interpreted = ""
    if not errors:
        native = scene.second_run(a, home, errors)
        interpreted = scene.native_off_run(a, home, errors)
    n, i = final_count(native), final_count(interpreted)
    print("code hook count: native %d, interpreted %d" % (n, i))
    if i == 0:
        errors.append("the interpreted run never reached the hooked word")
    if n != i:
        errors.append("the native run counted %d, the interpreted run %d" % (n, i))
    ne, ie = final_entries(native), final_entries(interpreted)
    print("entry hook counts (overlay entry, OVL1 helper 0x%08X): native %d %d, interpreted %d %d"
          % ((helper,) + ne + ie))
    want = (PHASES * PHASE_FRAMES, OVL1_PHASES * PHASE_FRAMES * ROUNDS)
    for name, got in (("native", ne), ("interpreted", ie)):
        if got != want:
            errors.append("the %s run counted entries %d %d, the title makes %d %d calls" % ((name,) + got + want))
    for e in errors:
        print("FAIL:", e)
    if errors:
        print("scratch folder kept: %s" % home)
        return 1
    shutil.rmtree(home, ignore_errors=True)
    print("overlay scene hooks: code and entry hooks fire natively as often as interpreted")
    return 0


if __name__ == "__main__":
    sys.exit(main())
