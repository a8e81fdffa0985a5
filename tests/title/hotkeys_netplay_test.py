#!/usr/bin/env python3
"""The shell extras against the bundled title.

Netplay (headless): a start with a bind address prepares and then reports
that this build has no netplay, ending with status 1; a guest cycle scale
is announced as a requirement of every peer first; an empty bind is
refused before the start. Hot-keys (a shown window on an Xvfb screen, keys
through the X test extension): PSX_HOLD_PADS holds both pads and Ctrl+C
reinserts the disc once, and the run takes no session path.

    hotkeys_netplay_test.py VELDRUN DISC TOML BIOS

Exit status 0 passes, 1 fails, 77 skips.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from savestate_menu_test import Keys, wait_for  # noqa: E402
from missing_tool import missing  # noqa: E402

SKIP = 77
NO_NETPLAY = ("veldrun: netplay start failed (-1) \u2014 This build has no netplay: it was built without the "
              "netplay library. (slot=0 bind=127.0.0.1:7777 peer=)")


def program(veldrun, disc, toml, bios, work):
    return [os.path.abspath(veldrun), "--disc", os.path.abspath(disc), "--game", os.path.abspath(toml), "--bios",
            os.path.abspath(bios), "--memcard-dir", work]


def netplay_checks(base, work, errors):
    env = dict(os.environ, SDL_AUDIODRIVER="dummy")
    r = subprocess.run(base + ["--headless", "--netplay", "--net-bind", "127.0.0.1:7777"], cwd=work, env=env,
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    err = r.stderr.decode("utf-8", "replace")
    if r.returncode != 1:
        errors.append("netplay start ended with status %d, not 1" % r.returncode)
    if NO_NETPLAY not in err:
        errors.append("no start-failed line:\n" + err[-2000:])
    if "executing from" in r.stdout.decode("utf-8", "replace"):
        errors.append("the guest ran after a failed netplay start")
    if "guest_cycle_scale" in r.stdout.decode("utf-8", "replace"):
        errors.append("a scale of 1 asked the peers for a guest_cycle_scale")
    # A guest cycle scale is announced as a session requirement before the start.
    scaled = subprocess.run(base + ["--headless", "--netplay", "--net-bind", "127.0.0.1:7777"], cwd=work,
                            env=dict(env, PSX_GUEST_CYCLE_SCALE="3"), stdin=subprocess.DEVNULL,
                            capture_output=True, timeout=120)
    out = scaled.stdout.decode("utf-8", "replace")
    line = "veldrun: netplay requires guest_cycle_scale 3 on every peer"
    if scaled.returncode != 1 or line not in out or "netplay preparing" not in out or \
            out.index(line) > out.index("netplay preparing"):
        errors.append("the guest cycle scale was not announced before the start (status %d):\n%s"
                      % (scaled.returncode, out[-2000:]))
    r = subprocess.run(base + ["--headless", "--netplay", "--net-bind", ""], cwd=work, env=env,
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    err = r.stderr.decode("utf-8", "replace")
    if r.returncode != 1 or "veldrun: netplay refused \u2014 empty bind (bind='' peer='' session=1)" not in err:
        errors.append("an empty bind was not refused (status %d):\n%s" % (r.returncode, err[-2000:]))
    if "netplay start failed" in err:
        errors.append("the start was attempted with an empty bind")


def hotkey_checks(base, work, errors):
    out_path = os.path.join(work, "out.txt")
    out = open(out_path, "wb")
    env = dict(os.environ, SDL_VIDEODRIVER="x11", SDL_AUDIODRIVER="dummy", LIBGL_ALWAYS_SOFTWARE="1",
               PSX_HOLD_PADS="fff7,fff7")
    proc = subprocess.Popen(base, cwd=work, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env)
    try:
        if not wait_for(out_path, "veldrun: PSX_HOLD_PADS 2 port(s)", 120):
            errors.append("PSX_HOLD_PADS did not report two ports")
            return
        if not wait_for(out_path, "tty: firstlight", 120):
            errors.append("the title did not start")
            return
        keys = Keys()
        keys.press("Control_L", "c")
        if not wait_for(out_path, "[DEBUG] Forcing CD reinsert...", 20):
            errors.append("Ctrl+C did not reinsert the disc")
        time.sleep(0.5)
        with open(out_path, "rb") as f:
            text = f.read().decode("utf-8", "replace")
        if text.count("[DEBUG] Forcing CD reinsert...") != 1:
            errors.append("one Ctrl+C press reinserted %d times" % text.count("[DEBUG] Forcing CD reinsert..."))
        # A windowed run without --netplay goes through the session's frame
        # step and admit wait, which answer as no peer is there.
        session = [l for l in ("netplay waiting for peer", "lockstep armed", "The match ended") if l in text]
        if session:
            errors.append("a run without netplay took session paths: %s" % session)
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
        if errors:
            with open(out_path, "rb") as f:
                print("\n".join(f.read().decode("utf-8", "replace").splitlines()[-30:]))


def main():
    if len(sys.argv) != 5:
        print(__doc__)
        return 1
    if not os.environ.get("DISPLAY"):
        if not shutil.which("xvfb-run"):
            return missing("no xvfb-run")
        return subprocess.call(["xvfb-run", "-a", "-s", "-screen 0 1024x768x24", sys.executable] + sys.argv)
    veldrun, disc, toml, bios = sys.argv[1:]
    work = tempfile.mkdtemp(prefix="hotkeys_netplay.")
    base = program(veldrun, disc, toml, bios, work)
    errors = []
    try:
        netplay_checks(base, work, errors)
        hotkey_checks(base, work, errors)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if not errors:
        print("ok")
        return 0
    for e in errors:
        print("FAIL: " + e)
    return 1


if __name__ == "__main__":
    sys.exit(main())
