#!/usr/bin/env python3
"""Precision geometry on the bundled title's 3D scene (a rotating cube),
checked through the debug server while the scene runs.

    title_precision.py --veldrun V --image DISC --game TOML --bios ROM [--force-interp]

With PSX_GEOMETRY_CORRECTION=1: the start-up line reports it on, every cube
triangle the GPU logs has three precise vertices with a depth, each precise
position lies within a pixel of the vertex the guest sent, and the run-time
commands answer (switches, shadow listing, store ring). Without it: the
line reports all four features off and no triangle is logged.

Exit status 0 passes, 1 fails, 77 skips.
"""
import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "debug"))
from dbg_client import DebugClient, free_port  # noqa: E402
from title_e2e import Run  # noqa: E402

SKIP = 77
SCENE_3D = "tty: firstlight: scene 1 3D\n"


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


def check_on(a, errors):
    run, client = start(a, {"PSX_GEOMETRY_CORRECTION": "1"})
    try:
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
    check_off(a, errors)
    for e in errors[:20]:
        print("FAIL:", e)
    print("PASS" if not errors else "%d problem(s)" % len(errors))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
