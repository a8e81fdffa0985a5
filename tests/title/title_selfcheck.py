#!/usr/bin/env python3
"""The rollback self-check on the bundled title's scripted run: every window
snapshots the machine, records 32 frames and replays them; with fault
injection on, each window must report the injected fault as a cold mismatch
at index 16 in part ram, and still pass (replays #2 and #3 agree). The title
must still finish its scripted run with the same scene results and the same
memory-card record as without the self-check.

    title_selfcheck.py --veldrun V --image DISC --game TOML --bios ROM [--force-interp]
                       [--variant fault|mash-prime3|no-hle-scheduler]

Variants: "fault" (the default) as above, with windows opening in the 2D,
3D, memory-card and XA scenes (the title's long-scene option, set through
the debug server, holds each scene long enough for a window to reach it); "mash-prime3" presses random buttons while
recording and primes three times, and every window must pass with the two
pass-done lines; "prime0" replays without warm-up passes; "no-hle-scheduler"
must refuse with its line and open no window; "same-end" runs the title
without and with the self-check (idle-loop skipping off in both), halts each
at its end and compares RAM, VRAM and SPU RAM and the card files;
"user-save" asks for a slot save while a window records: the window aborts
and the save is then served.

Exit status 0 passes, 1 fails, 77 skips.
"""
import argparse
import hashlib
import os
import re
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "debug"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
from dbg_client import DebugClient, free_port  # noqa: E402
from title_e2e import (HALTED, LONG_SCENES, SCENES, SKIP, Run, check_card_image, check_tty,  # noqa: E402
                       long_scenes, report)


def check_selfcheck(text):
    errors = []
    if "veldrun: selfcheck enabled interval=120 span=32 fault=1 prime=1" not in text:
        errors.append("no 'selfcheck enabled' line with the settings")
    snaps = re.findall(r"veldrun: selfcheck win#(\d+) snap boundary=(\d+) pc=0x([0-9a-f]{8})", text)
    passes = re.findall(r"veldrun: selfcheck win#(\d+) PASS warm-resim\(#2vs#3\) 32/32; "
                        r"cold\(#1vs#2\) mismatched=1/32; restore-drift (\d+)/32", text)
    faults = re.findall(r"veldrun: selfcheck win#(\d+) fault injected idx=16\n", text)
    colds = re.findall(r"veldrun: selfcheck win#(\d+) COLD idx=16 parts=ram raw_pc=", text)
    if not snaps:
        errors.append("no window started")
    windows = [w for w, _, _ in snaps]
    for name, found in (("PASS", passes), ("fault injected", faults), ("COLD at idx 16 in ram", colds)):
        got = [m[0] if isinstance(m, tuple) else m for m in found]
        if got != windows:
            errors.append("windows %s, but '%s' lines for %s" % (windows, name, got))
    for bad in ("DIVERGE", " FAIL warm-resim", "aborted ("):
        if "veldrun: selfcheck" in text and bad in text:
            errors.append("a window reported '%s'" % bad.strip())
    if "fail=0)" not in text and passes:
        errors.append("the last report does not say fail=0")
    return errors, len(windows)


SNAP = r"veldrun: selfcheck win#(\d+) snap boundary=(\d+) pc=0x([0-9a-f]{8})"
SCENE = "tty: firstlight: scene "


def window_scenes(text):
    """The scene each window's snapshot was taken in: the last scene start
    the title printed before it (both go to standard error, in order)."""
    scenes = {}
    current = None
    for line in text.splitlines():
        if line.startswith(SCENE) and " done after " not in line:
            current = line[len(SCENE):].split(" ", 1)[1]
        m = re.match(SNAP, line)
        if m:
            scenes[m.group(1)] = current
    return scenes


def check_scenes(text, wanted=("2D", "3D", "MEMORY CARD", "XA STREAM")):
    """With long scenes the first window (host frame 900 at the earliest)
    still finds the 2D scene, and the later ones every scene after it."""
    landed = set(window_scenes(text).values())
    return ["no window opened in the %s scene (windows in %s)" % (w, sorted(x for x in landed if x))
            for w in wanted if w not in landed]


def check_windows_pass(text, prime, fault=0):
    """Every window snapshots, replays and passes; none diverges or aborts."""
    errors = []
    if "veldrun: selfcheck enabled interval=120 span=32 fault=%d prime=%d" % (fault, prime) not in text:
        errors.append("no 'selfcheck enabled' line with prime=%d" % prime)
    windows = [w for w, _, _ in re.findall(SNAP, text)]
    if not windows:
        errors.append("no window started")
    passes = re.findall(r"veldrun: selfcheck win#(\d+) PASS warm-resim\(#2vs#3\) 32/32;", text)
    if passes != windows:
        errors.append("windows %s, but PASS lines for %s" % (windows, passes))
    for bad in ("DIVERGE", " FAIL warm-resim", "aborted (", " COLD "):
        if bad in text:
            errors.append("a window reported '%s'" % bad.strip())
    return errors, windows


def check_mash_prime3(text):
    errors = []
    if "veldrun: selfcheck enabled interval=120 span=32 fault=0 prime=3 mash=1" not in text:
        errors.append("no 'selfcheck enabled' line with prime=3 mash=1")
    windows = [w for w, _, _ in re.findall(r"veldrun: selfcheck win#(\d+) snap boundary=(\d+) pc=0x([0-9a-f]{8})",
                                           text)]
    if not windows:
        errors.append("no window started")
    passes = re.findall(r"veldrun: selfcheck win#(\d+) PASS warm-resim\(#2vs#3\) 32/32;.* mash_edges=\d+", text)
    for left in ("2 left", "1 left"):
        got = re.findall(r"veldrun: selfcheck win#(\d+) ambient-prime pass done \(%s\)" % left, text)
        if got != windows:
            errors.append("windows %s, but '%s' pass-done lines for %s" % (windows, left, got))
    if passes != windows:
        errors.append("windows %s, but PASS lines for %s" % (windows, passes))
    for bad in ("DIVERGE", " FAIL warm-resim", "aborted (", " COLD "):
        if bad in text:
            errors.append("a window reported '%s'" % bad.strip())
    return errors, len(windows)


def run_no_hle_scheduler(a, env):
    """Refused at start-up: the line, and no window while the title runs."""
    env = dict(env, PSX_HLE_SCHEDULER="0")
    run = Run(a.veldrun, a.image, env=env, title=a)
    started = run.wait_for("tty: firstlight: scene 1 ", a.timeout)
    run.stop()
    text = run.text()
    errors = [] if started else ["the title did not reach its second scene"]
    if "veldrun: selfcheck disabled \u2014 requires the HLE scheduler (rewind longjmp)" not in text:
        errors.append("no 'requires the HLE scheduler' line")
    if "selfcheck win#" in text or "selfcheck enabled" in text:
        errors.append("a window opened without the HLE scheduler")
    return report(errors, "\n".join(l for l in text.splitlines() if "selfcheck" in l))


def run_prime0(a, env):
    """No warm-up pass: replay #1 follows the recording directly. Two
    windows are enough."""
    env = dict(env, PSX_RB_SELFCHECK_PRIME="0")
    run = Run(a.veldrun, a.image, env=env, title=a)
    done = run.wait_for("veldrun: selfcheck win#2 PASS", a.timeout)
    run.stop()
    text = run.text()
    errors, windows = check_windows_pass(text, 0)
    if not done:
        errors.append("no second window passed within %d s" % a.timeout)
    if "ambient-prime" in text:
        errors.append("a warm-up pass ran with PSX_RB_SELFCHECK_PRIME=0")
    for w in windows:
        snap = text.find("veldrun: selfcheck win#%s snap boundary=" % w)
        first = text.find("veldrun: selfcheck win#%s replay#1 begin" % w)
        if snap < 0 or first < snap:
            errors.append("window %s: no replay #1 after its recording" % w)
    return report(errors, "\n".join(l for l in text.splitlines() if "selfcheck" in l))


def debug_session(a, env, extra, port):
    run = Run(a.veldrun, a.image, extra=list(extra) + ["--debug-port", str(port)], env=env, title=a)
    client = DebugClient(port=port, timeout=60)
    try:
        client.wait_listening(seconds=15)
    except OSError:
        run.stop()
        return run, None
    return run, client


HALT_LINE = "emulation halted; TCP debug server stays live"


def final_state(a, env, cards, idle="0"):
    """Runs the title to its end (idle-loop skipping off unless idle asks for
    it), halted there with the debug server alive; hashes of RAM, VRAM and
    SPU RAM."""
    env = dict(env, PSX_IDLE_SKIP=idle, PSX_EXIT_HALT="1")
    run, client = debug_session(a, env, ["--memcard-dir", cards], free_port())
    if client is None:
        return None, run.text(), "SKIP"
    try:
        if not run.wait_for(HALT_LINE, a.timeout):
            return None, run.text(), "no halt at the end of the run within %d s" % a.timeout
        ram = hashlib.sha256(client.read_ram(0x80000000, 2 * 1024 * 1024)).hexdigest()
        vram = hashlib.sha256()
        for y in range(0, 512, 128):
            for x in range(0, 1024, 128):
                vram.update(client.request("vram_peek", x=x, y=y, w=128, h=128)["hex"].encode())
        spu = hashlib.sha256()
        for addr in range(0, 512 * 1024, 4096):
            spu.update(client.request("spu_ram", addr=addr, len=4096)["hex"].encode())
        return {"ram": ram, "vram": vram.hexdigest(), "spu_ram": spu.hexdigest()}, run.text(), None
    finally:
        try:
            client.quit()
        except OSError:
            pass
        run.stop(grace=30)


def card_bytes(cards):
    files = sorted(f for f in os.listdir(cards) if f.endswith(".mcd"))
    return open(os.path.join(cards, files[0]), "rb").read() if files else None


def run_same_end(a, env):
    """The self-check leaves the machine where a run without it ends."""
    plain_cards = tempfile.mkdtemp(prefix="firstlight.plain.")
    check_cards = tempfile.mkdtemp(prefix="firstlight.selfcheck.")
    plain_env = {k: v for k, v in env.items() if not k.startswith("PSX_RB_")}
    plain, plain_text, why = final_state(a, plain_env, plain_cards)
    if why == "SKIP":
        print("SKIP: this build starts no debug server for --debug-port")
        return SKIP
    errors = ["run without the self-check: " + why] if why else []
    # The checked run asks for idle-loop skipping: the self-check turns it
    # off with its line, so the end must still be the plain run's.
    checked, text, why = final_state(a, env, check_cards, idle="1")
    if why:
        errors.append("run with the self-check: " + why)
    if "veldrun: selfcheck \u2014 idle_skip forced off" not in text:
        errors.append("no 'idle_skip forced off' line with idle-loop skipping asked for")
    win_errors, windows = check_windows_pass(text, 1)
    errors += win_errors
    errors += check_tty(text, False, card_bytes(check_cards) is not None)
    if plain and checked:
        for part in ("ram", "vram", "spu_ram"):
            if plain[part] != checked[part]:
                errors.append("final %s differs from the run without the self-check" % part)
    card_a, card_b = card_bytes(plain_cards), card_bytes(check_cards)
    if card_a is None or card_b is None:
        errors.append("a run wrote no card file")
    elif card_a != card_b:
        errors.append("the card file differs from the run without the self-check")
    print("%d self-check window(s); final state %s" % (len(windows), checked))
    return report(errors, "\n".join(l for l in text.splitlines() if "selfcheck" in l))


def run_user_save(a, env):
    """A slot save asked for while a window records: the window aborts with
    its line and the save-state service then serves the request."""
    env = dict(env, PSX_RB_SELFCHECK_SPAN="120")
    state = tempfile.mkdtemp(prefix="firstlight.usersave.")
    run, client = debug_session(a, env, ["--memcard-dir", state], free_port())
    if client is None:
        print("SKIP: this build starts no debug server for --debug-port")
        return SKIP
    errors = []
    aborted = re.compile(r"veldrun: selfcheck win#(\d+) aborted \(user savestate during record\)")
    asked = set()
    try:
        deadline = time.monotonic() + a.timeout
        while time.monotonic() < deadline and run.proc.poll() is None:
            text = run.text()
            if aborted.search(text):
                break
            for w, _, _ in re.findall(SNAP, text):
                if w not in asked:
                    asked.add(w)
                    client.request("savestate", slot=2, op="save")
            time.sleep(0.002)
        text = run.text()
        m = aborted.search(text)
        if not m:
            errors.append("no window aborted for the save request (asked in windows %s)" % sorted(asked))
        else:
            status = {}
            for _ in range(500):
                status = client.request("savestate_status")
                if not status.get("pending") and status.get("generation", 0) > 0:
                    break
                time.sleep(0.01)
            if not (status.get("last_ok") == 1 and status.get("last_op") == "save" and status.get("last_slot") == 2):
                errors.append("the save was not served after the abort: %r" % status)
            if re.search(r"veldrun: selfcheck win#%s (PASS|FAIL)" % m.group(1), run.text()):
                errors.append("the aborted window still reported a result")
    finally:
        try:
            client.quit()
        except OSError:
            pass
        run.stop(grace=10)
    text = run.text()
    return report(errors, "\n".join(l for l in text.splitlines() if "selfcheck" in l or "savestate" in l))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--veldrun", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--game", required=True)
    ap.add_argument("--bios", required=True)
    ap.add_argument("--force-interp", action="store_true")
    ap.add_argument("--timeout", type=int, default=300)
    ap.add_argument("--variant", default="fault",
                    choices=["fault", "mash-prime3", "no-hle-scheduler", "prime0", "same-end", "user-save"])
    a = ap.parse_args()
    env = {"PSX_RB_SELFCHECK": "1", "PSX_RB_SELFCHECK_INTERVAL": "120", "PSX_RB_SELFCHECK_SPAN": "32"}
    if a.variant == "fault":
        env["PSX_RB_SELFCHECK_FAULT"] = "1"
    elif a.variant == "mash-prime3":
        env.update({"PSX_RB_SELFCHECK_MASH": "1", "PSX_RB_SELFCHECK_PRIME": "3"})
    if a.force_interp:
        env["PSX_FORCE_INTERP"] = "1"
    if a.variant == "no-hle-scheduler":
        return run_no_hle_scheduler(a, env)
    if a.variant in ("prime0", "same-end", "user-save"):
        return {"prime0": run_prime0, "same-end": run_same_end, "user-save": run_user_save}[a.variant](a, env)
    cards = tempfile.mkdtemp(prefix="firstlight.selfcheck.")
    lengths = None
    if a.variant == "fault":
        run, client = debug_session(a, env, ["--memcard-dir", cards], free_port())
        if client is None:
            print("SKIP: this build starts no debug server for --debug-port")
            return SKIP
        lengths = long_scenes(run, client, a.timeout)
    else:
        run = Run(a.veldrun, a.image, extra=["--memcard-dir", cards], env=env, title=a)
    halted = run.wait_for(HALTED, a.timeout)
    status, _ = run.stop(grace=30 if halted else 0)
    text = run.text()
    errors = [] if halted else ["no '%s' within %d s" % (HALTED, a.timeout)]
    sc_errors, windows = check_selfcheck(text) if a.variant == "fault" else check_mash_prime3(text)
    errors += sc_errors
    if a.variant == "fault":
        errors += check_scenes(text)
    card_files = sorted(f for f in os.listdir(cards) if f.endswith(".mcd"))
    if halted:
        errors += check_tty(text, False, bool(card_files), lengths)
    if card_files:
        errors += check_card_image(open(os.path.join(cards, card_files[0]), "rb").read())
    if status != 0:
        errors.append("exit status %d, expected 0" % status)
    print("%d self-check window(s) in scenes %s" % (windows, sorted(set(filter(None, window_scenes(text).values())))))
    return report(errors, "\n".join(l for l in text.splitlines() if "selfcheck" in l or l.startswith("tty: ")))


if __name__ == "__main__":
    sys.exit(main())
