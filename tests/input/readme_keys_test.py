#!/usr/bin/env python3
"""README.md's key tables are the default key maps the program uses: every
button of input/keybinds.cpp with its default key, and the default program
keys of input/host_keymap.cpp that the README lists.

    readme_keys_test.py SOURCE_DIR
"""
import os
import re
import sys

# SDL scan codes of the default map and the names the README gives them.
KEY_NAMES = {40: "Return (Enter)", 79: "Right arrow", 80: "Left arrow", 81: "Down arrow", 82: "Up arrow",
             229: "Right Shift"}
KEY_NAMES.update({4 + i: chr(ord("A") + i) for i in range(26)})

# Program keys: scan code and modifier mask of host_keymap.cpp as the README writes them.
HOST_KEY_NAMES = {(40, 0x0300): "Alt+Enter", (9, 0x00C0): "Ctrl+F", (43, 0): "Tab (held)", (87, 0): "Keypad +",
                  (86, 0): "Keypad -", (9, 0): "F", (64, 0): "F7", (63, 0): "F6"}
HOST_MODIFIERS = {"kCtrl": 0x00C0, "kShift": 0x0003, "kAlt": 0x0300, "0": 0}
# Actions the README's program-key table shows (TurboToggle's F9 opens the
# diagnostics box first; CaptureMark needs a debug-tools build).
HOST_SHOWN = ("FULLSCREEN", "TURBO", "VOLUME_UP", "VOLUME_DOWN", "DISPLAY_PERF", "SAVE_STATE_MENU", "SCANLINES")


def host_key_errors(src, readme):
    with open(os.path.join(src, "input", "host_keymap.cpp")) as f:
        code = f.read()
    keys_column = " , ".join(re.findall(r"^\| ([^|]+?) \| [^|]+ \|$", readme, re.M))
    errors = []
    for action, sc, mods in re.findall(r"add\(HOST_ACTION_(\w+), 0x[0-9A-Fa-f]+, (\d+), (\w+)\)", code):
        if action not in HOST_SHOWN:
            continue
        name = HOST_KEY_NAMES.get((int(sc), HOST_MODIFIERS[mods]))
        if not name:
            errors.append("program key %s: no README name for scan code %s" % (action, sc))
        elif not re.search(r"(^|[ ,/])%s($|[ ,/])" % re.escape(name), keys_column.replace(" / ", " , ")):
            errors.append("program key %s (%s) is not in the README's key table" % (action, name))
    return errors


def main():
    src = sys.argv[1]
    with open(os.path.join(src, "input", "keybinds.cpp")) as f:
        code = f.read()
    controls = re.findall(r'\{"(\w+)", "([^"]+)", (0x[0-9A-Fa-f]+|0)\}',
                          code[code.index("kControls"):code.index("kDefaultPrimary")])
    defaults = [int(v) for v in re.search(r"kDefaultPrimary\[KEYBIND_CONTROLS\] = \{([^}]*)\}", code)
                .group(1).replace("\n", " ").split(",")]
    with open(os.path.join(src, "README.md")) as f:
        readme = f.read()
    rows = dict(re.findall(r"^\| ([^|]+?) \| ([^|]+?) \|$", readme, re.M))
    errors = []
    buttons = [(label, code) for (name, label, button), code in zip(controls, defaults) if button != "0"]
    if len(buttons) != 16:
        errors.append("expected the 16 buttons of the key map, found %d" % len(buttons))
    for label, scancode in buttons:
        want = KEY_NAMES.get(scancode, "scan code %d" % scancode)
        if rows.get(label) != want:
            errors.append("README row for %s: %r, the program uses %s" % (label, rows.get(label), want))
    errors += host_key_errors(src, readme)
    for e in errors:
        print("FAIL:", e)
    if not errors:
        print("PASS")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
