#!/usr/bin/env python3
"""The rollback self-check on the bundled title's scripted run: every window
snapshots the machine, records 32 frames and replays them; with fault
injection on, each window must report the injected fault as a cold mismatch
at index 16 in part ram, and still pass (replays #2 and #3 agree). The title
must still finish its scripted run with the same scene results and the same
memory-card record as without the self-check.

    title_selfcheck.py --veldrun V --image DISC --game TOML --bios ROM [--force-interp]
                       [--variant fault|mash-prime3|no-hle-scheduler]

Variants: "fault" (the default) as above; "mash-prime3" presses random
buttons while recording and primes three times, and every window must pass
with the two pass-done lines; "no-hle-scheduler" must refuse with its line
and open no window.

Exit status 0 passes, 1 fails, 77 skips.
"""
import argparse
import os
import re
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "debug"))
from title_e2e import HALTED, Run, check_card_image, check_tty, report  # noqa: E402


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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--veldrun", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--game", required=True)
    ap.add_argument("--bios", required=True)
    ap.add_argument("--force-interp", action="store_true")
    ap.add_argument("--timeout", type=int, default=300)
    ap.add_argument("--variant", default="fault", choices=["fault", "mash-prime3", "no-hle-scheduler"])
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
    cards = tempfile.mkdtemp(prefix="firstlight.selfcheck.")
    run = Run(a.veldrun, a.image, extra=["--memcard-dir", cards], env=env, title=a)
    halted = run.wait_for(HALTED, a.timeout)
    status, _ = run.stop(grace=30 if halted else 0)
    text = run.text()
    errors = [] if halted else ["no '%s' within %d s" % (HALTED, a.timeout)]
    sc_errors, windows = check_selfcheck(text) if a.variant == "fault" else check_mash_prime3(text)
    errors += sc_errors
    card_files = sorted(f for f in os.listdir(cards) if f.endswith(".mcd"))
    if halted:
        errors += check_tty(text, False, bool(card_files))
    if card_files:
        errors += check_card_image(open(os.path.join(cards, card_files[0]), "rb").read())
    if status != 0:
        errors.append("exit status %d, expected 0" % status)
    print("%d self-check window(s)" % windows)
    return report(errors, "\n".join(l for l in text.splitlines() if "selfcheck" in l or l.startswith("tty: ")))


if __name__ == "__main__":
    sys.exit(main())
