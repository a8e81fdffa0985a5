#!/usr/bin/env python3
"""Precision geometry on the bundled title's 3D scene (a rotating cube),
checked through the debug server while the scene runs.

    title_precision.py --veldrun V --image DISC --game TOML --bios ROM [--force-interp]

With PSX_GEOMETRY_CORRECTION=1: the start-up line reports it on, every cube
triangle the GPU logs has three precise vertices with a depth, each precise
position lies within a pixel of the vertex the guest sent, and the run-time
commands answer (switches, shadow listing, store ring). The cube turns
slowly (an option of the title) and its logged vertices are compared with a
double-precision projection of the cube over 60 frames: the precise ones
must err less than half as much as the integer ones, and with preserved
projection on at most a quarter. Without it: the line reports all four
features off and no triangle is logged.

Exit status 0 passes, 1 fails, 77 skips.
"""
import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "debug"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
from dbg_client import DebugClient, free_port  # noqa: E402
from title_e2e import Run  # noqa: E402

SKIP = 77
SCENE_3D = "tty: firstlight: scene 1 3D\n"
SCENE_3D_DONE = "tty: firstlight: scene 1 3D done"
TITLE_START = "tty: firstlight: start"
OPTIONS_ADDR = "0x801F0018"  # the title's status block: options word
OPTION_SLOW_CUBE = 1
JITTER_FRAMES = 60


# ---- the title's cube in double precision ----
# The guest builds its rotation from a Q12 sine table; the model repeats that
# integer arithmetic (C's truncating division) so the reference differs from
# the guest only where the GTE rounds.

def _cdiv(a, b):
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b >= 0) else -q


def _sin_q12(a):
    x = a * 25736 // 1024
    x2 = (x * x) >> 14
    term = total = x
    for d in (6, 20, 42, 72):
        term = _cdiv(-((term * x2) >> 14), d)
        total += term
    return (total + 2) >> 2


_QUARTER = [_sin_q12(a) for a in range(1025)]


def isin(a):
    a &= 4095
    if a < 1024:
        return _QUARTER[a]
    if a < 2048:
        return _QUARTER[2048 - a]
    if a < 3072:
        return -_QUARTER[a - 2048]
    return -_QUARTER[4096 - a]


S = 90
CORNERS = [(-S, -S, -S), (S, -S, -S), (-S, S, -S), (S, S, -S), (-S, -S, S), (S, -S, S), (-S, S, S), (S, S, S)]
FACES = [(0, 1, 2, 3), (5, 4, 7, 6), (4, 0, 6, 2), (1, 5, 3, 7), (4, 5, 0, 1), (2, 3, 6, 7)]


def cube_screen(t):
    """Screen positions of the eight corners at slow-rotation frame t."""
    ay, ax = t * 6 + 2400, t * 3 + 2500
    sy, cy, sx, cx = isin(ay), isin(ay + 1024), isin(ax), isin(ax + 1024)
    r = [[cy, (sy * sx) >> 12, (sy * cx) >> 12], [0, cx, -sx], [-sy, (cy * sx) >> 12, (cy * cx) >> 12]]
    out = []
    for v in CORNERS:
        x, y, z = (sum(r[i][j] * v[j] for j in range(3)) / 4096.0 for i in range(3))
        z += 520.0
        out.append((160.0 + 240.0 * x / z, 120.0 + 240.0 * y / z))
    return out


def jitter(tris):
    """RMS screen error of the cube's vertices against the model over the
    first JITTER_FRAMES moving frames: (integer vertices, precise vertices,
    frames used). The integer vertices are what the GPU draws with
    precision geometry off (the guest computes the same words either way)."""
    by_frame = {}
    for t in tris:
        by_frame.setdefault(t["f"], []).append(t)
    frames = {}
    for group in by_frame.values():
        marks = [t for t in group if t["op"] == "0x20" and t["v"][0][3] == 228]
        cube = [t for t in group if int(t["op"], 16) & 0xFC == 0x2C]
        if len(marks) != 1 or not cube:
            continue
        step = marks[0]["v"][0][2]
        if step < 90 and step not in frames:  # the still picture repeats frame 90
            frames[step] = cube
    used = sorted(frames)[:JITTER_FRAMES]
    sums = [0.0, 0.0]
    count = 0
    for step in used:
        model = cube_screen(step)
        for tri in frames[step]:
            best = None
            for face in FACES:
                err = 0.0
                for v in tri["v"]:
                    mx, my = model[face[(v[0] - 1) // 2]]
                    err += (v[2] - mx) ** 2 + (v[3] - my) ** 2
                if best is None or err < best[0]:
                    best = (err, face)
            face = best[1]
            for v in tri["v"]:
                mx, my = model[face[(v[0] - 1) // 2]]
                sums[0] += (v[2] - mx) ** 2 + (v[3] - my) ** 2
                sums[1] += (v[4] / 65536.0 - mx) ** 2 + (v[5] / 65536.0 - my) ** 2
                count += 1
    if not count:
        return None, None, 0
    return (sums[0] / count) ** 0.5, (sums[1] / count) ** 0.5, len(used)


class Title:
    def __init__(self, game, bios):
        self.game, self.bios = game, bios


def start(a, env):
    port = free_port()
    env = dict(env)
    if a.force_interp:
        env["PSX_FORCE_INTERP"] = "1"
    run = Run(a.veldrun, a.image, ["--debug-port", str(port)], env, Title(a.game, a.bios))
    client = DebugClient(port)
    return run, client


def slow_cube(run, client, errors, preserve):
    """Starts the title's slow-rotation cube (and, when asked, preserved
    projection) before the 3D scene begins; False when the title never
    started."""
    if not run.wait_for(TITLE_START, 120):
        errors.append("the title never started")
        return False
    client.request("write_ram", addr=OPTIONS_ADDR, val=OPTION_SLOW_CUBE)
    if preserve:
        client.request("pgxp", preserve_projection=1)
    return True


def measure_jitter(run, client, errors, label):
    """Waits for the 3D scene to end; returns (integer, precise) RMS errors
    or None."""
    if not run.wait_for(SCENE_3D_DONE, 120):
        errors.append("%s: the 3D scene never ended" % label)
        return None
    off, on, frames = jitter(client.request("pgxp_tri_ring", count=16384)["tris"])
    print("%s: vertex error over %d frames: integer %s px, precise %s px" % (label, frames, off, on))
    if frames < JITTER_FRAMES:
        errors.append("%s: only %d frames of slow rotation logged" % (label, frames))
        return None
    return off, on


def check_on(a, errors):
    run, client = start(a, {"PSX_GEOMETRY_CORRECTION": "1"})
    try:
        if not slow_cube(run, client, errors, preserve=False):
            return
        if not run.wait_for(SCENE_3D, 120):
            errors.append("the 3D scene never started")
            return
        if "CORVALE_PRECISION geometry=1 perspective=0 cpu_tracking=0 culling=0" not in run.text():
            errors.append("precision line does not report geometry on")
        time.sleep(1.0)
        ring = client.request("pgxp_tri_ring", count=256)
        tris = ring["tris"]
        if not tris:
            errors.append("no triangle logged in the 3D scene")
        for t in tris:
            if int(t["op"], 16) & 0xFC != 0x2C:
                continue  # the frame marker and the font are not projected
            for v in t["v"]:
                _index, _word, x, y, px, py, precise, z = v
                if not precise or z == 0:
                    errors.append("triangle %d: vertex %s not precise with depth" % (t["seq"], v))
                    break
                if abs(px / 65536.0 - x) >= 1.0 or abs(py / 65536.0 - y) >= 1.0:
                    errors.append("triangle %d: precise (%f, %f) far from (%d, %d)" %
                                  (t["seq"], px / 65536.0, py / 65536.0, x, y))
                    break
        state = client.request("pgxp", tolerance="abc")
        if state["enabled"] != 1 or state["active"] != 1:
            errors.append("pgxp reports tracking off: %s" % state)
        if client.request("pgxp", tolerance="-1")["tolerance"] != -1.0:
            errors.append("tolerance -1 not applied")
        slots = client.request("pgxp_shadow", space="gpr", index=32, count=5)["slots"]
        if [s["key"] for s in slots] != ["0x00000020", "0x00000021"]:
            errors.append("pgxp_shadow gpr 32..: %s" % slots)
        if client.request("pgxp_miss_ring", count=0)["entries"] != []:
            errors.append("pgxp_miss_ring count 0 lists entries")
        client.request("pgxp_store_ring", count=4)
        # Sub-pixel positions alone leave IR1/IR2's truncation in: better
        # than the integer vertices, not yet a quarter of their error.
        result = measure_jitter(run, client, errors, "geometry correction")
        if result and not result[1] < result[0] / 2:
            errors.append("precise error %.3f px is not below half of %.3f px" % (result[1], result[0]))
    finally:
        run.stop()


def check_preserved(a, errors):
    """Geometry correction with preserved projection: the screen vertices
    follow the exact projection of the cube, at most a quarter of the
    integer vertices' error."""
    run, client = start(a, {"PSX_GEOMETRY_CORRECTION": "1"})
    try:
        if not slow_cube(run, client, errors, preserve=True):
            return
        result = measure_jitter(run, client, errors, "preserved projection")
        if result and not result[1] <= result[0] / 4:
            errors.append("precise error %.3f px is more than a quarter of %.3f px" % (result[1], result[0]))
        produced = client.request("geom_correction")["pgxp"]["ppp_produced"]
        if produced == 0:
            errors.append("no preserved projection was produced")
    finally:
        run.stop()


def check_off(a, errors):
    run, client = start(a, {"PSX_GEOMETRY_CORRECTION": "0"})
    try:
        if not run.wait_for(SCENE_3D, 120):
            errors.append("the 3D scene never started (off)")
            return
        if "CORVALE_PRECISION geometry=0 perspective=0 cpu_tracking=0 culling=0" not in run.text():
            errors.append("precision line does not report all off")
        time.sleep(0.5)
        if client.request("pgxp_tri_ring", count=4)["total"] != 0:
            errors.append("triangles logged with precision geometry off")
        reply = client.request("pgxp_store_ring", check=False)
        if reply.get("error") != "pgxp store ring not allocated (engine never armed)":
            errors.append("store ring before any enable: %s" % reply)
        # Turning it on at run time arms the engine.
        if client.request("pgxp", geometry=1)["enabled"] != 1:
            errors.append("pgxp geometry 1 did not enable tracking")
    finally:
        run.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--veldrun", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--game", required=True)
    ap.add_argument("--bios", required=True)
    ap.add_argument("--force-interp", action="store_true")
    a = ap.parse_args()
    if not (os.path.exists(a.veldrun) and os.path.exists(a.image)):
        return SKIP
    errors = []
    check_on(a, errors)
    check_preserved(a, errors)
    check_off(a, errors)
    for e in errors[:20]:
        print("FAIL:", e)
    print("PASS" if not errors else "%d problem(s)" % len(errors))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
