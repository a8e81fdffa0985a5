#!/usr/bin/env python3
"""The player's dialogs on the real program, run under Xvfb with a scripted
desktop chooser (a fake zenity first on PATH that records its arguments and
answers with a file):

1. Started windowed without a disc, the program asks the chooser with the
   disc dialog's title and filters, boots the title from the answer and
   remembers it in disc.cfg beside the executable.
2. A BIOS of the wrong size shows the "BIOS Mismatch" warning box (seen
   through PSX_MESSAGE_BOX_TRACE, written as the box opens; the box waits
   for the player, so the run is then ended).
3. Headless, the same start prints the cannot-prompt line for "--disc",
   never runs the chooser and ends at once with status 1.

    dialogs_e2e.py --veldrun V --image CUE --game TOML --bios ROM

Exit status 0 passes, 1 fails, 77 skips.
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77


def fake_zenity(bindir, answer):
    os.makedirs(bindir, exist_ok=True)
    path = os.path.join(bindir, "zenity")
    with open(path, "w") as f:
        f.write("#!/bin/sh\nfor a in \"$@\"; do printf '%%s\\n' \"$a\"; done > \"$0.args\"\n"
                "printf '%%s\\n' '%s'\n" % answer)
    os.chmod(path, 0o755)
    return path + ".args"


def run(argv, cwd, env, until, seconds):
    """Starts the program; returns (output, exit status or None if it was
    still running when `until` showed or the time ran out)."""
    out_path = os.path.join(cwd, "out.txt")
    with open(out_path, "wb") as out:
        proc = subprocess.Popen(argv, cwd=cwd, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                env=env)
    deadline = time.monotonic() + seconds
    status = None
    while time.monotonic() < deadline:
        status = proc.poll()
        if status is not None or until():
            break
        time.sleep(0.1)
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        status = None
    return open(out_path, "rb").read().decode("utf-8", "replace"), status


def main():
    ap = argparse.ArgumentParser()
    for name in ("--veldrun", "--image", "--game", "--bios"):
        ap.add_argument(name, required=True)
    a = ap.parse_args()
    if not os.environ.get("DISPLAY"):
        print("SKIP: no display")
        return SKIP
    work = tempfile.mkdtemp(prefix="dialogs.")
    home = os.path.join(work, "program")
    os.makedirs(home)
    exe = os.path.join(home, "veldrun")
    shutil.copy2(a.veldrun, exe)
    open(os.path.join(home, "portable.txt"), "w").close()  # disc.cfg beside the copy
    image = os.path.abspath(a.image)
    args_file = fake_zenity(os.path.join(work, "bin"), image)
    env = dict(os.environ, PATH=os.path.join(work, "bin") + os.pathsep + os.environ.get("PATH", ""),
               SDL_AUDIODRIVER="dummy")
    title = ["--game", os.path.abspath(a.game), "--bios", os.path.abspath(a.bios)]
    errors = []

    # 1. The disc dialog.
    cwd = os.path.join(work, "run1")
    os.makedirs(cwd)
    out, _ = run([exe] + title + ["--memcard-dir", os.path.join(work, "cards")], cwd, env,
                 lambda: "tty: firstlight:" in open(os.path.join(cwd, "out.txt"), errors="replace").read(), 60)
    asked = open(args_file).read().splitlines() if os.path.exists(args_file) else []
    if "--file-selection" not in asked or \
            "--title=Select First Light disc image (.cue / .bin / .img / .iso / .car / .chd)" not in asked:
        errors.append("the chooser was not asked for the disc: %s" % asked)
    disc_filter = ("--file-filter=PS1 Disc Images (*.cue;*.bin;*.img;*.iso;*.car;*.chd) | "
                   "*.cue *.bin *.img *.iso *.car *.chd")
    if disc_filter not in asked:
        errors.append("the disc filter was not passed: %s" % asked)
    if "tty: firstlight:" not in out:
        errors.append("the chosen disc did not boot:\n" + out[-2000:])
    cfg = os.path.join(home, "disc.cfg")
    if not os.path.exists(cfg) or open(cfg).read() != image.replace("\\", "/") + "\n":
        errors.append("disc.cfg holds %r" % (open(cfg).read() if os.path.exists(cfg) else None))
    if os.path.exists(args_file):
        os.remove(args_file)

    # 2. A BIOS of the wrong size: the warning box.
    cwd = os.path.join(work, "run2")
    os.makedirs(cwd)
    bad = os.path.join(work, "bad.bin")
    open(bad, "wb").write(bytes(range(256)) * 4)
    trace = os.path.join(work, "boxes.txt")
    env2 = dict(env, PSX_MESSAGE_BOX_TRACE=trace)
    out, status = run([exe, "--game", os.path.abspath(a.game), "--bios", bad, "--disc", image], cwd, env2,
                      lambda: os.path.exists(trace), 60)
    boxes = open(trace).read().splitlines() if os.path.exists(trace) else []
    if "BIOS Mismatch" not in boxes:
        errors.append("no BIOS Mismatch box (boxes %s, status %s):\n%s" % (boxes, status, out[-1500:]))

    # 3. Headless (and nothing remembered): the line, no chooser, no wait.
    # The windowed boxes of 2 may have gone through the same desktop helper
    # (SDL shows its message boxes with zenity): only this run's call counts.
    if os.path.exists(cfg):
        os.remove(cfg)
    if os.path.exists(args_file):
        os.remove(args_file)
    cwd = os.path.join(work, "run3")
    os.makedirs(cwd)
    started = time.monotonic()
    out, status = run([exe, "--headless"] + title, cwd, env, lambda: False, 60)
    line = "veldrun: headless \u2014 cannot prompt for 'Select First Light disc image"
    if line not in out or "Supply it on the command line:  --disc <path>" not in out:
        errors.append("headless start did not print the cannot-prompt line:\n" + out[-1500:])
    if os.path.exists(args_file):
        errors.append("the chooser ran in a headless start")
    if status != 1:
        errors.append("headless start without a disc ended with %s, expected 1 (%.1f s)"
                      % (status, time.monotonic() - started))

    for e in errors:
        print("FAIL: " + e)
    if not errors:
        print("dialogs: chooser answered and remembered, warning box shown, headless never asks")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
