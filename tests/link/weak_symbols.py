#!/usr/bin/env python3
"""Fails when a project object defines a weak symbol or makes a weak reference.

A weak definition lets a second body of the same name take its place without
a link error, which is how do-nothing stand-ins used to win over real code.
The compiler's own weak symbols are not reported: inline functions, template
instantiations, vtables and the like live in COMDAT section groups, and
references to the C runtime's optional entry points ("__"-prefixed) are the
toolchain's. Usage: weak_symbols.py <object or archive>...
"""
import re
import subprocess
import sys

# Symbols left weak on purpose, each with the reason next to it. Empty: the
# project has none.
ALLOWED = {}

FILE_RE = re.compile(r"^File: (.+)$")
GROUP_MEMBER_RE = re.compile(r"^\s+\[\s*(\d+)\]\s+\S")
SYMBOL_RE = re.compile(r"^\s*\d+:\s+[0-9a-f]+\s+\d+\s+(\w+)\s+(WEAK)\s+\w+\s+(\w+)\s+(\S+)")


def scan(paths):
    """Yields (member, kind, symbol) for each explicit weak symbol in paths."""
    out = subprocess.run(["readelf", "-gsW", *paths], check=True, capture_output=True, text=True).stdout
    member = paths[0]
    grouped = set()
    in_group = False
    for line in out.splitlines():
        m = FILE_RE.match(line)
        if m:
            member, grouped, in_group = m.group(1), set(), False
            continue
        if line.startswith("COMDAT group section") or line.startswith("group section"):
            in_group = True
            continue
        if in_group:
            g = GROUP_MEMBER_RE.match(line)
            if g:
                grouped.add(g.group(1))
                continue
            if not line.strip().startswith("[Index]"):
                in_group = False
        s = SYMBOL_RE.match(line)
        if not s:
            continue
        ndx, name = s.group(3), s.group(4)
        if ndx == "UND":
            if not name.startswith("__") and not name.startswith("_ITM_"):
                yield member, "weak reference", name
        elif ndx not in grouped:
            yield member, "weak definition", name


def demangle(names):
    if not names:
        return {}
    out = subprocess.run(["c++filt"], input="\n".join(names), check=True, capture_output=True, text=True).stdout
    return dict(zip(names, out.splitlines()))


def main(paths):
    found = [f for f in scan(paths) if f[2] not in ALLOWED]
    if not found:
        print(f"no weak symbols in {len(paths)} project objects and libraries")
        return 0
    pretty = demangle(sorted({name for _, _, name in found}))
    for member, kind, name in found:
        print(f"{member}: {kind} {pretty.get(name, name)}")
    print(f"{len(found)} weak symbols: give each function one strong body in its owner")
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
