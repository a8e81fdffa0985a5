#!/usr/bin/env python3
"""The GPU and picture diagnostics report what the bundled titles' runs drew.

    title_diag_pictures_e2e.py quads --veldrun V --image DISC --game TOML --bios ROM [--force-interp]
    title_diag_pictures_e2e.py gl    --veldrun V --image DISC --game TOML --bios ROM
    title_diag_pictures_e2e.py wide  --veldrun V --image DISC --game TOML --bios ROM [--opengl]

quads: First Light's 3D scene, headless, held by the title's hold word so
the test moves it on a known number of frames at a time. Without its
shaded-quad option the scene draws no shaded quad and a capture stays empty;
with it, a capture over three frames lists three quads with the corners and
colours the title wrote (on either display buffer), a read ends the capture,
and a capture stops at 32. The frame report, [BENCH] and cadence lines carry
live figures.

gl: the 3D scene on the OpenGL renderer in a hidden window (run under Xvfb),
held by the title's hold word as in quads, with dynamic resolution at 1x..4x and the render thread: `gl_fbo_peek` reads
the scene's pixels, `gl_vram_diff` compares the renderer's VRAM with the
CPU copy, `dynres_check` steps the scale and the VRAM survives, the render
thread reports its presents, and the frame report and cadence lines show the
dynamic-resolution level, the render thread's busy share and the
resampler's fill.

wide: Wide Scene at 16:9 native-wide: `wide_shot`, `screenshot` and the
capture mark write the wide picture, the same as `screenshot_wide_hires`;
on the OpenGL renderer (hidden window) `ws_backdrop_stretch` and
`ws_dbg_stretch` report the stretch the renderer applied; with the title's
`nw_flat_backdrop` switch on, every wide draw is stretched as a backdrop and
the wide picture's side strips stay filled.

Exit status 0 passes, 1 fails, 77 skips.
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "debug"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
from dbg_client import DebugClient, free_port  # noqa: E402
from missing_tool import missing  # noqa: E402
from png_files import png_read  # noqa: E402
from title_e2e import HOLD_ADDR, OPTION_LONG_SCENES, STATUS_ADDR, STATUS_MAGIC, Run, write_word  # noqa: E402

SKIP = 77
OPTIONS_ADDR = "0x801F0018"  # First Light's status block: options word
OPTION_SHADED_QUAD = 8
# Scripted scenes run 160 frames (the first 900): the 3D scene starts at
# total frame 900, and the run is held 20 frames into it.
HOLD_IN_3D = 920
WIDE_STATUS = 0x801F0000  # Wide Scene's status block
QUAD_V = [280, 10, 310, 10, 280, 40, 310, 40]
QUAD_C = ["0xFF0000", "0x00FF00", "0x0000FF", "0xFFFFFF"]


class Program(Run):
    """The program on one disc in a scratch folder, output collected (read
    through title_e2e.Run's text and wait_for)."""

    def __init__(self, a, mode_args, env):
        self.dir = tempfile.mkdtemp(prefix="diagpict.")
        self.out_path = os.path.join(self.dir, "out.txt")
        self.port = free_port()
        full = dict(os.environ, SDL_AUDIODRIVER="dummy", LIBGL_ALWAYS_SOFTWARE="1")
        full.update(env)
        argv = [os.path.abspath(a.veldrun)] + mode_args + [
            "--disc", os.path.abspath(a.image), "--game", os.path.abspath(a.game), "--bios", os.path.abspath(a.bios),
            "--memcard-dir", self.dir, "--debug-port", str(self.port)]
        with open(self.out_path, "wb") as out:
            self.proc = subprocess.Popen(argv, cwd=self.dir, stdout=out, stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL, env=full)
        self.client = DebugClient(self.port, timeout=60)

    def frames(self, n):
        f = self.client.frame()
        self.client.wait_frame_after(f + n, seconds=60, poll=0.01)

    def file(self, path):
        return path if os.path.isabs(path) else os.path.join(self.dir, path)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def report_values(text, key):
    """Every value of key=... on the frame report lines."""
    return [float(m) for m in re.findall(r"^veldrun: frames=.* %s=([-0-9.]+)" % key, text, re.M)]


def cadence_values(text, key):
    return [float(m) for m in re.findall(r"^veldrun: runtime cadence: .*?\b%s=\+?([-0-9.]+)" % key, text, re.M)]


def title_status(c):
    """First Light's status block: magic, scene, phase, frame, result, total frames, options, hold."""
    return c.mem_words(STATUS_ADDR, 8)


def hold_until(p, total):
    """Lets the held title draw up to total frames, then waits until it
    holds there again."""
    c = p.client
    write_word(c, HOLD_ADDR, total)
    deadline = time.monotonic() + 120
    while True:
        st = title_status(c)
        if st[5] >= total:
            if st[5] != total:
                raise AssertionError("the title ran past its hold: %d frames, held at %d" % (st[5], total))
            return st
        if time.monotonic() > deadline or p.proc.poll() is not None:
            raise AssertionError("the title never reached frame %d (status %r)" % (total, st))
        time.sleep(0.01)


def arm_hold(p, errors):
    """Long scenes and the hold in the 3D scene, written until they read back
    after the title has started (its loading clears the block); the 3D scene
    begins 900 frames after that. Returns the status words once the title
    holds there, None (with the error) otherwise."""
    c = p.client
    deadline = time.monotonic() + 180
    while time.monotonic() < deadline and p.proc.poll() is None:
        st = title_status(c)
        if st[0] == STATUS_MAGIC and st[6] == OPTION_LONG_SCENES and st[7] == HOLD_IN_3D:
            if st[5] >= HOLD_IN_3D:
                errors.append("the hold was set only after frame %d" % st[5])
                return None
            st = hold_until(p, HOLD_IN_3D)
            if st[1] != 1:
                errors.append("held at frame %d in scene %d, not the 3D scene" % (st[5], st[1]))
                return None
            return st
        c.request("write_ram", addr=OPTIONS_ADDR, val=OPTION_LONG_SCENES)
        write_word(c, HOLD_ADDR, HOLD_IN_3D)
        time.sleep(0.005)
    errors.append("the title never started with its hold set")
    return None


def check_quads(p, errors):
    c = p.client
    st = arm_hold(p, errors)
    if st is None:
        return
    total = st[5]
    c.request("capture_quads")
    total += 4
    hold_until(p, total)
    empty = c.request("get_quads")
    if empty["count"] != 0:
        errors.append("the 3D scene draws no shaded quad, yet %d were captured" % empty["count"])
    c.request("write_ram", addr=OPTIONS_ADDR, val=OPTION_LONG_SCENES | OPTION_SHADED_QUAD)
    c.request("capture_quads")
    total += 3
    hold_until(p, total)
    got = c.request("get_quads")
    print("get_quads: count %d, first %r" % (got["count"], got["quads"][:1]))
    if got["count"] != 3 or len(got["quads"]) != 3:
        errors.append("3 frames with one shaded quad each captured %d" % got["count"])
    for q in got["quads"]:
        v = q["v"]
        # Drawn into either display buffer: the second has its offset 240 lower.
        if v[0::2] != QUAD_V[0::2] or [y % 240 for y in v[1::2]] != QUAD_V[1::2] or q["c"] != QUAD_C:
            errors.append("captured quad %r is not the one the title draws (%r, %r)" % (q, QUAD_V, QUAD_C))
            break
    total += 3
    hold_until(p, total)
    again = c.request("get_quads")
    if again["count"] != got["count"]:
        errors.append("a read did not end the capture: %d then %d" % (got["count"], again["count"]))
    c.request("capture_quads")
    total += 40
    st = hold_until(p, total)
    full = c.request("get_quads")
    if full["count"] != 32 or len(full["quads"]) != 32:
        errors.append("40 frames captured %d quads (%d listed), want the 32 a capture holds" %
                      (full["count"], len(full["quads"])))
    if st[1] != 1:
        errors.append("the captures ran outside the 3D scene (scene %d)" % st[1])
    write_word(c, HOLD_ADDR, 0)


def check_report_lines(text, errors):
    fps = report_values(text, "fps")
    if not fps or max(fps) <= 0:
        errors.append("frame report lines missing or without frames: %r" % fps)
    bench = re.search(r"^\[BENCH\] .*autocapture_main_ms=([0-9.]+) provider_poll_ms=([0-9.]+)", text, re.M)
    if not bench:
        errors.append("no [BENCH] line")
    elif float(bench.group(1)) <= 0 or float(bench.group(2)) <= 0:
        errors.append("[BENCH] autocapture %s ms, provider poll %s ms: both run every frame" % bench.groups())
    if not cadence_values(text, "autocapture"):
        errors.append("no cadence line")


def mode_quads(a, errors):
    env = {"PSX_FRAME_REPORT_MS": "250", "PSX_RUNTIME_PERF_DIAG": "1", "PSX_RUNTIME_PERF_DIAG_MS": "250",
           "PSX_BENCH_WINDOW": "30:90"}
    if a.force_interp:
        env["PSX_FORCE_INTERP"] = "1"
    p = Program(a, ["--headless"], env)
    try:
        p.client.wait_listening(60)
        try:
            check_quads(p, errors)
        except AssertionError as e:
            errors.append(str(e))
        if errors:
            return
        p.frames(30)
        check_report_lines(p.text(), errors)
    finally:
        if errors:
            print(p.text()[-3000:])
        p.stop()


def check_gl_reads(p, errors):
    c = p.client
    peek = c.request("gl_fbo_peek", x=96, y=56, w=128, h=128, check=False)
    if not peek.get("ok"):
        errors.append("gl_fbo_peek on the OpenGL renderer: %r" % peek)
    else:
        values = set(re.findall(r"[0-9a-f]{4}", peek["hex"]))
        print("gl_fbo_peek: %d distinct values, pending %r, pack %r" % (len(values), peek["pending"], peek["pack"]))
        if len(peek["hex"]) != 128 * 128 * 4 or len(values) < 8:
            errors.append("gl_fbo_peek over the cube: %d hex digits, %d distinct values" %
                          (len(peek["hex"]), len(values)))
        if len(peek["pending"]) != 5 or len(peek["pack"]) != 5:
            errors.append("pending %r / pack %r are not five numbers" % (peek["pending"], peek["pack"]))
    bad = c.request("gl_fbo_peek", x=1000, w=100, check=False)
    if bad.get("error") != "GL pipeline inactive or rect out of range":
        errors.append("gl_fbo_peek past the right edge: %r" % bad)
    diff = c.request("gl_vram_diff", check=False)
    if not diff.get("ok"):
        errors.append("gl_vram_diff on the OpenGL renderer: %r" % diff)
    else:
        print("gl_vram_diff: %d mismatches in %r" % (diff["mismatches"], diff["bbox"]))
        n, box = diff["mismatches"], diff["bbox"]
        if n == 0 and (box != [1024, 512, -1, -1] or diff["samples_xy_fbo_cpu"]):
            errors.append("no mismatch but bbox %r, samples %r" % (box, diff["samples_xy_fbo_cpu"]))
        if n and (box[2] < box[0] or (box[2] - box[0] + 1) * (box[3] - box[1] + 1) < n or
                  not diff["samples_xy_fbo_cpu"]):
            errors.append("%d mismatches do not fit bbox %r / samples %r" % (n, box, diff["samples_xy_fbo_cpu"]))
        for x, y, fbo, cpu in diff["samples_xy_fbo_cpu"]:
            if fbo == cpu or not (box[0] <= x <= box[2] and box[1] <= y <= box[3]):
                errors.append("sample %r is not a mismatch inside the bbox" % [x, y, fbo, cpu])
                break


def check_dynres(p, errors):
    c = p.client
    before = c.request("dynres")
    check = c.request("dynres_check", seq="2,1,4,abc", check=False)
    print("dynres_check: %r" % check)
    if not check.get("ok"):
        errors.append("dynres_check with dynamic resolution on: %r" % check)
        return
    steps = check["steps"]
    if [s["to"] for s in steps] != [2, 1, 4, 0] or [s["level"] for s in steps] != [2, 1, 4, 1]:
        errors.append("dynres_check steps %r: want levels 2, 1, 4, 1 ('abc' steps to 1)" % steps)
    if any(not s["ok"] or not s["same"] for s in steps) or check["mismatches"]:
        errors.append("VRAM changed over the scale steps: %r" % check)
    if not re.fullmatch(r"[0-9a-f]{16}", check["hash0"]):
        errors.append("hash0 %r" % check["hash0"])
    after = c.request("dynres")
    if check["restored"] != before["level"] and check["restored"] != after["level"]:
        errors.append("restored %r, level before %r after %r" % (check["restored"], before["level"], after["level"]))
    if c.request("dynres_check", check=False).get("error") != "need seq":
        errors.append("dynres_check without seq is not refused")


def check_render_thread(p, errors, step):
    first = p.client.request("render_thread")
    step(10)
    second = p.client.request("render_thread")
    if "presents_stale" not in second or second["presents_stale"] < 0:
        errors.append("render_thread lacks presents_stale: %r" % second)
    if second["presents"] <= first["presents"]:
        errors.append("presents did not rise over 10 frames: %r then %r" % (first["presents"], second["presents"]))


def mode_gl(a, errors):
    env = {"PSX_RENDER_THREAD": "1", "PSX_INTERNAL_RESOLUTION": "960", "PSX_DYNRES": "1", "PSX_DYNRES_MIN": "240",
           "PSX_FRAME_REPORT_MS": "250", "PSX_RUNTIME_PERF_DIAG": "1", "PSX_RUNTIME_PERF_DIAG_MS": "250"}
    p = Program(a, ["--renderer", "opengl", "--hidden-window"], env)
    try:
        if not p.wait_for("CORVALE_RENDERER", 60):
            errors.append("the program did not start")
            return
        if "renderer=opengl" not in p.text():
            return missing("no OpenGL 3.3 core context")
        p.client.wait_listening(60)
        try:
            st = arm_hold(p, errors)
            if st is None:
                return
            # The title draws a given number of frames at a time and holds
            # its picture while the test looks, however fast the run goes.
            held = [st[5]]

            def step(n):
                held[0] += n
                hold_until(p, held[0])

            step(5)
            check_gl_reads(p, errors)
            check_dynres(p, errors)
            check_render_thread(p, errors, step)
            step(40)
            if title_status(p.client)[1] != 1:
                errors.append("the checks ran outside the 3D scene")
            write_word(p.client, HOLD_ADDR, 0)
        except AssertionError as e:
            errors.append(str(e))
            return
        text = p.text()
        if not [v for v in report_values(text, "dynres") if v > 0]:
            errors.append("frame report dynres never above 0 with dynamic resolution on: %r" %
                          report_values(text, "dynres"))
        busy = [float(m) for m in re.findall(r"^veldrun: frames=.* render_busy=([0-9.]+)%", text, re.M)]
        if not [v for v in busy if v > 0]:
            errors.append("frame report render_busy never above 0 with the render thread: %r" % busy)
        fill = cadence_values(text, "audio_fill")
        if not [v for v in fill if v > 0]:
            errors.append("cadence audio_fill never above 0 with the resampler running: %r" % fill)
    finally:
        if errors:
            print(p.text()[-3000:])
        p.stop()
    return 0


def wide_status(client):
    words = client.request("mem_words", addr="0x%08X" % WIDE_STATUS, count=3)["words"]
    return int(words[1], 16), int(words[2], 16)


def check_wide_pictures(p, errors):
    c = p.client
    ref = c.request("screenshot_wide_hires", path="ref.png")
    golden = png_read(p.file(ref["path"]))
    w, h, rows = golden
    distinct = len(set(bytes(r) for r in rows))
    if (w, h) != (426, 240) or distinct < 8:
        errors.append("reference wide picture %dx%d with %d distinct rows" % (w, h, distinct))
    for name, reply in (("wide_shot", c.request("wide_shot", path="wide.png")),
                        ("screenshot", c.request("screenshot", path="shot.png"))):
        pic = png_read(p.file(reply["path"]))
        if (reply["width"], reply["height"]) != (426, 240) or pic != golden:
            errors.append("%s: %rx%r, %s the wide surface's picture" %
                          (name, reply["width"], reply["height"], "same as" if pic == golden else "differs from"))
    mark = c.request("capture_mark", op="mark")
    c.request("capture_mark", op="release")
    path = p.file(mark.get("wide_path", ""))
    if not mark.get("wide_ok") or not os.path.isfile(path):
        errors.append("capture mark wrote no wide picture: %r" % mark)
    elif png_read(path)[:2] != (426, 240):
        errors.append("capture mark picture %r" % (png_read(path)[:2],))


def check_stretch(p, errors):
    c = p.client
    plain = c.request("ws_backdrop_stretch")["dbg"]
    print("ws_backdrop_stretch: %r" % plain)
    want = {"wide_cur": 1, "base": 320, "wide_w": 426, "off": 53}
    if any(plain[k] != v for k, v in want.items()) or plain["prims"] <= 0:
        errors.append("the renderer's stretch record %r: want %r and wide draws" % (plain, want))
    # Debug mode 7 tags every packet: the renderer stretches the wide draws.
    c.request("ws_dbg_stretch", mode=7)
    p.frames(4)
    dbg = c.request("ws_dbg_stretch")
    tagged = c.request("ws_backdrop_stretch")["dbg"]
    print("with every packet tagged: applied %d of %d" % (tagged["applied"], tagged["prims"]))
    if tagged["applied"] <= 0 or dbg["applied"] != tagged["applied"]:
        errors.append("tagged packets: applied %r / %r of %r wide draws" %
                      (dbg["applied"], tagged["applied"], tagged["prims"]))
    c.request("ws_dbg_stretch", mode=0)
    c.request("ws_backdrop_stretch", mode=0)


def flat_backdrop_game(a):
    """A copy of the title's package whose game.toml turns nw_flat_backdrop on."""
    folder = tempfile.mkdtemp(prefix="diagpict.flat.")
    package = os.path.join(folder, "package")
    shutil.copytree(os.path.dirname(os.path.abspath(a.game)), package)
    toml = os.path.join(package, os.path.basename(a.game))
    with open(toml) as f:
        text = f.read()
    if "\n[widescreen]\n" not in text:
        return None
    with open(toml, "w") as f:
        f.write(text.replace("\n[widescreen]\n", "\n[widescreen]\nnw_flat_backdrop = true\n", 1))
    return toml


def check_flat_backdrop(a, errors):
    toml = flat_backdrop_game(a)
    if not toml:
        errors.append("flat backdrop: the title's game.toml has no [widescreen] table")
        return
    flat = argparse.Namespace(**dict(vars(a), game=toml))
    p = Program(flat, ["--renderer", "opengl", "--hidden-window"], {"PSX_RENDER_THREAD": "1"})
    try:
        p.client.wait_listening(seconds=30)
        deadline = time.monotonic() + 120
        while wide_status(p.client) < (1, 30):
            if time.monotonic() > deadline:
                errors.append("flat backdrop: Wide Scene's 3D scene never held")
                return
            time.sleep(0.05)
        p.client.request("display_aspect", num=16, den=9)
        p.client.request("ws_nw", on=1)
        p.frames(6)
        st = p.client.request("ws_backdrop_stretch")["dbg"]
        print("flat backdrop: applied %d of %d wide draws" % (st["applied"], st["prims"]))
        if st["prims"] <= 0 or st["applied"] != st["prims"]:
            errors.append("flat backdrop: %r of %r wide draws stretched" % (st["applied"], st["prims"]))
        reply = p.client.request("screenshot_wide_hires", path="flat.png")
        w, h, rows = png_read(p.file(reply["path"]))
        black = sum(1 for y in range(h) for x in list(range(0, 53)) + list(range(w - 53, w))
                    if rows[y][3 * x:3 * x + 3] == bytes(3))
        # The background fill covers the strips; what is drawn there (the
        # edge object, its outlines) may be dark, an unfilled strip is black.
        print("flat backdrop: %d of %d side-strip pixels black" % (black, 106 * h))
        if (w, h) != (426, 240) or black * 10 > 106 * h:
            errors.append("flat backdrop: %dx%d wide picture, %d black pixels in the side strips" % (w, h, black))
    finally:
        if errors:
            print(p.text()[-3000:])
        p.stop()
        shutil.rmtree(os.path.dirname(os.path.dirname(toml)), ignore_errors=True)


def mode_wide(a, errors):
    mode = ["--renderer", "opengl", "--hidden-window"] if a.opengl else ["--headless"]
    p = Program(a, mode, {"PSX_RENDER_THREAD": "1"})
    try:
        p.client.wait_listening(seconds=30)
        if a.opengl and (not p.wait_for("CORVALE_RENDERER", 60) or "renderer=opengl" not in p.text()):
            return missing("no OpenGL 3.3 core context")
        deadline = time.monotonic() + 120
        while wide_status(p.client) < (1, 30):
            if time.monotonic() > deadline:
                errors.append("Wide Scene's 3D scene never held")
                return 0
            time.sleep(0.05)
        p.client.request("display_aspect", num=16, den=9)
        p.client.request("ws_nw", on=1)
        p.frames(6)
        check_wide_pictures(p, errors)
        if a.opengl:
            check_stretch(p, errors)
    finally:
        if errors:
            print(p.text()[-3000:])
        p.stop()
    if a.opengl and not errors:
        check_flat_backdrop(a, errors)
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=["quads", "gl", "wide"])
    ap.add_argument("--veldrun", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--game", required=True)
    ap.add_argument("--bios", required=True)
    ap.add_argument("--force-interp", action="store_true")
    ap.add_argument("--opengl", action="store_true")
    a = ap.parse_args()
    if not all(os.path.exists(x) for x in (a.veldrun, a.image, a.game, a.bios)):
        return SKIP
    errors = []
    try:
        status = {"quads": mode_quads, "gl": mode_gl, "wide": mode_wide}[a.mode](a, errors)
    except Exception as e:  # noqa: BLE001 - every failure is reported
        errors.append("%s: %s" % (type(e).__name__, e))
        status = 0
    if status:
        return status
    for e in errors[:20]:
        print("FAIL:", e)
    print("PASS" if not errors else "%d problem(s)" % len(errors))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
