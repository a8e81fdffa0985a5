#!/usr/bin/env python3
"""Save states on the bundled title: a state saved through the debug command
`savestate` in one scene, loaded by a fresh process with PSX_LOAD_SLOT, must
carry the title on exactly as the first run went on (the same TTY lines from
the save point to the end) and must show the reviewed pictures of the later
scenes. The two runs may use different execution modes (translated code or
the interpreter). With --hash-frames N both runs print hashes of main RAM,
VRAM and SPU RAM N frames after the save and after the load, which must be
equal; the second run then starts from a memory-card folder holding only the
slot, as the card was when the state was taken.

    savestate_e2e.py --veldrun V --image DISC --game TOML --bios ROM --golden DIR
                     --scene N [--save-interp] [--load-interp] [--hash-frames N]
                     [--load-veldrun V2] [--keep-state DIR]

--load-veldrun runs the second run with another build of the program (a state
written by one build must load in the other); --keep-state copies the slot
file into DIR.

Exit status 0 passes, 1 fails, 77 skips.
"""
import argparse
import os
import shutil
import struct
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "debug"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, HERE)
from dbg_client import BUSY, DebugClient, DebugError, free_port  # noqa: E402
from png_files import png_read  # noqa: E402
from title_e2e import (HALTED, SCENES, STATUS_ADDR, STATUS_HOLDING, STATUS_MAGIC, Run,  # noqa: E402
                       compare_15bit)

SKIP = 77
THUMB_SIZE = 12 + 128 * 96 * 4


def tty_from(text, marker):
    """TTY lines from the first line that contains marker."""
    lines = [l for l in text.splitlines() if l.startswith("tty: ")]
    for i, l in enumerate(lines):
        if marker in l:
            return lines[i:]
    return []


def state_hashes(text):
    """The hash lines printed N frames after a slot save or load."""
    return [l.split("savestate: state_hash ", 1)[1] for l in text.splitlines() if "savestate: state_hash " in l]


def check_slot_file(path):
    data = open(path, "rb").read()
    errors = []
    magic, version, _bios, entry, chash, abi, cver, count, _tag = struct.unpack_from("<4sIIIIIIII", data)
    if (magic, version, chash, abi, cver) != (b"BXSP", 9, 0x0BEA7895, 0x2001E, 18):
        errors.append("slot header %r" % ((magic, version, hex(chash), hex(abi), cver),))
    name = os.path.basename(path)
    ids, pos, disc = [], 36, None
    for _ in range(count):
        cid, _comp, length = struct.unpack_from("<IIQ", data, pos)
        ids.append(cid)
        if cid == 22:
            disc = data[pos + 16:pos + 16 + length].decode("ascii", "replace")
        pos += 16 + length
    # The slot is named after the game's entry and the disc it was taken on.
    if disc != "VLDR-00001" or name != "state_%08X_%s_slot00.pst" % (entry, disc):
        errors.append("slot file named %s for entry %08X, disc %s" % (name, entry, disc))
    want = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 14, 18, 21, 20, 22]
    if ids != want:
        errors.append("chunk order %s" % ids)
    thumb = path[:-4] + ".thumb"
    if not os.path.exists(thumb):
        errors.append("no thumbnail")
    else:
        t = open(thumb, "rb").read()
        if len(t) != THUMB_SIZE or t[:4] != b"PSTH" or struct.unpack_from("<II", t, 4) != (128, 96):
            errors.append("thumbnail of %d bytes, head %r" % (len(t), t[:12]))
        elif len(set(t[12:])) < 3:
            errors.append("thumbnail is blank")
    return errors


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--veldrun", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--game", required=True)
    ap.add_argument("--bios", required=True)
    ap.add_argument("--golden", required=True)
    ap.add_argument("--scene", type=int, required=True, help="scene during which the state is saved")
    ap.add_argument("--save-interp", action="store_true")
    ap.add_argument("--load-interp", action="store_true")
    ap.add_argument("--hash-frames", type=int, default=0)
    ap.add_argument("--timeout", type=int, default=240)
    ap.add_argument("--load-veldrun", help="program of the second run (default: --veldrun)")
    ap.add_argument("--keep-state", help="folder the slot file is copied into")
    a = ap.parse_args()

    state = tempfile.mkdtemp(prefix="firstlight.savestate.")
    errors = []

    # First run: save during the scene, then run to the end.
    port = free_port()
    env = {"PSX_FORCE_INTERP": "1"} if a.save_interp else {}
    if a.hash_frames:
        env["PSX_STATE_HASH_FRAMES"] = str(a.hash_frames)
    run = Run(a.veldrun, a.image, extra=["--debug-port", str(port), "--memcard-dir", state], env=env, title=a)
    client = DebugClient(port=port, timeout=20)
    try:
        client.wait_listening(seconds=15)
    except OSError:
        run.stop()
        print("SKIP: no debug server")
        return SKIP
    saved = False
    deadline = time.monotonic() + a.timeout
    try:
        while time.monotonic() < deadline and not saved:
            try:
                st = struct.unpack("<6I", client.read_ram(STATUS_ADDR, 24))
            except DebugError as e:
                if BUSY not in str(e):
                    raise
                continue  # a frame slower than the server's wait: ask again
            # Mid-scene: past its first frames, before its picture holds.
            if st[0] == STATUS_MAGIC and st[1] == a.scene and st[2] != STATUS_HOLDING and st[3] >= 40:
                client.request("savestate", slot=0, op="save")
                saved = True
            time.sleep(0.002)
        while saved and time.monotonic() < deadline:
            if client.request("savestate_status")["generation"] >= 1:
                break
            time.sleep(0.01)
        status = client.request("savestate_status")
    except OSError as e:
        errors.append("debug server: %s" % e)
        status = {}
    run.wait_for(HALTED, a.timeout)
    run.stop(grace=30)
    first = run.text()
    if not saved:
        errors.append("scene %d never reached mid-way" % a.scene)
    elif not status.get("last_ok"):
        errors.append("save failed: %s" % status)
    slot_dir = os.path.join(state, "openbios")
    slots = [f for f in os.listdir(slot_dir) if f.endswith("_slot00.pst")] if os.path.isdir(slot_dir) else []
    if not slots:
        errors.append("no slot file under %s" % slot_dir)
        return report(errors, first)
    errors += check_slot_file(os.path.join(slot_dir, slots[0]))
    if a.keep_state:
        os.makedirs(a.keep_state, exist_ok=True)
        shutil.copyfile(os.path.join(slot_dir, slots[0]), os.path.join(a.keep_state, slots[0]))
    saved_line = [l for l in first.splitlines() if l.startswith("savestate: SAVED slot 0")]
    if not saved_line:
        errors.append("no 'savestate: SAVED slot 0' line")

    # Second run: load at start-up and take the later scenes' pictures.
    if a.hash_frames:
        # The card as it was at the save: the first run wrote it later.
        fresh = tempfile.mkdtemp(prefix="firstlight.savestate.load.")
        shutil.copytree(slot_dir, os.path.join(fresh, "openbios"))
        state = fresh
    port = free_port()
    env = {"PSX_LOAD_SLOT": "0"}
    if a.hash_frames:
        env["PSX_STATE_HASH_FRAMES"] = str(a.hash_frames)
    if a.load_interp:
        env["PSX_FORCE_INTERP"] = "1"
    run = Run(a.load_veldrun or a.veldrun, a.image, extra=["--debug-port", str(port), "--memcard-dir", state],
              env=env, title=a)
    client = DebugClient(port=port, timeout=20)
    shots = tempfile.mkdtemp(prefix="firstlight.savestate.shots.")
    taken = set()
    try:
        client.wait_listening(seconds=15)
        deadline = time.monotonic() + a.timeout
        while time.monotonic() < deadline and run.proc.poll() is None:
            try:
                st = struct.unpack("<6I", client.read_ram(STATUS_ADDR, 24))
                scene = st[1]
                if st[0] == STATUS_MAGIC and st[2] == STATUS_HOLDING and scene not in taken:
                    client.wait_frame_after(client.frame() + 2, poll=0.002)
                    name = "scene%d.png" % scene
                    client.screenshot_file(name)
            except DebugError as e:
                if BUSY not in str(e):
                    raise
                continue  # a frame slower than the server's wait: look again
            if st[0] == STATUS_MAGIC and st[2] == STATUS_HOLDING and scene not in taken:
                shutil.copyfile(os.path.join(state, name), os.path.join(shots, name))
                taken.add(scene)
            if "tty: firstlight: scripted run complete" in run.text():
                break
            time.sleep(0.002)
    except (OSError, DebugError, ValueError):
        pass  # the program ends by itself once the title is done
    run.wait_for(HALTED, a.timeout)
    run.stop(grace=30)
    second = run.text()
    if "veldrun: PSX_LOAD_SLOT=0 staged" not in second:
        errors.append("no 'PSX_LOAD_SLOT=0 staged' line")
    if "savestate: LOADED slot 0 -> resuming pc=0x" not in second:
        errors.append("no 'savestate: LOADED slot 0' line")
    # From the save point on, both runs tell the same story.
    marker = "tty: firstlight: scene %d %s done" % (a.scene, SCENES[a.scene])
    want, got = tty_from(first, marker), tty_from(second, marker)
    if not want:
        errors.append("first run lacks '%s'" % marker)
    elif want != got:
        errors.append("TTY after the save point differs:\n  first:  %s\n  second: %s" % (want, got))
    if a.hash_frames:
        want_hash, got_hash = state_hashes(first), state_hashes(second)
        if len(want_hash) != 1 or len(got_hash) != 1:
            errors.append("state hash lines: %d after the save, %d after the load" % (len(want_hash), len(got_hash)))
        elif want_hash != got_hash:
            errors.append("memory %d frames on differs:\n  saved:  %s\n  loaded: %s"
                          % (a.hash_frames, want_hash[0], got_hash[0]))
        else:
            print("same memory after the save and after the load: %s" % want_hash[0])
    for scene in range(a.scene + 1, len(SCENES)):
        if scene not in taken:
            errors.append("no still picture of scene %d after the load" % scene)
            continue
        golden = os.path.join(a.golden, "scene%d.png" % scene)
        if not os.path.exists(golden):
            continue
        bad, where = compare_15bit(png_read(os.path.join(shots, "scene%d.png" % scene)), png_read(golden))
        if bad:
            errors.append("scene %d after the load: %s pixels differ; %s" % (scene, bad, where))
    return report(errors, first + "\n---- second run ----\n" + second)


def report(errors, text):
    if not errors:
        print("ok")
        return 0
    for e in errors:
        print("FAIL: " + e)
    print("---- last output ----")
    print("\n".join(text.splitlines()[-40:]))
    return 1


if __name__ == "__main__":
    sys.exit(main())
