#!/usr/bin/env python3
"""The debug server against the bundled title's scripted run: one table of
commands, each with the keys its reply must carry, run once and then from
eight clients at the same time; the diagnostic rings fill while the title
plays; with PSX_DISPLAY_RING=0 the display ring stays empty.

    title_debug.py --veldrun V --image DISC [--game TOML --bios ROM]

Exit status 0 passes, 1 fails, 77 skips.
"""
import argparse
import os
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "debug"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
from dbg_client import DebugClient, free_port  # noqa: E402
from png_files import png_read  # noqa: E402
from title_e2e import SKIP, Run  # noqa: E402

# (command, arguments, keys the reply has, or the error text it must give).
TABLE = [
    ("frame", {}, ["frame"]),
    ("phase_profile", {"window": 100}, ["window_s", "samples", "interp_share", "static_share", "samples_total"]),
    ("phase_hot", {"set": "static"}, ["set", "phase_samples_total", "hash_drops", "top"]),
    ("gcp_ring", {}, ["period", "total", "capacity", "oldest_frame", "newest_frame", "newest_cycle"]),
    ("gcp_ring", {"key": "fn", "top": 4}, ["key", "rows", "weight", "drops", "top"]),
    ("host_profile", {}, ["supported", "seq", "image_base", "samples", "top"]),
    ("stack_profile", {}, ["sp"]),
    ("ce_profile", {}, ["ce"]),
    ("starv_ring", {}, ["total", "returned", "entries"]),
    ("idle_skip", {}, ["enabled", "skips", "cycles_skipped", "last_pc", "poll_skips", "poll_passes", "poll_cycles"]),
    ("parity_dump", {"count": 64}, ["total", "armed", "frozen", "count", "entries", "emitted"]),
    ("parity_ctl", {}, ["armed", "frozen", "total"]),
    ("devtrace_dump", {"count": 64}, ["total", "armed", "count", "events", "emitted"]),
    ("devtrace_ctl", {}, ["armed", "total"]),
    ("latency", {}, ["summary"]),
    ("vk_perf", {}, ["vk_perf"]),
    ("data_shards", {"enable": 2}, ["enabled", "replays", "last_key"]),
    ("vsync_query_hle", {}, ["enabled"]),
    ("warm_cd_route", {}, ["configured", "enabled"]),
    ("game_options", {}, ["go"]),
    ("xlate", {}, ["xlate"]),
    ("frame_fingerprint", {"count": 4}, ["total", "available", "entries"]),
    ("record_reads_dump", {}, ["frame", "total", "offset", "entries"]),
    ("get_registers", {}, ["frame", "gpr", "hi", "lo", "cop0_sr", "i_stat", "pc"]),
    ("read_ram", {"addr": "0x80010000", "len": 16}, ["addr", "len", "hex"]),
    ("dump_ram", {"addr": 4096, "len": 0}, ["addr", "len", "hex"]),
    ("gpu_state", {}, ["display_x", "width", "height", "depth", "gpustat", "gp0_writes", "ws"]),
    ("geom_correction", {}, ["geometry_correction", "texture_correction", "texcorr", "pgxp"]),
    ("mem_words", {"addr": "0x80010000", "count": 4}, ["addr", "words"]),
    ("vram_peek", {"x": 0, "y": 0, "w": 4}, ["x", "y", "w", "h", "hex"]),
    ("present_ring", {}, ["total", "events"]),
    ("gl_coh_ring", {}, ["total", "events"]),
    ("gl_present_ring", {}, ["total", "now_ms", "events"]),
    ("gpu_timeline", {}, ["total", "frames", "events", "truncated"]),
    ("nclip_stats", {}, ["enabled", "exact", "hits", "funcs", "sites"]),
    ("batch_sites", {}, ["tex", "flat"]),
    ("frame_perf", {}, "no frame_perf samples (GL timer queries unavailable, or no GL frames yet)"),
    ("gl_fbo_peek", {"x": 1000, "w": 100}, "GL pipeline inactive or rect out of range"),
    ("gl_vram_diff", {}, "GL pipeline inactive"),
    ("display_ring_stats", {}, ["capacity", "valid", "oldest_frame", "newest_frame"]),
    ("screenshot_file", {"path": "table.png"}, ["path", "width", "height"]),
    ("wide_shot", {}, "native-wide not engaged (extra=0; need a wide game frame)"),
    ("screenshot_wide_hires", {}, "no wide surface (native-wide not engaged?)"),
    ("no_such_command", {}, "unknown command"),
]


def run_table(client, errors, tag):
    for cmd, args, want in TABLE:
        try:
            reply = client.request(cmd, check=False, **args)
        except Exception as e:  # noqa: BLE001 - every failure is reported
            errors.append("%s %s: %s" % (tag, cmd, e))
            continue
        if isinstance(want, str):
            if reply.get("ok") is not False or reply.get("error") != want:
                errors.append("%s %s: want error %r, got %r" % (tag, cmd, want, reply))
            continue
        if reply.get("ok") is not True:
            errors.append("%s %s: %r" % (tag, cmd, reply))
            continue
        missing = [k for k in want if k not in reply]
        if missing:
            errors.append("%s %s: no %s in %r" % (tag, cmd, missing, sorted(reply)))


def check_widescreen(client, errors):
    """Squash at 16:9 through ws_aspect shows in the status; 4:3 turns it off.
    Squash needs the title's native-wide presentation off."""
    client.request("ws_nw", on=0)
    client.request("ws_aspect", num=16, den=9)
    ws = client.request("gpu_state")["ws"]
    if ws["configured"] != 1 or ws["squash"] != [3, 4] or ws["mode"] != 1:
        errors.append("ws after ws_aspect 16:9: %r" % ws)
    if ws["active"] and ws["x_margin"] != 53:
        errors.append("active squash without the 53-column margin: %r" % ws)
    client.request("ws_aspect", num=4, den=3)
    ws = client.request("gpu_state")["ws"]
    if ws["configured"] != 0 or ws["x_margin"] != 0 or ws["mode"] != 0:
        errors.append("ws after ws_aspect 4:3: %r" % ws)


def check_rings(client, state, errors):
    """What fills while the title plays."""
    gcp = client.request("gcp_ring")
    if gcp["total"] <= 0 or gcp["period"] != 4096:
        errors.append("gcp ring: %r" % gcp)
    if client.request("devtrace_dump", count=16)["total"] <= 0:
        errors.append("device trace (PSX_DEVTRACE) recorded nothing")
    if client.request("parity_dump", count=16)["total"] <= 0:
        errors.append("parity trace (PSX_PARITY_TRACE) recorded nothing")
    timeline = client.request("gpu_timeline")
    kinds = {e[3] for e in timeline["events"]}
    if not {"vblank", "disp_capture"} <= kinds:
        errors.append("gpu timeline kinds %r" % sorted(kinds))
    if client.request("frame_fingerprint", count=2)["total"] <= 0:
        errors.append("no frame fingerprints")
    # The server traces the drive's and I_STAT's reads from the start: the
    # trace sees every poll, none is skipped.
    idle = client.request("idle_skip")
    if idle["poll_skips"] != 0 or idle["poll_passes"] != 0:
        errors.append("poll skip under a read watch: %r" % idle)
    # A frame of the display ring as a picture; the frame just recorded.
    frame = client.frame() - 1
    got = client.request("display_ring_get", check=False, frame=frame, path="ring.png")
    if not got.get("ok"):
        errors.append("display_ring_get %d: %r" % (frame, got))
    else:
        w, h, _ = png_read(os.path.join(state, "ring.png"))
        if (w, h) != (got["width"], got["height"]):
            errors.append("ring.png is %dx%d, reply says %dx%d" % (w, h, got["width"], got["height"]))
    # The frame read recorder over the whole of RAM, for one frame two ahead.
    target = client.frame() + 2
    armed = client.request("record_frame", frame=target)
    if armed["armed_frame"] != target:
        errors.append("record_frame: %r" % armed)
    client.wait_frame_after(target + 1, poll=0.002)
    dump = client.request("record_frame_dump", count=4)
    if dump["frame"] != target or dump["total"] <= 0 or not dump["entries"]:
        errors.append("record_frame_dump: %r" % dump)
    # A write through the server reads back; the byte is put back as it was.
    old = client.read_ram(0x801FFF00, 1)[0]
    client.write_ram(0x801FFF00, old ^ 0x5A)
    if client.read_ram(0x801FFF00, 1)[0] != old ^ 0x5A:
        errors.append("read-back after write_ram differs")
    client.write_ram(0x801FFF00, old)
    # Request forms: a hexadecimal id, the plain line, "010" as octal.
    if client.request("frame", id="0x10").get("id") != 16:
        errors.append("id 0x10 was not 16")
    plain = client.raw(b"frame\n").decode()
    if '"frame":' not in plain:
        errors.append("plain line frame: %r" % plain)
    if client.request("frame_fingerprint", count="010").get("ok") is not True:
        errors.append("octal count refused")
    pong = client.raw(b'{"cmd":"ping","id":5}\n').decode()
    if '"io_thread":true' not in pong:
        errors.append("ping: %r" % pong)
    emu_ping = client.raw(b"ping\n").decode()
    if "dispatch_miss_total" not in emu_ping:
        errors.append("plain ping: %r" % emu_ping)


def check_render_passes(client, errors):
    """The render-pass, stereo and OpenXR commands against the running title."""
    def expect(cmd, args, check):
        reply = client.request(cmd, check=False, **args)
        if not check(reply):
            errors.append("%s %r: %r" % (cmd, args, reply))

    def error_is(text):
        return lambda r: r.get("ok") is False and r.get("error") == text

    expect("render_pass_stats", {}, lambda r: r["ok"] and r["last_failure"] is None and "admission" in r)
    expect("render_pass_refuse", {}, lambda r: r["ok"] and r["on"] == 1 and r["status"] != 0)
    expect("render_pass_refuse", {"on": 0}, lambda r: r["ok"] and r["on"] == 0)
    expect("render_pass_dump", {}, error_is("missing path"))
    expect("render_pass_dump", {"path": "passes", "count": 0}, lambda r: r["ok"] and r["count"] == 0)
    expect("stereo_dump", {"path": "pairs", "count": 0}, error_is("count must be 1..100"))
    expect("stereo_dump", {"count": 5}, error_is("missing path"))
    expect("stereo_stats", {}, lambda r: r["ok"] and r["captures"] == [] and r["published"]["valid"] == 0)
    expect("openxr_control", {"enable": 1}, error_is("OpenXR enable refused (not compiled or rendering)"))
    expect("openxr_control", {"enable": 0}, lambda r: r["ok"] and r["stage"] == "not_compiled")
    expect("openxr_hands", {}, lambda r: r["ok"] and r["age_ms"] == 4294967295)
    expect("openxr_views", {}, lambda r: r["ok"] and len(r["eyes"]) == 2)
    # Each input request is a poll: a fresh record with the next sequence,
    # and the hands record reset with it.
    polled = client.request("openxr_input", check=False)
    expect("openxr_input", {}, lambda r: r["ok"] and r["sequence"] == polled.get("sequence", -2) + 1)
    hands = client.request("openxr_hands", check=False)
    expect("openxr_input", {}, lambda r: r["ok"] and r["sequence"] == polled.get("sequence", -2) + 2)
    expect("openxr_hands", {}, lambda r: r["ok"] and r["sequence"] == hands.get("sequence", -2) + 1)
    # The native-wide switch the debug command sets is the one it reports.
    start = client.request("ws_nw", check=False).get("native_wide")
    expect("ws_nw", {"on": 1}, lambda r: r["ok"] and r["native_wide"] == 1)
    expect("ws_nw", {"on": 0 if start is None else start}, lambda r: r["ok"] and r["native_wide"] == (start or 0))


def concurrent_tables(port, errors):
    """Eight clients run the table at once; each sees only its own replies."""
    results = [[] for _ in range(8)]

    def worker(k):
        client = DebugClient(port=port, timeout=60)
        client._next_id = 1000 * (k + 1)
        seen = []
        orig = client.request

        def checked(cmd, check=True, **args):
            want_id = client._next_id
            reply = orig(cmd, check=check, **args)
            seen.append((want_id, reply.get("id")))
            return reply

        client.request = checked
        run_table(client, results[k], "client %d" % k)
        for want_id, got_id in seen:
            if want_id != got_id:
                results[k].append("client %d: reply id %r for request id %d" % (k, got_id, want_id))

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for r in results:
        errors.extend(r)


def start(a, env):
    port = free_port()
    state = tempfile.mkdtemp(prefix="firstlight.debug.")
    run = Run(a.veldrun, a.image, extra=["--debug-port", str(port), "--memcard-dir", state], env=env, title=a)
    client = DebugClient(port=port, timeout=60)
    try:
        client.wait_listening(seconds=15)
    except OSError:
        run.stop()
        return None
    # The title has booted and draws.
    client.wait_frame_after(60, seconds=120, poll=0.01)
    return run, client, port, state


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--veldrun", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--game")
    ap.add_argument("--bios")
    a = ap.parse_args()
    errors = []

    env = {"PSX_DEVTRACE": "1", "PSX_PARITY_TRACE": "1", "PSX_PARITY_TCB": "0", "PSX_READ_WATCH": "0,0x200000"}
    started = start(a, env)
    if not started:
        print("SKIP: this build starts no debug server for --debug-port")
        return SKIP
    run, client, port, state = started
    try:
        run_table(client, errors, "single")
        check_rings(client, state, errors)
        check_widescreen(client, errors)
        check_render_passes(client, errors)
        concurrent_tables(port, errors)
    finally:
        try:
            client.quit()
        except OSError:
            pass
        run.stop()

    # Without the display ring: no copies and no capture records.
    started = start(a, {"PSX_DISPLAY_RING": "0"})
    if not started:
        errors.append("second run: no debug server")
    else:
        run, client, port, state = started
        try:
            kinds = {e[3] for e in client.request("gpu_timeline")["events"]}
            if "disp_capture" in kinds or "vblank" not in kinds:
                errors.append("PSX_DISPLAY_RING=0: timeline kinds %r" % sorted(kinds))
            if client.request("display_ring_stats")["valid"] != 0:
                errors.append("PSX_DISPLAY_RING=0: the display ring holds frames")
        finally:
            try:
                client.quit()
            except OSError:
                pass
            run.stop()

    if errors:
        for e in errors[:40]:
            print("FAIL: " + e)
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
