#!/usr/bin/env python3
"""Speed of the bundled title's scripted run drawn by the OpenGL back end
(hidden window, unpaced) at internal scale 1, 2 and 4, against the software
renderer at 1x, and at scale 4 in high-resolution window mode (a GPU limit
of 2048 keeps VRAM at 1x) against the full 4x surface, side by side in one
run: guest frames per host second from the first scene to the end of the
last. Under Xvfb this is Mesa's llvmpipe.

    xvfb-run -a -s "-screen 0 1024x768x24" title_gl_bench.py --veldrun V --image DISC --game TOML --bios ROM [--runs N]
        [--only "opengl 4x,opengl 4x window"]
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import title_bench as tb  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--veldrun", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--game", required=True)
    ap.add_argument("--bios", required=True)
    ap.add_argument("--runs", type=int, default=2)
    ap.add_argument("--timeout", type=int, default=900)
    ap.add_argument("--only", help="comma-separated mode labels to run")
    a = ap.parse_args()
    title = ["--game", os.path.abspath(a.game), "--bios", os.path.abspath(a.bios)]
    modes = (("software 1x", ["--headless"], {}),
             ("opengl 1x", ["--headless-opengl"], {"LIBGL_ALWAYS_SOFTWARE": "1"}),
             ("opengl 2x", ["--headless-opengl"], {"LIBGL_ALWAYS_SOFTWARE": "1", "PSX_INTERNAL_RESOLUTION": "480"}),
             ("opengl 4x", ["--headless-opengl"], {"LIBGL_ALWAYS_SOFTWARE": "1", "PSX_INTERNAL_RESOLUTION": "960"}),
             ("opengl 4x window", ["--headless-opengl"],
              {"LIBGL_ALWAYS_SOFTWARE": "1", "PSX_INTERNAL_RESOLUTION": "960", "PSX_GL_MAX_DIM": "2048"}))
    if a.only:
        wanted = set(x.strip() for x in a.only.split(","))
        modes = tuple(m for m in modes if m[0] in wanted)
    fps = {}
    status = 0
    for label, mode, env in modes:
        best = None
        for _ in range(a.runs):
            r = tb.one_run(a.veldrun, a.image, title, env, a.timeout, mode=mode[0])
            if r is None:
                print("%-16s run did not finish" % label)
                status = 1
                continue
            if best is None or r[0] < best[0]:
                best = r
        if best:
            fps[label] = tb.GUEST_FRAMES / best[0]
            print("%-16s %4d guest frames in %6.2f s: %7.1f frames/s" % (label, tb.GUEST_FRAMES, best[0], fps[label]))
    base = fps.get("software 1x")
    if base:
        for label in ("opengl 1x", "opengl 2x", "opengl 4x"):
            if label in fps:
                print("%s: %.2fx the software renderer's frame rate" % (label, fps[label] / base))
    if "opengl 4x" in fps and "opengl 4x window" in fps:
        print("opengl 4x window: %.2fx the full 4x surface's frame rate" % (fps["opengl 4x window"] / fps["opengl 4x"]))
    return status


if __name__ == "__main__":
    sys.exit(main())
