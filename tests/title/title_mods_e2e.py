#!/usr/bin/env python3
"""A legacy mod package whose whole disc is a VCDIFF delta of the bundled
title's disc: the first start builds and caches the derived disc and mounts
it, the second start finds it in the cache silently, and the title runs
through its scripted scenes on the derived image both times.

The delta's source is the file the disc's data comes from: the .iso itself,
the .bin a .cue names, or the .chd itself (whose delta gives a raw image of
every sector). From a .cue or a .chd the derived image keeps the CD audio
track: a cue sheet beside it carries the stock disc's tracks.

    title_mods_e2e.py --veldrun V --image ISO|CUE|CHD --game TOML --bios ROM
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
from missing_tool import missing  # noqa: E402


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def track2_file_sector(cue):
    """Where the audio track's INDEX 01 lies in the sheet's data file."""
    index = None
    for line in open(cue):
        words = line.split()
        if words[:2] == ["TRACK", "02"]:
            index = 0
        elif index is not None and words[:2] == ["INDEX", "01"]:
            m, s, f = (int(v) for v in words[2].split(":"))
            return (m * 60 + s) * 75 + f
    raise SystemExit("no audio track in " + cue)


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
        return missing("no xdelta3")

    work = tempfile.mkdtemp(prefix="firstlight.mods.")
    try:
        # The program finds its mods folder beside itself: run a copy.
        program = os.path.join(work, "veldrun")
        shutil.copy2(a.veldrun, program)
        # A portable folder: its files stay beside the copied program.
        open(os.path.join(os.path.dirname(program), "portable.txt"), "w").close()
        package = os.path.join(work, "mods", "bundled", "fl-derived", "1.0.0")
        os.makedirs(package)
        # The derived disc differs from the stock one in the system area,
        # which the title never reads.
        kind = os.path.splitext(a.image)[1].lower()
        source, derived, audio = os.path.abspath(a.image), os.path.join(work, "derived.bin"), kind != ".iso"
        raw_bin = os.path.splitext(source)[0] + ".bin"
        if kind == ".iso":
            shutil.copyfile(source, derived)
            system_area = 2048 * 2 + 100
        elif kind == ".cue":
            source = raw_bin  # the sheet's first FILE
            shutil.copyfile(source, derived)
            system_area = 2352 * 2 + 24 + 100
        else:
            # Every sector up to the lead-out: the data track, the audio
            # track's two-second pregap (silence, not in the .bin) and the
            # audio track.
            with open(raw_bin, "rb") as f:
                data = f.read()
            audio_start = track2_file_sector(os.path.splitext(source)[0] + ".cue")
            with open(derived, "wb") as f:
                f.write(data[:audio_start * 2352] + bytes(150 * 2352) + data[audio_start * 2352:])
            system_area = 2352 * 2 + 24 + 100
        with open(derived, "r+b") as f:
            f.seek(system_area)
            f.write(b"derived by a mod")
        patch = os.path.join(package, "disc.vcdiff")
        subprocess.run([encoder, "-e", "-f", "-s", source, derived, patch], check=True)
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
                errors += [where + e for e in title_e2e.check_tty(text, not audio, card_present)]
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
            sheets = [n for n in os.listdir(os.path.join(work, "mods", "cache")) if n.endswith(".cue")]
            if audio and len(sheets) != 1:
                errors.append(where + "no cue sheet beside the derived disc: %s" % sheets)
            if not audio and sheets:
                errors.append(where + "a cue sheet beside a derived .iso: %s" % sheets)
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
