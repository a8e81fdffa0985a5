#!/usr/bin/env python3
"""Settings a player or a porting team sets reach the running program: one run
of First Light per row, with the key in a scratch settings.toml (beside a copy
of the program), in a scratch copy of the title's game.toml or in the
environment, each compared with the same run without the key. The effect is a
start-up line, a refusal, a debug reply (renderer switches, pads, scheduler,
GTE, latency, dynres) or the window's title. Rows that need a window (window
title, audio device, OpenGL) run on a hidden window and need an X display (Xvfb).

    title_settings_e2e.py --veldrun V --image DISC --package DIR --bios ROM [--rows TEXT]

--rows runs only the rows whose name holds TEXT.

DIR is the title's package folder (game.toml, VLDR_000.01, seeds.txt).
Exit status 0 passes, 1 fails, 77 skips (no X display for the window rows).
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
from dbg_client import DebugClient, free_port  # noqa: E402

SKIP = 77
TITLE = "Veldrun Settings Check"
SHADOW_LINE = "veldrun: SPU float-shadow enabled (verified-enhancement)"
RT_LINE = "veldrun: render thread requested but not started"
# The environment switches that cover the keys under test start unset.
COVERING_ENV = ("PSX_RENDER_THREAD", "PSX_SCANLINES", "PSX_SCANLINE_STRENGTH", "PSX_AUDIO_SHADOW",
                "VELDRUN_AUDIO_LEGACY", "PSX_FRAME_GEN", "PSX_TEXTURE_LOD", "PSX_ANISO", "PSX_ACCURATE_BLENDING",
                "PSX_DITHERING", "PSX_FMV_CHROMA", "PSX_GL_TEXWIN_BATCH", "PSX_PGXP_DEPTH", "PSX_PGXP_COLOR",
                "PSX_PGXP_SEAM", "PSX_PGXP_DEPTH_THRESHOLD", "PSX_SUPERSAMPLE", "PSX_INTERNAL_RESOLUTION",
                "PSX_HLE_SCHEDULER", "PSX_PRECISE_SLICE", "PSX_PRECISE_ALWAYS", "PSX_GTE_FOV_SCALE",
                "PSX_LOW_LATENCY_INPUT", "PSX_DYNRES", "PSX_DYNRES_MIN", "PSX_DYNRES_FORCE", "PSX_DYNRES_TRACE",
                "PSX_LOAD_SLOT", "PSX_GL_MAX_DIM", "PSX_GL_FORCE_CPU_PRESENT",
                "PSX_HOST_REFRESH_HZ", "PSX_HOST_REFRESH_MAX_HZ")
VSYNC_ON = "veldrun: present cadence: driver vsync (60.0 Hz panel"
SCHED_HLE = "veldrun: thread scheduler = HLE (deterministic TCB)"
SCHED_LLE = "veldrun: thread scheduler = LLE (host fibers)"
# The five keys the title's vsync-query table needs together, with two event-horizon sites and one extra.
VSYNC_QUERY = ("[load_accel.vsync_query]\nfunc = \"80010000\"\ncounter_addr = \"80010100\"\n"
               "gpustat_ptr_addr = \"80010104\"\ntimer1_ptr_addr = \"80010108\"\ntimer1_cache_addr = \"8001010C\"\n")


class Result:
    def __init__(self, out, status, replies, folder):
        self.out, self.status, self.replies, self.folder = out, status, replies, folder


def window_names():
    """Every X window name on the display, hidden ones too."""
    p = subprocess.run(["xwininfo", "-root", "-tree"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return p.stdout.decode(errors="replace")


def place_program(veldrun, folder):
    """The program beside its scratch settings.toml: a hard link, else a copy."""
    dst = os.path.join(folder, "veldrun")
    try:
        os.link(veldrun, dst)
    except OSError:
        shutil.copy2(veldrun, dst)
    return dst


def listening(dbg, proc, seconds):
    """Waits for the debug server, giving up once the program has ended: a
    refused setting ends the run before the server would ever answer."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            return dbg.wait_listening(0.2)
        except OSError:
            if proc.poll() is not None or time.monotonic() > deadline:
                raise


def run(a, work, name, game="", settings=None, env=None, args=(), window=False, queries=(), want_title=None):
    """Runs the title once: appends `game` to a copy of its game.toml, writes
    `settings` as settings.toml beside the program, waits for the first
    frame, asks the debug server `queries`, then ends the run."""
    folder = os.path.join(work, name)
    pkg = os.path.join(folder, "package")
    shutil.copytree(a.package, pkg)
    game = game.replace("@IMAGE@", a.image).replace("@OTHER@", a.other_image)
    if settings is not None:
        settings = settings.replace("@IMAGE@", a.image).replace("@OTHER@", a.other_image)
    toml_path = os.path.join(pkg, "game.toml")
    if game.startswith("[game]\n"):
        # Keys of the title's own [game] table go inside it.
        with open(toml_path) as f:
            text = f.read()
        text = text.replace("[game]\n", game, 1)
        with open(toml_path, "w") as f:
            f.write(text)
    else:
        with open(toml_path, "a") as f:
            f.write("\n" + game)
    program = place_program(a.veldrun, folder)
    if settings is not None:
        with open(os.path.join(folder, "settings.toml"), "w") as f:
            f.write(settings)
    full_env = dict(os.environ, SDL_AUDIODRIVER="dummy")
    for k in COVERING_ENV:
        full_env.pop(k, None)
    full_env.update(env or {})
    port = free_port()
    mode = ["--hidden-window", "--renderer", "software"] if window else ["--headless"]
    bios = ["--bios", a.bios]
    if "--no-bios" in args:
        # No BIOS path: the compiled-in BIOS's image beside the program is the only one.
        os.makedirs(os.path.join(folder, "bios"))
        shutil.copy2(a.bios, os.path.join(folder, "bios", "openbios.bin"))
        bios, args = [], [x for x in args if x != "--no-bios"]
    disc = ["--disc", a.image]
    if "--no-disc" in args:
        # No --disc: the disc comes from settings.toml and the title's disc list.
        disc, args = [], [x for x in args if x != "--no-disc"]
    argv = [program] + mode + disc + ["--game", os.path.join(pkg, "game.toml")] + bios + [
        "--debug-port", str(port)] + list(args)
    log = os.path.join(folder, "out.txt")
    replies = {}
    with open(log, "wb") as out:
        p = subprocess.Popen(argv, cwd=folder, env=full_env, stdout=out, stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL)
        try:
            dbg = DebugClient(port, timeout=20)
            try:
                listening(dbg, p, 40)
                dbg.wait_frame_after(2, 60)
            except (OSError, Exception):  # an ended run is judged by its output
                dbg = None
            if dbg:
                for cmd in queries:
                    if callable(cmd):
                        replies.update(cmd(dbg))
                    else:
                        replies[cmd] = dbg.request(cmd, check=False)
                if want_title is not None:
                    replies["windows"] = window_names()
        finally:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
            try:
                status = p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
                status = p.wait()
    with open(log, "rb") as f:
        return Result(f.read().decode(errors="replace"), status, replies, folder)


def has_line(text):
    return lambda r: text in r.out


def lacks_line(text):
    return lambda r: text not in r.out


def scanline(on, pct):
    def check(r):
        rep = r.replies.get("scanline") or {}
        return rep.get("scanlines") == on and rep.get("strength_pct") == pct
    return check


def audio_target(ms):
    def check(r):
        rep = (r.replies.get("audio_stats") or {}).get("out") or {}
        return rep.get("active") == 1 and abs(rep.get("target_ms", -1) - ms) < 0.05
    return check


def titled(text, present=True):
    return lambda r: ('"%s"' % text in r.replies.get("windows", "")) == present


def card_in(*parts):
    return lambda r: os.path.isfile(os.path.join(r.folder, *parts, "card1.mcd"))


def reply(cmd, **want):
    """The debug reply to cmd holds every field of want with that value."""
    def check(r):
        rep = r.replies.get(cmd) or {}
        return all(rep.get(k) == v for k, v in want.items())
    return check


def pads(*slots, **top):
    """pad_status: slot i holds the fields of slots[i]; the reply holds top."""
    def check(r):
        rep = r.replies.get("pad_status") or {}
        ok = all(rep.get(k) == v for k, v in top.items())
        for i, want in enumerate(slots):
            ok = ok and all((rep.get("slot%d" % i) or {}).get(k) == v for k, v in want.items())
        return ok
    return check


def reply_at_least(cmd, key, least):
    return lambda r: ((r.replies.get(cmd) or {}).get(key) or 0) >= least


def save_and_load(dbg):
    """Once the game is entered and its hold is over, saves slot 0, loads it back and asks
    dynres until the load's hold shows. The hold left in a reply is a floor for the hold's
    length whenever the reply comes; on a busy host the reply can come so late that the
    floor says too little, and the load is then made again once its hold is over."""
    out = {}
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        out["dynres_before"] = dbg.request("dynres", check=False) or {}
        # Past the game-entry hold, so the hold seen later is the load's alone.
        if out["dynres_before"].get("last_reason") not in (None, "boot", "start") and \
                out["dynres_before"].get("hold_s", 1) == 0:
            break
        time.sleep(0.1)
    out["save"], out["save_status"] = savestate_op(dbg, "save")
    for attempt in range(1, 11):
        out["tries"] = attempt
        out["load"], out["load_status"] = savestate_op(dbg, "load")
        out["dynres"] = {}
        until = time.monotonic() + 20
        while time.monotonic() < until:
            out["dynres"] = dbg.request("dynres", check=False) or {}
            if out["dynres"].get("last_reason") == "savestate load" and out["dynres"].get("hold_s", 0) > 0:
                break
            time.sleep(0.005)
        if out["load_status"] is None or out["dynres"].get("last_reason") != "savestate load" or \
                out["dynres"].get("hold_s", 0) > 1.0:
            break
        until = time.monotonic() + 20
        while time.monotonic() < until and (dbg.request("dynres", check=False) or {}).get("hold_s", 0) > 0:
            time.sleep(0.05)
    return out


def savestate_op(dbg, op):
    """Saves or loads slot 0 and waits until the frame loop has done it: the reply and the status."""
    gen = (dbg.request("savestate_status", check=False) or {}).get("generation", 0)
    got = dbg.request("savestate", check=False, slot=0, op=op)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        st = dbg.request("savestate_status", check=False) or {}
        if st.get("generation", 0) > gen and not st.get("pending"):
            return got, st
        time.sleep(0.05)
    return got, None


def fingerprint_loads(dbg):
    """A load without the request keeps the frame fingerprints; after frame_fingerprint
    reset_on_load=1 the next load starts them afresh."""
    dbg.wait_frame_after(240, 60)
    out = {"save": savestate_op(dbg, "save")}
    out["before"] = dbg.request("frame_fingerprint", check=False, count=1)
    out["plain_load"] = savestate_op(dbg, "load")
    out["after_plain"] = dbg.request("frame_fingerprint", check=False, count=1)
    out["arm"] = dbg.request("frame_fingerprint", check=False, reset_on_load=1)
    out["armed_load"] = savestate_op(dbg, "load")
    # Asked until the first frame after the load is kept: a busy host can
    # answer before the loaded run has finished a frame.
    until = time.monotonic() + 30
    while True:
        out["after_armed"] = dbg.request("frame_fingerprint", check=False, count=1)
        if (out["after_armed"] or {}).get("total", 0) > 0 or time.monotonic() > until:
            break
        time.sleep(0.005)
    return out


def fingerprints_reset_by_armed_load(r):
    g = r.replies
    total = lambda k: (g.get(k) or {}).get("total", -1)
    # The oldest fingerprint kept: the run's first frame until a reset drops
    # it (judged by frames, not by how many the host ran before the look).
    oldest = lambda k: ((g.get(k) or {}).get("entries") or [{}])[0].get("frame", -1)
    loaded = all((g.get(k) or (None, None))[1] is not None for k in ("save", "plain_load", "armed_load"))
    return loaded and (g.get("arm") or {}).get("armed") == 1 and \
        total("before") > 100 and total("after_plain") >= total("before") and \
        oldest("after_plain") == oldest("before") and oldest("after_armed") > total("before") and \
        0 <= total("after_armed") < total("after_plain")


def later(cmd, frames=240):
    """cmd asked once the run is `frames` frames in (past the game's entry)."""
    def ask(dbg):
        dbg.wait_frame_after(frames, 60)
        return {cmd: dbg.request(cmd, check=False)}
    return ask


def native_wide_toggle(dbg):
    """The native-wide switch asked, turned on through the debug server, asked again."""
    return {"ws_nw_before": dbg.request("ws_nw", check=False),
            "ws_nw_on": dbg.request("ws_nw", check=False, on=1),
            "ws_nw_after": dbg.request("ws_nw", check=False)}


def native_wide_turned_on(r):
    before, on, after = (r.replies.get(k) or {} for k in ("ws_nw_before", "ws_nw_on", "ws_nw_after"))
    return before.get("native_wide") == 0 and on.get("native_wide") == 1 and after.get("native_wide") == 1


def adaptive_window(w, h):
    """The window resized to w x h, the adaptive aspect turned on without a bound,
    then video_info once the title shows its own 320-wide display (past frame 300)."""
    def ask(dbg):
        out = {"window_size": dbg.request("window_size", check=False, w=w, h=h),
               "display_aspect": dbg.request("display_aspect", check=False, num=0, den=0, adaptive=1)}
        dbg.wait_frame_after(max(300, dbg.frame() + 30), 60)
        out["video_info"] = dbg.request("video_info", check=False)
        return out
    return ask


def aspect(num, den):
    return lambda r: reply("video_info", drawable_w=3200, drawable_h=400, aspect_num=num, aspect_den=den)(r)


def present_path(path):
    """The last presents of the run all took `path` ("vram": the GL surface, "cpu": the
    CPU conversion) and showed the 640x480 picture of the window."""
    def check(r):
        events = (r.replies.get("gl_present_ring") or {}).get("events") or []
        last = events[-10:]
        return len(last) == 10 and all(e[2] == path and e[5] == [0, 0, 640, 480] for e in last)
    return check


def frame_perf_twice(dbg):
    """frame_perf at frame 300 and 120 frames later, with the frame numbers."""
    out = {}
    for k, at in (("perf1", 300), ("perf2", 420)):
        dbg.wait_frame_after(at, 60)
        out[k + "_frame"] = dbg.frame()
        out[k] = dbg.request("frame_perf", check=False)
    return out


def frame_perf_follows_the_run(r):
    """The OpenGL run's frame samples: one per presented frame (never more than the
    frames run), growing with the run, each with its time, drawing and split counts."""
    a, b = (r.replies.get(k) or {} for k in ("perf1", "perf2"))
    ok = True
    for rep, frame in ((a, r.replies.get("perf1_frame", 0)), (b, r.replies.get("perf2_frame", 0))):
        al = rep.get("all") or {}
        ok = ok and rep.get("ok") is True and 100 <= rep.get("samples", 0) <= frame
        ok = ok and rep.get("wide_frames", -1) + rep.get("frames_4_3", -1) == rep.get("samples")
        ok = ok and al.get("total_ms_avg", 0) > 0 and al.get("total_ms_max", 0) >= al.get("total_ms_avg", 0)
        ok = ok and al.get("emu_cpu_ms_avg", 0) > 0 and al.get("present_wall_ms_avg", 0) > 0
        ok = ok and al.get("prims_avg", 0) > 0 and (rep.get("batch_diag") or [0])[0] > 0
    return ok and b.get("samples", 0) >= a.get("samples", 0) + 60


def refused(text):
    return lambda r: text in r.out and r.status != 0


# The title listing two discs: the image under test first, then the title's other build.
TWO_DISCS = '[game]\ndiscs = ["@IMAGE@", "@OTHER@"]\n'
DISC_SELECT = "disc_select"

# name, game.toml text, settings.toml text, environment, extra arguments, needs a window,
# debug queries, the effect with the key, the effect of the same run without it.
ROWS = [
    ("render_thread settings.toml", "", "[video]\nrender_thread = true\n", {}, [], False, [],
     has_line(RT_LINE), lacks_line(RT_LINE)),
    ("render_thread game.toml", "[video]\nrender_thread = true\n", None, {}, [], False, [],
     has_line(RT_LINE), lacks_line(RT_LINE)),
    ("settings.toml render_thread over game.toml", "[video]\nrender_thread = true\n",
     "[video]\nrender_thread = false\n", {}, [], False, [], lacks_line(RT_LINE), None),
    ("PSX_RENDER_THREAD=1 alone", "", None, {"PSX_RENDER_THREAD": "1"}, [], False, [], has_line(RT_LINE), None),
    ("PSX_RENDER_THREAD=0 over settings.toml", "", "[video]\nrender_thread = true\n",
     {"PSX_RENDER_THREAD": "0"}, [], False, [], lacks_line(RT_LINE), None),
    ("scanlines settings.toml", "", "[video]\nscanlines = true\nscanline_strength = 0.25\n", {}, [], False,
     ["scanline"], scanline(1, 25), scanline(0, 50)),
    ("scanlines game.toml", "[video]\nscanlines = true\nscanline_strength = 0.75\n", None, {}, [], False,
     ["scanline"], scanline(1, 75), None),
    ("settings.toml scanlines over game.toml", "[video]\nscanlines = true\n", "[video]\nscanlines = false\n",
     {}, [], False, ["scanline"], scanline(0, 50), None),
    ("PSX_SCANLINES over settings.toml", "", "[video]\nscanlines = true\n", {"PSX_SCANLINES": "0"}, [], False,
     ["scanline"], scanline(0, 50), None),
    ("PSX_SCANLINE_STRENGTH over settings.toml", "", "[video]\nscanlines = true\nscanline_strength = 0.25\n",
     {"PSX_SCANLINE_STRENGTH": "0.4"}, [], False, ["scanline"], scanline(1, 40), None),
    ("PSX_SCANLINE_STRENGTH out of range keeps the file's", "",
     "[video]\nscanlines = true\nscanline_strength = 0.25\n", {"PSX_SCANLINE_STRENGTH": "1.5"}, [], False,
     ["scanline"], scanline(1, 25), None),
    ("spu_hq settings.toml", "", "[audio]\nspu_hq = true\n", {}, [], False, [],
     has_line(SHADOW_LINE), lacks_line(SHADOW_LINE)),
    ("spu_hq game.toml", "[audio]\nspu_hq = true\n", None, {}, [], False, [], has_line(SHADOW_LINE), None),
    ("PSX_AUDIO_SHADOW=0 over spu_hq", "", "[audio]\nspu_hq = true\n", {"PSX_AUDIO_SHADOW": "0"}, [], False, [],
     lacks_line(SHADOW_LINE), None),
    ("memcard_dir game.toml", '[runtime]\nmemcard_dir = "title-cards"\n', None, {}, [], False, [],
     card_in("package", "title-cards"), card_in()),
    ("settings.toml card folder over game.toml", '[runtime]\nmemcard_dir = "title-cards"\n',
     '[memcard]\ndir = "player-cards"\n', {}, [], False, [], card_in("player-cards"), None),
    ("--memcard-dir over settings.toml", '[runtime]\nmemcard_dir = "title-cards"\n',
     '[memcard]\ndir = "player-cards"\n', {}, ["--memcard-dir", "cli-cards"], False, [], card_in("cli-cards"),
     None),
    ("window_title game.toml", '[runtime]\nwindow_title = "%s"\n' % TITLE, None, {}, [], True, ["ping"],
     titled(TITLE), titled(TITLE, False)),
    ("--window-title over game.toml", '[runtime]\nwindow_title = "%s"\n' % TITLE, None, {},
     ["--window-title", "Command Line Title"], True, ["ping"], titled("Command Line Title"), None),
    ("buffer_ms game.toml", "[audio]\nbuffer_ms = 60\n", None, {}, [], True, ["audio_stats"],
     audio_target(60), audio_target(180)),
    ("buffer_ms out of range", "[audio]\nbuffer_ms = 5\n", None, {}, [], False, [],
     refused("[audio] buffer_ms out of range (30..500): 5"), None),

    # The renderer's switches from the title's [video], each under its variable.
    ("texture_lod and anisotropic_filtering game.toml",
     '[video]\ntexture_lod = "mipmap"\nanisotropic_filtering = 8\n', None, {}, [], False, ["texture_lod"],
     reply("texture_lod", mode=1, aniso=8), reply("texture_lod", mode=0, aniso=1)),
    ("PSX_ANISO over game.toml", '[video]\ntexture_lod = "mipmap"\nanisotropic_filtering = 8\n', None,
     {"PSX_ANISO": "4"}, [], False, ["texture_lod"], reply("texture_lod", mode=1, aniso=4), None),
    ("accurate_blending game.toml", "[video]\naccurate_blending = false\n", None, {}, [], False,
     ["accurate_blending"], reply("accurate_blending", on=0), reply("accurate_blending", on=1)),
    ("dithering game.toml", '[video]\ndithering = "off"\n', None, {}, [], False, ["dithering"],
     reply("dithering", mode=0), reply("dithering", mode=1)),
    ("PSX_DITHERING over game.toml", '[video]\ndithering = "off"\n', None, {"PSX_DITHERING": "2"}, [], False,
     ["dithering"], reply("dithering", mode=2), None),
    ("dithering refused", '[video]\ndithering = "sometimes"\n', None, {}, [], False, [],
     refused('[video] dithering must be "on", "fine" or "off": sometimes'), None),
    ("fmv_chroma_smoothing game.toml", "[video]\nfmv_chroma_smoothing = true\n", None, {}, [], False,
     ["fmv_chroma"], reply("fmv_chroma", on=1), reply("fmv_chroma", on=0, fmv_filter=0)),
    ("fmv_filter game.toml", '[video]\nfmv_filter = "sharp"\n', None, {}, [], False, ["fmv_chroma"],
     reply("fmv_chroma", fmv_filter=2), None),
    ("fmv_filter settings.toml", "", '[video]\nfmv_filter = "bicubic"\n', {}, [], False, ["fmv_chroma"],
     reply("fmv_chroma", fmv_filter=3), None),
    ("settings.toml fmv_filter over game.toml", '[video]\nfmv_filter = "sharp"\n',
     '[video]\nfmv_filter = "bilinear"\n', {}, [], False, ["fmv_chroma"], reply("fmv_chroma", fmv_filter=1), None),
    ("settings.toml fmv_filter misspelt is ignored", '[video]\nfmv_filter = "sharp"\n',
     '[video]\nfmv_filter = "Bilinear"\n', {}, [], False, ["fmv_chroma"], reply("fmv_chroma", fmv_filter=2), None),
    ("texture_window_batching game.toml", "[video]\ntexture_window_batching = true\n", None, {}, [], False,
     ["gl_texwin_batch"], reply("gl_texwin_batch", on=1), reply("gl_texwin_batch", on=0)),
    ("PSX_GL_TEXWIN_BATCH over game.toml", "[video]\ntexture_window_batching = true\n", None,
     {"PSX_GL_TEXWIN_BATCH": "0"}, [], False, ["gl_texwin_batch"], reply("gl_texwin_batch", on=0), None),
    ("pgxp depth, colour, seam and threshold game.toml",
     '[video]\npgxp_depth_buffer = true\npgxp_color_correction = true\npgxp_seam = "wide"\n'
     "pgxp_depth_threshold = 512.0\n", None, {}, [], False, ["pgxp"],
     reply("pgxp", depth_buffer=1, color_correction=1, seam=2, depth_threshold=512.0),
     reply("pgxp", depth_buffer=0, color_correction=0, seam=0, depth_threshold=4096.0)),
    ("PSX_PGXP_SEAM over game.toml", '[video]\npgxp_seam = "wide"\n', None, {"PSX_PGXP_SEAM": "1"}, [], False,
     ["pgxp"], reply("pgxp", seam=1), None),
    ("resolution_reference_lines game.toml", '[video]\ninternal_resolution = "720p"\n'
     "resolution_reference_lines = 480\n", None, {}, [], False, [],
     has_line("internal resolution 720p (reference 480 lines)"), lacks_line("(reference 480 lines)")),
    ("depth24_trailing_margin refused", "[video]\ndepth24_trailing_margin = 65\n", None, {}, [], False, [],
     refused("[video] depth24_trailing_margin out of range (0..64): 65"), None),
    ("supersample game.toml", "[video]\nsupersample = 2.0\n", None, {}, [], False, [],
     has_line("veldrun: supersample 2x on the internal-resolution target"), lacks_line("veldrun: supersample ")),
    ("PSX_SUPERSAMPLE over game.toml", "[video]\nsupersample = 2.0\n", None, {"PSX_SUPERSAMPLE": "1.5"}, [],
     False, [], has_line("veldrun: supersample 1.5x on the internal-resolution target"), None),
    # [runtime] and the scheduler.
    ("hle_scheduler game.toml", "[runtime]\nhle_scheduler = false\n", None, {}, [], False, [],
     has_line(SCHED_LLE), has_line(SCHED_HLE)),
    ("PSX_HLE_SCHEDULER over game.toml", "[runtime]\nhle_scheduler = false\n", None, {"PSX_HLE_SCHEDULER": "1"},
     [], False, [], has_line(SCHED_HLE), None),
    ("event_horizon_sites game.toml", VSYNC_QUERY + 'event_horizon_sites = ["80010200", "80010300"]\n'
     'event_horizon_extra_sites = ["80010400"]\n', None, {}, [], False, ["vsync_query_hle"],
     reply("vsync_query_hle", horizon_sites=2, extra_horizon_sites=1),
     reply("vsync_query_hle", horizon_sites=0, extra_horizon_sites=0)),
    ("event_horizon_any game.toml", VSYNC_QUERY + "event_horizon_any = true\n", None, {}, [], False,
     ["vsync_query_hle"], reply("vsync_query_hle", horizon_any=1), reply("vsync_query_hle", horizon_any=0)),
    # [controller]: the title's pads under the player's, unless the title locks the modes.
    ("p1_mode game.toml", '[controller]\np1_mode = "digital"\n', None, {}, [], False, ["pad_status"],
     pads({"pad_mode": 2, "analog": False}), pads({"pad_mode": 1, "analog": True})),
    ("settings.toml p1_mode over game.toml", '[controller]\np1_mode = "digital"\n',
     '[controller]\np1_mode = "analog"\n', {}, [], False, ["pad_status"], pads({"pad_mode": 1}), None),
    ("lock_mode keeps the game.toml modes", '[controller]\ndefault_mode = "digital"\nlock_mode = true\n',
     '[controller]\np1_mode = "analog"\n', {}, [], False, ["pad_status"],
     pads({"pad_mode": 2}, {"pad_mode": 2}, multitap_analog=0), pads({}, {}, multitap_analog=1)),
    ("p2_device game.toml", '[controller]\np2_device = "keyboard"\n', None, {}, [], False, ["pad_status"],
     pads({}, {"device_kind": 1, "connected": True}), pads({"device_kind": 1}, {"device_kind": 0})),
    ("settings.toml p2_device over game.toml", '[controller]\np2_device = "keyboard"\n',
     '[controller]\np2_device = "none"\n', {}, [], False, ["pad_status"], pads({}, {"device_kind": 0}), None),
    ("deadzone game.toml", "[controller]\ndeadzone = 5000\n", None, {}, [], False, ["pad_status"],
     pads({"deadzone": 5000}, {"deadzone": 5000}), pads({"deadzone": 3277}, {"deadzone": 3277})),
    ("settings.toml deadzones over game.toml", "[controller]\ndeadzone = 5000\n",
     "[controller]\ndeadzone = 2000\np1_deadzone = 1000\n", {}, [], False, ["pad_status"],
     pads({"deadzone": 1000}, {"deadzone": 2000}), None),
    ("deadzone refused", "[controller]\ndeadzone = 40000\n", None, {}, [], False, [],
     refused("[controller] deadzone out of range (0..32767): 40000"), None),
    ("anti_deadzone game.toml", "[controller]\nanti_deadzone = 1200\n", None, {}, [], False, ["pad_status"],
     pads(anti_deadzone=1200), pads(anti_deadzone=0)),
    ("legacy_pad_config game.toml", "[controller]\nlegacy_pad_config = true\n", None, {}, [], False,
     ["pad_status"], pads(mode_switch_blocked=1), pads(mode_switch_blocked=0)),
    # Field of view and late input: game.toml, settings.toml, then the environment.
    ("fov_scale game.toml", "[video]\nfov_scale = 1.25\n", None, {}, [], False, ["gte_state"],
     reply("gte_state", fov_scale=1.25), reply("gte_state", fov_scale=1.0)),
    ("settings.toml fov_scale over game.toml", "[video]\nfov_scale = 1.25\n", "[video]\nfov_scale = 2.0\n", {},
     [], False, ["gte_state"], reply("gte_state", fov_scale=2.0), None),
    ("PSX_GTE_FOV_SCALE over settings.toml", "", "[video]\nfov_scale = 2.0\n", {"PSX_GTE_FOV_SCALE": "1.5"}, [],
     False, ["gte_state"], reply("gte_state", fov_scale=1.5), None),
    ("settings.toml fov_scale refused keeps game.toml's", "[video]\nfov_scale = 1.25\n",
     "[video]\nfov_scale = 9\n", {}, [], False, ["gte_state"],
     lambda r: "veldrun: settings.toml [video] fov_scale 9 ignored (must be > 0 and <= 8)" in r.out
     and reply("gte_state", fov_scale=1.25)(r), None),
    ("PSX_GTE_FOV_SCALE refused", "", None, {"PSX_GTE_FOV_SCALE": "wide"}, [], False, ["gte_state"],
     lambda r: 'veldrun: PSX_GTE_FOV_SCALE="wide" ignored (must be a number > 0 and <= 8)' in r.out
     and reply("gte_state", fov_scale=1.0)(r), None),
    ("low_latency_input game.toml", "[video]\nlow_latency_input = false\n", None, {}, [], False, ["latency"],
     reply("latency", low_latency_input=0), reply("latency", low_latency_input=1)),
    ("settings.toml low_latency_input over game.toml", "[video]\nlow_latency_input = false\n",
     "[video]\nlow_latency_input = true\n", {}, [], False, ["latency"], reply("latency", low_latency_input=1), None),
    ("PSX_LOW_LATENCY_INPUT=0 over settings.toml", "", "[video]\nlow_latency_input = true\n",
     {"PSX_LOW_LATENCY_INPUT": "0"}, [], False, ["latency"], reply("latency", low_latency_input=0), None),
    # The title's openbios: without a BIOS path the compiled-in BIOS is the fallback.
    ("openbios default without a BIOS path", "", None, {}, ["--no-bios"], False, ["ping"],
     lambda r: "veldrun runtime: loading BIOS from " in r.out and "bios/openbios.bin" in r.out
     and "ping" in r.replies, None),
    ("openbios = false without a BIOS path", "[runtime]\nopenbios = false\n", None, {}, ["--no-bios"], False, [],
     refused("veldrun: no BIOS selected; exiting."), None),
    # Match display on an OpenGL window: the scale from the display's lines (Xvfb's screen is 768 high).
    ("internal_resolution display game.toml", '[video]\ninternal_resolution = "display"\n', None, {},
     ["--renderer", "opengl"], True, ["video_info"],
     lambda r: "veldrun: internal resolution Match display: 768 px -> 4x requested" in r.out
     and (r.replies.get("video_info") or {}).get("effective_scale") == 4,
     lacks_line("internal resolution Match display:")),
    # Dynamic resolution on an OpenGL window: a save-state load holds the governor 2 s with its reason.
    ("savestate load holds dynamic resolution", '[video]\ndynamic_resolution = true\ninternal_resolution = "1080p"\n',
     None, {}, ["--renderer", "opengl"], True, [save_and_load],
     lambda r: (r.replies.get("dynres") or {}).get("last_reason") == "savestate load"
     and 1.0 < (r.replies.get("dynres") or {}).get("hold_s", 0) <= 2.0, None),
    # PSX_PRECISE_ALWAYS slices every block, but only once PSX_PRECISE_SLICE turns slicing on.
    ("PSX_PRECISE_SLICE=1", "", None, {"PSX_PRECISE_SLICE": "1", "PSX_PRECISE_ALWAYS": "1"}, [], False,
     [later("freeze_check")], reply_at_least("freeze_check", "slice_fired", 1000), reply("freeze_check", slice_fired=0)),
    ("PSX_PRECISE_ALWAYS=1 without PSX_PRECISE_SLICE", "", None, {"PSX_PRECISE_ALWAYS": "1"}, [], False,
     [later("freeze_check")], reply("freeze_check", slice_fired=0), None),
    ("turbo_audio_sink game.toml", "[runtime]\nturbo_audio_sink = true\n", None, {}, [], False, ["turbo_audio_sink"],
     lambda r: "veldrun: turbo_audio_sink enabled (opt-in)" in r.out and reply("turbo_audio_sink", enabled=1)(r),
     reply("turbo_audio_sink", enabled=0)),
    # Frame generation on an OpenGL window with the render thread: the title's method.
    # A title of two discs: settings.toml's disc number picks the disc to start from; --disc overrides it.
    ("[disc] selected settings.toml", TWO_DISCS, '[disc]\npath = "@IMAGE@"\nselected = 2\n', {}, ["--no-disc"],
     False, [DISC_SELECT], reply("disc_select", selected=2), None),
    ("[disc] path without selected", TWO_DISCS, '[disc]\npath = "@IMAGE@"\n', {}, ["--no-disc"], False,
     [DISC_SELECT], reply("disc_select", selected=1), None),
    ("[disc] selected above the list is clamped", TWO_DISCS, '[disc]\npath = "@IMAGE@"\nselected = 7\n', {},
     ["--no-disc"], False, [DISC_SELECT], reply("disc_select", selected=2), None),
    ("--disc over [disc] selected", TWO_DISCS, '[disc]\npath = "@IMAGE@"\nselected = 2\n', {}, [], False,
     [DISC_SELECT], reply("disc_select", selected=1), None),
    # The debug server's fingerprint reset request is carried out by the next save-state load.
    ("frame_fingerprint reset_on_load", "", None, {}, [], False, [fingerprint_loads],
     fingerprints_reset_by_armed_load, None),
    # The title's native-wide presentation: on by default, off with the key.
    ("native_wide = false game.toml", "[widescreen]\nnative_wide = false\n", None, {}, [], False, ["ws_nw"],
     reply("ws_nw", native_wide=0), reply("ws_nw", native_wide=1)),
    # The debug server's native-wide switch reaches the display layout and stays.
    ("ws_nw on=1 turns native wide on", "[widescreen]\nnative_wide = false\n", None, {}, [], False,
     [native_wide_toggle], native_wide_turned_on, None),
    # The adaptive aspect follows an OpenGL window (3200x400 is 8:1); a GPU limit of
    # 1024 columns cannot hold 8:1 at First Light's native-wide width of 320, so the
    # OpenGL back end narrows it to 4*1023 : 3*320 = 341:80.
    ("adaptive aspect follows the OpenGL window", "", None, {}, ["--renderer", "opengl"], True,
     [adaptive_window(3200, 400)], aspect(8, 1), None),
    ("PSX_GL_MAX_DIM narrows the adaptive aspect", "", None, {"PSX_GL_MAX_DIM": "1024"}, ["--renderer", "opengl"],
     True, [adaptive_window(3200, 400)], aspect(341, 80), aspect(8, 1)),
    # Forced CPU present: OpenGL shows the CPU conversion instead of its own surface.
    ("PSX_GL_FORCE_CPU_PRESENT=1", "", None, {"PSX_GL_FORCE_CPU_PRESENT": "1"}, ["--renderer", "opengl"], True,
     [later("gl_present_ring")], present_path("cpu"), present_path("vram")),
    ("PSX_GL_FORCE_CPU_PRESENT=0", "", None, {"PSX_GL_FORCE_CPU_PRESENT": "0"}, ["--renderer", "opengl"], True,
     [later("gl_present_ring")], present_path("vram"), None),
    # The swap interval the guest's pacing allows: driver vsync on a panel within 2 % of the
    # guest's rate (Xvfb reports no rate, so the environment gives one), off when the player says so.
    ("PSX_HOST_REFRESH_HZ=60 turns driver vsync on", "", None, {"PSX_HOST_REFRESH_HZ": "60"},
     ["--renderer", "opengl"], True, ["ping"], has_line(VSYNC_ON), lacks_line(VSYNC_ON)),
    ("settings.toml vsync off on a 60 Hz panel", "", '[video]\nvsync = "off"\n', {"PSX_HOST_REFRESH_HZ": "60"},
     ["--renderer", "opengl"], True, ["ping"],
     lambda r: VSYNC_ON not in r.out and "present cadence: wall-clock pacer (16.6667 ms/frame)\n" in r.out, None),
    # The OpenGL frame loop's timing samples reach frame_perf; the software renderer keeps none.
    ("frame_perf on OpenGL", "", None, {}, ["--renderer", "opengl"], True, [frame_perf_twice],
     frame_perf_follows_the_run, None),
    ("frame_perf on the software renderer", "", None, {}, [], True, ["frame_perf"],
     lambda r: "no frame_perf samples" in ((r.replies.get("frame_perf") or {}).get("error") or ""), None),
    ("frame_generation_method game.toml", "[video]\nrender_thread = true\nframe_generation = true\n"
     'frame_generation_method = "reprojection"\n', None, {}, ["--renderer", "opengl"], True, ["frame_gen"],
     reply("frame_gen", enabled=1, reproject=1), reply("frame_gen", reproject=0)),
]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--veldrun", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--package", required=True)
    ap.add_argument("--bios", required=True)
    ap.add_argument("--rows", default="", help="only the rows whose name holds this text")
    a = ap.parse_args()
    a.veldrun, a.image, a.package, a.bios = (os.path.abspath(x) for x in (a.veldrun, a.image, a.package, a.bios))
    # The title's plain build beside the scripted one: a second disc of another name.
    a.other_image = os.path.join(os.path.dirname(a.image), "firstlight.cue")
    if not os.environ.get("DISPLAY") or not shutil.which("xwininfo"):
        print("SKIP: the window rows need an X display and xwininfo", file=sys.stderr)
        return SKIP
    failures = []
    baselines = {}
    # Beside the working folder, so the program can be hard-linked rather than copied.
    with tempfile.TemporaryDirectory(prefix="veldrun.settings.", dir=os.getcwd()) as work:
        for i, (name, game, settings, env, args, window, queries, effect, without) in enumerate(ROWS):
            if a.rows not in name:
                continue
            want_title = "" if window else None
            r = run(a, work, "row%d" % i, game, settings, env, args, window, queries, want_title)
            print("row %d %s: status %d" % (i, name, r.status), flush=True)
            if os.environ.get("SETTINGS_VERBOSE"): print(r.replies, r.out[-3000:])
            if not effect(r):
                failures.append("%s: no effect (status %d, replies %r)\n%s" % (name, r.status, r.replies,
                                                                             r.out[-1500:]))
            if without is None:
                continue
            # The same run without the key: the row's renderer and other arguments stay.
            key = (window, tuple(queries), tuple(args))
            if key not in baselines:
                baselines[key] = run(a, work, "base%d" % len(baselines), "", None, {}, args, window, queries,
                                     want_title)
            if not without(baselines[key]):
                failures.append("%s: the run without the key shows the effect too (replies %r)" %
                                (name, baselines[key].replies))
    for f in failures:
        print("FAIL", f)
    print("%d rows, %d failures" % (len(ROWS), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
