#!/usr/bin/env python3
"""Debug command families against the bundled title: the host, renderer,
kernel, trace, freeze, probe, input, GPU-history and dispatch commands answer
with their fields; watchpoints and write ranges armed at start-up record the
title's own stores at the right PCs (the card-save record, the VRAM upload's
source buffer); bad input is refused; and, on the interactive disc, injected
pad input moves the sprite of the pad scene.

    title_debug_families.py --veldrun V --image SCRIPTED_DISC --interactive DISC
                            --elf firstlight.elf [--game TOML --bios ROM]

Exit status 0 passes, 1 fails, 77 skips.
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
from dbg_client import DebugClient, free_port  # noqa: E402
from png_files import png_read  # noqa: E402
from title_e2e import SKIP, Run  # noqa: E402

STATUS = 0x801F0000
PAD_RIGHT = 0x0020
PAD_START = 0x0008


def elf_symbols(path):
    """{name: (value, size)} of an ELF32 little-endian file's symbol table."""
    with open(path, "rb") as f:
        data = f.read()
    shoff, = struct.unpack_from("<I", data, 0x20)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x2E)
    sections = [struct.unpack_from("<IIIIIIIIII", data, shoff + i * shentsize) for i in range(shnum)]
    symbols = {}
    for s in sections:
        if s[1] != 2:  # SHT_SYMTAB
            continue
        strtab = sections[s[6]]
        for off in range(s[4], s[4] + s[5], 16):
            name, value, size, _info, _other, _shndx = struct.unpack_from("<IIIBBH", data, off)
            end = data.index(b"\0", strtab[4] + name)
            symbols[data[strtab[4] + name:end].decode()] = (value, size)
    return symbols


# (command, arguments, keys the reply has, or the error text it must give).
TABLE = [
    ("mod_counters", {}, ["frame", "counters", "overflow"]),
    ("host_launch_timings", {"count": 1000}, ["clock", "capacity", "total", "overwritten", "entries"]),
    ("netplay_status", {}, ["active", "architecture", "stall"]),
    ("capture_mark", {}, ["frozen", "mark_frame", "count", "wide_path", "display_ring", "gp0_ring", "frame"]),
    ("present_image_ring_stats", {}, ["oldest", "newest", "count", "frozen", "capacity", "height"]),
    ("present_image_ring_get", {"frame": 1}, "need frame or sequence and path"),
    ("render_thread", {}, ["active"]),
    ("frame_gen", {}, ["enabled"]),
    ("kernel_bless", {}, ["entries", "clean", "mismatch", "patch_skips"]),
    ("display_aspect", {"num": 4, "den": 5}, "invalid display aspect (4:3 or wider, terms 1..99)"),
    ("window_size", {"w": 640, "h": 480}, "need a window and 64<=w,h<=16384"),
    ("debug_key", {"key": 5}, None),
    ("scanline", {"pct": 150}, ["scanlines", "strength_pct"]),
    ("post_aa", {"mode": 7}, ["mode", "passes", "gpu_us"]),
    ("texture_lod", {"aniso": 64}, ["mode", "aniso"]),
    ("bloom", {"strength": 3}, ["strength", "threshold", "passes", "reused"]),
    ("gl_interp", {}, ["enabled", "suspended", "host_hz", "source", "duplicates"]),
    ("dirty_ram_stats", {}, None),
    ("fntrace_armed", {}, None),
    ("bioscall_dump", {}, None),
    ("guest_tty_dump", {}, ["total", "tail", "hex"]),
    ("bios_info", {}, ["image_id", "crc32", "loaded_wordsum", "match"]),
    ("thread_ctx_ring", {}, ["total", "available", "entries"]),
    ("evcb_snapshot", {}, ["snapshot"]),
    ("imask_trace", {}, ["total", "count", "entries"]),
    ("wtrace_stats", {}, ["total", "capacity", "oldest_seq", "newest_seq", "ranges"]),
    ("rtrace_stats", {}, ["total", "capacity", "ranges"]),
    ("rtrace_dump", {"count": 4}, ["total", "available", "entries", "emitted"]),
    ("freeze_check", {"window": 0}, ["current_func", "i_stat", "i_mask", "psx_cycle_count", "window", "hist"]),
    ("irqctx_ring", {"count": 4}, ["total", "entries", "emitted"]),
    ("d44_ring", {}, ["total", "entries"]),
    ("dma_hold_ring", {"count": 4}, ["total", "entries", "emitted"]),
    ("sp_ring", {"count": 4}, ["total", "entries"]),
    ("disp_ring", {"count": 4}, ["total", "entries"]),
    ("pc_probe_dump", {}, None),
    ("mdec_state", {}, ["command", "busy", "decode_macroblocks", "trace_total"]),
    ("fmv_state", {}, ["config_path", "mdec_decode_count", "pad1"]),
    ("pad_status", {}, ["pad", "slot0", "slot1", "override", "host_layer"]),
    ("gpu_opcodes", {}, ["opcodes"]),
    ("a0_history", {}, None),
    ("gte_state", {}, ["gte_ctrl", "gte_data"]),
    ("dispatch_check", {"addr": 0}, ["addr", "found"]),
    ("dispatch_stats", {}, None),
    ("callret_watch", {"lo": "0x80010000", "hi": "0x80010000"}, None),
]

# Bad input: refused with a clear error; the state stays as it was.
REFUSED = [
    ("dirty_insn_dump_file", {"path": "/etc/veldrun_never.json"}, "outside"),
    ("dirty_insn_dump_file", {"path": "../escape.json"}, "outside"),
    ("present_image_ring_get", {"frame": 1, "path": "/etc/never.png"}, "outside"),
    ("watch", {"addr": "0xZZ"}, "invalid addr"),
    ("wtrace_arm", {"lo": "1", "hi": "0xNOPE"}, "invalid hi"),
    ("wtrace_del", {"slot": -1}, "invalid slot"),
    ("input_route_append", {"frames": -3, "buttons": 1}, "frames must be positive"),
    ("set_input", {"pad_type": 9, "buttons": "0xFFFF"}, "pad_type must be -1 (automatic), 0, 1, or 2"),
]


def run_table(client, errors):
    for cmd, args, want in TABLE:
        reply = client.request(cmd, check=False, **args)
        if isinstance(want, str):
            if reply.get("ok") is not False or want not in reply.get("error", ""):
                errors.append("%s: want error %r, got %r" % (cmd, want, reply))
            continue
        if "id" not in reply or (want is not None and reply.get("ok") is not True):
            errors.append("%s: %r" % (cmd, reply))
            continue
        missing = [k for k in (want or []) if k not in reply]
        if missing:
            errors.append("%s: no %s in %r" % (cmd, missing, sorted(reply)))
    # Values the commands must give on the running title.
    if client.request("post_aa", mode=7)["mode"] != 0:
        errors.append("post_aa 7 is not 0")
    gte = client.raw(b'{"cmd":"gte_state"}\n').decode()
    if not 0 < gte.find('"gte_ctrl"') < gte.find('"gte_data"'):
        errors.append("gte_state: control registers not before data registers: %s" % gte[:200])
    if client.request("dispatch_check", addr=0).get("found") is not True:
        errors.append("dispatch_check addr 0: not found")
    if client.request("host_launch_timings", count=1000)["capacity"] != 256:
        errors.append("host_launch_timings capacity")
    tty = bytes.fromhex(client.request("guest_tty_dump")["hex"]).decode("latin-1")
    if "firstlight" not in tty:
        errors.append("guest_tty_dump holds no title line: %r" % tty[-200:])
    if client.request("bios_info")["match"] != 1:
        errors.append("bios_info: the loaded ROM does not match")
    if client.request("cyc_watch", pc="0x80010000")["anchor_phys"] != "0x00010000":
        errors.append("cyc_watch anchor_phys")
    client.request("cyc_watch_clear", check=False)
    synth = client.raw(b'{"cmd":"synth_recurse"}\n')
    if not synth:
        errors.append("synth_recurse closed the connection without a reply")


def check_refusals(client, state, errors):
    for cmd, args, want in REFUSED:
        reply = client.request(cmd, check=False, **args)
        if reply.get("ok") is not False or want not in reply.get("error", ""):
            errors.append("%s %r: want an error with %r, got %r" % (cmd, args, want, reply))
    for name in ("escape.json",):
        if os.path.exists(os.path.join(os.path.dirname(state), name)):
            errors.append("a refused path was written: %s" % name)
    reply = client.request("dirty_insn_dump_file", check=False)
    path = os.path.join(state, "dirty_insn_log.json")
    if not reply.get("ok") or not os.path.exists(path) or open(path).read().strip() != "[]":
        errors.append("dirty_insn_dump_file without a path: %r" % reply)


def freeze_frames(client, errors):
    """capture_freeze: not frozen before the frame, frozen from it on."""
    target = client.frame() + 20
    first = client.request("capture_freeze", frame=target)
    if first["frozen"] != 0 and first["cur_frame"] < target:
        errors.append("capture_freeze before its frame: %r" % first)
    client.wait_frame_after(target, poll=0.005)
    later = client.request("capture_freeze")
    if later["frozen"] != 1 or later["freeze_frame"] != target:
        errors.append("capture_freeze after its frame: %r" % later)
    client.request("capture_freeze", frame=0)


def scene(client):
    words = client.mem_words(STATUS, 4)
    return words[1], words[2]


def wait_scene(client, index, seconds=120):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        got, _phase = scene(client)
        if got >= index and got < 64:
            return True
        time.sleep(0.05)
    return False


def in_function(pc, sym):
    return sym[0] <= pc < sym[0] + sym[1]


def scripted_run(a, syms, errors):
    port = free_port()
    state = tempfile.mkdtemp(prefix="firstlight.families.")
    run = Run(a.veldrun, a.image, extra=["--debug-port", str(port), "--memcard-dir", state], title=a)
    client = DebugClient(port=port, timeout=60)
    try:
        client.wait_listening(seconds=15)
    except OSError:
        run.stop()
        return False
    try:
        # The server's presets, before anything is edited.
        if client.request("wtrace_ranges")["count"] != 22:
            errors.append("wtrace_ranges after start is not 22")
        if client.request("rtrace_ranges")["count"] != 2:
            errors.append("rtrace_ranges after start is not 2")
        texbuf, record = syms["texbuf"], syms["record_out"]
        # The VRAM upload's source buffer as the only write range, and the
        # card-save record's first byte as a watchpoint: armed before the
        # title's scenes write them.
        client.request("wtrace_range", lo="0x%08X" % texbuf[0], hi="0x%08X" % (texbuf[0] + texbuf[1]))
        for i in range(8):
            client.request("watch", addr="0x%08X" % (record[0] + i))
        ninth = client.request("watch", check=False, addr="0x%08X" % record[0])
        if ninth.get("error") != "all watchpoint slots full (max 8)":
            errors.append("9th watch: %r" % ninth)
        for i in range(1, 8):
            client.request("unwatch", addr="0x%08X" % (record[0] + i))
        if scene(client)[0] not in (0, 0xFFFFFFFF) and scene(client)[1] != 0:
            print("note: the title's first scene began before the ranges were armed")
        client.wait_frame_after(60, seconds=120, poll=0.01)
        run_table(client, errors)
        check_refusals(client, state, errors)
        freeze_frames(client, errors)
        if not wait_scene(client, 4):
            errors.append("the title did not reach the callbacks scene")
            return True
        tex_lo, tex_hi = texbuf[0] & 0x1FFFFFFF, (texbuf[0] + texbuf[1]) & 0x1FFFFFFF
        # The newest stores into the buffer: the 15-bit texture, a halfword a
        # pixel, from textures_make (the loader's clearing of .bss is older).
        dump = client.request("wtrace_dump", count=2048, newest=1, addr_lo="0x%08X" % tex_lo,
                              addr_hi="0x%08X" % (tex_hi - 1))
        tex = [e for e in dump["entries"] if e["watch"] == -1]
        made = [e for e in tex if in_function(int(e["pc"], 16), syms["textures_make"]) and e["size"] == 2]
        if len(made) < 1000:
            errors.append("texture buffer stores from textures_make: %d of %d, PCs %r" %
                          (len(made), len(tex), sorted({e["pc"] for e in tex})[:8]))
        phys = "0x%08X" % (record[0] & 0x1FFFFFFF)
        hits = [e for e in client.request("wtrace_dump", count=2048, newest=1)["entries"]
                if e["watch"] == 0 and e["phys"] == phys]
        make = [e for e in hits if in_function(int(e["pc"], 16), syms["card_record_make"])]
        print("texture buffer stores from textures_make: %d; card record watch hits: %d, from card_record_make: %d"
              % (len(made), len(hits), len(make)))
        if not any(e["size"] == 1 and int(e["new"], 16) == ord("F") for e in make):
            errors.append("no watch hit by card_record_make writing 'F': %r" % hits[:6])
    finally:
        try:
            client.quit()
        except OSError:
            pass
        run.stop()
    return True


def pad_run(a, syms, errors):
    """Interactive disc: START twice reaches the pad scene; press, the host
    layer and routes move the sprite."""
    port = free_port()
    state = tempfile.mkdtemp(prefix="firstlight.pad.")
    run = Run(a.veldrun, a.interactive, extra=["--debug-port", str(port), "--memcard-dir", state], title=a)
    client = DebugClient(port=port, timeout=60)
    try:
        client.wait_listening(seconds=15)
        client.wait_frame_after(60, seconds=120, poll=0.01)
        sprite_x = syms["sprite_x"][0]

        def x():
            return client.mem_words(sprite_x, 1)[0]

        for target in (1, 2):
            if not wait_scene(client, target - 1, seconds=60):
                errors.append("interactive title did not show scene %d" % target)
                return
            while scene(client)[0] < target:
                client.request("press", buttons=0xFFFF & ~PAD_START, frames=3)
                client.wait_frame_after(client.frame() + 8, poll=0.005)
        client.wait_frame_after(client.frame() + 4, poll=0.005)
        before = x()
        shot_a = client.request("screenshot_file", path="pad_a.png")
        client.request("press", buttons=0xFFFF & ~PAD_RIGHT, frames=10)
        client.wait_frame_after(client.frame() + 14, poll=0.005)
        after_press = x()
        if not before < after_press <= before + 22:
            errors.append("press RIGHT: sprite x %d -> %d" % (before, after_press))
        shot_b = client.request("screenshot_file", path="pad_b.png")
        _, _, pa = png_read(os.path.join(state, "pad_a.png"))
        _, _, pb = png_read(os.path.join(state, "pad_b.png"))
        if shot_a["width"] != shot_b["width"] or pa == pb:
            errors.append("press RIGHT: the screen did not change")
        # The host layer holds until cleared.
        client.request("set_input", layer="host", buttons="0x%04X" % (0xFFFF & ~PAD_RIGHT))
        client.wait_frame_after(client.frame() + 6, poll=0.005)
        client.request("clear_input")
        after_host = x()
        if after_host <= after_press:
            errors.append("host layer RIGHT: sprite x %d -> %d" % (after_press, after_host))
        print("pad scene sprite x: %d, after press %d, after the host layer %d" % (before, after_press, after_host))
        if client.request("set_input", buttons="0x1FFFF")["ok"] is not True:
            errors.append("set_input with a wide word refused")
        if client.request("pad_status")["override"] != 0xFFFF:
            errors.append("set_input did not keep the word to 16 bits")
        client.request("clear_input")
        client.request("input_route_append", frames=30, buttons=0xFFFF)
        client.request("input_route_start")
        busy = client.request("input_route_append", check=False, frames=1, buttons=0xFFFF)
        if busy.get("error") != "input route is active":
            errors.append("append while the route runs: %r" % busy)
        client.request("input_route_stop")
    except OSError as e:
        errors.append("pad run: %s" % e)
    finally:
        try:
            client.quit()
        except OSError:
            pass
        run.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--veldrun", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--interactive", required=True)
    ap.add_argument("--elf", required=True)
    ap.add_argument("--game")
    ap.add_argument("--bios")
    a = ap.parse_args()
    syms = elf_symbols(a.elf)
    need = ["texbuf", "record_out", "textures_make", "card_record_make", "sprite_x"]
    if any(n not in syms for n in need):
        print("SKIP: symbols missing from %s" % a.elf)
        return SKIP
    errors = []
    if not scripted_run(a, syms, errors):
        print("SKIP: this build starts no debug server for --debug-port")
        return SKIP
    pad_run(a, syms, errors)
    if errors:
        for e in errors[:40]:
            print("FAIL: " + e)
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
