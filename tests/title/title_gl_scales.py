#!/usr/bin/env python3
"""First Light on the OpenGL back end above internal scale 1, in a hidden
window under Xvfb: each scene's still picture, read from GL's scaled surface
(debug command screenshot_hires) and box-downscaled to 1x, matches the
reviewed software picture; and the 3D scene at scale 4 with precision
geometry draws the same with the depth buffer on as with it off, except at
the cube's inner edges.

    title_gl_scales.py --veldrun V --image DISC --golden DIR [--game TOML --bios ROM] [--hires-window | --filters]

With --hires-window the same comparison runs at scale 4 under a GPU limit
that leaves VRAM at 1x and draws the display into high-resolution windows.
With --filters the 2D and 3D scenes at scale 4 with bilinear filtering are
compared with nearest at 4x and bilinear at 1x (see filters()).

Tolerance of the downscaled comparison: a pixel counts as different when a
channel is more than two 5-bit steps away from the golden; at most 2 % of a
scene's pixels may differ. The polygons are rasterised at the surface's
resolution, so a box average along their edges mixes the two sides where
the 1x picture takes one; shading is interpolated per sub-pixel.

Exit status 0 passes, 1 fails, 77 skips (no OpenGL 3.3 core context).
"""
import argparse
import os
import struct
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "debug"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
from dbg_client import BUSY, DebugClient, DebugError, free_port  # noqa: E402
from png_files import png_read  # noqa: E402
import title_e2e as t  # noqa: E402
from missing_tool import missing  # noqa: E402

SKIP = 77
CHANNEL_STEPS = 2      # 5-bit steps a channel may be off
SCENE_FRACTION = 0.02  # share of a scene's pixels that may differ
EDGE_REACH = 1         # 1x pixels around a face boundary where depth may decide
CUBE_SCENE = 1


def scene_shots(a, env, scenes, label, stats_wanted=False):
    """Runs the title with `env` and takes screenshot_hires of each wanted
    scene's still picture; returns {scene: (scale, (w, h, rows))} (with the
    precision-geometry counters of the debug command pgxp beside it when
    `stats_wanted`) and the run's text."""
    port = free_port()
    state = tempfile.mkdtemp(prefix="firstlight.gl.%s." % label)
    a.opengl = True
    run = t.Run(a.veldrun, a.image, extra=["--debug-port", str(port), "--memcard-dir", state], env=env, title=a)
    client = DebugClient(port=port, timeout=60)
    shots = {}
    try:
        client.wait_listening(seconds=30)
        deadline = time.monotonic() + a.timeout
        # The hold word stops the title three frames into each scene's still
        # picture until the shot is taken, so a slow host cannot let the
        # scene move on under the screenshot; after the first scene every
        # scene runs its usual length (the stills are the same), and the
        # run ends with the last wanted scene.
        for scene, _ in t.scripted_stills(run, client, deadline, short_after_first=True):
            if scene in scenes:
                t.frames_pass(client, 2, deadline)
                name = "%s_scene%d.png" % (label, scene)
                reply = held_request(client, deadline, "screenshot_hires", path=name)
                stats = held_request(client, deadline, "pgxp") if stats_wanted else {}
                shots[scene] = (reply.get("scale"), os.path.join(state, name), stats)
            if len(shots) == len(scenes):
                break
    except (t.ScriptedStillError, DebugError) as e:
        print("%s: %s" % (label, e))
    except OSError:
        pass
    finally:
        try:
            client.quit()
        except OSError:
            pass
        run.stop()
    # Decoded after the run: a scene holds its picture for a moment only.
    pictures = {k: (v[0], png_read(v[1])) for k, v in shots.items()}
    stats = {k: v[2] for k, v in shots.items()}
    return (pictures, stats) if stats_wanted else pictures, run.text()


def held_request(client, deadline, cmd, **args):
    """A debug request made with the title held; a frame slower than the
    server's wait is asked again until the deadline (the title stays held)."""
    while True:
        try:
            return client.request(cmd, **args)
        except DebugError as e:
            if BUSY not in str(e) or time.monotonic() >= deadline:
                raise


# Each byte's 5-bit value: a row compared in 5-bit channels at once.
FIVE_BITS = bytes(v >> 3 for v in range(256))


def box_down(img, s):
    """Averages s x s blocks of an RGB picture."""
    w, h, rows = img
    out = []
    n = s * s
    cells = w // s
    for y in range(h // s):
        band = rows[y * s:(y + 1) * s]
        row = bytearray(cells * 3)
        for c in range(3):
            # Column sums of the band's rows in this channel, then s columns a cell.
            cols = [sum(v) for v in zip(*(r[c:cells * s * 3:3] for r in band))]
            row[c::3] = bytes((sum(cols[x * s:(x + 1) * s]) + n // 2) // n for x in range(cells))
        out.append(bytes(row))
    return w // s, h // s, out


def far_pixels(a, b, steps):
    """Pixels of two equal-sized RGB pictures whose 5-bit channels differ by
    more than `steps`."""
    (w, h, ra), (_, _, rb) = a, b
    bad = []
    for y in range(h):
        x_row, y_row = ra[y][:w * 3].translate(FIVE_BITS), rb[y][:w * 3].translate(FIVE_BITS)
        if x_row == y_row:
            continue
        far = [abs(p - q) > steps for p, q in zip(x_row, y_row)]
        bad.extend((x, y) for x in range(w) if far[3 * x] or far[3 * x + 1] or far[3 * x + 2])
    return bad


def check_downscaled(shots, golden_dir, s, errors, no_cd_audio):
    for scene in range(len(t.SCENES)):
        if scene not in shots:
            errors.append("scale %d: no still picture of scene %d %s" % (s, scene, t.SCENES[scene]))
            continue
        if scene == t.SOUND_SCENE and no_cd_audio:
            continue
        scale, img = shots[scene]
        if scale != s:
            errors.append("scale %d: scene %d read at scale %s, not from the scaled surface" % (s, scene, scale))
            continue
        golden = png_read(os.path.join(golden_dir, "scene%d.png" % scene))
        small = box_down(img, s)
        if small[:2] != golden[:2]:
            errors.append("scale %d: scene %d is %dx%d after downscaling, golden %dx%d"
                          % (s, scene, small[0], small[1], golden[0], golden[1]))
            continue
        bad = far_pixels(small, golden, CHANNEL_STEPS)
        limit = int(golden[0] * golden[1] * SCENE_FRACTION)
        print("scale %d scene %d %s: %d of %d pixels beyond %d steps (limit %d)"
              % (s, scene, t.SCENES[scene], len(bad), golden[0] * golden[1], CHANNEL_STEPS, limit))
        if len(bad) > limit:
            errors.append("scale %d: scene %d %s: %d pixels differ (limit %d), first at %s"
                          % (s, scene, t.SCENES[scene], len(bad), limit, bad[0]))


def face_edges(img, s):
    """1x cells of the depth-off picture within EDGE_REACH of a boundary
    between two differently coloured faces."""
    w, h, rows = img
    cells_w, cells_h = w // s, h // s

    def cell(x, y):
        r = rows[y * s + s // 2]
        return r[(x * s + s // 2) * 3:(x * s + s // 2) * 3 + 3]

    edge = set()
    for y in range(cells_h):
        for x in range(cells_w):
            here = cell(x, y)
            for dx, dy in ((1, 0), (0, 1), (1, 1), (1, -1)):
                nx, ny = x + dx, y + dy
                if 0 <= nx < cells_w and 0 <= ny < cells_h and cell(nx, ny) != here:
                    for ex in range(-EDGE_REACH, EDGE_REACH + 1):
                        for ey in range(-EDGE_REACH, EDGE_REACH + 1):
                            edge.add((x + ex, y + ey))
                            edge.add((nx + ex, ny + ey))
    return edge


def check_depth(a, errors):
    # The cube's screen depths lie below the default near limit of the depth
    # test (1024), under which triangles draw without it.
    base = {"PSX_INTERNAL_RESOLUTION": "960", "PSX_GEOMETRY_CORRECTION": "1", "PSX_RENDER_THREAD": "0",
            "PSX_PGXP_DEPTH_NEAR": "0"}
    (off, stats_off), _ = scene_shots(a, dict(base, PSX_PGXP_DEPTH="0"), {CUBE_SCENE}, "depth_off", True)
    (on, stats_on), _ = scene_shots(a, dict(base, PSX_PGXP_DEPTH="1"), {CUBE_SCENE}, "depth_on", True)
    tris_off = stats_off.get(CUBE_SCENE, {}).get("depth_tris", -1)
    tris_on = stats_on.get(CUBE_SCENE, {}).get("depth_tris", -1)
    print("depth-tested triangles by the 3D scene's still picture: %d with the depth buffer, %d without"
          % (tris_on, tris_off))
    if tris_on <= 0 or tris_off != 0 or not stats_on[CUBE_SCENE].get("depth_buffer"):
        errors.append("depth check: PSX_PGXP_DEPTH did not switch the depth test (%d on, %d off)"
                      % (tris_on, tris_off))
    if CUBE_SCENE not in off or CUBE_SCENE not in on:
        errors.append("depth check: no still picture of the 3D scene (off %s, on %s)"
                      % (CUBE_SCENE in off, CUBE_SCENE in on))
        return
    (s_off, img_off), (s_on, img_on) = off[CUBE_SCENE], on[CUBE_SCENE]
    if s_off != 4 or s_on != 4:
        errors.append("depth check: pictures at scale %s and %s, not 4" % (s_off, s_on))
        return
    if img_off[:2] != img_on[:2]:
        errors.append("depth check: picture sizes differ")
        return
    differ = far_pixels(img_off, img_on, 0)
    edges = face_edges(img_off, 4)
    inner = [p for p in differ if (p[0] // 4, p[1] // 4) in edges]
    outside = [p for p in differ if (p[0] // 4, p[1] // 4) not in edges]
    print("depth on against off at scale 4: %d pixels differ, %d on face edges, %d elsewhere"
          % (len(differ), len(inner), len(outside)))
    if inner:
        xs, ys = [p[0] for p in inner], [p[1] for p in inner]
        print("  on the edges, within (%d,%d)-(%d,%d) of the 4x picture" % (min(xs), min(ys), max(xs), max(ys)))
    if outside:
        errors.append("depth check: %d pixels differ away from the cube's face edges, first at %s"
                      % (len(outside), outside[0]))


def hires_window(a, errors):
    """With a GPU limit of 2048 the full VRAM surface stops at 2x, so a
    request of 4x keeps VRAM at 1x and draws the displayed columns into
    high-resolution windows at 4x: every scene read back from its window
    must downscale to the reviewed picture like the full scaled surface."""
    env = {"PSX_INTERNAL_RESOLUTION": "960", "PSX_GL_MAX_DIM": "2048"}
    shots, text = scene_shots(a, env, set(range(len(t.SCENES))), "hires")
    if "GL context creation failed" in text:
        return missing("no OpenGL 3.3 core context on this machine")
    if "(high-resolution window)" not in text:
        errors.append("the high-resolution window mode was not chosen")
    allocated = [line for line in text.splitlines() if line.startswith("veldrun: GL high-resolution window x=[")]
    for line in allocated:
        print(line)
    if not allocated:
        errors.append("no high-resolution window was allocated")
    if "does not fit" in text or "failed to allocate" in text:
        errors.append("a display fell back to 1x")
    check_downscaled(shots, a.golden, 4, errors, a.no_cd_audio)
    # A window seeded from 1x VRAM and never drawn into would pass the
    # comparison above with 4 x 4 blocks: the polygon scenes must show edges
    # inside blocks.
    for scene in (0, 1):
        if scene in shots:
            mixed = mixed_blocks(shots[scene][1], 4)
            print("scene %d: %d 4x4 blocks hold more than one colour" % (scene, mixed))
            if mixed < 100:
                errors.append("scene %d was not drawn at 4x in its window (%d mixed blocks)" % (scene, mixed))
    return t.report(errors, "")


def mixed_blocks(img, s):
    """s x s blocks of an RGB picture that are not one colour."""
    w, h, rows = img
    count = 0
    for by in range(h // s):
        band = rows[by * s:(by + 1) * s]
        for bx in range(w // s):
            first = band[0][bx * s * 3:bx * s * 3 + 3]
            if any(r[(bx * s + k) * 3:(bx * s + k) * 3 + 3] != first for r in band for k in range(s)):
                count += 1
    return count


def box_up(img, s):
    """Each pixel of an RGB picture as an s x s block."""
    w, h, rows = img
    out = []
    for r in rows:
        row = b"".join(r[x * 3:x * 3 + 3] * s for x in range(w))
        out.extend([row] * s)
    return w * s, h * s, out


def filters(a, errors):
    """The 2D and 3D scenes at scale 4 with bilinear filtering: GL samples
    the textures at 4x, so the pictures differ from the same scenes at 4x
    with nearest texels and from the 1x bilinear pictures blown up 4 x 4,
    and hold more mixed 4 x 4 blocks than the nearest ones (texel blends
    inside blocks)."""
    scenes = {0, 1}
    got = {}
    for label, lines, mode in (("bilinear4", "960", "1"), ("nearest4", "960", "0"), ("bilinear1", "240", "1")):
        shots, text = scene_shots(a, {"PSX_INTERNAL_RESOLUTION": lines, "PSX_TEXTURE_FILTER": mode}, scenes, label)
        if "GL context creation failed" in text:
            return missing("no OpenGL 3.3 core context on this machine")
        got[label] = shots
    for scene in sorted(scenes):
        if any(scene not in got[k] for k in got):
            errors.append("filters: no still picture of scene %d in every run" % scene)
            continue
        (s4, bil), (n4, near), (s1, small) = got["bilinear4"][scene], got["nearest4"][scene], got["bilinear1"][scene]
        if s4 != 4 or n4 != 4 or s1 != 1:
            errors.append("filters: scene %d read at scales %s, %s, %s, not 4, 4, 1" % (scene, s4, n4, s1))
            continue
        up = box_up(small, 4)
        if up[:2] != bil[:2]:
            errors.append("filters: scene %d sizes %dx%d and %dx%d" % (scene, bil[0], bil[1], up[0], up[1]))
            continue
        vs_near, vs_up = len(far_pixels(bil, near, 0)), len(far_pixels(bil, up, 0))
        mixed_bil, mixed_near = mixed_blocks(bil, 4), mixed_blocks(near, 4)
        print("filters: scene %d bilinear at 4x: %d pixels differ from nearest at 4x, %d from 1x bilinear blown up; "
              "%d mixed 4x4 blocks against nearest's %d" % (scene, vs_near, vs_up, mixed_bil, mixed_near))
        if vs_near < 1000 or vs_up < 1000:
            errors.append("filters: scene %d bilinear at 4x is not its own picture (%d from nearest, %d from 1x)"
                          % (scene, vs_near, vs_up))
        if mixed_bil <= mixed_near:
            errors.append("filters: scene %d bilinear at 4x shows no texel blends inside 4x4 blocks" % scene)
    return t.report(errors, "")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--veldrun", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--golden", required=True)
    ap.add_argument("--game")
    ap.add_argument("--bios")
    ap.add_argument("--no-cd-audio", action="store_true")
    ap.add_argument("--timeout", type=int, default=300)
    ap.add_argument("--hires-window", action="store_true",
                    help="scale 4 under a GPU limit of 2048: VRAM at 1x, the display in windows")
    ap.add_argument("--filters", action="store_true",
                    help="bilinear filtering at scale 4 against nearest at 4 and bilinear at 1")
    a = ap.parse_args()
    errors = []
    if a.filters:
        return filters(a, errors)
    if a.hires_window:
        return hires_window(a, errors)
    for s, lines in ((2, "480"), (4, "960")):
        shots, text = scene_shots(a, {"PSX_INTERNAL_RESOLUTION": lines}, set(range(len(t.SCENES))), "scale%d" % s)
        if "GL context creation failed" in text:
            return missing("no OpenGL 3.3 core context on this machine")
        if "internal scale %dx" % s not in text:
            errors.append("scale %d was not engaged" % s)
        check_downscaled(shots, a.golden, s, errors, a.no_cd_audio)
    check_depth(a, errors)
    return t.report(errors, "")


if __name__ == "__main__":
    sys.exit(main())
