#!/usr/bin/env python3
"""Wide Scene in native-wide mode at 16:9, set through the debug server (the
display aspect, then native-wide on): the 3D scene is drawn into a wide
surface 53 columns wider on each side, the object culled at the 4:3 edge is
drawn into the right side, the background fill covers the whole width and
the HUD keeps its 4:3 place (the title does not ask for corner HUD). The
wide surface's display band is compared with a golden PNG of the software
renderer; the OpenGL back end at internal scale 1 must match it within a
stated tolerance.

    widescene_nw_e2e.py --veldrun V --image CUE --game TOML --bios ROM [--opengl] [--update-golden]

Exit status 0 passes, 1 fails, 77 skips.
"""
import argparse
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "debug"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
from dbg_client import DebugClient, free_port  # noqa: E402
from missing_tool import missing  # noqa: E402
from png_files import png_read  # noqa: E402
from title_e2e import SKIP, Run, compare_15bit  # noqa: E402
from widescene_e2e import RELEASE, native_wide_at_scene_1, settle, status, wait_scene  # noqa: E402

GOLDEN = os.path.join(HERE, "golden", "widescene_nw.png")
# OpenGL rasterises polygon edges and interpolates colours its own way: at
# most this share of pixels may differ by more than one 5-bit step a channel.
GL_MAX_DIFFERENT = 0.02


class Title:
    def __init__(self, game, bios, opengl):
        self.game, self.bios, self.opengl = game, bios, opengl


def compare_close(shot, golden):
    """Pixels whose channels differ by more than 8 (one 5-bit step): count
    and the share of the picture."""
    (w1, h1, r1), (w2, h2, r2) = shot, golden
    if (w1, h1) != (w2, h2):
        return -1, 1.0
    bad = 0
    for y in range(h1):
        a, b = r1[y], r2[y]
        if a == b:
            continue
        for i in range(0, w1 * 3, 3):
            if max(abs(a[i + c] - b[i + c]) for c in range(3)) > 8:
                bad += 1
    return bad, bad / float(w1 * h1)


def wide_frames_on_render_thread(client, errors):
    """With the render thread on, native-wide frames are recorded and drawn
    there: its executed records rise over a few frames while the emulation
    thread does not take the context frame by frame."""
    before = client.request("render_thread")
    f0 = client.frame()
    settle(client, 8)
    after = client.request("render_thread")
    frames = client.frame() - f0
    if after.get("active") != 1:
        print("SKIP render-thread check: the render thread is not running")
        return
    records = after.get("records", 0) - before.get("records", 0)
    acquires = after.get("acquires", 0) - before.get("acquires", 0)
    reasons = sorted({e.get("reason") for e in after.get("recent_acquires", [])})
    print("native-wide on the render thread: %d records, %d context takes over %d frames (%s)"
          % (records, acquires, frames, ", ".join(reasons)))
    if records <= 0:
        errors.append("native-wide frames were not recorded for the render thread")
    if acquires >= frames:
        errors.append("the emulation thread took the context %d times in %d native-wide frames" % (acquires, frames))


def cpu_present_band(a, errors):
    """PSX_GL_FORCE_CPU_PRESENT=1: OpenGL shows CPU-converted pictures, and a
    native-wide frame still shows its whole band (426 columns), not the 4:3
    display area."""
    port = free_port()
    state = tempfile.mkdtemp(prefix="widescene.nw.cpu.")
    # Pictures are shown only where there is a window: a hidden one.
    run = Run(a.veldrun, a.image, extra=["--debug-port", str(port), "--memcard-dir", state],
              env={"PSX_GL_FORCE_CPU_PRESENT": "1"}, title=Title(a.game, a.bios, True),
              mode=["--hidden-window", "--renderer", "opengl"])
    client = DebugClient(port=port, timeout=60)
    try:
        client.wait_listening(seconds=30)
        native_wide_at_scene_1(client)
        events = client.request("gl_present_ring", n=4)["events"]
        shown = [(e[2], e[4][2], e[4][3]) for e in events]
        print("forced CPU present, native-wide: %r" % shown)
        if not shown or any(x != ("cpu", 426, 240) for x in shown):
            errors.append("forced CPU present showed %r, want the cpu path at 426x240" % shown)
    finally:
        run.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--veldrun", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--game", required=True)
    ap.add_argument("--bios", required=True)
    ap.add_argument("--opengl", action="store_true")
    ap.add_argument("--update-golden", action="store_true")
    a = ap.parse_args()
    if not os.path.exists(a.image):
        print("SKIP: no disc image")
        return SKIP
    errors = []
    port = free_port()
    state = tempfile.mkdtemp(prefix="widescene.nw.")
    run = Run(a.veldrun, a.image, extra=["--debug-port", str(port), "--memcard-dir", state],
              title=Title(a.game, a.bios, a.opengl))
    client = DebugClient(port=port, timeout=60)
    try:
        try:
            client.wait_listening(seconds=30)
        except OSError:
            # The hidden-context run ends at once without an OpenGL 3.3 context.
            if a.opengl and "GL context creation failed" in run.text():
                return missing("no OpenGL 3.3 core context")
            raise
        nw = native_wide_at_scene_1(client)
        if nw.get("mode") != 2 or nw.get("nw_extra") != 106:
            errors.append("ws_nw: mode %r, extra %r; want 2 and 106" % (nw.get("mode"), nw.get("nw_extra")))
        if a.opengl:
            wide_frames_on_render_thread(client, errors)
        s = status(client)
        if s["drawn"] != 3:
            errors.append("native-wide: %d objects drawn, want 3 (the edge object too)" % s["drawn"])
        shot = client.request("screenshot_wide_hires", path="widescene_nw.png")
        path = shot["path"] if os.path.isabs(shot["path"]) else os.path.join(run.dir, shot["path"])
        if (shot.get("width"), shot.get("height")) != (426, 240):
            errors.append("wide picture %rx%r, want 426x240" % (shot.get("width"), shot.get("height")))
        if a.update_golden and not a.opengl:
            shutil.copyfile(path, GOLDEN)
        elif a.opengl:
            bad, share = compare_close(png_read(path), png_read(GOLDEN))
            print("widescene: OpenGL against the software picture: %d pixels (%.2f%%) differ by more than one step"
                  % (bad, 100 * share))
            if bad < 0 or share > GL_MAX_DIFFERENT:
                errors.append("OpenGL wide picture: %d pixels differ from the software golden" % bad)
        else:
            bad, first = compare_15bit(png_read(path), png_read(GOLDEN))
            if bad:
                errors.append("wide picture: %d pixels differ from the golden picture (%s)" % (bad, first))
        client.request("write_ram", addr="0x%08X" % RELEASE, val=1)
        wait_scene(client, 2, 20)
        client.request("write_ram", addr="0x%08X" % RELEASE, val=2)
        run.wait_for("widescene: done", 60)
    finally:
        run.stop(grace=10)
    if a.opengl:
        cpu_present_band(a, errors)
    for e in errors:
        print("FAIL:", e)
    print("widescene native-wide: %s" % ("failed" if errors else "passed"))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
