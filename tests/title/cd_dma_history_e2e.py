#!/usr/bin/env python3
"""The CD-ROM DMA history against the Overlay Scene title, which loads its two
overlays by CD-ROM DMA, one 512-word block per sector, in the order OVL1,
OVL2, OVL1, OVL1, OVL2, OVL1: six finished transfers to the overlay address
whose first and last words are the overlay files' own.

    cd_dma_history_e2e.py --veldrun V --image CUE --game TOML --bios ROM --ovl1 OVL1.BIN

Exit status 0 passes, 1 fails, 77 skips.
"""
import argparse
import os
import struct
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "debug"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
from dbg_client import DebugClient, free_port  # noqa: E402
from title_e2e import SKIP, Run  # noqa: E402

ORDER = (1, 2, 1, 1, 2, 1)


def words(path):
    """The overlay file as the sector the DMA moves: 512 words, zero padded."""
    with open(path, "rb") as f:
        data = f.read()[:2048]
    data += b"\0" * (2048 - len(data))
    return ["0x%08X" % w for w in struct.unpack("<512I", data)]


def check(history, overlays, errors):
    entries = history["entries"]
    if history["total"] != len(ORDER) or len(entries) != len(ORDER):
        errors.append("%d transfers recorded, %d expected" % (history["total"], len(ORDER)))
        return
    for e, which in zip(entries, ORDER):
        want = overlays[which]
        where = "transfer %d (OVL%d)" % (e["seq"], which)
        if e["completed"] != 1 or e["requested_words"] != 512 or e["moved_words"] != 512:
            errors.append("%s: completed %r, words %r of %r" % (where, e["completed"], e["moved_words"],
                                                                 e["requested_words"]))
        if e["start_addr"] != "0x00100000" or e["final_addr"] != "0x00100800":
            errors.append("%s: addresses %s..%s" % (where, e["start_addr"], e["final_addr"]))
        if e["lba"] < 0 or e["sector_read_pos_start"] != 0 or e["sector_read_pos_end"] != 2048:
            errors.append("%s: lba %r, read position %r..%r" % (where, e["lba"], e["sector_read_pos_start"],
                                                                e["sector_read_pos_end"]))
        if e["first_words"] != want[:16] or e["last_words"] != want[-16:]:
            errors.append("%s: words %r .. %r" % (where, e["first_words"][:2], e["last_words"][-2:]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--veldrun", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--game", required=True)
    ap.add_argument("--bios", required=True)
    ap.add_argument("--ovl1", required=True)
    a = ap.parse_args()
    overlays = {1: words(a.ovl1), 2: words(os.path.join(os.path.dirname(a.ovl1), "OVL2.BIN"))}
    if overlays[1] == overlays[2]:
        print("the two overlays have the same first sector")
        return 1
    errors = []
    port = free_port()
    state = tempfile.mkdtemp(prefix="overlayscene.cddma.")
    # The overlay capture store stays in the scratch folder and nothing is compiled.
    run = Run(a.veldrun, a.image, extra=["--debug-port", str(port), "--memcard-dir", state], title=a,
              env={"PSX_EXIT_HALT": "1", "PSX_OVERLAY_AUTOCOMPILE_OFF": "1",
                   "PSX_OVERLAY_CAPTURES": os.path.join(state, "overlay_captures.json")})
    client = DebugClient(port=port, timeout=60)
    try:
        try:
            client.wait_listening(seconds=15)
        except OSError:
            print("SKIP: this build starts no debug server for --debug-port")
            return SKIP
        if not run.wait_for("tty: overlayscene: done", 120):
            errors.append("the title did not finish")
        else:
            check(client.request("dma_cdrom_history"), overlays, errors)
            newest = client.request("dma_cdrom_history", count=1, newest=1)["entries"]
            if [e["seq"] for e in newest] != [len(ORDER) - 1]:
                errors.append("newest transfer: %r" % newest)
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
