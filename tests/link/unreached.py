#!/usr/bin/env python3
"""Lists the project's functions the player's program never references.

The host objects are compiled with one section per function and per datum
(-ffunction-sections -fdata-sections). This links the program's objects once
more with unused-section removal (--gc-sections), reads the linker's list of
removed sections and keeps the functions among them: strong global functions
(nm type T) of the project's own sources. Not counted, each for its reason:
  - translated code (sources under the build tree): its units are one section
    each, so everything they name counts as referenced;
  - inline functions and template instances (libstdc++, fmt, toml11 and our
    own headers): emitted only where a unit uses one, so they go with their
    users, which are counted;
  - file-local functions: the compiler reports one nothing calls
    (-Wunused-function), and one only unreached functions call goes with them.
A function counts as referenced when the link keeps any of its bodies (a
clone such as name.constprop.0 or name.isra.0 counts for name).

Usage: unreached.py --build-root DIR --source-root DIR --cxx COMPILER
                    [--allow FILE] [--report] @OBJECT_LIST | OBJECT...
  --report  prints every unreached function by folder with its reason and
            exits 0.

The allow-list holds one function per line as c++filt prints it. A line
"## <reason>" gives the reason for the entries under it up to the next one.
An unreached function not in the list, an entry without a reason, and an
entry that is no longer unreached (or no longer exists) fail the check, so the
list only shrinks.
"""
import argparse
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
from collections import defaultdict

from allow_list import read_allow

REMOVED_RE = re.compile(r"removing unused section '([^']+)' in file '([^']+)'")
TEXT_PREFIXES = (".text.unlikely.", ".text.hot.", ".text.startup.", ".text.exit.", ".text.")



def source_map(build_root):
    """{object path (real): source path (real)} from compile_commands.json."""
    path = os.path.join(build_root, "compile_commands.json")
    out = {}
    with open(path, encoding="utf-8") as f:
        for entry in json.load(f):
            args = shlex.split(entry["command"])
            if "-o" not in args:
                continue
            obj = args[args.index("-o") + 1]
            obj = os.path.realpath(os.path.join(entry["directory"], obj))
            out[obj] = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
    return out


def section_symbol(section):
    section = section.split("[", 1)[0]
    for prefix in TEXT_PREFIXES:
        if section.startswith(prefix):
            return section[len(prefix):]
    return None


def base_name(symbol):
    return symbol.split(".", 1)[0]


def link_removed(cxx, objects, workdir):
    """Links the objects with unused-section removal.

    Returns ([(section symbol, object)], {kept base names})."""
    out = os.path.join(workdir, "veldrun-gc")
    # The outside libraries are left out: what they call back is handed to
    # them as a pointer, which the program's own objects already reference.
    cmd = [cxx, "-no-pie", "-o", out, "-Wl,--gc-sections", "-Wl,--print-gc-sections",
           "-Wl,--strip-debug", "-Wl,--unresolved-symbols=ignore-all", *objects, "-ldl", "-lpthread"]
    run = subprocess.run(cmd, capture_output=True, text=True)
    if run.returncode != 0:
        sys.stderr.write(run.stderr)
        raise SystemExit("unreached.py: the link with unused-section removal failed")
    removed = []
    for line in run.stderr.splitlines():
        m = REMOVED_RE.search(line)
        if not m:
            continue
        symbol = section_symbol(m.group(1))
        if symbol:
            removed.append((symbol, os.path.realpath(m.group(2))))
    kept = set()
    nm = subprocess.run(["nm", "-P", out], check=True, capture_output=True, text=True).stdout
    for line in nm.splitlines():
        fields = line.split()
        if len(fields) >= 2 and fields[1] in "Tt":
            kept.add(base_name(fields[0]))
    return removed, kept


def global_functions(objects):
    """{object: set(strong global function symbols)}."""
    out = defaultdict(set)
    text = subprocess.run(["nm", "-A", "-P", "--defined-only", *objects],
                          check=True, capture_output=True, text=True).stdout
    for line in text.splitlines():
        head, _, rest = line.partition(": ")
        fields = rest.split()
        if len(fields) >= 2 and fields[1] == "T":
            out[os.path.realpath(head)].add(fields[0])
    return out


def demangle(names):
    names = sorted(names)
    if not names:
        return {}
    out = subprocess.run(["c++filt"], input="\n".join(names), check=True, capture_output=True, text=True).stdout
    return dict(zip(names, out.splitlines()))


def read_objects(items):
    objects = []
    for item in items:
        if item.startswith("@"):
            with open(item[1:], encoding="utf-8") as f:
                objects.extend(line.strip() for line in f if line.strip())
        else:
            objects.append(item)
    return objects


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-root", required=True)
    parser.add_argument("--source-root", required=True)
    parser.add_argument("--cxx", required=True)
    parser.add_argument("--allow")
    parser.add_argument("--report", action="store_true")
    parser.add_argument("objects", nargs="+")
    args = parser.parse_args(argv)

    objects = read_objects(args.objects)
    build_root = os.path.realpath(args.build_root)
    source_root = os.path.realpath(args.source_root)
    sources = source_map(build_root)

    # The project's own objects (a source in the source tree, not under a
    # build tree inside it) and their folders.
    # A feature folder's batch objects are compiled from files under
    # <build>/unity/<folder>/ that include the folder's sources.
    unity_root = os.path.join(build_root, "unity") + os.sep
    folder_of = {}
    generated = 0
    for obj in objects:
        real = os.path.realpath(obj)
        src = sources.get(real)
        if src is None:
            raise SystemExit(f"unreached.py: {obj} is not in {build_root}/compile_commands.json")
        if src.startswith(unity_root):
            folder_of[real] = os.path.dirname(os.path.relpath(src, unity_root))
            continue
        if src.startswith(build_root + os.sep) or not src.startswith(source_root + os.sep):
            generated += 1
            continue
        folder_of[real] = os.path.dirname(os.path.relpath(src, source_root)) or "."

    with tempfile.TemporaryDirectory(prefix="veldrun-unreached-") as workdir:
        removed, kept = link_removed(args.cxx, objects, workdir)
    defined = global_functions(sorted(folder_of))

    found = {}  # symbol -> folder
    for symbol, obj in removed:
        folder = folder_of.get(obj)
        if folder is None or symbol not in defined.get(obj, ()):
            continue
        if base_name(symbol) in kept:
            continue
        found[symbol] = folder
    pretty = demangle(found)
    by_name = {pretty[s]: f for s, f in found.items()}

    allowed, problems = read_allow(args.allow)
    by_folder = defaultdict(list)
    for name, folder in by_name.items():
        by_folder[folder].append(name)

    if args.report:
        reasons = defaultdict(int)
        print(f"functions of the project the program never references: {len(by_name)} "
              f"(translated units left whole: {generated})")
        for folder in sorted(by_folder):
            print(f"{folder}: {len(by_folder[folder])}")
        for folder in sorted(by_folder):
            print(f"\n## {folder}")
            for name in sorted(by_folder[folder]):
                reason = allowed.get(name, "NO REASON")
                reasons[reason] += 1
                print(f"{name}    [{reason}]")
        print("\nby reason:")
        for reason, count in sorted(reasons.items(), key=lambda kv: (-kv[1], kv[0])):
            print(f"{count:5d}  {reason}")
        return 0

    bad = []
    for folder in sorted(by_folder):
        for name in sorted(by_folder[folder]):
            if name not in allowed:
                bad.append(f"{folder}: {name} has no caller in the program")
    for entry in sorted(set(allowed) - set(by_name)):
        problems.append(f"{args.allow}: '{entry}' is no longer unreached (it has a caller now, or is gone): "
                        f"drop it from the list")
    for line in bad + problems:
        print(line)
    if bad:
        print(f"{len(bad)} functions nothing in the player's program calls: give each its caller, "
              f"delete it, or list it with its reason in {args.allow}")
    if bad or problems:
        return 1
    print(f"every unreached function has its reason ({len(by_name)} listed, "
          f"in {len(by_folder)} folders)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
