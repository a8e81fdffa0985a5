#!/usr/bin/env python3
"""README.md's controller table is the default key map the program uses:
every button of input/keybinds.cpp with its default key.

    readme_keys_test.py SOURCE_DIR
"""
import os
import re
import sys

# SDL scan codes of the default map and the names the README gives them.
KEY_NAMES = {40: "Return (Enter)", 79: "Right arrow", 80: "Left arrow", 81: "Down arrow", 82: "Up arrow",
             229: "Right Shift"}
KEY_NAMES.update({4 + i: chr(ord("A") + i) for i in range(26)})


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
    for e in errors:
        print("FAIL:", e)
    if not errors:
        print("PASS")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
