#!/usr/bin/env python3
"""Test plugins of every hook kind on the interactive title, interpreted, in
one run of the test build of the program:

- a controller source presses SELECT now and then and a pad transform turns
  SELECT into START (both registered through the plugin host API): the
  title, which waits for START in each scene, moves on through its scenes
  with no host input;
- a PC hook stands in for the 2D scene's leave function (a per-frame callback
  points the scene's function pointer at the hook's reserved address once the
  title runs): the scene ends with result 4369 (0x1111);
- a code hook on the first instruction of the 3D scene's leave function sets
  result 49374 (0xC0DE); a second hook there expecting another word stays
  quiet (it would set 0xBAD);
- a per-frame callback counts the pad scene's frames into its result.

A headless run releases every pad and asks no controller source, so the
program runs with a hidden window under Xvfb.

    title_plugin_hooks_e2e.py --veldrun V --image CUE --game TOML --bios ROM --map EXE
"""
import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import title_e2e  # noqa: E402
from title_plugin_e2e import address_of  # noqa: E402
from missing_tool import missing  # noqa: E402

PC_HOOK = 0x8F000100


def exe_word(exe, address):
    """The word at a guest address in a PS-X EXE's text image, or None."""
    with open(exe, "rb") as f:
        data = f.read()
    t_addr, t_size = struct.unpack_from("<II", data, 0x18)
    off = address - t_addr
    if off < 0 or off + 4 > t_size or 0x800 + off + 4 > len(data):
        return None
    return struct.unpack_from("<I", data, 0x800 + off)[0]


def manifest(features):
    text = ('format_version = 5\nid = "test-hook-kinds"\nversion = "1.0.0"\nname = "Test hook kinds"\n'
            'author = "Veldrun"\n\n[[target]]\ngame_id = "VLDR-00001"\n')
    for feature, plugin, options in features:
        text += '\n[[feature]]\nid = "%s"\nname = "%s"\ndefault_enabled = true\n' % (feature, feature)
        for name, value in options:
            text += ('\n[[option]]\nfeature = "%s"\nid = "%s"\nlabel = "%s"\ntype = "integer"\n'
                     'min = 0\nmax = 4294967295\ndefault = %d\n' % (feature, name, name, value))
        text += '\n[[plugin]]\nfeature = "%s"\nid = "%s"\n' % (feature, plugin)
    return text


def scene_done(text, index):
    m = re.search(r"tty: firstlight: scene %d \S+(?: \S+)? done after (\d+) frames \(result (\d+)\)" % index, text)
    return (int(m.group(1)), int(m.group(2))) if m else None


def main():
    if not os.environ.get("DISPLAY"):
        if not shutil.which("xvfb-run"):
            return missing("no xvfb-run")
        return subprocess.call(["xvfb-run", "-a", "-s", "-screen 0 1024x768x24", sys.executable] + sys.argv)
    p = argparse.ArgumentParser()
    p.add_argument("--veldrun", required=True)
    p.add_argument("--image", required=True, help="the interactive disc")
    p.add_argument("--game", required=True)
    p.add_argument("--bios", required=True)
    p.add_argument("--map", required=True, help="the title's executable; its .map sits beside it")
    p.add_argument("--timeout", type=int, default=240)
    a = p.parse_args()
    symbols = os.path.splitext(a.map)[0] + ".map"
    scene_2d, scene_3d = address_of(symbols, "scene_2d"), address_of(symbols, "scene_3d")
    leave_3d = exe_word(a.map, scene_3d + 12) if scene_3d else None
    first_word = exe_word(a.map, leave_3d) if leave_3d else None
    if scene_2d is None or first_word is None:
        print("FAIL: the scene records are not in the title's map or executable")
        return 1

    work = tempfile.mkdtemp(prefix="firstlight.hooks.")
    run = None
    try:
        program = os.path.join(work, "veldrun")
        shutil.copy2(a.veldrun, program)
        # A portable folder: its files stay beside the copied program.
        open(os.path.join(os.path.dirname(program), "portable.txt"), "w").close()
        package = os.path.join(work, "mods", "bundled", "test-hook-kinds", "1.0.0")
        os.makedirs(package)
        code = [("address", leave_3d), ("expected", first_word)]
        with open(os.path.join(package, "manifest.toml"), "w") as f:
            f.write(manifest([("pc", "test.pc-hook", [("pc", PC_HOOK), ("slot", scene_2d + 12)]),
                              ("code", "test.code-hook", code), ("quiet", "test.code-hook-quiet", code),
                              ("frames", "test.vblank", []), ("pad", "test.pad-source", [("buttons", 0xFFFE)]),
                              ("transform", "test.pad-transform", [])]))
        env = dict(os.environ, PSX_FORCE_INTERP="1", SDL_VIDEODRIVER="x11", SDL_AUDIODRIVER="dummy",
                   LIBGL_ALWAYS_SOFTWARE="1")
        argv = [program, "--hidden-window", "--disc", os.path.abspath(a.image), "--game", os.path.abspath(a.game),
                "--bios", os.path.abspath(a.bios), "--memcard-dir", work]
        out_path = os.path.join(work, "out.txt")
        with open(out_path, "wb") as out:
            run = subprocess.Popen(argv, cwd=work, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                   env=env)
        deadline = time.monotonic() + a.timeout
        text = ""
        while time.monotonic() < deadline and run.poll() is None:
            time.sleep(0.2)
            with open(out_path, "rb") as f:
                text = f.read().decode("utf-8", "replace")
            if "tty: firstlight: scene 3 " in text:
                break
        if run.poll() is None:
            run.terminate()
        run.wait(timeout=30)
        with open(out_path, "rb") as f:
            text = f.read().decode("utf-8", "replace")
        errors = []
        if "tty: firstlight: interactive mode" not in text:
            errors.append("the disc did not start the title in interactive mode")
        if "tty: firstlight: scene 3 " not in text:
            errors.append("the controller source's SELECT presses, turned into START by the pad transform, "
                          "did not move the title to scene 3")
        if "test plugin: PC hook 0x%08X called" % PC_HOOK not in text:
            errors.append("the PC hook never ran")
        if (scene_done(text, 0) or (0, None))[1] != 0x1111:
            errors.append("the 2D scene did not end with the PC hook's result: %s" % (scene_done(text, 0),))
        if "test plugin: code hook at 0x%08X" % (leave_3d & 0x1FFFFFFF) not in text and \
                "test plugin: code hook at 0x%08X" % leave_3d not in text:
            errors.append("the code hook never fired")
        if (scene_done(text, 1) or (0, None))[1] != 0xC0DE:
            errors.append("the 3D scene did not end with the code hook's result: %s" % (scene_done(text, 1),))
        pad = scene_done(text, 2)
        if not pad or not (pad[0] - 2 <= pad[1] <= 4 * pad[0] + 4):
            errors.append("the pad scene's result is not its frame count from the per-frame callback: %s" % (pad,))
        for e in errors:
            print("FAIL:", e)
        if errors:
            sys.stdout.write("\n".join(text.splitlines()[-40:]) + "\n")
            return 1
        for line in text.splitlines():
            if line.startswith("test plugin:") or " done after " in line:
                print(line)
        print("ok")
        return 0
    finally:
        if run and run.poll() is None:
            run.kill()
            run.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
