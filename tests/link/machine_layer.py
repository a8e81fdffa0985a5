#!/usr/bin/env python3
"""Fails when a machine object calls up into a feature folder by name.

The machine (the bus, the execution core, the GTE, the GPU front end and its
software rasteriser, the CD-ROM, the SPU and the SIO) reaches features only
through the tables start-up fills. This reads every host object's symbols and
reports each undefined reference from a machine object to a symbol whose one
strong definition lives in a feature folder, unless the allow-list names it
with its reason.

Usage: machine_layer.py --build-root DIR [--allow FILE] [--figures] OBJECT...
  --figures  prints the counts (references, names, the largest circle of
             mutual references between host objects) and exits 0.

The allow-list holds one symbol per line (as c++filt prints it). A line
"## <reason>" gives the reason for the entries under it up to the next one;
an entry without a reason, or one that no longer matches, fails the check so
the list only shrinks.
"""
import argparse
import os
import subprocess
import sys
from collections import defaultdict

from allow_list import read_allow

MACHINE = ("runtime/bus", "runtime/core", "gte", "gpu", "cdrom", "spu", "sio")
FEATURES = ("app", "debug", "enhance", "mods", "overlay", "savestate", "present", "textures", "gpu/gl")
STRONG = set("TDBRGSV")


def folder_of(path, root):
    """The source folder an object was compiled from, from its build path."""
    rel = os.path.relpath(os.path.realpath(path), os.path.realpath(root))
    head = rel.split("/CMakeFiles/")[0]
    return head


def in_folders(folder, folders):
    for f in folders:
        if folder == f:
            return True
    return False


def read_symbols(paths):
    """Returns ({object: set(undefined)}, {symbol: set(defining objects)})."""
    undefined = defaultdict(set)
    defined = defaultdict(set)
    out = subprocess.run(["nm", "-A", "-P", *paths], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        head, _, rest = line.partition(": ")
        fields = rest.split()
        if len(fields) < 2:
            continue
        name, kind = fields[0], fields[1]
        if kind == "U":
            undefined[head].add(name)
        elif kind in STRONG:
            defined[name].add(head)
    return undefined, defined


def demangle(names):
    names = sorted(names)
    if not names:
        return {}
    out = subprocess.run(["c++filt"], input="\n".join(names), check=True, capture_output=True, text=True).stdout
    return dict(zip(names, out.splitlines()))


def largest_circle(objects, undefined, defined):
    """Size and members of the largest strongly connected set of objects."""
    edges = defaultdict(set)
    for obj in objects:
        for name in undefined.get(obj, ()):
            for owner in defined.get(name, ()):
                if owner != obj:
                    edges[obj].add(owner)
    index, low, on_stack, stack, best = {}, {}, set(), [], []
    counter = [0]
    for start in objects:
        if start in index:
            continue
        # Iterative Tarjan: the graph is deep enough to overflow recursion.
        work = [(start, iter(sorted(edges[start])))]
        index[start] = low[start] = counter[0]
        counter[0] += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, it = work[-1]
            advanced = False
            for nxt in it:
                if nxt not in index:
                    index[nxt] = low[nxt] = counter[0]
                    counter[0] += 1
                    stack.append(nxt)
                    on_stack.add(nxt)
                    work.append((nxt, iter(sorted(edges[nxt]))))
                    advanced = True
                    break
                if nxt in on_stack:
                    low[node] = min(low[node], index[nxt])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                group = []
                while True:
                    top = stack.pop()
                    on_stack.discard(top)
                    group.append(top)
                    if top == node:
                        break
                if len(group) > len(best):
                    best = group
    return best



def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-root", required=True)
    parser.add_argument("--allow")
    parser.add_argument("--figures", action="store_true")
    parser.add_argument("objects", nargs="+")
    args = parser.parse_args(argv)

    objects = sorted(set(args.objects))
    folders = {obj: folder_of(obj, args.build_root) for obj in objects}
    undefined, defined = read_symbols(objects)

    found = []  # (object, symbol, owner folder)
    for obj in objects:
        if not in_folders(folders[obj], MACHINE):
            continue
        for name in sorted(undefined.get(obj, ())):
            owners = {folders[o] for o in defined.get(name, ())}
            for owner in sorted(owners):
                if in_folders(owner, FEATURES):
                    found.append((obj, name, owner))
                    break
    pretty = demangle({name for _, name, _ in found})

    if args.figures:
        circle = largest_circle(objects, undefined, defined)
        by_owner = defaultdict(int)
        for _, _, owner in found:
            by_owner[owner] += 1
        print(f"host objects: {len(objects)}")
        print(f"machine references into features: {len(found)} "
              f"to {len({name for _, name, _ in found})} names")
        for owner in sorted(by_owner):
            print(f"  {owner}: {by_owner[owner]}")
        spread = defaultdict(int)
        for obj in circle:
            spread[folders[obj]] += 1
        print(f"largest circle of mutual references: {len(circle)} objects")
        for folder in sorted(spread):
            print(f"  {folder}: {spread[folder]}")
        return 0

    allowed, problems = read_allow(args.allow)
    used = set()
    bad = []
    for obj, name, owner in found:
        shown = pretty.get(name, name)
        if shown in allowed:
            used.add(shown)
            continue
        bad.append(f"{os.path.relpath(obj, args.build_root)}: calls {shown} (defined in {owner}/)")
    for entry in sorted(set(allowed) - used):
        problems.append(f"{args.allow}: '{entry}' is no longer referenced: drop it from the list")
    for line in bad + problems:
        print(line)
    if bad:
        print(f"{len(bad)} references from the machine into feature folders: "
              f"route them through a table start-up fills")
    if bad or problems:
        return 1
    print(f"machine objects reach features only through tables "
          f"({len(found)} allowed references to {len(used)} names)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
