#!/usr/bin/env python3
"""Plugin code hooks inside native overlay code, on the Overlay Scene title
with the test build of the program: a code hook on a word of OVL1 counts how
often it runs. The overlays are captured and compiled in a first run, then
run natively in a second and interpreted in a third (PSX_OVERLAY_NATIVE_OFF=1);
the native run counts exactly what the interpreted run counts.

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


def manifest(address, expected):
    return ('format_version = 5\nid = "test-overlay-hooks"\nversion = "1.0.0"\nname = "Test overlay hooks"\n'
            'author = "Veldrun"\n\n[[target]]\ngame_id = "%s"\n\n[[feature]]\nid = "count"\nname = "count"\n'
            'default_enabled = true\n' % scene.GAME_ID +
            ''.join('\n[[option]]\nfeature = "count"\nid = "%s"\nlabel = "%s"\ntype = "integer"\nmin = 0\n'
                    'max = 4294967295\ndefault = %d\n' % (k, k, v) for k, v in (("address", address),
                                                                             ("expected", expected))) +
            '\n[[plugin]]\nfeature = "count"\nid = "test.code-count"\n')


def final_count(text):
    counts = re.findall(r"^test plugin: code count (\d+)$", text, re.M)
    return int(counts[-1]) if counts else 0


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
        expected, = struct.unpack_from("<I", f.read(), HOOK_OFFSET)
    home = tempfile.mkdtemp(prefix="overlayscene.hooks.")
    shutil.copy2(a.veldrun, os.path.join(home, "veldrun"))
    open(os.path.join(home, "portable.txt"), "w").close()
    os.symlink(os.path.abspath(a.toolchain), os.path.join(home, "overlay_toolchain"))
    package = os.path.join(home, "mods", "bundled", "test-overlay-hooks", "1.0.0")
    os.makedirs(package)
    with open(os.path.join(package, "manifest.toml"), "w") as f:
        f.write(manifest(scene.OVL_BASE + HOOK_OFFSET, expected))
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
    for e in errors:
        print("FAIL:", e)
    if errors:
        print("scratch folder kept: %s" % home)
        return 1
    shutil.rmtree(home, ignore_errors=True)
    print("overlay scene hooks: the code hook fires natively as often as interpreted")
    return 0


if __name__ == "__main__":
    sys.exit(main())
