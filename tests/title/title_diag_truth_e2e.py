#!/usr/bin/env python3
"""Diagnostic readers report what the bundled title's run did: during the 3D
scene (the cube culls its back faces with NCLIP), with precise NCLIP on in
the game's widescreen section and the widescreen margin forced,
`nclip_stats` counts the scene's NCLIPs and lists the guest function that
ran them; the counts rise between two queries; once the scene is over a
reset replies the old counts and the next query replies zeros; `exact`
switches exact mode after the reply. `gpu_state` carries the aspect-cone block.
The freeze heartbeat's vblank and delivery counts (and, interpreted, its
modified-RAM block and instruction counts) rise between two reads; the [BENCH] and cadence lines count the dirty dispatches the
interpreted run makes; `stack_profile` follows the frames; `dispatch_stats`,
`segment_misses` and `dirty_ram_stats` count the scene's dispatches.

    title_diag_truth_e2e.py --veldrun V --image DISC --game TOML --bios ROM [--force-interp]

Exit status 0 passes, 1 fails, 77 skips.
"""
import argparse
import json
import os
import re
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
from dbg_client import DebugClient, free_port  # noqa: E402
from title_e2e import (HOLD_ADDR, LONG_SCENES, SKIP, Run, hold_title, long_scenes, release_title,  # noqa: E402
                       reports_folder, write_word)

SCENE_3D = "tty: firstlight: scene 1 3D\n"
SCENE_3D_DONE = "tty: firstlight: scene 1 3D done"
CONE_KEYS = ["calls", "identity_43", "vanilla_keep", "visible_keep", "guard_keep", "hysteresis_keep",
             "outside_reject", "queue_reject", "queue_highwater"]


class Title:
    def __init__(self, game, bios):
        self.game, self.bios = game, bios


def precise_nclip_game(game, folder):
    """The title's game.toml with precise NCLIP on; its relative paths made
    absolute so the copy resolves them as the original does."""
    base = os.path.dirname(os.path.abspath(game))
    with open(game, encoding="utf-8") as f:
        text = f.read()

    def absolute(m):
        value = m.group(2)
        return '%s"%s"' % (m.group(1), value if os.path.isabs(value) else os.path.join(base, value))

    text = re.sub(r'(?m)^((?:exe|seeds|out_dir)\s*=\s*)"([^"]*)"', absolute, text)
    if "[widescreen]" in text:
        text = text.replace("[widescreen]", "[widescreen]\nprecise_nclip = true", 1)
    else:
        text += "\n[widescreen]\nprecise_nclip = true\n"
    path = os.path.join(folder, "game.toml")
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return path


def total(reply):
    return reply["hits"] + reply["fallbacks"]


# The 3D scene's fifth frame with the title's long scenes: the title is held
# there while the margin is set, so the counting starts inside the scene
# however fast the unpaced run goes and however late this process looks.
HOLD_IN_3D = LONG_SCENES[0] + 5


def check_nclip(client, errors):
    hold_title(client, HOLD_IN_3D, time.monotonic() + 120)
    margin = client.request("ws_margin", value=40)
    if margin.get("x_margin", 0) <= 0:
        errors.append("ws_margin 40 left the margin at %r" % margin.get("x_margin"))
    first = client.request("nclip_stats")
    frame = client.frame()
    release_title(client)
    client.wait_frame_after(frame + 10)
    second = client.request("nclip_stats")
    print("nclip_stats: %s" % {k: second[k] for k in ("enabled", "exact", "hits", "fallbacks", "disagreements")})
    if second["enabled"] != 1:
        errors.append("nclip_stats enabled %r with precise NCLIP on and a margin" % second["enabled"])
    if total(second) <= total(first):
        errors.append("NCLIP counts did not rise over 10 frames of the 3D scene: %d then %d" %
                      (total(first), total(second)))
    if second["hits"] and not second["funcs"]:
        errors.append("NCLIP hits %d but no function listed" % second["hits"])
    for f in second["funcs"]:
        if len(f) != 5 or not re.fullmatch(r"0x[0-9A-F]{8}", f[0]):
            errors.append("function entry %r is not [address, four counts]" % f)
            break
    if second["funcs"] and max(f[1] for f in second["funcs"]) == 0:
        errors.append("every listed NCLIP function has a zero count: %r" % second["funcs"][:4])
    return second


def check_reset(run, client, errors, during):
    """After the 3D scene nothing runs NCLIP: a reset replies the counts it
    clears and the next query replies zeros; exact switches after the reply."""
    if not run.wait_for(SCENE_3D_DONE, 180):
        errors.append("the 3D scene never ended")
        return
    before = client.request("nclip_stats", reset=1, exact=0)
    if total(before) < total(during):
        errors.append("the reset's reply lost counts: %d, earlier %d" % (total(before), total(during)))
    if before["exact"] != 1:
        errors.append("the reply to exact=0 shows exact %r: the change must come after it" % before["exact"])
    after = client.request("nclip_stats")
    if total(after) or after["disagreements"] or after["funcs"] or after["sites"]:
        errors.append("after the reset: %r" % after)
    if after["exact"] != 0:
        errors.append("exact=0 did not switch exact mode off: %r" % after["exact"])
    client.request("nclip_stats", exact=1)
    if client.request("nclip_stats")["exact"] != 1:
        errors.append("exact=1 did not switch exact mode back on")


def check_gpu_state(client, errors):
    cone = client.request("gpu_state")["ws"].get("aspect_cone")
    if not isinstance(cone, dict) or any(k not in cone for k in CONE_KEYS):
        errors.append("gpu_state aspect_cone block %r lacks keys" % cone)
    elif len(cone["queue_highwater"]) != 3:
        errors.append("aspect_cone queue_highwater %r is not three counts" % cone["queue_highwater"])


def heartbeat(run):
    with open(os.path.join(reports_folder(run.text()), "psx_freeze_heartbeat.json"), encoding="utf-8") as f:
        return json.load(f)


HEARTBEAT_RISING = ["vblank_raise_count", "vblank_deliver_count", "irq_deliver_count"]
# The translated 3D scene runs no code from RAM: these rise when interpreted.
HEARTBEAT_RISING_INTERP = ["dirty_ram_blocks", "dirty_ram_insns"]


def check_heartbeat(client, run, interp, errors):
    first = heartbeat(run)
    client.wait_frame_after(client.frame() + 30)
    time.sleep(0.3)  # the watchdog writes every 100 ms
    second = heartbeat(run)
    rising = HEARTBEAT_RISING + (HEARTBEAT_RISING_INTERP if interp else [])
    print("heartbeat: %s" % {k: second[k] for k in HEARTBEAT_RISING + HEARTBEAT_RISING_INTERP + ["bail_first"]})
    for key in rising:
        if second[key] <= first[key]:
            errors.append("heartbeat %s did not rise over 30 frames: %r then %r" % (key, first[key], second[key]))


def check_stack_profile(client, errors):
    """The shell's stack samples: the newest sample follows the frames."""
    first = client.request("stack_profile")["sp"]
    client.wait_frame_after(client.frame() + 300)
    second = client.request("stack_profile")["sp"]
    print("stack_profile: now %r, max_kb %r, count %r" % (second["now"], second["max_kb"], second["count"]))
    if second["now"]["f"] <= first["now"]["f"] or second["count"] <= first["count"]:
        errors.append("stack_profile did not follow 300 frames: %r then %r" %
                      ((first["now"], first["count"]), (second["now"], second["count"])))
    if not 0 < second["now"]["kb"] <= second["max_kb"] or len(second["samples"]) != second["count"]:
        errors.append("stack_profile now %r, max_kb %r, %d samples listed of %r" %
                      (second["now"], second["max_kb"], len(second["samples"]), second["count"]))


def dispatch_counts(client):
    stats = client.request("dispatch_stats")
    dirty = client.request("dirty_ram_stats")
    return {"static_hits": stats["static_hits"], "segment_miss_total": stats["segment_miss_total"],
            "blocks_run": dirty["blocks_run"], "insns_run": dirty["insns_run"]}


def check_dispatch(client, interp, errors):
    """The dispatcher's static hits and segment misses (the BIOS calls the
    scene makes through its segment), and, interpreted, the interpreter's
    block and instruction counts rise over 30 frames."""
    first = dispatch_counts(client)
    client.wait_frame_after(client.frame() + 30)
    second = dispatch_counts(client)
    print("dispatch counts: %r" % second)
    for key in ["static_hits", "segment_miss_total"] + (["blocks_run", "insns_run"] if interp else []):
        if second[key] <= first[key]:
            errors.append("%s did not rise over 30 frames: %r then %r" % (key, first[key], second[key]))
    tail = client.request("segment_misses", tail=8)
    seqs = [e["seq"] for e in tail["entries"]]
    if tail["tail"] != 8 or seqs != sorted(seqs) or not seqs or seqs[-1] < second["segment_miss_total"] - 1:
        errors.append("segment_misses tail 8 after %d misses: tail %r, seqs %r" %
                      (second["segment_miss_total"], tail["tail"], seqs))
    summary = client.request("segment_misses")["summary"]
    if not summary or summary[0]["count"] <= 0:
        errors.append("segment_misses summary %r" % summary[:2])


def check_warm_route(client, errors):
    """The title configures no warm CD route: the reply is the drive's, and
    "enable" switches it."""
    before = client.request("warm_cd_route")
    on = client.request("warm_cd_route", enable=1)
    off = client.request("warm_cd_route", enable=0)
    if before["configured"] != 0 or before["routes"] != 0:
        errors.append("warm_cd_route with no route configured: %r" % before)
    if on["enabled"] != 1 or off["enabled"] != 0:
        errors.append("warm_cd_route enable 1 then 0 replied enabled %r, %r" % (on["enabled"], off["enabled"]))
    client.request("warm_cd_route", enable=before["enabled"])


def check_dirty_dispatch_lines(text, interp, errors):
    bench = re.findall(r"^\[BENCH\] .* dirty_insns=\+(\d+) dirty_dispatches=\+(\d+) ", text, re.M)
    rates = [float(r) for r in re.findall(r"^veldrun: runtime cadence: .* insn/s ([0-9.]+) dispatch/s;", text, re.M)]
    print("[BENCH] dirty insns/dispatches %r, cadence dispatch/s %r" % (bench, rates[:6]))
    if len(bench) != 1 or not rates:
        errors.append("want one [BENCH] line and cadence lines: %d, %d" % (len(bench), len(rates)))
    elif interp and (int(bench[0][1]) == 0 or max(rates) <= 0):
        errors.append("the interpreted run dispatched to the interpreter, yet [BENCH] %r and cadence %r" %
                      (bench[0], rates[:6]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--veldrun", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--game", required=True)
    ap.add_argument("--bios", required=True)
    ap.add_argument("--force-interp", action="store_true")
    a = ap.parse_args()
    if not all(os.path.exists(p) for p in (a.veldrun, a.image, a.game, a.bios)):
        return SKIP
    folder = tempfile.mkdtemp(prefix="diagtruth.")
    errors = []
    env = {"PSX_GEOMETRY_CORRECTION": "1", "PSX_RUNTIME_PERF_DIAG": "1", "PSX_RUNTIME_PERF_DIAG_MS": "250",
           "PSX_BENCH_WINDOW": "30:90"}
    if a.force_interp:
        env["PSX_FORCE_INTERP"] = "1"
    port = free_port()
    run = Run(a.veldrun, a.image, ["--debug-port", str(port)], env,
              Title(precise_nclip_game(a.game, folder), a.bios), private=True)
    client = DebugClient(port)
    try:
        client.wait_listening(seconds=30)
        long_scenes(run, client, 180)
        write_word(client, HOLD_ADDR, HOLD_IN_3D)  # during the long first scene
        if not run.wait_for(SCENE_3D, 180):
            errors.append("the 3D scene never started")
        else:
            during = check_nclip(client, errors)
            check_gpu_state(client, errors)
            check_heartbeat(client, run, a.force_interp, errors)
            check_stack_profile(client, errors)
            check_dispatch(client, a.force_interp, errors)
            check_warm_route(client, errors)
            check_reset(run, client, errors, during)
            check_dirty_dispatch_lines(run.text(), a.force_interp, errors)
    except Exception as e:  # noqa: BLE001 - every failure is reported
        errors.append("%s: %s" % (type(e).__name__, e))
    finally:
        run.stop()
        shutil.rmtree(folder, ignore_errors=True)
    if errors:
        print(run.text()[-3000:])
    for e in errors[:20]:
        print("FAIL:", e)
    print("PASS" if not errors else "%d problem(s)" % len(errors))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
