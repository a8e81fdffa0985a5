#!/usr/bin/env python3
"""The OpenGL present's unchanged-frame skip follows the vsync pacing
decision, hidden window under Xvfb, First Light scripted.

A frame the guest left unchanged is not presented again (the GPU timeline
records a "present_skip") unless vsync paces the guest: with vsync on and a
panel that matches the guest's 59.94 Hz, every frame is presented; on a
144 Hz panel, or with vsync off on the matching panel, the unchanged frames
are skipped. Each case runs on the main thread and on the render thread
(whose present records carry the decision across).

    title_present_skip_e2e.py --veldrun V --image DISC --game TOML --bios ROM

Exit status 0 passes, 1 fails, 77 skips (no OpenGL 3.3 core context).
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, HERE)
from dbg_client import DebugClient, free_port  # noqa: E402
from missing_tool import missing  # noqa: E402
from title_e2e import hold_title  # noqa: E402

TITLE_START = "tty: firstlight: start"
HOLD_AT = 200  # the title's frame where it is held (at once if it is further on)
HELD_FRAMES = 120  # host frames counted while it is held

# name, environment, whether vsync paces the guest
ROWS = [
    ("matched panel", {"PSX_HOST_REFRESH_HZ": "59.94"}, True),
    ("matched panel, render thread", {"PSX_HOST_REFRESH_HZ": "59.94", "PSX_RENDER_THREAD": "1"}, True),
    ("144 Hz panel", {"PSX_HOST_REFRESH_HZ": "144"}, False),
    ("144 Hz panel, render thread", {"PSX_HOST_REFRESH_HZ": "144", "PSX_RENDER_THREAD": "1"}, False),
    ("matched panel, vsync off", {"PSX_HOST_REFRESH_HZ": "59.94", "PSX_VSYNC": "0"}, False),
]


def run(a, env_extra):
    """Runs the title, holds it, and counts on the GPU timeline what
    HELD_FRAMES host frames of the held title did: (output, presents, skips),
    or (output, None, None)."""
    work = tempfile.mkdtemp(prefix="present_skip.")
    port = free_port()
    env = dict(os.environ, LIBGL_ALWAYS_SOFTWARE="1", SDL_AUDIODRIVER="dummy", **env_extra)
    for name in ("PSX_VSYNC", "PSX_RENDER_THREAD", "PSX_FRAME_INTERPOLATION", "PSX_FRAME_GEN"):
        if name not in env_extra:
            env.pop(name, None)
    argv = [a.veldrun, "--disc", a.image, "--game", a.game, "--bios", a.bios, "--memcard-dir", work,
            "--renderer", "opengl", "--hidden-window", "--debug-port", str(port)]
    log = os.path.join(work, "out.txt")

    def text():
        with open(log, "rb") as f:
            return f.read().decode(errors="replace")

    presents = skips = None
    with open(log, "wb") as out:
        p = subprocess.Popen(argv, cwd=work, env=env, stdout=out, stderr=subprocess.STDOUT)
        try:
            deadline = time.monotonic() + 120
            while TITLE_START not in text() and p.poll() is None and time.monotonic() < deadline:
                time.sleep(0.2)
            if TITLE_START in text():
                client = DebugClient(port)
                # The title held in its first scene draws nothing: every held
                # frame is unchanged, however the host's load spreads them.
                hold_title(client, HOLD_AT, time.monotonic() + 120)
                first = client.frame()
                client.wait_frame_after(first + HELD_FRAMES, seconds=120)
                reply = client.request("gpu_timeline", **{"from": first, "to": first + HELD_FRAMES})
                kinds = [e[3] for e in reply["events"]]
                presents, skips = kinds.count("present"), kinds.count("present_skip")
        finally:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
    return text(), presents, skips


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--veldrun", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--game", required=True)
    ap.add_argument("--bios", required=True)
    a = ap.parse_args()

    failures = []
    for name, extra, paced in ROWS:
        output, presents, skips = run(a, extra)
        if "OpenGL context created" not in output:
            return missing("no OpenGL context")
        print("%s: presents %s, skips %s" % (name, presents, skips))
        if presents is None:
            failures.append("%s: the title was never held at frame %d" % (name, HOLD_AT))
            continue
        if "PSX_RENDER_THREAD" in extra and "veldrun: render thread on (OpenGL," not in output:
            failures.append("%s: the render thread did not start" % name)
        if paced and (skips or presents < HELD_FRAMES // 2):
            failures.append("%s: %d of %d held frames skipped while vsync paces the guest" %
                            (name, skips, presents + skips))
        if not paced and skips < HELD_FRAMES // 2:
            failures.append("%s: only %d of %d held (unchanged) frames skipped without vsync pacing" %
                            (name, skips, presents + skips))
    for f in failures:
        print("FAIL: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
