#!/usr/bin/env python3
"""Disc, serial-port, sound and disc-file pack diagnostics against the bundled
title's scripted run through the debug server: the card save shows in the
card rings while it happens, and after the XA scene the CD-ROM history holds
the title's read commands in order.

    title_diag_e2e.py --veldrun V --image DISC [--game TOML --bios ROM]

Exit status 0 passes, 1 fails, 77 skips.
"""
import argparse
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "debug"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
from dbg_client import DebugClient, DebugError, free_port  # noqa: E402
from title_e2e import SKIP, Run  # noqa: E402

SETLOC, READN, PAUSE, READS = 0x02, 0x06, 0x09, 0x1B


def watch_card_save(run, client, errors):
    """Polls the card rings through the memory-card scene until a write
    command shows; the card then counts as recently active."""
    deadline = time.monotonic() + 120
    saw_write = traced_write = False
    while time.monotonic() < deadline and not (saw_write and traced_write):
        txns = client.request("card_txn_dump", count=64)
        for t in txns["entries"]:
            if t["cmd"] == "0x57":
                saw_write = True
        # Read beside the transactions: the pad exchange every frame pushes the
        # command byte out of the trace's newest entries within a few frames.
        trace = client.request("sio_trace", count=4096)
        if any(e["tx"] == "0x57" for e in trace["entries"]):
            traced_write = True
        if "scene 3 MEMORY CARD done" in run.text():
            break
        time.sleep(0.005)
    if not saw_write:
        errors.append("no card write transaction seen during the memory card scene")
        return
    if not traced_write:
        errors.append("sio_trace holds no 0x57 sent to the card")
    state = client.request("sio_state")
    if state["mc_cmds"] <= 0 or state["mc_acks"] <= 0 or state["tx_writes"] <= 0:
        errors.append("sio_state counters: %r" % state)
    irqs = client.request("sio_irq_dump", count=8192, src=1)
    if irqs["total"] <= 0 or not irqs["entries"]:
        errors.append("sio_irq_dump without card interrupts: %r" % irqs)
    status = client.request("mc_status")
    if not status["slot0"]["present"]:
        errors.append("mc_status: %r" % status)


def check_errors(client, errors):
    for args, want in (({"slot": 2}, "bad slot"), ({"slot": 2, "offset": 131073}, "bad slot"),
                       ({"offset": 131073}, "bad offset"), ({"len": 0}, "bad len")):
        reply = client.request("card_buffer_dump", check=False, **args)
        if reply.get("error") != want:
            errors.append("card_buffer_dump %r: %r" % (args, reply))
    for args, want_len in (({"addr": "0x7FFF0", "len": 64}, 16), ({"addr": "0x80000", "len": 64}, 0)):
        reply = client.request("spu_ram", **args)
        if reply.get("len") != want_len:
            errors.append("spu_ram %r: len %r" % (args, reply.get("len")))
    for cmd in ("spu_status", "spu_voices", "spu_events", "audio_stats", "audio_events"):
        if client.request(cmd, check=False).get("ok") is not True:
            errors.append("%s did not answer" % cmd)


def check_disc(client, errors):
    history = client.request("cdrom_command_history", count=4096)
    cmds = [int(r["cmd"], 16) for r in history["records"]]
    for want in (SETLOC, READN, READS, PAUSE):
        if want not in cmds:
            errors.append("command history lacks 0x%02X (%d records)" % (want, len(cmds)))
    # A read follows its Setloc.
    if SETLOC in cmds and READN in cmds and cmds.index(SETLOC) > max(i for i, c in enumerate(cmds) if c == READN):
        errors.append("no ReadN after the first Setloc")
    sectors = client.request("cdrom_sector_history", count=64)
    if sectors["total"] <= 0 or not sectors["entries"]:
        errors.append("cdrom_sector_history is empty")
    for cmd in ("cdrom_trace_dump", "cdrom_timing", "cd_read_log", "irq_state", "timers_state", "vblank_rate",
                "dma_state", "resident_status", "resident_events"):
        reply = client.request(cmd, check=False)
        if reply.get("ok") is not True:
            errors.append("%s: %r" % (cmd, reply))
    # The title reads its sectors through the data register, never by DMA.
    cd_dma = client.request("dma_cdrom_history", check=False)
    if cd_dma.get("ok") is not True or cd_dma["total"] != 0:
        errors.append("dma_cdrom_history: %r" % cd_dma)
    if client.request("resident_status")["packs"] != []:
        errors.append("resident_status lists packs nobody prepared")
    before = client.request("dma_trace_dump", count=4)["total"]
    if before <= 0:
        errors.append("dma_trace_dump recorded nothing")
    # The title keeps transferring between the two requests: the count starts
    # again from 0, so it is far below the one before.
    client.request("dma_trace_clear")
    after = client.request("dma_trace_dump", count=4)["total"]
    if after >= before or after > 64:
        errors.append("dma_trace_dump after dma_trace_clear: total %r (before %r)" % (after, before))


def check_wav(client, state, errors):
    """The CD input tap written as a WAV into the state folder while the XA
    stream plays; a path leading out of the folder writes nothing."""
    reply = client.request("audio_wav", check=False, tap=1, path="xa.wav")
    path = os.path.join(state, "xa.wav")
    if reply.get("ok") is not True or reply["frames"] <= 0 or not os.path.exists(path):
        errors.append("audio_wav: %r" % reply)
        return
    with open(path, "rb") as f:
        wav = f.read()
    if wav[:4] != b"RIFF" or len(wav) != 44 + 4 * reply["frames"]:
        errors.append("xa.wav: %d bytes for %d frames" % (len(wav), reply["frames"]))
    elif not any(wav[44:]):
        errors.append("xa.wav holds only silence while the XA stream plays")
    outside = client.request("audio_wav", check=False, tap=1, path="../xa_escape.wav")
    if outside.get("ok") is not False or os.path.exists(os.path.join(os.path.dirname(state), "xa_escape.wav")):
        errors.append("audio_wav wrote outside the state folder: %r" % outside)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--veldrun", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--game")
    ap.add_argument("--bios")
    a = ap.parse_args()
    errors = []
    port = free_port()
    state = tempfile.mkdtemp(prefix="firstlight.diag.")
    # The program stays up for the debug server after the title powers off, so
    # a slow test still finds the disc history.
    run = Run(a.veldrun, a.image, extra=["--debug-port", str(port), "--memcard-dir", state], title=a,
              env={"PSX_EXIT_HALT": "1"})
    client = DebugClient(port=port, timeout=60)
    try:
        try:
            client.wait_listening(seconds=15)
        except OSError:
            print("SKIP: this build starts no debug server for --debug-port")
            return SKIP
        if not run.wait_for("tty: firstlight: scene 3 MEMORY CARD", 180):
            errors.append("the memory card scene never started")
        else:
            watch_card_save(run, client, errors)
        check_errors(client, errors)
        # The title powers off soon after its last scene: look while the XA
        # stream still plays.
        if not run.wait_for("tty: firstlight: scene 7 XA STREAM", 240):
            errors.append("the XA scene never started")
        else:
            try:
                client.wait_frame_after(client.frame() + 90, seconds=5, poll=0.01)
            except DebugError:
                pass  # the title ended first and the program holds
            check_wav(client, state, errors)
            check_disc(client, errors)
    finally:
        try:
            client.quit()
        except OSError:
            pass
        run.stop()
    if errors:
        print("\n".join(errors))
        print("--- program output (tail) ---")
        print(run.text()[-3000:])
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
