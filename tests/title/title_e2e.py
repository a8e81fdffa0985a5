#!/usr/bin/env python3
"""End-to-end checks of the bundled test title, First Light, in its scripted
mode: the program boots the disc headless, every scene runs a fixed number of
frames, and the title returns to the BIOS.

    title_e2e.py tty   --veldrun V --image DISC [--no-cd-audio] [--force-interp] [--game TOML --bios ROM]
    title_e2e.py card  --veldrun V --image DISC [--game TOML --bios ROM]
    title_e2e.py refused-cards --veldrun V --image DISC [--game TOML --bios ROM]
    title_e2e.py shots --veldrun V --image DISC [--golden DIR] [--no-cd-audio] [--save DIR] [--game TOML --bios ROM]

With --game (the title's game.toml) the program knows the title and runs its
translated code; --bios then names the open BIOS image, as a known title
otherwise asks for a console BIOS.

Without --golden, shots only saves the pictures (./run.sh uses it that way).

Exit status 0 passes, 1 fails, 77 skips (the build lacks what the check needs).
"""
import argparse
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "debug"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from dbg_client import free_port  # noqa: E402
from missing_tool import missing  # noqa: E402
from png_files import png_read, png_write  # noqa: E402
from program_folder import freeze_dumps, private_program, reports_folder  # noqa: E402

SKIP = 77
SCENES = ["2D", "3D", "PAD", "MEMORY CARD", "CALLBACKS", "SOUND", "MOVIE", "XA STREAM"]
SCENE_FRAMES = 120
STATUS_ADDR = 0x801F0000
STATUS_MAGIC = 0x53544C46
STATUS_HOLDING, STATUS_DONE = 2, 3
CARD_SCENE, SOUND_SCENE = 3, 5
HALTED = "tty: Power off."
OPTIONS_ADDR = 0x801F0018  # the title's status block: options word
HOLD_ADDR = 0x801F001C  # the hold word: no frame is drawn once total_frames reaches it
OPTION_LONG_SCENES = 2
LONG_SCENES = [900] + [160] * 7


def card_record():
    """The 128-byte record the title saves (see its memory card scene)."""
    r = bytearray(128)
    head = b"FIRSTLIGHT SAVE RECORD v1"
    r[:len(head)] = head
    for i in range(32, 128):
        r[i] = (i * 7 + 3) & 255
    return bytes(r)


class Run:
    """The program on one disc, in a scratch folder, output collected."""

    def __init__(self, veldrun, image, extra=(), env=None, title=None, private=False, mode=None):
        """private: the program runs from a folder of its own (where its
        reports and dumps go) with the empty folder cwd as its working
        directory; otherwise the scratch folder is the working directory.
        mode: the options that replace the headless one (a hidden window)."""
        self.dir = tempfile.mkdtemp(prefix="firstlight.")
        self.out_path = os.path.join(self.dir, "out.txt")
        self.out = open(self.out_path, "wb")
        full_env = dict(os.environ)
        full_env.update(env or {})
        if mode is None:
            mode = ["--headless-opengl" if title and getattr(title, "opengl", False) else "--headless"]
        self.program = os.path.abspath(veldrun)
        self.cwd = self.dir
        if private:
            self.program = private_program(self.program, os.path.join(self.dir, "prog"))
            self.cwd = os.path.join(self.dir, "cwd")
            os.makedirs(self.cwd)
        argv = [self.program] + list(mode) + ["--disc", os.path.abspath(image)] + list(extra)
        if title and title.game:
            argv += ["--game", os.path.abspath(title.game), "--bios", os.path.abspath(title.bios)]
        self.proc = subprocess.Popen(argv, cwd=self.cwd, stdout=self.out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, env=full_env)

    def text(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_for(self, line, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if line in self.text():
                return True
            if self.proc.poll() is not None:
                return line in self.text()
            time.sleep(0.2)
        return False

    def stop(self, grace=0):
        """Waits up to `grace` seconds for the program to end by itself (the
        BIOS switches the machine off after the title returns), then sends
        SIGTERM; returns the exit status and whether it ended by itself."""
        try:
            self.proc.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            pass
        ended = self.proc.poll() is not None
        if not ended:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=30), ended
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.proc.wait(), ended


def expected_results(no_cd_audio, card_present):
    """Scene outcomes the title prints: 1 where the scene checks itself."""
    results = {i: None for i in range(len(SCENES))}
    results[1] = None  # faces drawn: checked separately, must be non-zero
    results[2] = 1
    results[3] = 1 if card_present else 0
    results[4] = 1
    results[5] = 0 if no_cd_audio else 1
    results[6] = 1
    results[7] = 1
    return results


def scene_results(text):
    found = {}
    for line in text.splitlines():
        # tty: firstlight: scene 3 MEMORY CARD done after 120 frames (result 1)
        if line.startswith("tty: firstlight: scene ") and " done after " in line:
            idx = int(line.split()[3])
            frames = int(line.split(" done after ")[1].split()[0])
            result = int(line.rsplit("(result ", 1)[1].rstrip(")"))
            found[idx] = (frames, result)
    return found


def check_tty(text, no_cd_audio, card_present, lengths=None):
    """lengths: frames each scene must run (default SCENE_FRAMES each)."""
    lengths = lengths or [SCENE_FRAMES] * len(SCENES)
    errors = []
    ordered = ["tty: BOOT cdrom:\\VLDR_000.01;1", "tty: firstlight: start", "tty: firstlight: scripted mode"]
    ordered += ["tty: firstlight: scene %d %s" % (i, n) for i, n in enumerate(SCENES)]
    ordered += ["tty: firstlight: scripted run complete, %d frames" % sum(lengths),
                "tty: The boot program returned.", HALTED]
    pos = 0
    for line in ordered:
        at = text.find(line, pos)
        if at < 0:
            errors.append("missing (in order): %s" % line)
        else:
            pos = at + len(line)
    found = scene_results(text)
    for i, want in expected_results(no_cd_audio, card_present).items():
        if i not in found:
            continue  # reported above
        frames, result = found[i]
        if frames != lengths[i]:
            errors.append("scene %d ran %d frames, not %d" % (i, frames, lengths[i]))
        if i == 1 and result == 0:
            # The picture comparison fails on this; here it is only named, as
            # the log alone cannot tell a missing GTE from a wrong one.
            print("note: scene 1 (3D) drew no faces: the GTE produced nothing")
        if want is not None and result != want:
            errors.append("scene %d %s: result %d, expected %d" % (i, SCENES[i], result, want))
    sound = "CD audio track 2 %s" % ("refused" if no_cd_audio else "playing")
    if "tty: firstlight: sound: tones keyed on, " + sound not in text:
        errors.append("sound scene did not report '%s'" % sound)
    if "A0:" in text and "not implemented" in text:
        errors.append("the title called a kernel function the BIOS lacks")
    return errors


def cmd_tty(a):
    env = {"PSX_FORCE_INTERP": "1"} if a.force_interp else {}
    cards = tempfile.mkdtemp(prefix="firstlight.cards.")
    run = Run(a.veldrun, a.image, extra=["--memcard-dir", cards], env=env, title=a, private=True)
    translated = "translated code of \"First Light\" installed"
    halted = run.wait_for(HALTED, a.timeout)
    status, ended = run.stop(grace=30 if halted else 0)
    text = run.text()
    # The card scene succeeds exactly when the program attached a card file.
    card_present = any(f.endswith(".mcd") for f in os.listdir(cards))
    errors = [] if halted else ["no '%s' within %d s" % (HALTED, a.timeout)]
    errors += check_tty(text, a.no_cd_audio, card_present) if halted else []
    if a.game and translated not in text:
        errors.append("the title's translated code was not installed")
    if not a.game and translated in text:
        errors.append("translated code installed without the title's game.toml")
    if halted and not ended:
        errors.append("the program did not end after the machine was switched off")
    if status != 0:
        errors.append("exit status %d, expected 0" % status)
    # Loading and waiting are no freeze: the whole run writes no freeze dump
    # (a busy machine may add dumps of slow frames: those judge the host, not
    # the run). Its reports go beside its program; the working directory gets
    # nothing.
    reports = reports_folder(text)
    if reports != os.path.dirname(run.program):
        errors.append("reports folder %r, not beside the program" % reports)
    frozen = []
    for path in freeze_dumps(os.path.dirname(run.program)):
        with open(path, encoding="utf-8", errors="replace") as f:
            kind = re.search(r'"wedge_kind_name":"([a-z_]+)"', f.read())
        kind = kind.group(1) if kind else "unknown"
        if kind != "slow_frames":
            frozen.append("%s (%s)" % (os.path.basename(path), kind))
    if frozen:
        errors.append("the run wrote freeze dumps: %s" % frozen)
    if os.listdir(run.cwd):
        errors.append("the run wrote in its working directory: %s" % sorted(os.listdir(run.cwd)))
    if a.verbose:
        print("\n".join(l for l in text.splitlines() if l.startswith("tty: ")))
    return report(errors, text)


def cmd_card(a):
    with tempfile.TemporaryDirectory(prefix="firstlight.cards.") as cards:
        run = Run(a.veldrun, a.image, extra=["--memcard-dir", cards], title=a)
        halted = run.wait_for(HALTED, a.timeout)
        run.stop()
        text = run.text()
        files = sorted(f for f in os.listdir(cards) if f.endswith(".mcd"))
        if not files:
            print("SKIP: this build attaches no memory card file (nothing written in --memcard-dir)")
            return SKIP
        errors = [] if halted else ["no '%s' within %d s" % (HALTED, a.timeout)]
        if "tty: firstlight: memory card: RECORD SAVED AND READ BACK" not in text:
            errors.append("the title did not read its record back")
        image = open(os.path.join(cards, files[0]), "rb").read()
        errors += check_card_image(image)
        return report(errors, text)


def cmd_refused_cards(a):
    """Card files that are no raw 128 KiB image: port 1's has a tail past the
    card, port 2's a 3904-byte header in front of it. Each is refused with a
    message naming it and its size, the title finds no card in slot 1, and
    neither file loses or changes a byte."""
    card = bytearray(128 * 1024)
    card[0:2] = b"MC"
    for i in range(2, len(card)):
        card[i] = (i * 131 >> 3) & 0xFF
    files = {"card1.mcd": bytes(card) + b"tail" * 256, "card2.mcd": b"\x5a" * 3904 + bytes(card)}
    with tempfile.TemporaryDirectory(prefix="firstlight.cards.") as cards:
        for name, data in files.items():
            with open(os.path.join(cards, name), "wb") as f:
                f.write(data)
        run = Run(a.veldrun, a.image, extra=["--memcard-dir", cards], title=a)
        scene = run.wait_for("tty: firstlight: memory card: ", a.timeout)
        halted = run.wait_for(HALTED, a.timeout) if scene else False
        run.stop()
        text = run.text()
        errors = [] if scene else ["the card scene did not report within %d s" % a.timeout]
        if scene and "tty: firstlight: memory card: NO CARD IN SLOT 1" not in text:
            errors.append("the title found a card in slot 1")
        if scene and not halted:
            errors.append("no '%s' after the card scene" % HALTED)
        for port, (name, data) in enumerate(sorted(files.items()), 1):
            path = os.path.join(cards, name)
            want = "veldrun: memory card %d: %s is %d bytes, not a raw 131072-byte card image; " \
                   "port %d has no card and the file is left unchanged" % (port, path, len(data), port)
            if want not in text:
                errors.append("no refusal of %s: %r" % (name, want))
            with open(path, "rb") as f:
                if f.read() != data:
                    errors.append("%s was changed" % name)
        # The folder is the run's state folder too: only card files and
        # temporaries of a write-back matter here.
        cardish = sorted(f for f in os.listdir(cards) if f.endswith(".mcd") or ".tmp" in f)
        if cardish != sorted(files):
            errors.append("card files appeared in the card folder: %s" % cardish)
        return report(errors, text)


def check_card_image(image):
    """The saved file as the card holds it: a directory frame naming it in
    sector 1..15 and its first block starting with the record."""
    if len(image) != 128 * 1024:
        return ["card file is %d bytes, not 131072" % len(image)]
    if image[0:2] != b"MC":
        return ["card file is not formatted"]
    for block in range(1, 16):
        frame = image[block * 128:(block + 1) * 128]
        if frame[0] == 0x51 and frame[10:20] == b"FIRSTLIGHT" and frame[20] == 0:
            data = image[block * 8192:block * 8192 + 128]
            if data != card_record():
                return ["record in block %d differs from what the title saved" % block]
            size = struct.unpack_from("<I", frame, 4)[0]
            if size != 8192:
                return ["directory gives the file %d bytes, not 8192" % size]
            return []
    return ["no directory entry FIRSTLIGHT on the card"]


# ---- screenshots ----------------------------------------------------------

# The OpenGL back end rasterises triangles itself at internal scale 1: its
# edge and interpolation rules differ from the console's along polygon edges
# and by a step of shading. Its pictures may have at most this share of
# pixels more than one 5-bit step off the reviewed software picture.
GL_FAR_SHARE = 0.01


def compare_15bit(shot, golden, steps=0):
    """Pixels as the console stores them (5 bits a channel): how many differ
    by more than `steps` in some channel, and the first one that does."""
    (w1, h1, r1), (w2, h2, r2) = shot, golden
    if (w1, h1) != (w2, h2):
        return -1, "size %dx%d, golden %dx%d" % (w1, h1, w2, h2)
    bad, first = 0, ""
    for y in range(h1):
        a, b = r1[y], r2[y]
        if a == b:
            continue
        for x in range(w1):
            if any(abs((a[x * 3 + c] >> 3) - (b[x * 3 + c] >> 3)) > steps for c in range(3)):
                if not bad:
                    first = "first at (%d,%d): %s vs golden %s" % (x, y, a[x * 3:x * 3 + 3].hex(), b[x * 3:x * 3 + 3].hex())
                bad += 1
    return bad, first


def write_word(client, addr, value):
    """A word by bytes, lowest first: whatever the title reads in between
    holds it no later than the new value does."""
    for i in range(4):
        client.request("write_ram", addr="0x%08X" % (addr + i), val=(value >> (8 * i)) & 0xFF)


def hold_title(client, total, deadline):
    """Holds First Light once it has drawn `total` frames (at once if it has
    drawn more): it waits on VBlank drawing nothing, the kernel still reading
    the pads and the drive still playing. Returns the status words once it
    holds."""
    from dbg_client import DebugError
    write_word(client, HOLD_ADDR, total)
    while time.monotonic() < deadline:
        try:
            st = struct.unpack("<8I", client.read_ram(STATUS_ADDR, 32))
        except DebugError:
            continue
        if st[5] >= total:
            return st
        time.sleep(0.002)
    raise DebugError("the title never reached frame %d" % total)


def release_title(client):
    write_word(client, HOLD_ADDR, 0)


def long_scenes(run, client, seconds):
    """Asks the title for long scenes: written as soon as the debug server
    listens, and again once the title has started in case its loading
    cleared the word. The first scene checks the word every frame and runs
    120 frames without it, so the second write is in time."""
    client.request("write_ram", addr="0x%08X" % OPTIONS_ADDR, val=OPTION_LONG_SCENES)
    if run.wait_for("tty: firstlight: start", seconds):
        if client.read_ram(OPTIONS_ADDR, 4) != OPTION_LONG_SCENES.to_bytes(4, "little"):
            client.request("write_ram", addr="0x%08X" % OPTIONS_ADDR, val=OPTION_LONG_SCENES)
    return LONG_SCENES


STILL_FROM = SCENE_FRAMES - 30  # a scripted scene's picture holds still from this scene frame on
# The hold point in each scene: three still frames drawn, so both display
# buffers show the still picture whichever one the program presents.
STILL_HOLD = STILL_FROM + 3


def read_status(client, deadline):
    """The title's 8 status words; a frame slower than the server's wait is
    asked again until the deadline."""
    from dbg_client import BUSY, DebugError
    while True:
        try:
            return struct.unpack("<8I", client.read_ram(STATUS_ADDR, 32))
        except DebugError as e:
            if BUSY not in str(e) or time.monotonic() >= deadline:
                raise
        time.sleep(0.002)


def frames_pass(client, count, deadline):
    """Waits until `count` more display frames have passed; a frame slower
    than the server's wait is asked again until the deadline."""
    from dbg_client import BUSY, DebugError
    while True:
        try:
            return client.wait_frame_after(client.frame() + count, poll=0.002)
        except DebugError as e:
            if BUSY not in str(e) or time.monotonic() >= deadline:
                raise


def screenshot_held(client, name, deadline):
    """A screenshot of the held title into the state folder; a frame slower
    than the server's wait is asked again until the deadline (the title
    stays held)."""
    from dbg_client import BUSY, DebugError
    while True:
        try:
            return client.screenshot_file(name)
        except DebugError as e:
            if BUSY not in str(e) or time.monotonic() >= deadline:
                raise


def held_status(client, total, deadline):
    """Waits until First Light has drawn `total` frames and draws no more
    (the hold word holds it there, or later if it was written late), and
    returns its status words then."""
    from dbg_client import DebugError
    while time.monotonic() < deadline:
        st = read_status(client, deadline)
        if st[0] == STATUS_MAGIC and st[5] >= total:
            # Written late, the hold lands a frame after the word: drawn
            # frames that stay the same over two display frames are held.
            frames_pass(client, 1, deadline)
            again = read_status(client, deadline)
            if again[5] == st[5]:
                return st
            continue
        time.sleep(0.002)
    raise DebugError("the title never reached frame %d" % total)


def scripted_stills(run, client, deadline, short_after_first=False):
    """Yields each scripted scene's index and status words with First Light
    held on that scene's still picture. The hold word always points at the
    next scene's still before the title is let go, so the title waits there
    however late this process is and cannot end before the last scene's
    picture is taken; the caller's work between yields runs with the title
    held. The title is let go after the last scene.
    short_after_first: once the first scene is held, long scenes are turned
    off, so every scene from then on runs its usual 120 frames. The hold
    word alone keeps each still in reach, and the pictures are those of the
    same scene frame: the long scenes' extra still frames are not drawn."""
    # Long scenes and the first hold, written until they read back after the
    # title has started (loading it clears its status block): the first
    # scene runs 900 frames, so the hold lands in its still picture.
    while True:
        st = read_status(client, deadline)
        if st[0] == STATUS_MAGIC and st[6] & OPTION_LONG_SCENES and st[7] == STILL_HOLD:
            break
        if time.monotonic() >= deadline or run.proc.poll() is not None:
            raise ScriptedStillError("the title never started with long scenes and its hold set")
        client.request("write_ram", addr="0x%08X" % OPTIONS_ADDR, val=OPTION_LONG_SCENES)
        write_word(client, HOLD_ADDR, STILL_HOLD)
        time.sleep(0.005)
    target = STILL_HOLD
    for scene in range(len(SCENES)):
        st = held_status(client, target, deadline)
        if st[1] != scene or st[2] != STATUS_HOLDING:
            release_title(client)
            raise ScriptedStillError("held at frame %d for scene %d %s: the title was in scene %d, phase %d, "
                                     "scene frame %d" % (st[5], scene, SCENES[scene], st[1], st[2], st[3]))
        yield scene, st
        if scene + 1 == len(SCENES):
            break
        options = st[6]
        if short_after_first and options & OPTION_LONG_SCENES:
            # The title reads its options word every frame: the scene held
            # now ends at its usual length, and so does every later one.
            options &= ~OPTION_LONG_SCENES
            write_word(client, OPTIONS_ADDR, options)
        length = LONG_SCENES[scene] if options & OPTION_LONG_SCENES else SCENE_FRAMES
        if short_after_first:
            # Held past its usual end (a hold written late), a scene ends with
            # the next frame it draws.
            length = max(length, st[3] + 1)
        target = st[5] - st[3] + length + STILL_HOLD
        write_word(client, HOLD_ADDR, target)
    release_title(client)


class ScriptedStillError(Exception):
    """The title was not where a scene's still hold should have found it."""


def cmd_shots(a):
    from dbg_client import DebugClient, DebugError
    port = free_port()
    env = {"PSX_FORCE_INTERP": "1"} if a.force_interp else {}
    # The debug server writes its files into the program's state folder.
    state = tempfile.mkdtemp(prefix="firstlight.state.")
    run = Run(a.veldrun, a.image, extra=["--debug-port", str(port), "--memcard-dir", state], env=env, title=a)
    client = DebugClient(port=port, timeout=20)
    try:
        client.wait_listening(seconds=15)
    except OSError:
        run.stop()
        if a.opengl and "GL context creation failed" in run.text():
            return missing("no OpenGL 3.3 core context")
        print("SKIP: this build starts no debug server for --debug-port")
        return SKIP
    errors = []
    shots_dir = a.save or state
    os.makedirs(shots_dir, exist_ok=True)
    try:
        taken = set()
        deadline = time.monotonic() + a.timeout
        try:
            # Long scenes (160 guest frames, the first 900) leave the
            # hold word time to land in the first scene.
            for scene, _ in scripted_stills(run, client, deadline):
                frames_pass(client, 2, deadline)
                name = "scene%d.png" % scene
                screenshot_held(client, name, deadline)
                if os.path.abspath(shots_dir) != state:
                    shutil.copyfile(os.path.join(state, name), os.path.join(shots_dir, name))
                # The debug server's display ring keeps the same held picture:
                # the frame it recorded last must show what the window shows.
                ring = client.request("display_ring_get", check=False, frame=client.frame() - 1,
                                      path="ring%d.png" % scene)
                if not ring.get("ok"):
                    errors.append("display_ring_get in scene %d: %r" % (scene, ring))
                taken.add(scene)
        except (ScriptedStillError, DebugError) as e:
            errors.append(str(e))
        except OSError as e:
            errors.append("the debug server stopped answering (%s); did the program end early?" % e)
        for scene in range(len(SCENES)):
            if scene not in taken:
                errors.append("no still picture of scene %d %s seen" % (scene, SCENES[scene]))
                continue
            if not a.golden or (scene == SOUND_SCENE and a.no_cd_audio):
                continue  # this image has no CD audio track: its picture says so
            golden = os.path.join(a.golden, "scene%d.png" % scene)
            if not os.path.exists(golden):
                print("note: no golden for scene %d %s; picture kept, not compared" % (scene, SCENES[scene]))
                continue
            pictures = [("", os.path.join(shots_dir, "scene%d.png" % scene))]
            ring = os.path.join(state, "ring%d.png" % scene)
            if os.path.exists(ring):
                pictures.append(("display ring ", ring))
            for what, path in pictures:
                shot = png_read(path)
                if a.opengl:
                    bad, first = compare_15bit(shot, png_read(golden), steps=1)
                    allowed = int(shot[0] * shot[1] * GL_FAR_SHARE)
                    print("scene %d %s: %s%d pixels more than a step off the golden (at most %d)" %
                          (scene, SCENES[scene], what, bad, allowed))
                    if bad > allowed or bad < 0:
                        errors.append("scene %d %s: %s%s pixels more than a step off %s (at most %d); %s" %
                                      (scene, SCENES[scene], what, bad, golden, allowed, first))
                    continue
                bad, first = compare_15bit(shot, png_read(golden))
                if bad:
                    errors.append("scene %d %s: %s%s pixels differ from %s; %s" %
                                  (scene, SCENES[scene], what, bad, golden, first))
    finally:
        try:
            client.quit()
        except OSError:
            pass
        run.stop()
    return report(errors, run.text())


def report(errors, text):
    if not errors:
        print("ok")
        return 0
    for e in errors:
        print("FAIL: " + e)
    print("---- last output ----")
    print("\n".join(text.splitlines()[-30:]))
    return 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("what", choices=["tty", "card", "refused-cards", "shots"])
    ap.add_argument("--veldrun", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--golden")
    ap.add_argument("--game", help="the title's game.toml: run its translated code")
    ap.add_argument("--bios", help="BIOS image to use with --game")
    ap.add_argument("--save", help="keep the screenshots in this folder")
    ap.add_argument("--no-cd-audio", action="store_true", help="the image has no CD audio track (.iso)")
    ap.add_argument("--force-interp", action="store_true", help="run with translated code switched off")
    ap.add_argument("--verbose", action="store_true", help="print the guest's TTY output")
    ap.add_argument("--opengl", action="store_true", help="draw with the OpenGL back end on a hidden window")
    ap.add_argument("--timeout", type=int, default=240)
    a = ap.parse_args()
    if bool(a.game) != bool(a.bios):
        ap.error("--game and --bios go together")
    return {"tty": cmd_tty, "card": cmd_card, "refused-cards": cmd_refused_cards, "shots": cmd_shots}[a.what](a)


if __name__ == "__main__":
    sys.exit(main())
