#!/usr/bin/env python3
"""The save-state menu driven by key presses in a shown window on an Xvfb
screen: F7 opens it, "3" selects slot 3 (index 2), Shift+Enter saves there,
then F7, "3", Enter loads it back. Keys are sent through the X test
extension (libXtst, through ctypes). The script always runs itself again
under an Xvfb screen of its own, also when a display is set: the keys it
sends and the screen it reads must be its window's alone (on a shared screen
another test's window took the keys).

The run is made once per renderer (OpenGL and software): screen grabs show
the menu over the game on each (the two menus alike), and the "Saved slot 3"
message at the window's top left after the save; the window carries the
program's icon.

    savestate_menu_test.py VELDRUN DISC TOML BIOS

Exit status 0 passes, 1 fails, 77 skips.
"""
import array
import ctypes
import ctypes.util
import os
import re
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

    def burst(self, *names):
        """Presses and releases the keys one after another in a single flush,
        as a fast typist does: they reach the program in one batch."""
        for n in names:
            self.xtst.XTestFakeKeyEvent(self.dpy, self.code(n), 1, 0)
            self.xtst.XTestFakeKeyEvent(self.dpy, self.code(n), 0, 0)
        self.x11.XFlush(self.dpy)
        time.sleep(0.3)


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


MENU_BACKGROUND = (0x0F, 0x11, 0x18)
MESSAGE_BOX = (0x14, 0x18, 0x20)


def grab(keys):
    """The whole screen as rows of (r, g, b) tuples: a 24-bit Xvfb screen
    comes as 32-bit little-endian pixels."""
    x11 = keys.x11
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XGetImage.restype = ctypes.POINTER(XImage)
    x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                              ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    x11.XDestroyImage = getattr(x11, "XDestroyImage", None)
    root = x11.XDefaultRootWindow(keys.dpy)
    img = x11.XGetImage(keys.dpy, root, 0, 0, 1024, 768, 0xFFFFFFFF, 2)
    if not img or img.contents.bits_per_pixel != 32:
        raise OSError("unexpected screen format")
    im = img.contents
    raw = ctypes.string_at(im.data, im.bytes_per_line * im.height)
    return raw, im.bytes_per_line, im.width, im.height


def count_colour(shot, colour):
    raw, pitch, w, h = shot
    pixels = array.array("I")
    pixels.frombytes(raw[:pitch * h])
    value = (colour[0] << 16) | (colour[1] << 8) | colour[2]
    # The pad byte of a 32-bit pixel is 0 or 0xFF depending on the server.
    return pixels.count(value) + pixels.count(value | 0xFF000000)


def wait_for_colour(keys, colour, least, seconds):
    """The first grab with at least `least` pixels of the colour, or None."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        shot = grab(keys)
        if count_colour(shot, colour) >= least:
            return shot
        time.sleep(0.05)
    return None


def alike(a, b, tolerance=24):
    """Share of pixels whose channels differ by at most the tolerance."""
    raw_a, pitch, w, h = a
    raw_b = b[0]
    same = 0
    for y in range(0, h, 2):
        for x in range(0, w * 4, 8):
            i = y * pitch + x
            if all(abs(raw_a[i + c] - raw_b[i + c]) <= tolerance for c in range(3)):
                same += 1
    return same / float(((h + 1) // 2) * ((w * 4 + 7) // 8))


def window_icon():
    """(width, height) of the program window's first icon, or None."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    ids = [line.split()[0] for line in tree.splitlines() if '("veldrun" "veldrun")' in line]
    if not ids:
        return None
    prop = subprocess.run(["xprop", "-id", ids[0], "_NET_WM_ICON"], capture_output=True, text=True).stdout
    # xprop draws the icon after a line "Icon (W x H):".
    m = re.search(r"Icon \((\d+) x (\d+)\)", prop)
    return (int(m.group(1)), int(m.group(2))) if m else None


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
    if os.environ.get("VELDRUN_MENU_TEST_OWN_SCREEN") != "1":
        if not shutil.which("xvfb-run"):
            return missing("no xvfb-run")
        env = dict(os.environ, VELDRUN_MENU_TEST_OWN_SCREEN="1")
        return subprocess.call(["xvfb-run", "-a", "-s", "-screen 0 1024x768x24", sys.executable] + sys.argv, env=env)
    veldrun, disc, toml, bios = sys.argv[1:]
    errors = []
    menus = {}
    failed_logs = []
    for renderer in ("opengl", "software"):
        before = len(errors)
        menu, out_path = run_one(veldrun, disc, toml, bios, renderer, errors)
        if len(errors) > before:
            failed_logs.append((renderer, out_path))
        if menu:
            menus[renderer] = menu
    if len(menus) == 2:
        share = alike(menus["opengl"], menus["software"])
        if share < 0.9:
            errors.append("the OpenGL menu differs from the software one (%.0f%% alike)" % (share * 100))
    return report(errors, failed_logs)


def run_one(veldrun, disc, toml, bios, renderer, errors):
    """One run on a renderer; returns the grab of the open menu and the log."""
    work = tempfile.mkdtemp(prefix="savestate_menu.")
    out_path = os.path.join(work, "out.txt")
    out = open(out_path, "wb")
    env = dict(os.environ, SDL_VIDEODRIVER="x11", SDL_AUDIODRIVER="dummy", LIBGL_ALWAYS_SOFTWARE="1")
    proc = subprocess.Popen([os.path.abspath(veldrun), "--disc", os.path.abspath(disc), "--game",
                             os.path.abspath(toml), "--bios", os.path.abspath(bios), "--memcard-dir", work,
                             "--renderer", renderer],
                            cwd=work, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env)
    menu = None
    tag = renderer + ": "
    try:
        if not wait_for(out_path, "tty: firstlight: scene 1", 120):
            errors.append(tag + "the title did not reach its second scene")
            return menu, out_path
        keys = Keys()
        icon = window_icon()
        if icon != (64, 64):
            errors.append(tag + "the window has no 64x64 icon (%s)" % (icon,))
        keys.press("F7")
        # The menu's background covers about 44,000 pixels of a 640x480 window.
        menu = wait_for_colour(keys, MENU_BACKGROUND, 20000, 20)
        if not menu:
            errors.append(tag + "F7 showed no save-state menu on the screen")
        keys.press("3")
        keys.press("Shift_L", "Return")
        if not wait_for(out_path, "savestate: SAVED slot 2", 20):
            errors.append(tag + "F7, 3, Shift+Enter did not save slot index 2")
        # "Saved slot 3" shows for two seconds; the box is 104x16 at scale 1.
        elif not wait_for_colour(keys, MESSAGE_BOX, 600, 2):
            errors.append(tag + "no on-screen message after the save")
        # An empty slot is not loaded; Escape closes the menu and the game goes
        # on, slot 5 left selected.
        keys.press("F7")
        keys.press("5")
        keys.press("Return")
        keys.press("Escape")
        # "3" typed straight after F7 belongs to the menu F7 opens, not to the
        # game: lost, slot 5 would stay selected and nothing would load.
        keys.burst("F7", "3")
        if not wait_for_colour(keys, MENU_BACKGROUND, 20000, 20):
            errors.append(tag + "F7 showed no save-state menu for the load")
        keys.press("Return")
        if not wait_for(out_path, "savestate: LOADED slot 2", 20):
            errors.append(tag + "F7 and 3 typed together, then Enter, did not load slot index 2")
        time.sleep(1)
        with open(out_path, "rb") as f:
            text = f.read().decode("utf-8", "replace")
        if "savestate: LOAD FAILED slot 4" in text or "LOADED slot 4" in text:
            errors.append(tag + "an empty slot was loaded")
        if "_slot02.thumb" not in " ".join(os.listdir(os.path.join(work, "openbios"))):
            errors.append(tag + "no thumbnail beside slot 3")
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
    return menu, out_path


def report(errors, failed_logs):
    if not errors:
        print("ok")
        return 0
    for e in errors:
        print("FAIL: " + e)
    # Each failing run's own log: its save-state lines, then its tail.
    for renderer, path in failed_logs:
        with open(path, "rb") as f:
            lines = f.read().decode("utf-8", "replace").splitlines()
        print("--- %s log" % renderer)
        print("\n".join([l for l in lines if "savestate:" in l][-20:] + lines[-30:]))
    return 1


if __name__ == "__main__":
    sys.exit(main())
