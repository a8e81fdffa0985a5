#!/usr/bin/env python3
"""A test plugin's entry replace on a title function: the test build of the
program with a mods package that switches "test.entry-replace" on for the
address of draw_text. Every scene then draws without its captions, so the 3D
scene's picture differs from its golden, while the title, returned to each
caller, still runs through every scene.

    title_plugin_e2e.py --veldrun V --image CUE --game TOML --bios ROM --golden DIR --map EXE
"""
import argparse
import os
import re
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import title_e2e  # noqa: E402
from png_files import png_read  # noqa: E402

FUNCTION = "draw_text"


def address_of(map_path, name):
    with open(map_path) as f:
        for line in f:
            m = re.match(r"\s+0x([0-9a-fA-F]{8,16})\s+%s\s*$" % re.escape(name), line)
            if m:
                return int(m.group(1), 16) & 0xFFFFFFFF
    return None


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--veldrun", required=True)
    p.add_argument("--image", required=True)
    p.add_argument("--game", required=True)
    p.add_argument("--bios", required=True)
    p.add_argument("--golden", required=True)
    p.add_argument("--map", required=True, help="the title's executable; its .map sits beside it")
    p.add_argument("--timeout", type=int, default=240)
    a = p.parse_args()
    pc = address_of(os.path.splitext(a.map)[0] + ".map", FUNCTION)
    if pc is None:
        print("FAIL: no %s in the title's map" % FUNCTION)
        return 1

    work = tempfile.mkdtemp(prefix="firstlight.plugin.")
    try:
        # The program finds its mods folder beside itself: run a copy.
        program = os.path.join(work, "veldrun")
        shutil.copy2(a.veldrun, program)
        # A portable folder: its files stay beside the copied program.
        open(os.path.join(os.path.dirname(program), "portable.txt"), "w").close()
        package = os.path.join(work, "mods", "bundled", "test-hooks", "1.0.0")
        os.makedirs(package)
        with open(os.path.join(package, "manifest.toml"), "w") as f:
            f.write('format_version = 5\nid = "test-hooks"\nversion = "1.0.0"\nname = "Test hooks"\n'
                    'author = "Veldrun"\n\n[[target]]\ngame_id = "VLDR-00001"\n\n'
                    '[[feature]]\nid = "skip"\nname = "Skip a function"\ndefault_enabled = true\n\n'
                    '[[option]]\nfeature = "skip"\nid = "pc"\nlabel = "Guest address"\ntype = "integer"\n'
                    'min = 0\nmax = 4294967295\ndefault = %d\n\n'
                    '[[plugin]]\nfeature = "skip"\nid = "test.entry-replace"\n' % pc)

        runs = []

        class KeptRun(title_e2e.Run):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, **kwargs)
                runs.append(self)

        title_e2e.Run = KeptRun
        shots = os.path.join(work, "shots")
        ns = argparse.Namespace(veldrun=program, image=a.image, game=a.game, bios=a.bios, golden=None, save=shots,
                                no_cd_audio=False, force_interp=False, verbose=False, opengl=False,
                                timeout=a.timeout)
        status = title_e2e.cmd_shots(ns)
        if status == title_e2e.SKIP:
            return status
        text = runs[0].text() if runs else ""
        errors = []
        if status != 0:
            errors.append("the scenes were not all seen")
        took = re.search(r"test plugin: took over 0x%08X, returning to 0x([0-9A-F]{8})" % pc, text)
        if not took:
            errors.append("the entry replace never ran")
        if "tty: firstlight: scene 7 " not in text:
            errors.append("the title did not run on after the replaced function returned")
        shot = os.path.join(shots, "scene1.png")
        if os.path.exists(shot):
            bad, _ = title_e2e.compare_15bit(png_read(shot), png_read(os.path.join(a.golden, "scene1.png")))
            if bad == 0:
                errors.append("the 3D scene looks as it does without the plugin")
        for e in errors:
            print("FAIL:", e)
        if errors:
            sys.stdout.write("\n".join(text.splitlines()[-30:]) + "\n")
        return 1 if errors else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
