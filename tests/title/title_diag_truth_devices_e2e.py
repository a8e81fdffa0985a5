#!/usr/bin/env python3
"""Device and CPU diagnostics report what the bundled title's run did, read
through the debug server while it runs:

- the CD-ROM trace starts with the start-up reset alone, then holds the
  register accesses, response codes, CD audio, data and XA sectors of the
  scenes, each with the guest function and PC; the command history names
  them too; the read-arm trace (PSX_RB_CD_BISECT) prints one line per read;
- `cdrom_state` counts the consumer waits of a warm route the game file sets;
- the serial-port byte, interrupt and card rings carry the guest function,
  PC, status register and I_MASK; `sio_state` names the card's last caller;
  `freeze_check` carries the interrupt-trace total and card counters, which
  rise between two queries;
- `insn_freeze` armed at a function the run keeps dispatching counts, freezes
  at the armed count with the instruction log standing still, and counts on
  when re-armed;
- the title is held through its hold word at every point where it is looked
  at (in the 3D scene, the sound scene and the XA scene), and each hold is
  moved straight on to the next, so what is checked depends on the title's
  frames, not on how fast this process or the program runs;
- the completion lines end with the slice diagnostics.

    title_diag_truth_devices_e2e.py --veldrun V --image DISC --game TOML --bios ROM [--force-interp]

Exit status 0 passes, 1 fails, 77 skips.
"""
import argparse
import collections
import os
import re
import shutil
import struct
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
from dbg_client import DebugClient, DebugError, free_port  # noqa: E402
from dbg_client import BUSY  # noqa: E402
from title_e2e import HOLD_ADDR, SKIP, STATUS_ADDR, STATUS_MAGIC, Run, hold_title, write_word  # noqa: E402

ZERO = "0x00000000"
# Kinds the scenes produce many of: polling, CD audio (sound scene), data and
# XA sectors (XA scene). The trace is sampled while it wraps, so rarer kinds
# are looked for in the command history instead.
WANT_KINDS = {"read", "write", "set_irq", "cdda_sector", "sector", "xa_audio", "xa_skip", "sector_skip"}
RUN_DONE = "scripted run complete"


class Title:
    def __init__(self, game, bios):
        self.game, self.bios = game, bios


def routed_game(game, folder):
    """The title's game file with a warm CD route over its loader's reads
    (Setloc 16, then 23, 24 and 62); relative paths made absolute."""
    base = os.path.dirname(os.path.abspath(game))
    with open(game, encoding="utf-8") as f:
        text = f.read()

    def absolute(m):
        value = m.group(2)
        return '%s"%s"' % (m.group(1), value if os.path.isabs(value) else os.path.join(base, value))

    text = re.sub(r'(?m)^((?:exe|seeds|out_dir)\s*=\s*)"([^"]*)"', absolute, text)
    text += "\n[[runtime.warm_cd_routes]]\narm_lba = 16\nlbas = [23, 24, 62]\n"
    path = os.path.join(folder, "game.toml")
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return path


def check_start(client, errors):
    """Start-up emptied the trace and then traced its reset: entry 0, in
    frame 0, is the reset (the guest may have run on by the first request;
    only frame 0 is fetched)."""
    first = client.request("cdrom_trace_dump", count=65536, frame_lo=0, frame_hi=0)
    if first["total"] > 65536:
        print("note: the trace wrapped before the first request; its start is gone")
        return
    entries = first["entries"]
    if not entries or entries[0]["seq"] != 0 or entries[0]["kind"] != "init":
        errors.append("the CD-ROM trace does not start with the reset: %r" % [e["kind"] for e in entries[:4]])
    elif entries[0]["val"] != "0x00000001":
        errors.append("the reset entry does not show the disc: %r" % entries[0])
    elif any(e["kind"] == "init" for e in entries[1:]):
        errors.append("more than one reset traced at start-up")


def check_insn_freeze(client, errors):
    """With the title held in the 3D scene (its wait keeps the kernel's
    handlers dispatched every VBlank), armed at the function the dispatcher
    enters most: the count rises, freezes at nth with the instruction log
    standing, and counts on after re-arming."""
    # The ring is looked at once 128 dispatches have come since the hold
    # began: the scene's own functions, no longer called, are out of it.
    since = client.request("disp_ring", count=1)["total"]
    ring = []
    for _ in range(HELD_FRAMES):
        reply = client.request("disp_ring", count=128)
        if reply["total"] - since >= 128:
            ring = [e for e in reply["entries"] if e["seq"] >= since]
            break
        client.wait_frame_after(client.frame())
    if not ring:
        errors.append("fewer than 128 dispatches within %d frames with the title held in the 3D scene" % HELD_FRAMES)
        return
    target = collections.Counter(e["target"] for e in ring).most_common(1)[0][0]
    client.request("insn_freeze", addr=target, nth=3)
    client.wait_frame_after(client.frame() + 4)
    frozen = client.request("insn_freeze_status")
    client.wait_frame_after(client.frame() + 4)
    still = client.request("insn_freeze_status")
    print("insn_freeze at %s: %r" % (target, {k: still[k] for k in ("count", "frozen", "insn_log_seq")}))
    if frozen["freeze_addr"] != "0x%08X" % (int(target, 16) & 0x1FFFFFFF):
        errors.append("insn_freeze stored %r for %s" % (frozen["freeze_addr"], target))
    if frozen["frozen"] != 1 or frozen["count"] < 3:
        errors.append("insn_freeze did not freeze at the third offer: %r" % frozen)
    if still["insn_log_seq"] != frozen["insn_log_seq"]:
        errors.append("the instruction log advanced while frozen: %d then %d" %
                      (frozen["insn_log_seq"], still["insn_log_seq"]))
    client.request("insn_freeze", addr=target, nth=1 << 30)
    a = client.request("insn_freeze_status")
    client.wait_frame_after(client.frame() + 4)
    b = client.request("insn_freeze_status")
    if a["frozen"] or b["frozen"] or b["count"] <= a["count"]:
        errors.append("re-armed insn_freeze did not count on: %r then %r" % (a, b))
    client.request("insn_freeze", addr="0")


def check_serial(client, errors):
    """After the card scene: every ring entry names the guest point."""
    trace = client.request("sio_trace", count=256)["entries"]
    if not trace:
        errors.append("sio_trace is empty after the card scene")
    bad = [e for e in trace if ZERO in (e["func"], e["pc"], e["sr"])]
    if bad:
        errors.append("%d of %d byte-trace entries lack the guest point: %r" % (len(bad), len(trace), bad[0]))
    irqs = client.request("sio_irq_dump", count=256)["entries"]
    # The kernel keeps VBlank enabled while it polls the pads: I_MASK is never 0.
    bad = [e for e in irqs if ZERO in (e["func"], e["pc"], e["sr"], e["i_mask"])]
    if not irqs or bad:
        errors.append("interrupt-trace entries without the guest point or I_MASK: %r" % (bad[:1] or irqs[:1]))
    handoff = client.request("card_handoff", count=64)["entries"]
    if not handoff or any(e["func"] == ZERO for e in handoff):
        errors.append("card hand-off entries without a function: %r" % handoff[:2])
    state = client.request("sio_state")
    if state["mc_last_caller"] == ZERO or state["mc_cmds"] <= 0:
        errors.append("sio_state after the card save: %r" % state)
    first = client.request("freeze_check")
    client.wait_frame_after(client.frame() + 3)
    second = client.request("freeze_check")
    for key, value in (("mc_read_done", state["mc_read_done"]), ("mc_aborts", state["mc_aborts"])):
        if second[key] != value:
            errors.append("freeze_check %s %r, sio_state %r" % (key, second[key], value))
    if first["tx_writes"] <= 0 or first["sio_irq_total"] <= 0:
        errors.append("freeze_check serial counters: %r" % {k: first[k] for k in ("tx_writes", "sio_irq_total")})
    if second["sio_irq_total"] <= first["sio_irq_total"] or second["tx_writes"] <= first["tx_writes"]:
        errors.append("freeze_check serial counters did not rise with the pad polling: %r then %r" %
                      ((first["sio_irq_total"], first["tx_writes"]), (second["sio_irq_total"], second["tx_writes"])))


# Frames (First Light's total count; its scripted scenes are 120 frames) at
# which the title is held: inside the 3D scene while the instruction-log
# freeze is checked, then inside the sound scene (CD audio) and inside the XA
# scene (data and XA sectors) while the trace is looked at. The drive goes on
# while the title draws nothing and polls no CD-ROM register.
HOLD_IN_3D = 120 + 60
HOLDS = ((5 * 120 + 60, {"cdda_sector"}), (7 * 120 + 60, {"sector", "xa_audio", "xa_skip", "sector_skip"}))
# Machine frames (VBlanks, which go on while the title is held) a held scene
# gets for its trace kinds to come: five seconds of the machine's time.
HELD_FRAMES = 300
# Wall seconds without one machine frame before the run counts as stalled.
STALL_SECONDS = 60


class TraceSample:
    """Kinds seen in the CD-ROM trace (the newest entries of each look), and
    entries of them without a guest function."""

    def __init__(self):
        self.kinds = collections.Counter()
        self.unnamed = []
        self.last = 0

    def look(self, client):
        entries = client.request("cdrom_trace_dump", count=8192)["entries"]
        for e in entries:
            if e["seq"] < self.last:
                continue
            self.kinds[e["kind"]] += 1
            if e["kind"] in ("read", "write") and ZERO in (e["func"], e["pc"]):
                self.unnamed.append(e)
        if entries:
            self.last = entries[-1]["seq"] + 1


def hold_from_start(client, total, seconds):
    """Sets the hold word as soon as the title's main has begun (loading the
    title clears its status block, so a word written earlier is lost): the
    title then holds at `total` however late this process looks again."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            st = struct.unpack("<8I", client.read_ram(STATUS_ADDR, 32))
            if st[0] == STATUS_MAGIC:
                write_word(client, HOLD_ADDR, total)
                if struct.unpack("<I", client.read_ram(HOLD_ADDR, 4))[0] == total:
                    return st[5]
        except DebugError as e:
            if BUSY not in str(e):
                raise
        time.sleep(0.002)
    raise DebugError("the title's status block never appeared")


def sample_held(client, sample, total, want, errors):
    """With the title held at `total` frames (the hold word set earlier),
    looks at the trace until the kinds `want` of that scene have come,
    within HELD_FRAMES machine frames."""
    try:
        hold_title(client, total, time.monotonic() + 180)
        start = seen = client.frame()
        stall = time.monotonic() + STALL_SECONDS
        while not want <= set(sample.kinds):
            sample.look(client)
            now = client.frame()
            if now - start >= HELD_FRAMES:
                break
            if now != seen:
                seen, stall = now, time.monotonic() + STALL_SECONDS
            elif time.monotonic() > stall:
                errors.append("no machine frame for %d s with the title held at frame %d" % (STALL_SECONDS, total))
                break
            time.sleep(0.01)
    except (OSError, DebugError) as e:
        errors.append("holding the title at frame %d: %s" % (total, e))


def sample_cd_trace(run, client, sample):
    """Looks at the trace until the run completes. A request the program
    meets while it ends is answered busy (or not at all); whether it then
    ended by itself is judged after."""
    while RUN_DONE not in run.text() and run.proc.poll() is None:
        try:
            sample.look(client)
        except OSError:
            break
        except DebugError as e:
            if BUSY not in str(e):
                raise
            break


def check_cd_history(client, errors):
    history = client.request("cdrom_command_history", count=4096)["records"]
    bad = [r for r in history if ZERO in (r["func"], r["pc"])]
    if not history or bad:
        errors.append("command records without the guest point: %r" % (bad[:1] or "none recorded"))
    state = client.request("cdrom_state")
    print("cdrom_state: %r" % {k: state[k] for k in ("accel_consumer_waits", "accel_consumer_wait_cycles",
                                                      "ring_starved", "ring_dropped")})
    if state["accel_consumer_waits"] <= 0 or state["accel_consumer_wait_cycles"] < state["accel_consumer_waits"]:
        errors.append("cdrom_state consumer waits with the warm route on: %r" % state)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--veldrun", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--game", required=True)
    ap.add_argument("--bios", required=True)
    ap.add_argument("--force-interp", action="store_true")
    a = ap.parse_args()
    if not all(os.path.exists(p) for p in (a.veldrun, a.image, a.game, a.bios)):
        return SKIP
    folder = tempfile.mkdtemp(prefix="diagdev.")
    errors = []
    env = {"PSX_RB_CD_BISECT": "1"}
    if a.force_interp:
        env["PSX_FORCE_INTERP"] = "1"
    port = free_port()
    run = Run(a.veldrun, a.image, ["--debug-port", str(port), "--memcard-dir", folder], env,
              Title(routed_game(a.game, folder), a.bios))
    client = DebugClient(port=port, timeout=60)
    status = None
    try:
        client.wait_listening(seconds=15)
        check_start(client, errors)
        at = hold_from_start(client, HOLD_IN_3D, 180)
        print("hold word set at the title's frame %d" % at)
        if at >= HOLD_IN_3D:
            errors.append("the hold word was set only at the title's frame %d, past the 3D scene's hold" % at)
        if not run.wait_for("tty: firstlight: scene 1 3D\n", 180):
            errors.append("the 3D scene never started")
        else:
            hold_title(client, HOLD_IN_3D, time.monotonic() + 180)
            check_insn_freeze(client, errors)
        # Each hold moves straight on to the next: the title never runs
        # unheld past a point this process has still to look at.
        write_word(client, HOLD_ADDR, HOLDS[0][0])
        if not run.wait_for("scene 3 MEMORY CARD done", 180):
            errors.append("the memory card scene never ended")
        else:
            check_serial(client, errors)
            check_cd_history(client, errors)
        sample = TraceSample()
        for i, (total, want) in enumerate(HOLDS):
            sample_held(client, sample, total, want, errors)
            write_word(client, HOLD_ADDR, HOLDS[i + 1][0] if i + 1 < len(HOLDS) else 0)
        sample_cd_trace(run, client, sample)
        kinds, unnamed = sample.kinds, sample.unnamed
        print("cdrom trace kinds: %r" % dict(kinds))
        missing = WANT_KINDS - set(kinds)
        if missing:
            errors.append("the CD-ROM trace never showed %s" % sorted(missing))
        if unnamed:
            errors.append("%d register accesses without the guest point: %r" % (len(unnamed), unnamed[0]))
        status, ended = run.stop(grace=120)
        if not ended or status != 0:
            errors.append("the program did not end by itself with status 0: %r" % status)
    except Exception as e:  # noqa: BLE001 - every failure is reported
        errors.append("%s: %s" % (type(e).__name__, e))
    finally:
        if status is None:
            run.stop()
        shutil.rmtree(folder, ignore_errors=True)
    out = run.text()
    arms = re.findall(r"veldrun: rb cd-bisect ReadN-arm cyc=(\d+) csv=\d+ rd0=\d+ mode=[0-9a-f]{2} div=\d+ "
                      r"cmd=(06|1b) lba=(\d+)", out)
    if len(arms) < 3 or not any(lba == "64" and cmd == "1b" for _, cmd, lba in arms):
        errors.append("read-arm trace lines: %r" % arms[:4])
    slice_line = re.search(r"execution completed, PC=0x[0-9A-F]{8}\nveldrun runtime: \[slice diag\] "
                           r"slice_fired=\d+ slice_irq_taken=\d+ dirty_insns=(\d+) exit_pc=0x[0-9A-F]{8} reason=\d+ "
                           r"iter=\d+ dispatchable=\d+ dirty=\d+ in_text=\d+ want=\d+\n", out)
    if not slice_line or int(slice_line.group(1)) == 0:
        errors.append("no slice diagnostics line with interpreted instructions after the completion line")
    if errors:
        print(out[-3000:])
    for e in errors[:20]:
        print("FAIL:", e)
    print("PASS" if not errors else "%d problem(s)" % len(errors))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
