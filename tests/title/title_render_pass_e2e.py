#!/usr/bin/env python3
"""Render passes on the bundled title, end to end (OpenGL on a hidden window
under Xvfb, hold mode of temporal blending at 120 presents per second).

The test build's plugin "test.render-passes" runs the planned in-between
passes of the 3D scene, each calling the title's extra-view routine, with
PSX_RENDER_PASS_VERIFY=1, and two stereo pairs on the scene's still picture.
A second run with the same plugin and no passes is the reference:

- every pass is verified (one check each, no mismatch, VRAM as before) and
  keeps its picture; the window showed pass images;
- the per-frame hashes of main RAM, VRAM and SPU RAM, the TTY log and the
  memory-card file equal the reference's;
- the eyes of the pair offset by -D and +D show the cube shifted by the
  disparity those offsets give, within 1 pixel; the pair at offset 0 has
  identical eyes; a pair the driver sheds on a busy host is asked for again
  and counted as shed.

    title_render_pass_e2e.py --veldrun V --image CUE --game TOML --bios ROM --map EXE

Exit status 0 passes, 1 fails, 77 skips (no OpenGL 3.3 core context).
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import title_e2e  # noqa: E402
from title_plugin_e2e import address_of  # noqa: E402
from missing_tool import missing  # noqa: E402

DISPARITY = 20
# The title's 3D projection (scene_3d.c): focal distance H and the cube's depth.
FOCAL_H, CUBE_Z = 240, 520
DONE = "tty: Power off."


def manifest(options):
    text = ('format_version = 5\nid = "test-render-passes"\nversion = "1.0.0"\nname = "Test render passes"\n'
            'author = "Veldrun"\n\n[[target]]\ngame_id = "VLDR-00001"\n\n'
            '[[feature]]\nid = "passes"\nname = "passes"\ndefault_enabled = true\n')
    for name, value in options:
        text += ('\n[[option]]\nfeature = "passes"\nid = "%s"\nlabel = "%s"\ntype = "integer"\n'
                 'min = 0\nmax = 4294967295\ndefault = %d\n' % (name, name, value))
    return text + '\n[[plugin]]\nfeature = "passes"\nid = "test.render-passes"\n'


def start(a, work, options):
    program = os.path.join(work, "veldrun")
    shutil.copy2(a.veldrun, program)
    # A portable folder: its files stay beside the copied program.
    open(os.path.join(os.path.dirname(program), "portable.txt"), "w").close()
    package = os.path.join(work, "mods", "bundled", "test-render-passes", "1.0.0")
    os.makedirs(package)
    with open(os.path.join(package, "manifest.toml"), "w") as f:
        f.write(manifest(options))
    env = dict(os.environ, SDL_VIDEODRIVER="x11", SDL_AUDIODRIVER="dummy", LIBGL_ALWAYS_SOFTWARE="1",
               PSX_RENDER_PASS_VERIFY="1")
    argv = [program, "--hidden-window", "--renderer", "opengl", "--disc", os.path.abspath(a.image),
            "--game", os.path.abspath(a.game), "--bios", os.path.abspath(a.bios), "--memcard-dir", work]
    out = open(os.path.join(work, "out.txt"), "wb")
    return subprocess.Popen(argv, cwd=work, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                            env=env)


def finish(proc, work, deadline):
    try:
        proc.wait(timeout=max(1, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    with open(os.path.join(work, "out.txt"), "rb") as f:
        return f.read().decode("utf-8", "replace")


def cards(work):
    found = {}
    for name in sorted(os.listdir(work)):
        if name.endswith(".mcd"):
            with open(os.path.join(work, name), "rb") as f:
                found[name] = f.read()
    return found


def lines(text, prefix):
    return [l for l in text.splitlines() if l.startswith(prefix)]


def check_passes(text, errors):
    for l in lines(text, "test plugin: PROBLEM"):
        errors.append(l)
    m = re.search(r"test plugin: summary pass_frames (\d+) attempts (\d+) kept (\d+) problems (\d+) "
                  r"verify_checks (\d+) verify_mismatch (\d+) aborted (\d+) promotions (\d+) pass_presents (\d+)",
                  text)
    if not m:
        errors.append("no pass summary")
        return
    frames, attempts, kept, problems, checks, mismatch, aborted, promotions, presents = map(int, m.groups())
    print("in-between passes: %d in %d frames, %d verification checks, %d slots promoted, %d pass images shown"
          % (attempts, frames, checks, promotions, presents))
    if attempts < 1 or kept != attempts or problems or aborted:
        errors.append("passes: %d run, %d kept, %d problems, %d aborted" % (attempts, kept, problems, aborted))
    # Each in-between pass and each stereo eye is checked once.
    eyes = 2 * len(re.findall(r"test plugin: stereo offset ", text))
    if checks != attempts + eyes or mismatch:
        errors.append("verification: %d checks for %d passes and %d eyes, %d mismatches"
                      % (checks, attempts, eyes, mismatch))
    if promotions < 1 or presents < 1:
        errors.append("the window showed no pass image (%d promotions, %d presents)" % (promotions, presents))


def check_stereo(text, errors):
    pairs = {}
    for m in re.finditer(r"test plugin: stereo offset (-?\d+) eyes (\d+)x(\d+) centroid (\S+) (\S+) identical (\d) "
                         r"views (-?\d+) (-?\d+)", text):
        pairs[int(m.group(1))] = (float(m.group(4)), float(m.group(5)), int(m.group(6)), int(m.group(7)),
                                  int(m.group(8)))
    for l in lines(text, "test plugin: stereo "):
        if l.startswith("test plugin: stereo pair refused") or "unreadable" in l:
            errors.append(l)
    if DISPARITY not in pairs or 0 not in pairs:
        errors.append("stereo pairs missing: %s" % sorted(pairs))
        return
    left, right, identical, view_l, view_r = pairs[DISPARITY]
    want = 2.0 * DISPARITY * FOCAL_H / CUBE_Z
    print("stereo: cube centroid %.2f -> %.2f, shift %.2f px, expected %.2f" % (left, right, right - left, want))
    if identical or abs((right - left) - want) > 1.0 or left < 0 or right < 0:
        errors.append("stereo disparity %.2f px, expected %.2f within 1" % (right - left, want))
    if (view_l, view_r) != (-DISPARITY, DISPARITY):
        errors.append("eye views %d %d" % (view_l, view_r))
    if pairs[0][2] != 1:
        errors.append("the pair at offset 0 has different eyes")
    # Every pair asked for was made and counted once; the driver sheds a pair
    # while the ones before took longer than its frames allow (a busy host),
    # the plugin asks again, and every other attempt is a shed one.
    counts = [tuple(map(int, c)) for c in re.findall(
        r"test plugin: stereo offset -?\d+ .* pairs (\d+) attempts (\d+) shed (\d+) refused (\d+) failed (\d+)",
        text)]
    if not counts or counts[-1][0] != len(counts) or counts[-1][1] != counts[-1][0] + counts[-1][2] or \
            counts[-1][3] or counts[-1][4]:
        errors.append("stereo statistics after %d pairs (pairs, attempts, shed, refused, failed): %s"
                      % (len(counts), counts[-1:]))
    else:
        print("stereo: %d pairs in %d attempts, %d shed" % counts[-1][:3])


def main():
    if not os.environ.get("DISPLAY"):
        if not shutil.which("xvfb-run"):
            return missing("no xvfb-run")
        return subprocess.call(["xvfb-run", "-a", "-s", "-screen 0 1024x768x24", sys.executable] + sys.argv)
    p = argparse.ArgumentParser()
    p.add_argument("--veldrun", required=True)
    p.add_argument("--image", required=True, help="the scripted disc")
    p.add_argument("--game", required=True)
    p.add_argument("--bios", required=True)
    p.add_argument("--map", required=True, help="the title's executable; its .map sits beside it")
    p.add_argument("--timeout", type=int, default=240)
    a = p.parse_args()
    view = address_of(os.path.splitext(a.map)[0] + ".map", "scene_3d_extra_view")
    if view is None:
        print("FAIL: scene_3d_extra_view is not in the title's map")
        return 1
    root = tempfile.mkdtemp(prefix="firstlight.passes.")
    ok = False
    procs = {}
    try:
        common = [("view", view), ("rate", 120)]
        runs = {"passes": (os.path.join(root, "passes"), common + [("passes", 1), ("stereo", DISPARITY)]),
                "reference": (os.path.join(root, "reference"), common + [("passes", 0), ("stereo", 0)])}
        for name, (work, options) in runs.items():
            os.makedirs(work)
            procs[name] = start(a, work, options)
        deadline = time.monotonic() + a.timeout
        texts = {name: finish(procs[name], runs[name][0], deadline) for name in runs}
        for name, text in texts.items():
            if "GL GPU pipeline ready" not in text:
                return missing("no OpenGL 3.3 core context (%s run)" % name)
        errors = []
        for name, text in texts.items():
            if DONE not in text:
                errors.append("the %s run did not complete" % name)
        with_passes, reference = texts["passes"], texts["reference"]
        check_passes(with_passes, errors)
        check_stereo(with_passes, errors)
        if lines(reference, "test plugin: stereo") or "attempts 0 " not in "".join(lines(reference, "test plugin: summary")):
            errors.append("the reference run ran passes")
        hashes = [lines(t, "test plugin: frame ") for t in (with_passes, reference)]
        if len(hashes[0]) < 960 or hashes[0] != hashes[1]:
            first = next((i for i, (x, y) in enumerate(zip(*hashes)) if x != y), min(map(len, hashes)))
            errors.append("per-frame hashes differ from frame %d of %d/%d: %s | %s"
                          % (first + 1, len(hashes[0]), len(hashes[1]), hashes[0][first:first + 1],
                             hashes[1][first:first + 1]))
        else:
            print("per-frame RAM, VRAM and SPU RAM hashes equal in %d frames" % len(hashes[0]))
        if lines(with_passes, "tty: ") != lines(reference, "tty: "):
            errors.append("the TTY logs differ")
        card = [cards(runs[n][0]) for n in ("passes", "reference")]
        if not card[0] or card[0] != card[1]:
            errors.append("memory-card files differ or are missing: %s / %s" % (sorted(card[0]), sorted(card[1])))
        for e in errors:
            print("FAIL:", e)
        if errors:
            for name, text in texts.items():
                tail = [l for l in text.splitlines() if not l.startswith("test plugin: frame ")][-30:]
                print("---- %s run, last lines:\n%s" % (name, "\n".join(tail)))
            return 1
        ok = True
        print("PASS")
        return 0
    finally:
        for proc in procs.values():
            if proc.poll() is None:
                proc.kill()
        if ok:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
