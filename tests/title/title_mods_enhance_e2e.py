#!/usr/bin/env python3
"""The title with its bundled enhancement packages switched on through the
mods folder's state.toml: each built-in plugin reaches its host policy at
start-up, and the title itself sees the 8 MiB of RAM the mod asked for.
A second start with "uncapped" fast loading and no enhancement else shows
the uncapped line and 2 MiB. A netplay start with every enhancement selected
keeps only own-view features: none of these plugins declares a netplay role,
so the session clears the mods and no plugin runs (then the start is refused,
as this build has no netplay transport).

    title_mods_enhance_e2e.py --veldrun V --image ISO --game TOML --bios ROM
"""
import argparse
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import title_e2e  # noqa: E402

TITLE_MODS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "guest", "titles",
                          "firstlight", "mods")
RAM_LINE = "tty: firstlight: main RAM %d MiB"


def feature(package, fid, values=None):
    text = '\n[[feature]]\npackage_id = "%s"\nid = "%s"\nenabled = true\n' % (package, fid)
    if values:
        text += "[feature.values]\n" + "".join('"%s" = "%s"\n' % kv for kv in values.items())
    return text


def run_once(program, a, state, wait_line):
    with open(os.path.join(os.path.dirname(program), "mods", "state.toml"), "w") as f:
        f.write("format_version = 2\n" + state)
    title = argparse.Namespace(game=a.game, bios=a.bios)
    run = title_e2e.Run(program, a.image, title=title)
    seen = run.wait_for(wait_line, a.timeout)
    run.stop()
    return seen, run.text()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--veldrun", required=True)
    p.add_argument("--image", required=True)
    p.add_argument("--game", required=True)
    p.add_argument("--bios", required=True)
    p.add_argument("--timeout", type=int, default=120)
    a = p.parse_args()

    work = tempfile.mkdtemp(prefix="firstlight.enhance.")
    errors = []
    try:
        # The program finds its mods folder beside itself: run a copy.
        program = os.path.join(work, "veldrun")
        shutil.copy2(a.veldrun, program)
        # A portable folder: its files stay beside the copied program.
        open(os.path.join(os.path.dirname(program), "portable.txt"), "w").close()
        shutil.copytree(TITLE_MODS, os.path.join(work, "mods"))

        state_all = state = (feature("psx.enhancement.fast-loading", "fast-loading", {"multiplier": "8"}) +
                 feature("psx.enhancement.cd-speed", "cd-speed", {"instant": "true"}) +
                 feature("psx.enhancement.pgxp", "pgxp") +
                 feature("psx.enhancement.bezel", "bezel") +
                 feature("psx.enhancement.8mb-ram", "8mb-ram") +
                 feature("psx.enhancement.hd-textures", "hd-textures"))
        seen, text = run_once(program, a, state, RAM_LINE % 8)
        wanted = [
            "veldrun: mod selected 8x load acceleration (0 release frames)\n",
            "veldrun: disc speed divisor=0 (applied post-BIOS, instant budget 32/frame)\n",
            "veldrun: bezel artwork enabled with no image selected\n",
            " (PGXP mod)",
            "veldrun: HD textures: ",
        ]
        for line in wanted:
            if line not in text:
                errors.append("enhanced start: missing %r" % line)
        if not seen:
            errors.append("enhanced start: the title did not report 8 MiB of main RAM")
        pack = os.path.join(work, "mods", "texture-packs", "VLDR-00001")
        for sub in ("replacements", "dumps"):
            if not os.path.isdir(os.path.join(pack, sub)):
                errors.append("enhanced start: no texture-pack folder %s" % sub)
        if errors:
            sys.stdout.write(text[-4000:])

        state = feature("psx.enhancement.fast-loading", "fast-loading", {"uncapped": "true", "multiplier": "8"})
        seen, text = run_once(program, a, state, RAM_LINE % 2)
        if "veldrun: mod selected uncapped load acceleration (0 release frames)\n" not in text:
            errors.append("uncapped start: no uncapped line")
        if not seen:
            errors.append("uncapped start: the title did not report 2 MiB of main RAM")
        if errors and "uncapped" in errors[-1]:
            sys.stdout.write(text[-4000:])

        with open(os.path.join(work, "mods", "state.toml"), "w") as f:
            f.write("format_version = 2\n" + state_all)
        run = title_e2e.Run(program, a.image, extra=["--netplay", "--net-bind", "127.0.0.1:7777"],
                            title=argparse.Namespace(game=a.game, bios=a.bios))
        status, ended = run.stop(grace=a.timeout)
        text = run.text()
        if not ended or status != 1:
            errors.append("netplay start: ended %s with status %s, not by itself with 1" % (ended, status))
        if "veldrun: mods cleared for netplay (vanilla session)" not in text:
            errors.append("netplay start: the mods were not cleared for the session")
        if "veldrun: bezel artwork enabled with no image selected" in text or "load acceleration" in text:
            errors.append("netplay start: a plugin without a netplay role ran")
        if errors and "netplay" in errors[-1]:
            sys.stdout.write(text[-4000:])
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for e in errors:
        print("FAIL:", e)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
