#!/usr/bin/env python3
"""Injected pad input in a shown window (late input poll on, as by default):
the debug server's `press` moves the interactive title on to its pad scene,
then `set_input`, `press` and an input route each steer the scene's sprite,
read from guest RAM at the address the title's symbol table gives. Started
without a display, the script runs itself again under xvfb-run.

    pad_injection_e2e.py VELDRUN DISC TOML BIOS ELF

Exit status 0 passes, 1 fails, 77 skips.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
from dbg_client import DebugClient, free_port  # noqa: E402

SKIP = 77
STATUS_ADDR, STATUS_MAGIC = 0x801F0000, 0x53544C46
PAD_SCENE = 2
# Active-low pad words: one button held.
START, UP, RIGHT, DOWN, LEFT = 0xFFF7, 0xFFEF, 0xFFDF, 0xFFBF, 0xFF7F


def elf_symbol(path, name):
    """Address of a symbol of a 32-bit little-endian ELF file (locals too)."""
    with open(path, "rb") as f:
        data = f.read()
    shoff, = struct.unpack_from("<I", data, 0x20)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x2E)
    sections = [struct.unpack_from("<IIIIIIIIII", data, shoff + i * shentsize) for i in range(shnum)]
    for s in sections:
        if s[1] != 2:  # SHT_SYMTAB
            continue
        strtab = sections[s[6]]
        for off in range(s[4], s[4] + s[5], 16):
            st_name, st_value = struct.unpack_from("<II", data, off)
            end = data.index(b"\0", strtab[4] + st_name)
            if data[strtab[4] + st_name:end] == name.encode():
                return st_value
    raise KeyError(name)


def word(client, addr):
    return struct.unpack("<i", client.read_ram(addr, 4))[0]


def wait_until(what, test, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if test():
            return True
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def wait_frames(client, n):
    target = client.frame() + n
    wait_until("frame %d" % target, lambda: client.frame() >= target, 60)


def main():
    if len(sys.argv) != 6:
        print(__doc__)
        return 1
    if not os.environ.get("DISPLAY"):
        if not shutil.which("xvfb-run"):
            print("SKIP: no xvfb-run")
            return SKIP
        return subprocess.call(["xvfb-run", "-a", "-s", "-screen 0 1024x768x24", sys.executable] + sys.argv)
    veldrun, disc, toml, bios, elf = sys.argv[1:]
    sprite_x, sprite_y = elf_symbol(elf, "sprite_x"), elf_symbol(elf, "sprite_y")
    work = tempfile.mkdtemp(prefix="pad_injection.")
    out_path = os.path.join(work, "out.txt")
    port = free_port()
    env = dict(os.environ, SDL_VIDEODRIVER="x11", SDL_AUDIODRIVER="dummy", LIBGL_ALWAYS_SOFTWARE="1")
    env.pop("PSX_LOW_LATENCY_INPUT", None)  # the late poll stays on
    with open(out_path, "wb") as out:
        proc = subprocess.Popen([os.path.abspath(veldrun), "--disc", os.path.abspath(disc), "--game",
                                 os.path.abspath(toml), "--bios", os.path.abspath(bios), "--memcard-dir", work,
                                 "--debug-port", str(port)],
                                cwd=work, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env)
    errors = []
    try:
        c = DebugClient(port, timeout=60)
        c.wait_listening(120)
        wait_until("the title's status block", lambda: word(c, STATUS_ADDR) == STATUS_MAGIC, 120)
        scene = lambda: word(c, STATUS_ADDR + 4)  # noqa: E731
        scene_frames = lambda: word(c, STATUS_ADDR + 12)  # noqa: E731
        # START through the injection, one scene at a time, until the pad scene;
        # each press once the scene has run a few frames, so its loop reads it.
        while scene() < PAD_SCENE:
            before = scene()
            wait_until("scene %d running" % before, lambda: scene_frames() > 10, 30)
            c.request("press", buttons=START, frames=5)
            wait_until("scene %d" % (before + 1), lambda: scene() > before, 30)
        if scene() != PAD_SCENE:
            errors.append("injected START went past the pad scene (scene %d)" % scene())
            return report(errors, out_path)
        wait_frames(c, 5)

        def held_set_input(buttons):
            c.request("set_input", buttons="0x%04X" % buttons)
            wait_frames(c, 20)
            c.request("clear_input")

        def counted_press(buttons):
            c.request("press", buttons=buttons, frames=20)
            wait_frames(c, 30)

        def route(buttons):
            c.request("input_route_clear")
            c.request("input_route_append", frames=20, buttons=buttons)
            c.request("input_route_start")
            wait_until("the route's end", lambda: not c.request("input_route_status")["active"], 30)
            wait_frames(c, 5)

        # Each way of injecting, each with a direction the sprite has room for.
        cases = [("set_input", held_set_input, RIGHT, sprite_x, +1), ("press", counted_press, LEFT, sprite_x, -1),
                 ("input route", route, DOWN, sprite_y, +1)]
        for name, inject, buttons, addr, sign in cases:
            start = word(c, addr)
            inject(buttons)
            moved = (word(c, addr) - start) * sign
            # 2 pixels a frame; at least a few frames of the 20 must have reached the guest.
            if moved < 10:
                errors.append("%s moved the sprite %d pixels (from %d)" % (name, moved, start))
        if scene() != PAD_SCENE:
            errors.append("the title left the pad scene (scene %d)" % scene())
    except Exception as e:  # noqa: BLE001
        errors.append("%s: %s" % (type(e).__name__, e))
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return report(errors, out_path)


def report(errors, out_path):
    if errors:
        with open(out_path, "rb") as f:
            sys.stdout.write(f.read().decode("utf-8", "replace")[-4000:])
        for e in errors:
            print("FAIL:", e)
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
