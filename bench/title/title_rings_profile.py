#!/usr/bin/env python3
"""What the diagnostic rings cost on the bundled title: its scripted run,
headless and unpaced, sampled with `perf record`, and the share of the
program's samples that fall in the functions that write the CD-ROM, DMA,
serial-port, interrupt-mask, SPU and audio rings and the audio tap history.
The rings cannot be switched off, so the share stands for the ratio against a
program without them (1 / (1 - share)). Recorders the compiler folded into
their caller (the per-word CD transfer record, the event-ring slots) are
counted with the caller, so the share is a lower bound for those.

    title_rings_profile.py --veldrun V --image firstlight_scripted.cue --game game.toml --bios openbios.bin

Exit status 0 with the figures, 77 when perf cannot sample here.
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

END = "tty: firstlight: scripted run complete"

# The recorders: every function that only writes a diagnostic ring.
RECORDERS = [
    r"cdrom_trace_event", r"cdrom_command_history_add", r"cdrom_history_note_\w+", r"cdrom_timing_\w+",
    r"trace_push", r"cd_rec_\w+", r"cd_log_append",
    r"sio_diag_note_\w+", r"sio_note_imask_change", r"close_txn", r"start_txn", r"handoff",
    r"sio_read_watch_\w+", r"memcard_read_summary_set_last",
    r"bus_imask_write", r"spu_event_record", r"audio_event_record", r"audio_tap_feed",
    r"dbg_event_ring_push", r"dbg_devtrace_record",
]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--veldrun", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--game", required=True)
    ap.add_argument("--bios", required=True)
    ap.add_argument("--timeout", type=int, default=900)
    a = ap.parse_args()
    perf = shutil.which("perf")
    if not perf:
        print("SKIP: no perf")
        return 77
    pattern = re.compile(r"^(%s)(\(|$)" % "|".join(RECORDERS))
    with tempfile.TemporaryDirectory(prefix="firstlight.rings.") as work:
        data = os.path.join(work, "perf.data")
        cmd = [perf, "record", "-F", "2000", "-o", data, "--", os.path.abspath(a.veldrun), "--headless", "--disc",
               os.path.abspath(a.image), "--memcard-dir", work, "--game", os.path.abspath(a.game), "--bios",
               os.path.abspath(a.bios)]
        out_path = os.path.join(work, "out.txt")
        with open(out_path, "wb") as out:
            proc = subprocess.Popen(cmd, cwd=work, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            t0 = time.monotonic()
            text = ""
            while time.monotonic() - t0 < a.timeout and proc.poll() is None:
                text = open(out_path, "rb").read().decode("utf-8", "replace")
                if END in text:
                    break
                time.sleep(0.05)
            if proc.poll() is None:
                proc.send_signal(signal.SIGINT)  # perf ends the program and writes its samples
            proc.wait(timeout=120)
            text = open(out_path, "rb").read().decode("utf-8", "replace")
        if END not in text:
            print("the scripted run did not complete (exit %d)" % proc.returncode)
            print(text[-2000:])
            return 1
        rep = subprocess.run([perf, "report", "-i", data, "--stdio", "--no-children", "--sort", "symbol",
                              "--percent-limit", "0", "-q"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        if rep.returncode != 0:
            print("SKIP: perf report failed")
            return 77
    total = 0.0
    found = {}
    for line in rep.stdout.decode("utf-8", "replace").splitlines():
        # "  3.56%  [.] name   -   -": the name ends where the padding starts.
        m = re.match(r"\s*([\d.]+)%\s+\[[.kgu]\]\s+(\S.*?)(\s{2,}.*)?$", line)
        if not m:
            continue
        share, name = float(m.group(1)), m.group(2)
        total += share
        if pattern.match(name):
            found[name] = found.get(name, 0.0) + share
    if total <= 0:
        print("SKIP: no samples")
        return 77
    rings = sum(found.values())
    for name, share in sorted(found.items(), key=lambda kv: -kv[1]):
        print("  %6.3f%%  %s" % (share, name))
    print("rings: %.3f%% of the program's samples; with rings / without = %.4f" %
          (rings, 1.0 / (1.0 - rings / 100.0)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
