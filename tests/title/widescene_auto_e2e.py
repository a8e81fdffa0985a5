#!/usr/bin/env python3
"""Wide Scene in native-wide mode at 16:9 with the automatic gate: the
title's game.toml without gte_game_mode and gameplay state, so nothing but
the gate's own evidence decides. The first 3D scene queues no HUD sprite
and stays 4:3; the gameplay scene (ground far past the 4:3 edges, a HUD box
queued through the title's sprite routine) goes wide by itself and is
presented at 426x240; the in-game movie that follows (the MDEC decodes
every frame into a panel while the same world and HUD box are drawn
around it, so the gate's wide evidence stays fresh) is held at 4:3, and the
gameplay after it goes wide again once the decoder has been idle; the menu
(a textured backdrop covering exactly the 4:3 picture, banners past both
edges, a cursor through the sprite routine) is held at 4:3 by the backdrop
veto (the gate answers 4:3 and the view adds no width, although the banners
keep the overhang evidence fresh).

    widescene_auto_e2e.py --veldrun V --image CUE --game TOML --bios ROM

Exit status 0 passes, 1 fails, 77 skips.
"""
import argparse
import os
import re
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "debug"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
from dbg_client import DebugClient, free_port  # noqa: E402
from title_e2e import SKIP, Run  # noqa: E402
from widescene_e2e import RELEASE, STATUS, native_wide_at_scene_1, settle, wait_scene  # noqa: E402

EXTRA = STATUS + 20


class Title:
    def __init__(self, game, bios):
        self.game, self.bios, self.opengl = game, bios, False


def automatic_package(game, into):
    """The title's package with a game.toml that leaves the decision to the gate."""
    pkg = os.path.join(into, "package")
    shutil.copytree(os.path.dirname(os.path.abspath(game)), pkg)
    path = os.path.join(pkg, "game.toml")
    with open(path) as f:
        text = f.read()
    text = re.sub(r"(?m)^(gte_game_mode|gameplay_state_addr|gameplay_state_values)\s*=.*$", "", text)
    with open(path, "w") as f:
        f.write(text)
    return path


def ws(client):
    return client.request("gpu_state")["ws"]


def expect(errors, what, s, **want):
    for k, v in want.items():
        got = s["backdrop"]["veto"] if k == "veto" else s[k]
        if got != v:
            errors.append("%s: ws %s = %r, want %r" % (what, k, got, v))


def fresh_evidence(errors, what, s):
    """The gate's own reasons to go wide are all there: game mode, a fresh
    overhang stamp and sprite tag; only the movie rule can hold it."""
    if s["cur_frame"] - s["last_ovh_frame"] > 6:
        errors.append("%s: overhang stamp %d is stale at frame %d" % (what, s["last_ovh_frame"], s["cur_frame"]))
    if s["cur_frame"] - s["last_tag_frame"] > 2:
        errors.append("%s: sprite tag %d is stale at frame %d" % (what, s["last_tag_frame"], s["cur_frame"]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--veldrun", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--game", required=True)
    ap.add_argument("--bios", required=True)
    a = ap.parse_args()
    if not os.path.exists(a.image):
        print("SKIP: no disc image")
        return SKIP
    errors = []
    scratch = tempfile.mkdtemp(prefix="widescene.auto.")
    game = automatic_package(a.game, scratch)
    port = free_port()
    run = Run(a.veldrun, a.image, extra=["--debug-port", str(port), "--memcard-dir", scratch],
              title=Title(game, a.bios))
    client = DebugClient(port=port, timeout=60)
    try:
        client.wait_listening(seconds=30)
        native_wide_at_scene_1(client)
        s = ws(client)
        print("first 3D scene:", {k: s[k] for k in ("mode", "game_mode", "present_native_43", "nw_extra")})
        expect(errors, "3D scene without HUD sprites", s, mode=2, game_mode=0, present_native_43=1, nw_extra=0)

        client.request("write_ram", addr="0x%08X" % RELEASE, val=1)
        wait_scene(client, 2, 5, 30)
        client.request("write_ram", addr="0x%08X" % EXTRA, val=1)
        client.request("write_ram", addr="0x%08X" % RELEASE, val=2)
        wait_scene(client, 4, 10, 30)
        settle(client, 4)
        s = ws(client)
        print("gameplay:", {k: s[k] for k in ("game_mode", "present_native_43", "nw_extra", "ovh_prims",
                                             "last_ovh_frame", "last_tag_frame", "cur_frame")},
              "veto", s["backdrop"]["veto"])
        expect(errors, "gameplay", s, game_mode=1, present_native_43=0, nw_extra=106, veto=0)
        if s["cur_frame"] - s["last_ovh_frame"] > 6:
            errors.append("gameplay: overhang stamp %d is stale at frame %d" % (s["last_ovh_frame"], s["cur_frame"]))
        if s["ovh_prims"] < 4:
            errors.append("gameplay: %d overhanging polygons, want at least 4" % s["ovh_prims"])
        shot = client.request("screenshot_wide_hires", path="auto_gameplay.png")
        if (shot.get("width"), shot.get("height")) != (426, 240):
            errors.append("gameplay picture %rx%r, want 426x240" % (shot.get("width"), shot.get("height")))

        client.request("write_ram", addr="0x%08X" % RELEASE, val=4)
        wait_scene(client, 5, 10, 30)
        settle(client, 4)
        for i in range(3):
            s = ws(client)
            print("movie:", {k: s[k] for k in ("game_mode", "present_native_43", "nw_extra", "last_ovh_frame",
                                              "last_tag_frame", "cur_frame")}, "veto", s["backdrop"]["veto"])
            expect(errors, "movie", s, game_mode=1, present_native_43=1, nw_extra=0, veto=0)
            fresh_evidence(errors, "movie", s)
            settle(client, 8)

        client.request("write_ram", addr="0x%08X" % RELEASE, val=5)
        # The decoder's recent-use window is some 18 frames; wait it out.
        wait_scene(client, 6, 40, 30)
        settle(client, 4)
        s = ws(client)
        print("gameplay after the movie:", {k: s[k] for k in ("game_mode", "present_native_43", "nw_extra",
                                                              "cur_frame")}, "veto", s["backdrop"]["veto"])
        expect(errors, "gameplay after the movie", s, game_mode=1, present_native_43=0, nw_extra=106, veto=0)
        fresh_evidence(errors, "gameplay after the movie", s)
        shot = client.request("screenshot_wide_hires", path="auto_gameplay_again.png")
        if (shot.get("width"), shot.get("height")) != (426, 240):
            errors.append("gameplay after the movie: picture %rx%r, want 426x240" % (shot.get("width"),
                                                                                    shot.get("height")))

        client.request("write_ram", addr="0x%08X" % RELEASE, val=6)
        wait_scene(client, 7, 10, 30)
        settle(client, 4)
        s = ws(client)
        print("menu:", {k: s[k] for k in ("game_mode", "present_native_43", "nw_extra", "last_ovh_frame",
                                         "cur_frame")}, "backdrop", s["backdrop"])
        expect(errors, "menu", s, game_mode=1, present_native_43=1, nw_extra=0, veto=1)
        if s["cur_frame"] - s["last_ovh_frame"] > 6:
            errors.append("menu: the banners left no fresh overhang stamp, so the veto proves nothing")

        client.request("write_ram", addr="0x%08X" % RELEASE, val=7)
        if not run.wait_for("widescene: done", 60):
            errors.append("the title did not finish")
    finally:
        run.stop(grace=10)
    for e in errors:
        print("FAIL:", e)
    print("widescene automatic gate: %s" % ("failed" if errors else "passed"))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
