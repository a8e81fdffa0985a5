#!/usr/bin/env python3
"""Save states belong to their disc. First Light and Overlay Scene both start
at 0x80010000, so their executables share an entry id; the slot files of one
state folder must still keep them apart:

1. First Light saves slot 0.
2. Overlay Scene asked to load slot 0 finds nothing (First Light's slot is
   not its own), saves its own slot 0 beside it and runs to its end.
3. First Light's state renamed to Overlay Scene's slot 0 is refused with the
   disc's reason, printed by the loader and by the failed load, and the
   title runs on unchanged: the same phase results as the run before.
4. A slot under the name from before per-disc naming is adopted by the disc
   whose state it is and loads there; the other title leaves it alone.

    disc_slots_e2e.py --veldrun V --bios ROM --fl-image CUE --fl-game TOML
                      --os-image CUE --os-game TOML

Exit status 0 passes, 1 fails, 77 skips.
"""
import argparse
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
from dbg_client import DebugClient, free_port  # noqa: E402

SKIP = 77
FL_DISC, OS_DISC = "VLDR-00001", "VLDR-00002"
STATUS_ADDR, STATUS_MAGIC = 0x801F0000, 0x53544C46


class Run:
    def __init__(self, a, image, game, state, env=None):
        self.dir = tempfile.mkdtemp(prefix="disc_slots.")
        self.out_path = os.path.join(self.dir, "out.txt")
        self.port = free_port()
        full_env = dict(os.environ)
        full_env.update(env or {})
        argv = [os.path.abspath(a.veldrun), "--headless", "--debug-port", str(self.port), "--disc",
                os.path.abspath(image), "--game", os.path.abspath(game), "--bios", os.path.abspath(a.bios),
                "--memcard-dir", state]
        with open(self.out_path, "wb") as out:
            self.proc = subprocess.Popen(argv, cwd=self.dir, stdout=out, stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL, env=full_env)
        self.client = DebugClient(port=self.port, timeout=30)
        self.client.wait_listening(seconds=30)

    def text(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_text(self, line, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if line in self.text():
                return True
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        return line in self.text()

    def save(self, slot=0, seconds=30):
        self.client.request("savestate", slot=slot, op="save")
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            st = self.client.request("savestate_status")
            if st["generation"] >= 1 and not st["pending"]:
                return st["last_ok"]
            time.sleep(0.02)
        return False

    def stop(self, grace=0):
        try:
            self.proc.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.text()


def phases(text):
    return [l for l in text.splitlines() if l.startswith("tty: overlayscene: phase ")]


def strip_disc_chunk(data):
    """The state as written before states recorded their disc."""
    count = struct.unpack_from("<I", data, 28)[0]
    out, pos, kept = bytearray(data[:36]), 36, 0
    for _ in range(count):
        cid, _comp, length = struct.unpack_from("<IIQ", data, pos)
        if cid != 22:
            out += data[pos:pos + 16 + length]
            kept += 1
        pos += 16 + length
    struct.pack_into("<I", out, 28, kept)
    return bytes(out)


def main():
    ap = argparse.ArgumentParser()
    for name in ("--veldrun", "--bios", "--fl-image", "--fl-game", "--os-image", "--os-game"):
        ap.add_argument(name, required=True)
    ap.add_argument("--timeout", type=int, default=240)
    a = ap.parse_args()

    state = tempfile.mkdtemp(prefix="disc_slots.state.")
    slots = os.path.join(state, "openbios")
    fl_name = os.path.join(slots, "state_80010000_%s_slot00.pst" % FL_DISC)
    os_name = os.path.join(slots, "state_80010000_%s_slot00.pst" % OS_DISC)
    old_name = os.path.join(slots, "state_80010000_slot00.pst")
    errors = []

    # 1. First Light saves slot 0 once its first scene runs.
    try:
        run = Run(a, a.fl_image, a.fl_game, state)
    except OSError:
        print("SKIP: no debug server")
        return SKIP
    deadline = time.monotonic() + a.timeout
    while time.monotonic() < deadline:
        st = struct.unpack("<6I", run.client.read_ram(STATUS_ADDR, 24))
        if st[0] == STATUS_MAGIC and st[1] >= 1:
            break
        time.sleep(0.02)
    ok = run.save()
    run.stop()
    if not ok or not os.path.exists(fl_name):
        errors.append("First Light did not save %s (files: %s)" % (fl_name, os.listdir(slots)))
        return report(errors, run.text())
    fl_bytes = open(fl_name, "rb").read()

    # 2. Overlay Scene does not see it, and saves its own slot beside it.
    run = Run(a, a.os_image, a.os_game, state, env={"PSX_LOAD_SLOT": "0"})
    if not run.wait_text("savestate: LOAD FAILED slot 0 %s: missing" % os_name, 60):
        errors.append("Overlay Scene did not find its slot 0 empty")
    if "LOADED slot 0" in run.text():
        errors.append("Overlay Scene loaded a slot it does not own")
    if not run.save():
        errors.append("Overlay Scene could not save slot 0")
    run.wait_text("tty: overlayscene: done", a.timeout)
    first = run.stop(grace=a.timeout)
    want = phases(first)
    if not want or "tty: overlayscene: done" not in first:
        errors.append("Overlay Scene did not run to its end:\n" + first[-3000:])
    if not os.path.exists(os_name):
        errors.append("no %s" % os_name)
    if open(fl_name, "rb").read() != fl_bytes:
        errors.append("Overlay Scene's save changed First Light's slot")

    # 3. First Light's state under Overlay Scene's name: refused, nothing changes.
    shutil.copyfile(fl_name, os_name)
    run = Run(a, a.os_image, a.os_game, state, env={"PSX_LOAD_SLOT": "0"})
    run.wait_text("tty: overlayscene: done", a.timeout)
    text = run.stop(grace=a.timeout)
    reason = "disc=%s(want %s)" % (FL_DISC, OS_DISC)
    for line in ("boot_state: reject — " + reason, "savestate: LOAD FAILED slot 0 %s: %s" % (os_name, reason)):
        if line not in text:
            errors.append("no line '%s'" % line)
    if "LOADED slot 0" in text:
        errors.append("the foreign state was loaded")
    if phases(text) != want or "tty: overlayscene: done" not in text:
        errors.append("after the refused load the title ran differently:\n  before: %s\n  after:  %s"
                      % (want, phases(text)))

    # 4. Older names: Overlay Scene leaves First Light's old slot alone, First
    # Light adopts it, and one from before states recorded a disc, and loads it.
    os.remove(os_name)
    os.remove(fl_name)
    shutil.copyfile(os.path.join(slots, "state_80010000_%s_slot00.thumb" % FL_DISC),
                    os.path.join(slots, "state_80010000_slot00.thumb"))
    os.remove(os.path.join(slots, "state_80010000_%s_slot00.thumb" % FL_DISC))
    open(old_name, "wb").write(fl_bytes)
    run = Run(a, a.os_image, a.os_game, state, env={"PSX_LOAD_SLOT": "0"})
    run.wait_text("savestate: LOAD FAILED slot 0", 60)
    text = run.stop()
    if "adopted" in text or not os.path.exists(old_name):
        errors.append("Overlay Scene adopted First Light's old slot")
    open(old_name, "wb").write(strip_disc_chunk(fl_bytes))
    run = Run(a, a.fl_image, a.fl_game, state, env={"PSX_LOAD_SLOT": "0"})
    loaded = run.wait_text("savestate: LOADED slot 0", 60)
    text = run.stop()
    if "savestate slot 0 from before per-disc naming adopted for disc %s: %s" % (FL_DISC, fl_name) not in text:
        errors.append("First Light did not adopt its old slot")
    if not loaded:
        errors.append("the adopted slot did not load:\n" + "\n".join(
            l for l in text.splitlines() if "savestate" in l or "boot_state" in l))
    if not os.path.exists(fl_name.replace(".pst", ".thumb")):
        errors.append("the old slot's thumbnail was not adopted with it")
    return report(errors, "")


def report(errors, text):
    for e in errors:
        print("FAIL: " + e)
    if errors and text:
        print(text[-4000:])
    if not errors:
        print("disc slots: each title kept to its own slots; the foreign state refused; old names adopted")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
