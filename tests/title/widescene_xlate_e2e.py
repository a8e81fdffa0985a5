#!/usr/bin/env python3
"""Wide Scene's scene script run twice at 16:9 native-wide with the automatic
gate (the title's game.toml without gte_game_mode and gameplay state): by a
test build of the program that links the title's translated code, and by the
player, which links none for it and interprets it. The host steps the title
through every scene (the extra word asks for all of them, the 24-bit picture
too) and releases each one only after it has taken its picture, so both runs
show the same still pictures however fast each goes.

At each scene both runs must give the same picture and the same gate answers
(the gpu_state "ws" values that do not count frames), and each run must give
the answers the scene calls for: gameplay wide (426x240), the 2D screens,
the movie, the menu (backdrop veto) and the 24-bit picture at 4:3 (320x240,
the picture's own 24-bit gradient), gameplay after the 24-bit picture wide
again. The translated run must show that it ran the title's translated code
(the program's "installed" line and table dispatches growing during
gameplay); the interpreted one that it did not. In both runs the title
must clear its frame word before it names each scene (the write trace of
the status block), so waiting for a frame of a scene never returns on the
previous scene's last frame.

    widescene_xlate_e2e.py --xlate V1 --veldrun V2 --image CUE --game TOML --bios ROM

Exit status 0 passes, 1 fails, 77 skips.
"""
import argparse
import hashlib
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "debug"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
from dbg_client import DebugClient, DebugError, free_port  # noqa: E402
from png_files import png_read  # noqa: E402
from title_e2e import SKIP, Run  # noqa: E402
from widescene_auto_e2e import EXTRA, Title, automatic_package  # noqa: E402
from widescene_e2e import RELEASE, STATUS, settle, wait_scene  # noqa: E402

WIDE, NARROW = (426, 240), (320, 240)
# Scene, the frame it must have reached (past the movie's and menu's moving
# frames, past the decoder's recent-use window after the movie), what the
# gate must answer there, the picture's size and what the runs must share.
# The first 3D scene's cull and draw-distance sites are patched in both runs
# (the translated code asks the same site patches at those instructions).
SCENES = [
    (1, 30, dict(game_mode=0, present_native_43=1, nw_extra=0), NARROW, "3D scene without HUD sprites",
     ("picture", "gate")),
    (2, 20, dict(present_native_43=1, nw_extra=0), NARROW, "2D screen", ("picture", "gate")),
    (4, 10, dict(game_mode=1, present_native_43=0, nw_extra=106, veto=0), WIDE, "gameplay", ("picture", "gate")),
    (5, 40, dict(game_mode=1, present_native_43=1, nw_extra=0, veto=0), NARROW, "movie", ("picture", "gate")),
    (6, 40, dict(game_mode=1, present_native_43=0, nw_extra=106, veto=0), WIDE, "gameplay after the movie",
     ("picture", "gate")),
    (7, 70, dict(game_mode=1, present_native_43=1, nw_extra=0, veto=1), NARROW, "menu", ("picture", "gate")),
    (8, 10, dict(game_mode=1, present_native_43=1, nw_extra=0, veto=0), NARROW, "24-bit picture",
     ("picture", "gate")),
    (9, 10, dict(game_mode=1, present_native_43=0, nw_extra=106, veto=0), WIDE, "gameplay after the 24-bit picture",
     ("picture", "gate")),
]
# The gate's answers compared between the runs: everything but frame stamps
# and running totals, which depend on how long each scene was held.
COMPARED = ("configured", "active", "game_mode", "present_native_43", "x_margin", "activation_margin", "squash",
            "mode", "nw_extra", "view_anchor", "view_left", "view_right", "view_shift", "view_padding",
            "gte_verts", "ovh_prims")
COMPARED_BACKDROP = ("veto", "rects", "full", "short", "x", "reveal", "canon_pct", "left_pct", "right_pct")


def deep_pixel(x, y):
    """The title's 24-bit gradient at (x, y)."""
    return bytes((x * 255 // 319, y & 255, ((x + y) * 3) & 255))


def check_deep(errors, what, rows):
    for x, y in ((0, 0), (1, 0), (2, 7), (160, 120), (318, 239), (319, 239)):
        got = bytes(rows[y][x * 3:x * 3 + 3])
        if got != deep_pixel(x, y):
            errors.append("%s: pixel (%d,%d) %s, want the 24-bit picture's %s" %
                          (what, x, y, got.hex(), deep_pixel(x, y).hex()))
            return


def interpreted(client):
    """Instructions the interpreter has run."""
    return client.request("dirty_ram_stats")["insns_run"]


SCENE_WORD, FRAME_WORD = STATUS + 4, STATUS + 8


def frame_word_at_scene_starts(client):
    """{scene: the frame word's value when the title named that scene} from the
    write trace of the status block's scene and frame words: a test waiting for
    a frame of a scene must never read the previous scene's last frame there."""
    def stores(addr, **kw):
        return client.request("wtrace_dump", addr_lo="0x%08X" % addr, addr_hi="0x%08X" % (addr + 3), count=2048,
                              **kw)["entries"]
    out = {}
    for named in stores(SCENE_WORD):
        before = [e for e in stores(FRAME_WORD, frame_lo=max(named["frame"] - 1, 0), frame_hi=named["frame"])
                  if e["seq"] < named["seq"]]
        out[int(named["new"], 16)] = int(before[-1]["new"], 16) if before else None
    return out


def gate(ws):
    out = {k: ws[k] for k in COMPARED}
    out["backdrop"] = {k: ws["backdrop"][k] for k in COMPARED_BACKDROP}
    return out


def play(a, program, env, label, errors):
    """One run through every scene: {scene: (picture digest, size, gate answers)}, the instructions
    interpreted over 8 frames of the first gameplay scene and the program's output."""
    scratch = tempfile.mkdtemp(prefix="widescene.xlate.")
    game = automatic_package(a.game, scratch)
    port = free_port()
    run = Run(program, a.image, extra=["--debug-port", str(port), "--memcard-dir", scratch], env=env,
              title=Title(game, a.bios))
    client = DebugClient(port=port, timeout=60)
    seen, gained = {}, None
    try:
        client.wait_listening(seconds=30)
        wait_scene(client, 1, 1, 30)
        client.request("wtrace_arm", lo="0x%08X" % SCENE_WORD, hi="0x%08X" % (FRAME_WORD + 3))
        client.request("display_aspect", num=16, den=9)
        client.request("ws_nw", on=1)
        for scene, frame, want, size, what, _ in SCENES:
            what = "%s %s" % (label, what)
            wait_scene(client, scene, frame, 60)
            if scene == 1:
                client.request("write_ram", addr="0x%08X" % EXTRA, val=3)
            settle(client, 4)
            if scene == 4:
                before = interpreted(client)
                settle(client, 8)
                gained = interpreted(client) - before
            st = client.request("gpu_state")
            s = st["ws"]
            for k, v in want.items():
                got = s["backdrop"]["veto"] if k == "veto" else s[k]
                if got != v:
                    errors.append("%s: ws %s = %r, want %r" % (what, k, got, v))
            if st["depth24"] != (1 if scene == 8 else 0):
                errors.append("%s: display depth24 = %r" % (what, st["depth24"]))
            if scene == 8 and (s["cur_frame"] - s["last_ovh_frame"] > 6 or s["cur_frame"] - s["last_tag_frame"] > 2):
                errors.append("%s: the gameplay behind the picture left no fresh wide evidence (%r)" % (what, s))
            try:
                path = client.request("screenshot", path="scene%d.png" % scene)["path"]
            except DebugError as e:
                errors.append("%s: no picture: %s" % (what, e))
                client.request("write_ram", addr="0x%08X" % RELEASE, val=scene)
                continue
            if not os.path.isabs(path):
                path = os.path.join(scratch, path)
            w, h, rows = png_read(path)
            if (w, h) != size:
                errors.append("%s: picture %dx%d, want %dx%d" % (what, w, h, size[0], size[1]))
            if scene == 8 and (w, h) == NARROW:
                check_deep(errors, what, rows)
            digest = hashlib.sha256(b"".join(bytes(r) for r in rows)).hexdigest()[:16]
            seen[scene] = (digest, (w, h), gate(s))
            print("%s: scene %d picture %dx%d %s, gate %s" % (label, scene, w, h, digest, seen[scene][2]))
            if scene == SCENES[-1][0]:
                starts = frame_word_at_scene_starts(client)
                print("%s: frame word when each scene was named %r" % (label, starts))
                for named, _, _, _, _, _ in SCENES[1:]:
                    if starts.get(named) != 0:
                        errors.append("%s: scene %d was named with the frame word at %r, want 0" %
                                      (label, named, starts.get(named)))
            client.request("write_ram", addr="0x%08X" % RELEASE, val=scene)
        if not run.wait_for("widescene: done", 60):
            errors.append("%s: the title did not finish" % label)
    finally:
        run.stop(grace=10)
    return seen, gained, run.text()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--xlate", required=True, help="the program with Wide Scene's translated code")
    ap.add_argument("--veldrun", required=True, help="the player")
    ap.add_argument("--image", required=True)
    ap.add_argument("--game", required=True)
    ap.add_argument("--bios", required=True)
    a = ap.parse_args()
    if not os.path.exists(a.image):
        print("SKIP: no disc image")
        return SKIP
    errors = []
    xl, xl_gained, xl_text = play(a, a.xlate, {}, "translated", errors)
    it, it_gained, it_text = play(a, a.veldrun, {"PSX_FORCE_INTERP": "1"}, "interpreted", errors)

    if 'translated code of "Wide Scene" installed' not in xl_text:
        errors.append("the translated run did not install Wide Scene's translated code")
    if 'translated code of "Wide Scene" installed' in it_text or "has no translated code" not in it_text:
        errors.append("the interpreted run does not say that Wide Scene runs interpreted")
    # Gameplay runs the title's code every frame (projection, drawing, the
    # sprite routine): the interpreter runs it in one run, translated bodies
    # in the other, with the interpreter all but idle.
    print("instructions interpreted over 8 gameplay frames: translated run %r, interpreted run %r" %
          (xl_gained, it_gained))
    if xl_gained is None or it_gained is None or it_gained < 8 * 1000 or xl_gained * 100 > it_gained:
        errors.append("the translated run interpreted %r instructions over 8 gameplay frames, the interpreted run %r: "
                      "the title's code did not run translated" % (xl_gained, it_gained))

    for scene, _, _, _, what, shared in SCENES:
        if not shared:
            continue
        if scene not in xl or scene not in it:
            errors.append("%s: no picture from %s" % (what, "the translated run" if scene not in xl else
                                                      "the interpreted run"))
            continue
        if xl[scene][0] != it[scene][0]:
            errors.append("%s: the translated picture %s differs from the interpreted %s" %
                          (what, xl[scene][0], it[scene][0]))
        if "gate" in shared and xl[scene][2] != it[scene][2]:
            errors.append("%s: gate answers differ: translated %r, interpreted %r" % (what, xl[scene][2],
                                                                                       it[scene][2]))
    for e in errors:
        print("FAIL:", e)
    print("widescene translated against interpreted: %s" % ("failed" if errors else "passed"))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
