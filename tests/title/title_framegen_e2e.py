#!/usr/bin/env python3
"""Smooth motion (frame generation) on the OpenGL back end, hidden window
under Xvfb, First Light scripted.

With the render thread: the "on" line, and in the 3D scene one generated
frame shown per real frame (the output refreshes twice per real frame); the
capture pairs the scene's GTE vertices between frames. Without the render
thread: the "off" line and nothing generated.

Screenshots are taken where generated frames are shown: a burst of
PSX_PRESENT_SHOT_BURST frames over the scene holds generated ('g') and real
('r') frames, and with PSX_PRESENT_SHOT_GENERATED a single shot is taken of
a generated frame.

A display drawn in a high-resolution window gets no in-between frames: the
refusal is reported and generation never runs for it.

    title_framegen_e2e.py --veldrun V --image DISC --game TOML --bios ROM

Exit status 0 passes, 1 fails, 77 skips (no OpenGL 3.3 core context).
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "debug"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
from dbg_client import DebugClient, free_port  # noqa: E402
from missing_tool import missing  # noqa: E402

SKIP = 77
TITLE_START = "tty: firstlight: start"
OPTIONS_ADDR = "0x801F0018"  # the title's status block: options word
ON_LINE = "veldrun: Smooth motion (frame generation) on (render thread, from surplus only)"
OFF_LINE = "veldrun: Smooth motion (frame generation) needs the render thread; off"

# The scene the in-between frames are judged on. The slow-turning cube runs
# at the guest's 60 frames per second, so a 120 Hz output leaves one free
# refresh per real frame; its eight corners are too few for the camera
# solver, so generation is forced (the real frame is then shown again in
# between). A 30 fps moving-camera scene would use refresh 60, flips 2 and
# no force.
SCENE = {
    "line": "tty: firstlight: scene 1 3D\n",
    "options": 1,  # OPTION_SLOW_CUBE
    "refresh_hz": "120",
    "flips": 1,
    "force": True,
}


BURST = 16


def take_shot(client, work):
    """Stages a present shot ("shot" in the run's folder) and waits for it to
    be served; the reply of present_shot_seq, or None when it never was."""
    before = client.request("present_shot_seq").get("seq", 0)
    client.request("present_shot", path=os.path.join(work, "shot.png"))
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        reply = client.request("present_shot_seq")
        if reply.get("seq", 0) > before:
            return reply
        time.sleep(0.2)
    return None


def run(a, env_extra, drop, scene, samples, shoot=False):
    """Starts the title, waits for the scene and samples frame_gen; with
    shoot, takes a present shot after the samples and samples once more."""
    work = tempfile.mkdtemp(prefix="framegen.")
    port = free_port()
    env = dict(os.environ, LIBGL_ALWAYS_SOFTWARE="1", SDL_AUDIODRIVER="dummy", PSX_FRAME_GEN="1",
               PSX_GEOMETRY_CORRECTION="1", **env_extra)
    for name in drop:
        env.pop(name, None)
    argv = [a.veldrun, "--disc", a.image, "--game", a.game, "--bios", a.bios, "--memcard-dir", work,
            "--renderer", "opengl", "--hidden-window", "--debug-port", str(port)]
    log = os.path.join(work, "out.txt")

    def text():
        with open(log, "rb") as f:
            return f.read().decode(errors="replace")

    def wait_for(line, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and p.poll() is None:
            if line in text():
                return True
            time.sleep(0.2)
        return line in text()

    failures, stats = [], []
    shot = {}
    with open(log, "wb") as out:
        p = subprocess.Popen(argv, cwd=work, env=env, stdout=out, stderr=subprocess.STDOUT)
        try:
            if not wait_for(TITLE_START, 120):
                failures.append("the title never started")
            else:
                client = DebugClient(port)
                if scene:
                    client.request("write_ram", addr=OPTIONS_ADDR, val=scene["options"])
                    if not wait_for(scene["line"], 120):
                        failures.append("the scene never began")
                    time.sleep(0.5)  # past the scene's first frames
                for _ in range(samples):
                    stats.append(client.request("frame_gen"))
                    time.sleep(0.5)
                if shoot:
                    shot["reply"] = take_shot(client, work)
                    shot["stats"] = client.request("frame_gen")
                    shot["files"] = sorted(n for n in os.listdir(work) if n.startswith("shot"))
        finally:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
    return text(), stats, failures, shot


def check_burst(shot, failures):
    """The burst's files: BURST frames, generated ones among them, named
    shot.png_<index>_<r|g>_f<frame>.png."""
    reply, files = shot.get("reply"), shot.get("files", [])
    print("burst: %r files %s" % (reply, files))
    if not reply or reply.get("wrote") != 1:
        failures.append("burst: not written: %r" % reply)
    kinds = [n.split("_")[2] for n in files if n.count("_") >= 3]
    if len(files) != BURST or len(kinds) != BURST:
        failures.append("burst: %d files, not %d: %s" % (len(files), BURST, files))
    if "g" not in kinds or "r" not in kinds:
        failures.append("burst: no generated and real frames both: %s" % files)
    if shot.get("stats", {}).get("generated_shots", 0) != kinds.count("g"):
        failures.append("burst: generated_shots %r for %d 'g' files"
                        % (shot.get("stats", {}).get("generated_shots"), kinds.count("g")))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--veldrun", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--game", required=True)
    ap.add_argument("--bios", required=True)
    a = ap.parse_args()

    extra = {"PSX_RENDER_THREAD": "1", "PSX_HOST_REFRESH_HZ": SCENE["refresh_hz"],
             "PSX_PRESENT_SHOT_BURST": str(BURST)}
    if SCENE["force"]:
        extra["PSX_FRAME_GEN_FORCE"] = "1"
    drop = ["PSX_PRESENT_SHOT_GENERATED"] + ([] if SCENE["force"] else ["PSX_FRAME_GEN_FORCE"])
    output, stats, failures, shot = run(a, extra, drop, SCENE, 6, shoot=True)
    if "OpenGL context created" not in output:
        return missing("no OpenGL context")
    if "veldrun: render thread on (OpenGL," not in output:
        failures.append("the render thread did not start")
    if ON_LINE not in output:
        failures.append("'on' line missing")
    if OFF_LINE in output:
        failures.append("'off' line printed with the render thread")
    if len(stats) >= 2:
        first, last = stats[0], stats[-1]
        gen = last.get("generated", 0) - first.get("generated", 0)
        real = last.get("real", 0) - first.get("real", 0)
        print("frame_gen over the scene: generated %d real %d flips %s dups %s last_n %s slots %s flip_vblanks %s "
              "flushed %s np %s end_phase %s pairs %s reject_why %r noplan_why %r" %
              (gen, real, last.get("flips"), last.get("dups"), last.get("last_n"), last.get("slots"),
               last.get("flip_vblanks"), last.get("flushed"), last.get("np"), last.get("end_phase"),
               last.get("pairs"), last.get("reject_why"), last.get("noplan_why")))
        if last.get("enabled") != 1 or last.get("forced") != (1 if SCENE["force"] else 0):
            failures.append("switches: %r" % last)
        if last.get("flip_vblanks") != SCENE["flips"] or last.get("slots") != SCENE["flips"] + 1:
            failures.append("flip count or slots wrong: %r %r" % (last.get("flip_vblanks"), last.get("slots")))
        if last.get("last_n") != 1:
            failures.append("not one in-between frame per real frame: last_n %r" % last.get("last_n"))
        if not real > 0 or not gen > 0:
            failures.append("no frames shown through frame generation: generated %d real %d" % (gen, real))
        # Every held real frame follows at most one generated frame, and most
        # real frames get theirs (a frame may end early when the render
        # thread falls behind under load).
        if gen > real + 1 or gen * 2 < real:
            failures.append("generated %d for %d real frames" % (gen, real))
        if not any(s.get("pairs", 0) > 0 for s in stats):
            failures.append("the scene's vertices were never paired between frames")
    elif not failures:
        failures.append("no statistics read")
    if "OpenGL context created" in output and not failures:
        check_burst(shot, failures)

    # A single shot with PSX_PRESENT_SHOT_GENERATED waits for a generated frame.
    gen_extra = dict(extra, PSX_PRESENT_SHOT_GENERATED="1")
    del gen_extra["PSX_PRESENT_SHOT_BURST"]
    output3, _, failures3, shot3 = run(a, gen_extra, drop[1:] + ["PSX_PRESENT_SHOT_BURST"], SCENE, 1, shoot=True)
    failures += ["generated shot: " + f for f in failures3]
    reply3, taken3 = shot3.get("reply"), shot3.get("stats", {}).get("generated_shots")
    print("generated-only shot: %r files %s generated_shots %r" % (reply3, shot3.get("files"), taken3))
    if not failures3 and (not reply3 or reply3.get("wrote") != 1 or shot3.get("files") != ["shot.png"] or taken3 != 1):
        failures.append("generated shot: not taken of a generated frame: %r %r %r" % (reply3, shot3.get("files"), taken3))

    # A high-resolution window display (VRAM at 1x, the display drawn at 4x in
    # its own window) gets no in-between frames: frame generation stays on,
    # names the reason and shows every real frame as it comes.
    hires_extra = dict(extra, PSX_INTERNAL_RESOLUTION="960", PSX_GL_MAX_DIM="2048")
    del hires_extra["PSX_PRESENT_SHOT_BURST"]
    output4, stats4, failures4, _ = run(a, hires_extra, drop + ["PSX_PRESENT_SHOT_BURST"], SCENE, 3)
    failures += ["high-resolution window: " + f for f in failures4]
    if "(high-resolution window)" not in output4:
        failures.append("high-resolution window: the mode was not chosen")
    if ON_LINE not in output4:
        failures.append("high-resolution window: 'on' line missing")
    if len(stats4) >= 2:
        first, last = stats4[0], stats4[-1]
        print("high-resolution window: generated %r real %r noplan_why %r" %
              (last.get("generated"), last.get("real"), last.get("noplan_why")))
        if last.get("enabled") != 1:
            failures.append("high-resolution window: generation switched off: %r" % last)
        if last.get("noplan_why") != "high-resolution window":
            failures.append("high-resolution window: refusal %r" % last.get("noplan_why"))
        if last.get("generated") != 0 or last.get("real") != first.get("real"):
            failures.append("high-resolution window: frames went through generation: %r" % last)
    elif not failures4:
        failures.append("high-resolution window: no statistics read")

    # Without the render thread: the off line, nothing generated.
    output2, stats2, failures2, _ = run(a, {}, ["PSX_RENDER_THREAD", "PSX_FRAME_GEN_FORCE", "PSX_PRESENT_SHOT_BURST",
                                                "PSX_PRESENT_SHOT_GENERATED"], None, 1)
    failures += ["no render thread: " + f for f in failures2]
    if OFF_LINE not in output2:
        failures.append("no render thread: 'off' line missing")
    if ON_LINE in output2:
        failures.append("no render thread: 'on' line printed")
    if stats2 and (stats2[-1].get("enabled") != 0 or stats2[-1].get("generated") != 0):
        failures.append("no render thread: generation ran: %r" % stats2[-1])

    for f in failures:
        print("FAIL:", f)
    if failures:
        print(output[-3000:])
        print(output2[-1500:])
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
