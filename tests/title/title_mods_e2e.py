#!/usr/bin/env python3
"""A legacy mod package whose whole disc is a VCDIFF delta of the bundled
title's .iso: the first start builds and caches the derived disc and mounts
it, the second start finds it in the cache silently, and the title runs
through its scripted scenes on the derived image both times.

    title_mods_e2e.py --veldrun V --image ISO --game TOML --bios ROM
"""
import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import title_e2e  # noqa: E402


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--veldrun", required=True)
    p.add_argument("--image", required=True)
    p.add_argument("--game", required=True)
    p.add_argument("--bios", required=True)
    p.add_argument("--timeout", type=int, default=240)
    a = p.parse_args()
    encoder = shutil.which("xdelta3")
    if not encoder:
        print("SKIP: no xdelta3")
        return 77

    work = tempfile.mkdtemp(prefix="firstlight.mods.")
    try:
        # The program finds its mods folder beside itself: run a copy.
        program = os.path.join(work, "veldrun")
        shutil.copy2(a.veldrun, program)
        package = os.path.join(work, "mods", "bundled", "fl-derived", "1.0.0")
        os.makedirs(package)
        # The derived disc differs from the stock one in the system area,
        # which the title never reads.
        derived = os.path.join(work, "derived.iso")
        shutil.copyfile(a.image, derived)
        with open(derived, "r+b") as f:
            f.seek(2048 * 2 + 100)
            f.write(b"derived by a mod")
        patch = os.path.join(package, "disc.vcdiff")
        subprocess.run([encoder, "-e", "-f", "-s", os.path.abspath(a.image), derived, patch], check=True)
        with open(os.path.join(package, "manifest.toml"), "w") as f:
            f.write('format_version = 1\nid = "fl-derived"\nversion = "1.0.0"\nname = "Derived disc"\n'
                    'author = "Veldrun"\n\n[[target]]\ngame_id = "VLDR-00001"\n\n'
                    '[[derived_disc]]\nkind = "vcdiff"\npatch = "disc.vcdiff"\npatch_sha256 = "%s"\n'
                    'output_size = %d\noutput_sha256 = "%s"\n'
                    % (sha256(patch), os.path.getsize(derived), sha256(derived)))
        with open(os.path.join(work, "mods", "state.toml"), "w") as f:
            f.write('format_version = 2\n\n[[package]]\nid = "fl-derived"\nenabled = true\n')

        title = argparse.Namespace(game=a.game, bios=a.bios)
        errors = []
        for start in (1, 2):
            cards = tempfile.mkdtemp(prefix="cards.", dir=work)
            run = title_e2e.Run(program, a.image, extra=["--memcard-dir", cards], title=title)
            halted = run.wait_for(title_e2e.HALTED, a.timeout)
            status, _ = run.stop(grace=30 if halted else 0)
            text = run.text()
            card_present = any(n.endswith(".mcd") for n in os.listdir(cards))
            where = "start %d: " % start
            if not halted:
                errors.append(where + "no '%s' within %d s" % (title_e2e.HALTED, a.timeout))
            else:
                errors += [where + e for e in title_e2e.check_tty(text, True, card_present)]
            if status != 0:
                errors.append(where + "exit status %d" % status)
            building = "veldrun: building derived disc for fl-derived...\n" in text
            cached = [l for l in text.splitlines() if l.startswith("veldrun: cached derived disc ")]
            if start == 1 and (not building or len(cached) != 1):
                errors.append(where + "the derived disc was not built and cached")
            if start == 2 and (building or cached):
                errors.append(where + "a cache hit printed build lines")
            if "mounting private mod cache " + os.path.join(work, "mods", "cache") not in text:
                errors.append(where + "the derived disc was not mounted")
            if errors:
                sys.stdout.write(text[-4000:])
                break
        leftovers = [n for n in os.listdir(os.path.join(work, "mods", "cache")) if ".tmp." in n]
        if leftovers:
            errors.append("work files left behind: %s" % leftovers)
        for e in errors:
            print("FAIL:", e)
        return 1 if errors else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
