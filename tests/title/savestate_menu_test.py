#!/usr/bin/env python3
"""The save-state menu driven by key presses in a shown window on an Xvfb
screen: F7 opens it, "3" selects slot 3 (index 2), Shift+Enter saves there,
then F7, "3", Enter loads it back. Keys are sent through the X test
extension (libXtst, through ctypes). Started without a display, the script
runs itself again under xvfb-run.

    savestate_menu_test.py VELDRUN DISC TOML BIOS

Exit status 0 passes, 1 fails, 77 skips.
"""
import ctypes
import ctypes.util
import os
import shutil
import subprocess
import sys
import tempfile
import time
from missing_tool import missing

SKIP = 77


class Keys:
    def __init__(self):
        x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        xtst = ctypes.CDLL(ctypes.util.find_library("Xtst") or "libXtst.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XStringToKeysym.restype = ctypes.c_ulong
        x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
        x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x11.XFlush.argtypes = [ctypes.c_void_p]
        xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                              ctypes.c_ulong]
        self.x11, self.xtst = x11, xtst
        self.dpy = x11.XOpenDisplay(None)
        if not self.dpy:
            raise OSError("no X display")
        # The pointer over the centred window gives it the keyboard focus.
        xtst.XTestFakeMotionEvent(self.dpy, -1, 512, 384, 0)
        x11.XFlush(self.dpy)

    def code(self, name):
        return self.x11.XKeysymToKeycode(self.dpy, self.x11.XStringToKeysym(name.encode()))

    def press(self, *names):
        """Presses the keys in order and releases them in reverse (a chord)."""
        for n in names:
            self.xtst.XTestFakeKeyEvent(self.dpy, self.code(n), 1, 0)
            self.x11.XFlush(self.dpy)
            time.sleep(0.05)
        for n in reversed(names):
            self.xtst.XTestFakeKeyEvent(self.dpy, self.code(n), 0, 0)
            self.x11.XFlush(self.dpy)
            time.sleep(0.05)
        time.sleep(0.3)


def wait_for(path, text, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        with open(path, "rb") as f:
            if text in f.read().decode("utf-8", "replace"):
                return True
        time.sleep(0.1)
    return False


def main():
    if len(sys.argv) != 5:
        print(__doc__)
        return 1
    if not os.environ.get("DISPLAY"):
        if not shutil.which("xvfb-run"):
            return missing("no xvfb-run")
        return subprocess.call(["xvfb-run", "-a", "-s", "-screen 0 1024x768x24", sys.executable] + sys.argv)
    veldrun, disc, toml, bios = sys.argv[1:]
    work = tempfile.mkdtemp(prefix="savestate_menu.")
    out_path = os.path.join(work, "out.txt")
    out = open(out_path, "wb")
    env = dict(os.environ, SDL_VIDEODRIVER="x11", SDL_AUDIODRIVER="dummy", LIBGL_ALWAYS_SOFTWARE="1")
    proc = subprocess.Popen([os.path.abspath(veldrun), "--disc", os.path.abspath(disc), "--game",
                             os.path.abspath(toml), "--bios", os.path.abspath(bios), "--memcard-dir", work],
                            cwd=work, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env)
    errors = []
    try:
        if not wait_for(out_path, "tty: firstlight: scene 1", 120):
            errors.append("the title did not reach its second scene")
            return report(errors, out_path)
        keys = Keys()
        keys.press("F7")
        keys.press("3")
        keys.press("Shift_L", "Return")
        if not wait_for(out_path, "savestate: SAVED slot 2", 20):
            errors.append("F7, 3, Shift+Enter did not save slot index 2")
        keys.press("F7")
        keys.press("3")
        keys.press("Return")
        if not wait_for(out_path, "savestate: LOADED slot 2", 20):
            errors.append("F7, 3, Enter did not load slot index 2")
        # An empty slot is not loaded; Escape closes the menu and the game goes on.
        keys.press("F7")
        keys.press("5")
        keys.press("Return")
        keys.press("Escape")
        time.sleep(1)
        with open(out_path, "rb") as f:
            text = f.read().decode("utf-8", "replace")
        if "savestate: LOAD FAILED slot 4" in text or "LOADED slot 4" in text:
            errors.append("an empty slot was loaded")
        if "_slot02.thumb" not in " ".join(os.listdir(os.path.join(work, "openbios"))):
            errors.append("no thumbnail beside slot 3")
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
    return report(errors, out_path)


def report(errors, out_path):
    if not errors:
        print("ok")
        return 0
    for e in errors:
        print("FAIL: " + e)
    with open(out_path, "rb") as f:
        print("\n".join(f.read().decode("utf-8", "replace").splitlines()[-30:]))
    return 1


if __name__ == "__main__":
    sys.exit(main())
