#!/usr/bin/env python3
"""Dynamic resolution at start-up on the OpenGL back end (hidden window under
Xvfb, First Light scripted): the start-up line for a floor below, equal to and
without a ceiling, a forced level stepping the scale, the trace header, and
bad input (a trace file that cannot be opened, a forced level that is not a
number) leaving dynamic resolution running.

    title_dynres_e2e.py --veldrun V --image DISC --game TOML --bios ROM

Exit status 0 passes, 1 fails, 77 skips (no OpenGL 3.3 core context).
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time
from missing_tool import missing

SKIP = 77


def run(a, work, name, env_extra, until="CORVALE_RENDERER", seconds=30):
    """Runs the title until `until` shows in its output (or for `seconds`);
    returns the output."""
    folder = os.path.join(work, name)
    os.makedirs(folder, exist_ok=True)
    env = dict(os.environ, LIBGL_ALWAYS_SOFTWARE="1", SDL_AUDIODRIVER="dummy", PSX_RENDER_THREAD="0")
    for k in ("PSX_DYNRES", "PSX_DYNRES_MIN", "PSX_DYNRES_FORCE", "PSX_DYNRES_TRACE", "PSX_INTERNAL_RESOLUTION"):
        env.pop(k, None)
    env.update(env_extra)
    argv = [a.veldrun, "--disc", a.image, "--game", a.game, "--bios", a.bios, "--memcard-dir", folder,
            "--renderer", "opengl", "--hidden-window"]
    log = os.path.join(folder, "out.txt")
    with open(log, "wb") as out:
        p = subprocess.Popen(argv, cwd=folder, env=env, stdout=out, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + seconds
        while p.poll() is None and time.monotonic() < deadline:
            time.sleep(0.2)
            with open(log, "rb") as f:
                if until.encode() in f.read():
                    break
        if p.poll() is None:
            p.terminate()  # a quit request: the program flushes and shuts down
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
    with open(log, "rb") as f:
        return f.read().decode(errors="replace")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--veldrun", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--game", required=True)
    ap.add_argument("--bios", required=True)
    a = ap.parse_args()
    failures = []

    def expect(name, text, out, present=True):
        if (text in out) != present:
            failures.append("%s: %s %r" % (name, "missing" if present else "unexpected", text))

    with tempfile.TemporaryDirectory() as work:
        trace = os.path.join(work, "trace.csv")
        on = run(a, work, "on", {"PSX_INTERNAL_RESOLUTION": "960", "PSX_DYNRES": "1", "PSX_DYNRES_MIN": "240",
                                  "PSX_DYNRES_TRACE": trace})
        if "GL context creation failed" in on or "effective_scale=4" not in on:
            return missing("no OpenGL 3.3 core context at scale 4 here")
        expect("on", "veldrun: dynamic resolution on: 1x..4x (240..960 lines)", on)
        head = open(trace).read() if os.path.exists(trace) else ""
        if not head.startswith("t_s,level,load,late,vblank_hz,decision\n"):
            failures.append("trace header: %r" % head[:80])

        inert = run(a, work, "inert", {"PSX_INTERNAL_RESOLUTION": "960", "PSX_DYNRES": "1", "PSX_DYNRES_MIN": "960"})
        expect("inert", "veldrun: dynamic resolution inert (floor = ceiling): 4x..4x (960..960 lines)", inert)

        fixed = run(a, work, "fixed", {"PSX_DYNRES": "1"})
        expect("fixed", "veldrun: dynamic resolution off: the internal scale is fixed here (1x, the high-resolution "
               "window, or dual raster)", fixed)
        quiet = run(a, work, "quiet", {})
        expect("quiet", "veldrun: dynamic resolution", quiet, present=False)

        forced = run(a, work, "forced", {"PSX_INTERNAL_RESOLUTION": "960", "PSX_DYNRES": "1", "PSX_DYNRES_MIN": "240",
                                         "PSX_DYNRES_FORCE": "2", "PSX_DYNRES_TIMING": "1"},
                     until="scene 0 2D done", seconds=60)
        expect("forced", "veldrun: dynamic resolution 4x -> 2x in ", forced)
        expect("forced", "veldrun: dynamic resolution on: 1x..4x", forced)
        expect("forced", "tty: firstlight: scene 0 2D done after 120 frames (result 0)", forced)

        # With the render thread the cost governor judges its measured frames:
        # its own trace header and rows of completed windows follow.
        rt_trace = os.path.join(work, "rt.csv")
        threaded = run(a, work, "threaded", {"PSX_RENDER_THREAD": "1", "PSX_INTERNAL_RESOLUTION": "960",
                                             "PSX_DYNRES": "1", "PSX_DYNRES_MIN": "240",
                                             "PSX_DYNRES_TRACE": rt_trace},
                       until="scene 0 2D done", seconds=60)
        expect("threaded", "veldrun: render thread on", threaded)
        rows = open(rt_trace).read().splitlines() if os.path.exists(rt_trace) else []
        header = "# render thread: t_s,level,load,bp_share,guest_hz,cpu_ms,gpu_ms,guest_bound,decision"
        if header not in rows:
            failures.append("threaded: no render-thread header in the trace")
        else:
            after = [r for r in rows[rows.index(header) + 1:] if r.count(",") == 8 and ",step " not in r]
            if not after:
                failures.append("threaded: no completed cost window in the trace")

        bad = run(a, work, "bad", {"PSX_INTERNAL_RESOLUTION": "960", "PSX_DYNRES": "1", "PSX_DYNRES_MIN": "240",
                                   "PSX_DYNRES_FORCE": "two", "PSX_DYNRES_TRACE": os.path.join(work, "no", "t.csv")})
        expect("bad", "veldrun: PSX_DYNRES_FORCE=two ignored", bad)
        expect("bad", "cannot be opened", bad)
        expect("bad", "veldrun: dynamic resolution on: 1x..4x (240..960 lines)", bad)
        expect("bad", "veldrun: dynamic resolution 4x -> ", bad, present=False)

    for f in failures:
        print(f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
