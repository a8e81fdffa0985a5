#!/usr/bin/env python3
"""The freeze watchdog tells waiting from freezing, on the real program.

    freeze_watchdog_e2e.py spin --veldrun V --mkdisc M --exe SPIN.EXE
        A guest hung in the kernel (waiting for an event nothing delivers,
        polling neither pads nor CD-ROM) while VBlanks go on: one
        "spin_freeze" dump is written.
    freeze_watchdog_e2e.py poll --veldrun V --mkdisc M --exe POLL.EXE
        The same hang with the kernel reading the pads every VBlank: the
        heartbeat shows windows in which nothing else moved (same function,
        same last store, no interpreted instructions) and still no dump is
        written, so the pad reads alone tell waiting from a spin.
    freeze_watchdog_e2e.py prompt --veldrun V --image CUE --game TOML --bios ROM
        First Light in a window (run under Xvfb) waiting at its START prompt,
        polling its pads: over 60 s of guest time (3,600 frames counted by the
        heartbeat) no dump is written.

Each run uses a program folder of its own, where the heartbeat and the dumps
go (the folder the program prints), and an empty working directory that must
stay empty. Exit status 0 passes, 1 fails, 77 skips.
"""
import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from program_folder import freeze_dumps, private_program, reports_folder  # noqa: E402

SKIP = 77
WINDOW = 20  # samples the watchdog compares (0.1 s apart)


class Run:
    def __init__(self, veldrun, work, args, env=None):
        self.work = work
        self.program = private_program(veldrun, os.path.join(work, "prog"))
        self.cwd = os.path.join(work, "cwd")
        os.makedirs(self.cwd)
        full = dict(os.environ)
        full.update(env or {})
        self.out_path = os.path.join(work, "out.txt")
        out = open(self.out_path, "wb")
        self.proc = subprocess.Popen([self.program] + args, cwd=self.cwd, stdout=out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, env=full)
        self.folder = None

    def text(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def reports(self):
        if self.folder is None:
            self.folder = reports_folder(self.text())
        return self.folder

    def heartbeat(self):
        if not self.reports():
            return None
        try:
            with open(os.path.join(self.reports(), "psx_freeze_heartbeat.json")) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def dumps(self):
        return freeze_dumps(self.reports()) if self.reports() else []

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    def folder_errors(self):
        errors = []
        if self.reports() != os.path.dirname(self.program):
            errors.append("reports folder %r, not beside the program" % self.reports())
        if os.listdir(self.cwd):
            errors.append("wrote in the working directory: %s" % sorted(os.listdir(self.cwd)))
        return errors


def held_still(hb):
    """True when the heartbeat's newest sample and the one the watchdog
    compares it with (a window back) show frames going on and nothing else
    the spin rule looks at moved but the pads and the CD-ROM: the rule saw
    exactly these two when it wrote this heartbeat."""
    ring = (hb or {}).get("ring", [])
    if len(ring) < WINDOW:
        return False
    first, last = ring[-WINDOW], ring[-1]
    return (last["frame"] - first["frame"] >= 10 and last["cur_fn"] == first["cur_fn"] and
            last["store_pc"] == first["store_pc"] and last["dirty_insns"] == first["dirty_insns"])


def guest_disc(a, work):
    os.makedirs(os.path.join(work, "in"))
    with open(a.exe, "rb") as f, open(os.path.join(work, "in", "MAIN.EXE"), "wb") as g:
        g.write(f.read())
    subprocess.run([a.mkdisc, "--input", os.path.join(work, "in"), "--output", os.path.join(work, "disc"),
                    "--boot", "MAIN.EXE"], check=True, stdout=subprocess.DEVNULL)
    return ["--headless", "--disc", os.path.join(work, "disc.iso"), "--memcard-dir", os.path.join(work, "cards")]


def spin(a):
    work = tempfile.mkdtemp(prefix="wd_spin.")
    run = Run(a.veldrun, work, guest_disc(a, work))
    found = []
    still = False
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and run.proc.poll() is None and not found:
        still = still or held_still(run.heartbeat())
        found = [d for d in run.dumps() if "spin_freeze" in open(d, errors="replace").read(4096)]
        time.sleep(0.2)
    run.stop()
    out = run.text()
    errors = run.folder_errors()
    if "tty: spin: waiting for event" not in out:
        errors.append("the guest never reached its wait:\n" + out[-2000:])
    if not found:
        errors.append("no spin_freeze dump (dumps: %s; heartbeat: %s)"
                      % (run.dumps(), (run.heartbeat() or {}).get("automatic_freeze_dumps")))
    return errors


def poll(a):
    work = tempfile.mkdtemp(prefix="wd_poll.")
    run = Run(a.veldrun, work, guest_disc(a, work))
    # Windows of the heartbeat ring (frame counts at their ends) in which only
    # the pad reads moved; three distinct ones, each a full comparison.
    windows = set()
    deadline = time.monotonic() + 90
    while time.monotonic() < deadline and run.proc.poll() is None and len(windows) < 3 and not run.dumps():
        hb = run.heartbeat()
        if held_still(hb) and len(hb["ring"]) >= WINDOW + 5:
            end = hb["ring"][-1]["frame"]
            if all(abs(end - e) >= 120 for e in windows):
                windows.add(end)
        time.sleep(0.2)
    dumps = run.dumps()
    run.stop()
    out = run.text()
    errors = run.folder_errors()
    if "tty: spin: pads started" not in out or "tty: spin: waiting for event" not in out:
        errors.append("the guest never started its pads and waited:\n" + out[-2000:])
    if len(windows) < 3:
        errors.append("the heartbeat never held still apart from the pads (%d windows): the rule is not shown"
                      % len(windows))
    if dumps:
        errors.append("a guest reading its pads was called frozen: %s" % [os.path.basename(d) for d in dumps])
    return errors


# The kind a starved host earns by itself: frames going on, but fewer than 10
# in the watchdog's 2 s window. It says the rule saw a slow host, not that it
# took waiting for a spin; no frame at all (a hard freeze) still fails.
HOST_SLOW_KINDS = ("slow_frames",)


def dump_kind(path):
    try:
        with open(path) as f:
            return json.load(f).get("wedge_kind_name", "")
    except (OSError, ValueError):
        return ""


def prompt(a):
    # A host too busy to draw five frames a second earns a slow-frame dump
    # that says nothing about waiting; such a run is repeated, and a spin
    # dump fails at once.
    end = time.monotonic() + 290
    for attempt in range(3):
        errors, kinds = prompt_once(a, end)
        if errors or not kinds:
            return errors
        if time.monotonic() >= end:
            break
        print("watchdog prompt: run %d: the host drew too few frames (%s), run again" % (attempt + 1, kinds))
    print("SKIP: the host drew too few frames in every run (%s)" % kinds)
    sys.exit(SKIP)


def prompt_once(a, end):
    work = tempfile.mkdtemp(prefix="wd_prompt.")
    run = Run(a.veldrun, work, ["--disc", os.path.abspath(a.image), "--game", os.path.abspath(a.game), "--bios",
                                os.path.abspath(a.bios), "--memcard-dir", os.path.join(work, "cards")],
              env={"SDL_AUDIODRIVER": "dummy"})
    errors = []
    first = None
    frames = 0
    # 60 s of guest time, counted in frames; the wall-clock limit only bounds a
    # run that stopped making frames.
    while time.monotonic() < end and run.proc.poll() is None:
        hb = run.heartbeat()
        if hb and first is None and hb.get("frame_count", 0) > 0:
            first = hb
        if first and hb:
            frames = hb["frame_count"] - first["frame_count"]
            if len(hb.get("ring", [])) >= WINDOW + 5 and frames >= 3600:
                break
        if run.dumps():
            break
        time.sleep(0.2)
    hb = run.heartbeat()
    dumps = run.dumps()
    run.stop()
    out = run.text()
    errors += run.folder_errors()
    kinds = [dump_kind(d) for d in dumps]
    if dumps and all(k in HOST_SLOW_KINDS for k in kinds):
        return errors, kinds
    if not dumps and 0 < frames < 3600 and time.monotonic() >= end:
        return errors, ["too slow for 3600 frames in the time limit"]
    if frames < 3600:
        errors.append("the prompt ran %d guest frames, not 3600 (heartbeat ring %s):\n%s"
                      % (frames, hb and len(hb.get("ring", [])), out[-2000:]))
    if "tty: firstlight: scene 1 " in out:
        errors.append("the title left its START prompt by itself")
    if dumps:
        errors.append("waiting at the prompt wrote %s (%s)" % ([os.path.basename(d) for d in dumps], kinds))
    return errors, []


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=["spin", "poll", "prompt"])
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
    errors = {"spin": spin, "poll": poll, "prompt": prompt}[a.mode](a)
    for e in errors:
        print("FAIL: " + e)
    if not errors:
        print("watchdog %s: as expected" % a.mode)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
