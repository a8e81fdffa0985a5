#!/usr/bin/env python3
"""The freeze watchdog tells waiting from freezing, on the real program.

    freeze_watchdog_e2e.py spin --veldrun V --mkdisc M --exe SPIN.EXE
        A guest hung in the kernel (waiting for an event nothing delivers,
        polling neither pads nor CD-ROM) while VBlanks go on: one
        "spin_freeze" dump is written.
    freeze_watchdog_e2e.py prompt --veldrun V --image CUE --game TOML --bios ROM
        First Light in a window (run under Xvfb) waiting at its START prompt,
        polling its pads: after the watchdog has compared a full window of
        samples over at least 120 guest frames, no dump is written.

Both runs happen in a scratch folder that is the working directory, where the
heartbeat and the dumps go. Exit status 0 passes, 1 fails, 77 skips.
"""
import argparse
import glob
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77


def heartbeat(folder):
    try:
        with open(os.path.join(folder, "psx_freeze_heartbeat.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def dumps(folder):
    return sorted(glob.glob(os.path.join(folder, "psx_freeze_dump_*.json")))


def start(argv, folder, env=None):
    full = dict(os.environ)
    full.update(env or {})
    out = open(os.path.join(folder, "out.txt"), "wb")
    return subprocess.Popen(argv, cwd=folder, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                            env=full)


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def text(folder):
    with open(os.path.join(folder, "out.txt"), "rb") as f:
        return f.read().decode("utf-8", "replace")


def spin(a):
    work = tempfile.mkdtemp(prefix="wd_spin.")
    os.makedirs(os.path.join(work, "in"))
    with open(a.exe, "rb") as f, open(os.path.join(work, "in", "MAIN.EXE"), "wb") as g:
        g.write(f.read())
    subprocess.run([a.mkdisc, "--input", os.path.join(work, "in"), "--output", os.path.join(work, "disc"),
                    "--boot", "MAIN.EXE"], check=True, stdout=subprocess.DEVNULL)
    run = os.path.join(work, "run")
    os.makedirs(run)
    proc = start([os.path.abspath(a.veldrun), "--headless", "--disc", os.path.join(work, "disc.iso"),
                  "--memcard-dir", os.path.join(work, "cards")], run)
    found = []
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and proc.poll() is None and not found:
        found = [d for d in dumps(run) if "spin_freeze" in open(d, errors="replace").read(4096)]
        time.sleep(0.2)
    stop(proc)
    out = text(run)
    errors = []
    if "tty: spin: waiting for event" not in out:
        errors.append("the guest never reached its wait:\n" + out[-2000:])
    if not found:
        errors.append("no spin_freeze dump (dumps: %s; heartbeat: %s)"
                      % (dumps(run), (heartbeat(run) or {}).get("automatic_freeze_dumps")))
    return errors


def prompt(a):
    work = tempfile.mkdtemp(prefix="wd_prompt.")
    proc = start([os.path.abspath(a.veldrun), "--disc", os.path.abspath(a.image), "--game", os.path.abspath(a.game),
                  "--bios", os.path.abspath(a.bios), "--memcard-dir", os.path.join(work, "cards")], work,
                 env={"SDL_AUDIODRIVER": "dummy"})
    errors = []
    first = None
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and proc.poll() is None:
        hb = heartbeat(work)
        if hb and first is None and hb.get("frame_count", 0) > 0:
            first = hb
        # A full comparison window (20 samples) at the prompt, over 120 frames.
        if first and hb and len(hb.get("ring", [])) >= 25 and hb["frame_count"] - first["frame_count"] >= 120:
            break
        time.sleep(0.1)
    hb = heartbeat(work)
    stop(proc)
    out = text(work)
    if not hb or len(hb.get("ring", [])) < 25:
        errors.append("the watchdog never compared a full window (heartbeat %s):\n%s"
                      % (hb and len(hb.get("ring", [])), out[-2000:]))
    if "tty: firstlight: scene 1 " in out:
        errors.append("the title left its START prompt by itself")
    if dumps(work):
        errors.append("waiting at the prompt wrote %s" % [os.path.basename(d) for d in dumps(work)])
    return errors


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=["spin", "prompt"])
    ap.add_argument("--veldrun", required=True)
    ap.add_argument("--mkdisc")
    ap.add_argument("--exe")
    ap.add_argument("--image")
    ap.add_argument("--game")
    ap.add_argument("--bios")
    a = ap.parse_args()
    if a.mode == "prompt" and not os.environ.get("DISPLAY"):
        print("SKIP: no display")
        return SKIP
    errors = spin(a) if a.mode == "spin" else prompt(a)
    for e in errors:
        print("FAIL: " + e)
    if not errors:
        print("watchdog %s: as expected" % a.mode)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
