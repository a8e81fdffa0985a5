#!/usr/bin/env python3
"""Save states on the bundled title: a state saved through the debug command
`savestate` in one scene, loaded by a fresh process with PSX_LOAD_SLOT, must
carry the title on exactly as the first run went on (the same TTY lines from
the save point to the end) and must show the reviewed pictures of the later
scenes. The two runs may use different execution modes (translated code or
the interpreter). With --hash-frames N both runs print hashes of main RAM,
VRAM and SPU RAM N frames after the save and after the load, which must be
equal; the second run then starts from a memory-card folder holding only the
slot, as the card was when the state was taken, and the scene right after the
save is pictured by a third run from a second slot saved with the title held.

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
from title_e2e import (HALTED, HOLD_ADDR, SCENE_FRAMES, SCENES, STATUS_HOLDING, STATUS_MAGIC, STILL_HOLD,  # noqa: E402
                       Run, compare_15bit, frames_pass, held_status, read_status, release_title, screenshot_held,
                       write_word)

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


def save_slot(client, slot, generation, deadline):
    """Saves the slot and waits until the save has happened; returns the
    status reply."""
    client.request("savestate", slot=slot, op="save")
    while time.monotonic() < deadline:
        try:
            status = client.request("savestate_status")
        except DebugError as e:
            if BUSY not in str(e):
                raise
            continue  # a frame slower than the server's wait: ask again
        if status["generation"] >= generation:
            return status
        time.sleep(0.01)
    raise DebugError("slot %d: no save within the time allowed" % slot)


def arm_hold(run, client, total, deadline):
    """The hold word, written until it reads back after the title has
    started (loading it clears its status block); returns the status words
    once the title holds there."""
    while True:
        st = read_status(client, deadline)
        if st[0] == STATUS_MAGIC and st[7] == total:
            break
        if time.monotonic() >= deadline or run.proc.poll() is not None:
            raise DebugError("the title never started with its hold set")
        write_word(client, HOLD_ADDR, total)
        time.sleep(0.005)
    if st[5] >= total:
        raise DebugError("the hold was set only after frame %d" % st[5])
    return held_status(client, total, deadline)


def scene_still(scene):
    """The frame at which a held scene shows its still picture, scenes
    running their usual length (no test option is set)."""
    return scene * SCENE_FRAMES + STILL_HOLD


def take_stills(run, client, state, shots, first, last, deadline, before_release=None):
    """Pictures of scenes `first` to `last`, First Light held on each
    still: the hold word already points at the first one (the loaded state
    carries it) and points at the next before the title moves on.
    before_release runs while the first scene is held. Returns the scenes
    taken; raises on a hold that lands anywhere else."""
    taken = set()
    target = scene_still(first)
    for scene in range(first, last + 1):
        st = held_status(client, target, deadline)
        if st[1] != scene or st[2] != STATUS_HOLDING:
            raise DebugError("held at frame %d for scene %d: the title was in scene %d, phase %d, scene frame %d"
                             % (st[5], scene, st[1], st[2], st[3]))
        frames_pass(client, 2, deadline)
        name = "scene%d.png" % scene
        screenshot_held(client, name, deadline)
        shutil.copyfile(os.path.join(state, name), os.path.join(shots, name))
        taken.add(scene)
        if scene == first and before_release:
            before_release()
        target = st[5] - st[3] + SCENE_FRAMES + STILL_HOLD
        write_word(client, HOLD_ADDR, target if scene < last else 0)
    return taken


def wait_hash_line(run, deadline):
    if not run.wait_for("savestate: state_hash ", max(1, deadline - time.monotonic())):
        raise DebugError("no state hash line within the time allowed")


def load_run(a, slot, state, shots, first, last, hash_frames, errors, move_hold_to=None):
    """A fresh process loads the slot at start-up and takes the pictures of
    scenes `first` to `last`; returns the run (stopped) and the scenes taken.
    move_hold_to: the slot was saved with the title held, moved on to that
    frame after the load."""
    port = free_port()
    env = {"PSX_LOAD_SLOT": str(slot)}
    if hash_frames:
        env["PSX_STATE_HASH_FRAMES"] = str(hash_frames)
    if a.load_interp:
        env["PSX_FORCE_INTERP"] = "1"
    run = Run(a.load_veldrun or a.veldrun, a.image, extra=["--debug-port", str(port), "--memcard-dir", state],
              env=env, title=a)
    client = DebugClient(port=port, timeout=20)
    taken = set()
    try:
        client.wait_listening(seconds=15)
        deadline = time.monotonic() + a.timeout
        if move_hold_to:
            # Held where it was saved; its status block, loaded, reads back.
            while True:
                st = read_status(client, deadline)
                if st[0] == STATUS_MAGIC and st[7] and st[5] >= st[7]:
                    break
                if time.monotonic() >= deadline or run.proc.poll() is not None:
                    raise DebugError("the loaded title is not held where it was saved")
                time.sleep(0.005)
            write_word(client, HOLD_ADDR, move_hold_to)
        # The hash is taken before the title is let go of its first hold, so
        # the hashed frames are the same in both runs.
        taken = take_stills(run, client, state, shots, first, last, deadline,
                            (lambda: wait_hash_line(run, deadline)) if hash_frames else None)
    except (OSError, DebugError, ValueError) as e:
        errors.append("slot %d loaded: %s" % (slot, e))
    run.wait_for(HALTED, a.timeout)
    run.stop(grace=30)
    return run, taken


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
    if not 0 <= a.scene < len(SCENES) - (2 if a.hash_frames else 1):
        print("FAIL: --scene %d leaves no later scene to look at" % a.scene)
        return 1

    state = tempfile.mkdtemp(prefix="firstlight.savestate.")
    errors = []
    # The state is saved with the title held ahead at a later scene's still
    # picture, so each run's pictures are taken with the title held there
    # and at each still after it, however late this process is. With a hash,
    # that first hold comes a scene later, after the hashed frames begin,
    # and the scene between is pictured from a second slot (1) saved with
    # the title held mid-scene.
    first = a.scene + (2 if a.hash_frames else 1)
    mid = a.scene * SCENE_FRAMES + 40  # mid-scene: past its first frames, before its picture holds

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
    status = {}
    deadline = time.monotonic() + a.timeout
    try:
        arm_hold(run, client, mid, deadline)
        generation = 1
        if a.hash_frames:
            status = save_slot(client, 1, generation, deadline)
            generation += 1
            if not status.get("last_ok"):
                errors.append("save of slot 1 failed: %s" % status)
        write_word(client, HOLD_ADDR, scene_still(first))
        status = save_slot(client, 0, generation, deadline)
        saved = True
        st = read_status(client, deadline)
        if st[1] != a.scene or st[2] == STATUS_HOLDING:
            errors.append("the save landed late: the title was in scene %d, phase %d, frame %d right after it"
                          % (st[1], st[2], st[3]))
        held_status(client, scene_still(first), deadline)
        if a.hash_frames:
            wait_hash_line(run, deadline)
        release_title(client)
    except (OSError, DebugError) as e:
        errors.append("debug server: %s" % e)
    run.wait_for(HALTED, a.timeout)
    run.stop(grace=30)
    first_text = run.text()
    if not saved:
        errors.append("scene %d never held mid-way for the save" % a.scene)
    elif not status.get("last_ok"):
        errors.append("save failed: %s" % status)
    slot_dir = os.path.join(state, "openbios")
    slots = [f for f in os.listdir(slot_dir) if f.endswith("_slot00.pst")] if os.path.isdir(slot_dir) else []
    if not slots:
        errors.append("no slot file under %s" % slot_dir)
        return report(errors, first_text)
    errors += check_slot_file(os.path.join(slot_dir, slots[0]))
    if a.keep_state:
        os.makedirs(a.keep_state, exist_ok=True)
        shutil.copyfile(os.path.join(slot_dir, slots[0]), os.path.join(a.keep_state, slots[0]))
    saved_line = [l for l in first_text.splitlines() if l.startswith("savestate: SAVED slot 0")]
    if not saved_line:
        errors.append("no 'savestate: SAVED slot 0' line")

    def fresh_state():
        # The card as it was at the save: the first run wrote it later.
        fresh = tempfile.mkdtemp(prefix="firstlight.savestate.load.")
        shutil.copytree(slot_dir, os.path.join(fresh, "openbios"))
        return fresh

    # Second run: load at start-up and take the later scenes' pictures.
    shots = tempfile.mkdtemp(prefix="firstlight.savestate.shots.")
    last = len(SCENES) - 1
    run, taken = load_run(a, 0, fresh_state() if a.hash_frames else state, shots, first, last, a.hash_frames,
                          errors)
    second = run.text()
    third = ""
    if a.hash_frames:
        # The scene before the first hold, from the slot saved held mid-scene.
        run, more = load_run(a, 1, fresh_state(), shots, a.scene + 1, a.scene + 1, 0, errors,
                             move_hold_to=scene_still(a.scene + 1))
        taken |= more
        third = "\n---- slot 1 loaded ----\n" + run.text()
        if "savestate: LOADED slot 1 -> resuming pc=0x" not in third:
            errors.append("no 'savestate: LOADED slot 1' line")
    if "veldrun: PSX_LOAD_SLOT=0 staged" not in second:
        errors.append("no 'PSX_LOAD_SLOT=0 staged' line")
    if "savestate: LOADED slot 0 -> resuming pc=0x" not in second:
        errors.append("no 'savestate: LOADED slot 0' line")
    # From the save point on, both runs tell the same story.
    marker = "tty: firstlight: scene %d %s done" % (a.scene, SCENES[a.scene])
    want, got = tty_from(first_text, marker), tty_from(second, marker)
    if not want:
        errors.append("first run lacks '%s'" % marker)
    elif want != got:
        errors.append("TTY after the save point differs:\n  first:  %s\n  second: %s" % (want, got))
    if a.hash_frames:
        want_hash, got_hash = state_hashes(first_text), state_hashes(second)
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
    return report(errors, first_text + "\n---- second run ----\n" + second + third)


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
