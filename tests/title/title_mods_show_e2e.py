#!/usr/bin/env python3
"""The title's showcase mod package changes what the title shows, and only
that: a guarded write at the boot PC turns the font's glyph colour yellow and
renames the movie scene VIDEO, and a guarded patch of MOVIE.BIN's first sector
halves the movie's DC quantiser. The TTY differs from the stock run in the
movie scene's name alone; the still picture of the movie scene differs from
the stock golden only in the text rows and the movie's picture.

With --guards the package starts once more unchanged (the same plan
fingerprint), then with both guards made wrong: the boot write is rejected
under a new fingerprint, the disc patch is rejected when its sector is read,
and the title runs stock.

    title_mods_show_e2e.py --veldrun V --image DISC --game TOML --bios ROM --mods DIR --golden DIR
                           [--no-cd-audio] [--force-interp] [--guards]
"""
import argparse
import os
import re
import shutil
import struct
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import title_e2e  # noqa: E402
from title_e2e import (HALTED, SKIP, STATUS_ADDR, STATUS_DONE, STATUS_HOLDING, STATUS_MAGIC, hold_title,  # noqa: E402
                       release_title)
from dbg_client import DebugClient, free_port  # noqa: E402
from png_files import png_read  # noqa: E402

PACKAGE = os.path.join("bundled", "firstlight-showcase", "1.0.0")
MOVIE_SCENE = 6
STATE = ('format_version = 2\n\n'
         '[[feature]]\npackage_id = "firstlight-showcase"\nid = "text"\nenabled = true\n\n'
         '[[feature]]\npackage_id = "firstlight-showcase"\nid = "movie"\nenabled = true\n')
# Where the movie scene draws (display pixels): the title bar with the scene
# name, the two text lines under it, and the doubled movie picture.
HEADER = (0, 0, 320, 14)
TEXT_ROWS = (0, 22, 320, 44)
PICTURE = (32, 46, 288, 238)


def inside(box, x, y):
    return box[0] <= x < box[2] and box[1] <= y < box[3]


def differences(shot, golden):
    """Counts of differing pixels (5 bits a channel) per region, and the
    first one outside every region."""
    (w, h, rows), (gw, gh, grows) = shot, golden
    if (w, h) != (gw, gh):
        return None, "size %dx%d, golden %dx%d" % (w, h, gw, gh)
    counts = {"header": 0, "text": 0, "picture": 0, "elsewhere": 0}
    first = ""
    for y in range(h):
        a, b = rows[y], grows[y]
        if a == b:
            continue
        for x in range(w):
            if all((a[x * 3 + c] >> 3) == (b[x * 3 + c] >> 3) for c in range(3)):
                continue
            if inside(HEADER, x, y):
                counts["header"] += 1
            elif inside(TEXT_ROWS, x, y):
                counts["text"] += 1
            elif inside(PICTURE, x, y):
                counts["picture"] += 1
            else:
                counts["elsewhere"] += 1
                if not first:
                    first = "(%d,%d)" % (x, y)
    return counts, first


def start(a, program, work, debug_port=None):
    cards = tempfile.mkdtemp(prefix="cards.", dir=work)
    extra = ["--memcard-dir", cards]
    if debug_port:
        extra += ["--debug-port", str(debug_port)]
    env = {"PSX_FORCE_INTERP": "1"} if a.force_interp else {}
    return title_e2e.Run(program, a.image, extra=extra, env=env, title=a), cards


def finish(a, run, cards, where, errors):
    """Waits for the title to end; checks its TTY against the stock run with
    the movie scene named `name`. Returns the output."""
    halted = run.wait_for(HALTED, a.timeout)
    status, _ = run.stop(grace=30 if halted else 0)
    text = run.text()
    if not halted:
        errors.append(where + "no '%s' within %d s" % (HALTED, a.timeout))
    if status != 0:
        errors.append(where + "exit status %d" % status)
    return text, halted, any(n.endswith(".mcd") for n in os.listdir(cards))


def modded_run(a, program, work, errors):
    port = free_port()
    run, cards = start(a, program, work, port)
    client = DebugClient(port=port, timeout=20)
    shot = None
    try:
        client.wait_listening(seconds=15)
        deadline = time.monotonic() + a.timeout
        while time.monotonic() < deadline:
            st = struct.unpack("<6I", client.read_ram(STATUS_ADDR, 24))
            if st[0] == STATUS_MAGIC and (st[2] == STATUS_DONE or st[1] > MOVIE_SCENE):
                break
            if st[0] == STATUS_MAGIC and st[1] == MOVIE_SCENE and st[2] == STATUS_HOLDING:
                # Held inside the still until the shot is taken.
                held = hold_title(client, st[5] + 2, deadline)
                if held[1] != MOVIE_SCENE or held[2] != STATUS_HOLDING:
                    release_title(client)
                    break
                client.wait_frame_after(client.frame() + 2, poll=0.002)
                client.screenshot_file("movie.png")
                release_title(client)
                shot = os.path.join(cards, "movie.png")
                break
            time.sleep(0.002)
    except OSError as e:
        errors.append("modded start: debug server: %s" % e)
    text, halted, card = finish(a, run, cards, "modded start: ", errors)
    if halted:
        if not re.search(r"^veldrun: applied mod plan [0-9a-f]{64}$", text, re.M):
            errors.append("modded start: no 'veldrun: applied mod plan <fingerprint>' line")
        if "rejected" in text:
            errors.append("modded start: a guard was rejected")
        if "tty: firstlight: scene %d VIDEO done after" % MOVIE_SCENE not in text:
            errors.append("modded start: the movie scene is not named VIDEO")
        if "scene %d MOVIE" % MOVIE_SCENE in text:
            errors.append("modded start: the stock movie scene name is still printed")
        # With the name put back, the TTY is the stock run's.
        stock_named = text.replace("scene %d VIDEO" % MOVIE_SCENE, "scene %d MOVIE" % MOVIE_SCENE)
        errors += ["modded start: " + e for e in title_e2e.check_tty(stock_named, a.no_cd_audio, card)]
    if not shot or not os.path.exists(shot):
        errors.append("modded start: no still picture of the movie scene")
        return text
    counts, first = differences(png_read(shot), png_read(os.path.join(a.golden, "scene%d.png" % MOVIE_SCENE)))
    if counts is None:
        errors.append("modded start: " + first)
        return text
    for region in ("header", "text", "picture"):
        if counts[region] == 0:
            errors.append("modded start: the %s of the movie scene is unchanged" % region)
    if counts["elsewhere"]:
        errors.append("modded start: %d pixels changed outside the text and the picture, first at %s"
                      % (counts["elsewhere"], first))
    return text


def applied_fingerprint(text):
    m = re.search(r"^veldrun: applied mod plan ([0-9a-f]{64})$", text, re.M)
    return m.group(1) if m else None


def wrong_guards_run(a, program, work, errors):
    manifest = os.path.join(work, "mods", PACKAGE, "manifest.toml")
    text = open(manifest).read()
    for good, bad in (('expected = "0000ff7f0080"', 'expected = "0000ff7f0081"'),
                      ('expected = "02080909"', 'expected = "03080909"')):
        if good not in text:
            errors.append("wrong guards: the package has no %s" % good)
        text = text.replace(good, bad)
    with open(manifest, "w") as f:
        f.write(text)
    run, cards = start(a, program, work)
    out, halted, card = finish(a, run, cards, "wrong guards: ", errors)
    if not halted:
        return out
    boot = re.search(r"^veldrun: mod plan ([0-9a-f]{64}) rejected at 0x([0-9A-F]{8}) "
                     r"\(expected-byte guard failed; booting unmodified\)$", out, re.M)
    if not boot:
        errors.append("wrong guards: the boot write was not rejected")
    if not re.search(r"^veldrun: disc mod plan [0-9a-f]{64} rejected at LBA \d+\+\d+", out, re.M):
        errors.append("wrong guards: the disc patch was not rejected")
    # Each refusal is followed by the package and feature its guard is from.
    for kind, feature in (("mod plan", "text"), ("disc mod plan", "movie")):
        if not re.search(r"^veldrun: %s [0-9a-f]{64} rejected .*\nveldrun: the failed guard belongs to package "
                         r"firstlight-showcase, feature %s$" % (kind, feature), out, re.M):
            errors.append("wrong guards: the %s refusal does not name package and feature %s" % (kind, feature))
    if "applied mod plan" in out:
        errors.append("wrong guards: a plan was applied")
    errors += ["wrong guards: " + e for e in title_e2e.check_tty(out, a.no_cd_audio, card)]
    return out


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--veldrun", required=True)
    p.add_argument("--image", required=True)
    p.add_argument("--game", required=True)
    p.add_argument("--bios", required=True)
    p.add_argument("--mods", required=True, help="the title's built mods folder")
    p.add_argument("--golden", required=True)
    p.add_argument("--no-cd-audio", action="store_true")
    p.add_argument("--force-interp", action="store_true")
    p.add_argument("--guards", action="store_true", help="also start once with wrong guards")
    p.add_argument("--timeout", type=int, default=240)
    a = p.parse_args()
    a.opengl = False
    if not os.path.exists(os.path.join(a.mods, PACKAGE, "manifest.toml")):
        print("SKIP: the showcase package was not built")
        return SKIP

    work = tempfile.mkdtemp(prefix="firstlight.showcase.")
    try:
        # The program finds its mods folder beside itself: run a copy.
        program = os.path.join(work, "veldrun")
        shutil.copy2(a.veldrun, program)
        # A portable folder: its files stay beside the copied program.
        open(os.path.join(os.path.dirname(program), "portable.txt"), "w").close()
        shutil.copytree(os.path.join(a.mods, PACKAGE), os.path.join(work, "mods", PACKAGE))
        with open(os.path.join(work, "mods", "state.toml"), "w") as f:
            f.write(STATE)
        errors = []
        text = modded_run(a, program, work, errors)
        if not errors and a.guards:
            # The fingerprint names the plan: the same on the next start, a
            # new one once a guard changed.
            first = applied_fingerprint(text)
            run, cards = start(a, program, work)
            again, _, _ = finish(a, run, cards, "second modded start: ", errors)
            if applied_fingerprint(again) != first:
                errors.append("the plan fingerprint changed between two starts: %s, %s"
                              % (first, applied_fingerprint(again)))
            text = wrong_guards_run(a, program, work, errors)
            rejected = re.search(r"^veldrun: mod plan ([0-9a-f]{64}) rejected", text, re.M)
            if rejected and rejected.group(1) == first:
                errors.append("changed guards kept the plan fingerprint %s" % first)
        for e in errors:
            print("FAIL:", e)
        if errors:
            print("---- last output ----")
            print("\n".join(text.splitlines()[-40:]))
            return 1
        print("ok")
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
