#!/usr/bin/env python3
"""Fails when a test or tool program defines a function that the host library
also defines.

A program's own definition of a library name wins over the library's at load
time, silently: the library's code then calls the program's body. Tests put
their fakes in the machine's tables instead. The check reads each program's
dynamic symbols (a definition the library binds to is exported there) and
the library's, and reports the names both define.

    interposed.py --library libveldrun_host.so --allow interposed_allow.txt --root DIR [--root DIR ...]

The allow-list names what is left, one "program: function" a line (the
program's file name, the function as c++filt prints it) under a "## reason"
line; an entry its program no longer defines fails, so the list only shrinks
(an entry whose program is not built in this tree is not asked about).
"""
import argparse
import os
import subprocess
import sys

STRONG = set("T")


def defined(path):
    """The functions an ELF file defines in its dynamic symbols."""
    out = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True)
    if out.returncode != 0:
        return set()
    names = set()
    for line in out.stdout.splitlines():
        parts = line.split()
        if len(parts) >= 3 and parts[1] in STRONG:
            names.add(parts[2])
    return names


def is_program(path):
    if not os.path.isfile(path) or not os.access(path, os.X_OK) or path.endswith(".so"):
        return False
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def cmake_folder(path):
    """A folder CMake made: it has its CMakeFiles, or holds folders that do."""
    if os.path.isdir(os.path.join(path, "CMakeFiles")):
        return True
    try:
        return any(os.path.isdir(os.path.join(path, d, "CMakeFiles")) for d in os.listdir(path))
    except OSError:
        return False


def read_allow(path):
    names, reason = {}, None
    for line in open(path, encoding="utf-8"):
        line = line.rstrip("\n")
        if line.startswith("## "):
            reason = line[3:]
        elif line.strip() and not line.startswith("#"):
            if not reason:
                raise SystemExit(f"{path}: '{line}' has no '## reason' line above it")
            names[line.strip()] = reason
    return names


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--library", required=True)
    ap.add_argument("--allow")
    ap.add_argument("--root", action="append", default=[])
    a = ap.parse_args()
    allowed = read_allow(a.allow) if a.allow else {}
    lib = defined(a.library)
    if not lib:
        print(f"{a.library}: no dynamic definitions read")
        return 1
    programs, found, built = 0, [], set()
    for root in a.root:
        for dirpath, dirnames, filenames in os.walk(root):
            # Only CMake's own output folders hold the programs it built; a
            # running test's scratch folder (with a copy of the player, which
            # exports the whole host) is not one of them.
            dirnames[:] = [d for d in dirnames if d != "CMakeFiles" and cmake_folder(os.path.join(dirpath, d))]
            for name in sorted(filenames):
                path = os.path.join(dirpath, name)
                if not is_program(path):
                    continue
                programs += 1
                built.add(name)
                for sym in sorted(defined(path) & lib):
                    found.append((path, sym))
    names = sorted({s for _, s in found})
    pretty = dict(zip(names, subprocess.run(["c++filt"], input="\n".join(names), capture_output=True,
                                            text=True).stdout.splitlines())) if names else {}
    key = lambda p, s: f"{os.path.basename(p)}: {pretty.get(s, s)}"
    bad = [(p, pretty.get(s, s)) for p, s in found if key(p, s) not in allowed]
    seen = {key(p, s) for p, s in found}
    stale = sorted(n for n in allowed if n not in seen and n.split(":", 1)[0] in built)
    for path, name in bad:
        print(f"{path}: defines {name}")
    for name in stale:
        print(f"{a.allow}: {name} is defined by no program now: drop the entry")
    if bad or stale:
        print(f"{len(bad)} definitions take the place of the library's (put fakes in the machine's tables), "
              f"{len(stale)} stale allow-list entries")
        return 1
    print(f"no program of {programs} defines a function of {os.path.basename(a.library)}"
          + (f" but the {len(allowed)} listed" if allowed else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
