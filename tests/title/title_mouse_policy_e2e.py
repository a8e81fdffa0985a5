#!/usr/bin/env python3
"""A plugin's mouse policy in a shown window under Xvfb, with pointer events
from xdotool: a left click in the focused window takes the mouse (the policy
hears the capture), motion while the button is held reaches the policy, and
its pad record sets player 1's right stick (seen in the debug server's
pad_status); releasing the button ends the gesture (the policy hears the
reset) and the stick is the pad's own again. Without the plugin the same
gesture captures nothing.

    title_mouse_policy_e2e.py --veldrun V --image CUE --game TOML --bios ROM

Exit status 0 passes, 1 fails, 77 skips.
"""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
from dbg_client import DebugClient, free_port  # noqa: E402
from missing_tool import missing  # noqa: E402

STATUS, STATUS_MAGIC = 0x801F0000, 0x53544C46
MANIFEST = ('format_version = 5\nid = "test-mouse"\nversion = "1.0.0"\nname = "Test mouse"\nauthor = "Veldrun"\n\n'
            '[[target]]\ngame_id = "VLDR-00001"\n\n[[feature]]\nid = "mouse"\nname = "mouse"\n'
            'default_enabled = true\n\n[[plugin]]\nfeature = "mouse"\nid = "test.mouse-policy"\n')


def xdo(*args):
    subprocess.run(["xdotool"] + [str(a) for a in args], check=True, timeout=20)


def wait_until(what, test, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if test():
            return
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


def right_stick(client):
    sticks = client.request("pad_status")["slot0"]["sticks"]
    return sticks[2], sticks[3]


def gesture(a, work, with_plugin, errors):
    """One run: the click, the motion and the release; the program's output."""
    tag = "with the policy" if with_plugin else "without a policy"
    home = os.path.join(work, "with" if with_plugin else "without")
    os.makedirs(home)
    program = os.path.join(home, "veldrun")
    shutil.copy2(a.veldrun, program)
    open(os.path.join(home, "portable.txt"), "w").close()
    if with_plugin:
        package = os.path.join(home, "mods", "bundled", "test-mouse", "1.0.0")
        os.makedirs(package)
        with open(os.path.join(package, "manifest.toml"), "w") as f:
            f.write(MANIFEST)
    port = free_port()
    out_path = os.path.join(home, "out.txt")
    env = dict(os.environ, SDL_VIDEODRIVER="x11", SDL_AUDIODRIVER="dummy", LIBGL_ALWAYS_SOFTWARE="1")
    with open(out_path, "wb") as out:
        proc = subprocess.Popen([program, "--disc", os.path.abspath(a.image), "--game", os.path.abspath(a.game),
                                 "--bios", os.path.abspath(a.bios), "--memcard-dir", home, "--debug-port", str(port)],
                                cwd=home, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env)

    def output():
        with open(out_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    try:
        c = DebugClient(port=port, timeout=60)
        c.wait_listening(seconds=120)
        wait_until("the title's status block",
                   lambda: struct.unpack("<I", c.read_ram(STATUS, 4))[0] == STATUS_MAGIC, 120)
        windows = subprocess.run(["xdotool", "search", "--pid", str(proc.pid)], capture_output=True, text=True,
                                 timeout=20).stdout.split()
        if not windows:
            errors.append("%s: the program's window was not found" % tag)
            return output()
        win = windows[0]
        xdo("windowfocus", "--sync", win)
        xdo("mousemove", "--window", win, 200, 200)
        time.sleep(0.5)
        before = right_stick(c)
        xdo("mousedown", 1)
        if with_plugin:
            wait_until("the capture", lambda: "test plugin: mouse capture" in output(), 20)
        else:
            time.sleep(1.0)
        xdo("mousemove_relative", "--", 25, 10)
        time.sleep(0.3)
        xdo("mousemove_relative", "--", -5, 5)
        time.sleep(0.5)
        held = right_stick(c)
        xdo("mouseup", 1)
        time.sleep(0.5)
        after = right_stick(c)
        print("%s: right stick before %s, held %s, after %s" % (tag, before, held, after))
        if before != (128, 128):
            errors.append("%s: right stick %s before the click, want (128, 128)" % (tag, before))
        if with_plugin:
            wait_until("the release", lambda: "test plugin: mouse reset" in output().split(
                "test plugin: mouse capture", 1)[-1], 20)
            if "test plugin: mouse motion" not in output():
                errors.append("%s: no motion reached the policy while captured" % tag)
            if held != (255, 128):
                errors.append("%s: right stick %s while captured, want the policy's (255, 128)" % (tag, held))
        elif held != (128, 128):
            errors.append("%s: right stick %s while the button was held, want (128, 128)" % (tag, held))
        if after != (128, 128):
            errors.append("%s: right stick %s after the release, want (128, 128)" % (tag, after))
    except Exception as e:  # noqa: BLE001
        errors.append("%s: %s: %s" % (tag, type(e).__name__, e))
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    text = output()
    if not with_plugin and "test plugin: mouse" in text:
        errors.append("%s: the policy spoke although no package enabled it" % tag)
    return text


def main():
    if not os.environ.get("DISPLAY"):
        if not shutil.which("xvfb-run"):
            return missing("no xvfb-run")
        return subprocess.call(["xvfb-run", "-a", "-s", "-screen 0 1024x768x24", sys.executable] + sys.argv)
    if not shutil.which("xdotool"):
        return missing("no xdotool")
    p = argparse.ArgumentParser()
    p.add_argument("--veldrun", required=True)
    p.add_argument("--image", required=True, help="the interactive disc")
    p.add_argument("--game", required=True)
    p.add_argument("--bios", required=True)
    a = p.parse_args()
    if not os.path.exists(a.image):
        print("SKIP: no disc image")
        return 77
    errors = []
    work = tempfile.mkdtemp(prefix="firstlight.mouse.")
    try:
        texts = [gesture(a, work, True, errors), gesture(a, work, False, errors)]
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for e in errors:
        print("FAIL:", e)
    if errors:
        for t in texts:
            sys.stdout.write("\n".join(t.splitlines()[-25:]) + "\n")
    print("mouse policy gesture: %s" % ("failed" if errors else "passed"))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
