"""Command line: python3 -m mipsxlate (bios|game) ... -o out.c"""
import argparse
import json
import struct
import sys

from . import analysis, elfsyms, image, module


def _int(s):
    return int(s, 0)


def main(argv=None):
    ap = argparse.ArgumentParser(prog="mipsxlate", description="Translate guest MIPS code to C.")
    sub = ap.add_subparsers(dest="what", required=True)
    b = sub.add_parser("bios", help="translate a 512 KiB BIOS ROM image")
    b.add_argument("image")
    b.add_argument("--layout",
                   help="JSON: kernel/shell [exec_base, rom_offset, size], seeds, image info")
    b.add_argument("--module", action="store_true",
                   help="write a loadable module (services table and hooks) instead of a compiled-in unit")
    g = sub.add_parser("game", help="translate a PS-X EXE's text")
    g.add_argument("exe")
    g.add_argument("--seeds", default="", help="comma-separated guest addresses (the entry is always one)")
    g.add_argument("--seeds-file", help="file with one guest address per line")
    g.add_argument("--text-size", type=_int)
    t = sub.add_parser("title", help="translate a title's executable as its game.toml [recompiler] section says")
    t.add_argument("toml")
    t.add_argument("--exe", help="the executable to translate when it is not where game.toml names it")
    t.add_argument("--describe", action="store_true",
                   help="print out_dir, out_stem and the seeds and executable paths, one a line, and stop")
    t.add_argument("-o", "--output")
    for p in (b, g, t):
        p.add_argument("--parts", type=int, default=1,
                       help="write the bodies as this many files beside the output (which keeps the tables), "
                            "with a shared header; 1 (the default) writes one file")
    for p in (b, g):
        p.add_argument("--seeds-elf", help="ELF file whose function symbols are seeds")
        p.add_argument("--discovery", default="whole-image", choices=["whole-image", "reachable"])
        p.add_argument("--prefix", required=True, help="C name prefix of the unit's tables")
        p.add_argument("-o", "--output", required=True)
    a = ap.parse_args(argv)
    if not 1 <= a.parts <= 99:
        ap.error("--parts must be 1 to 99 (got %d)" % a.parts)
    if a.parts > 1 and getattr(a, "module", False):
        ap.error("--parts: a loadable module is one file")

    if a.what == "title":
        from . import title
        try:
            tl = title.Title(a.toml)
            if a.describe:
                print(tl.out_dir)
                print(tl.out_stem)
                print(tl.seeds)
                print(tl.exe)
                return 0
            if not a.output:
                ap.error("title: -o is required")
            unit, warnings = title.title_unit_parts(tl, a.exe)
        except (title.TitleError, OSError) as e:
            print("mipsxlate: %s" % e, file=sys.stderr)
            return 1
        for w in warnings:
            print("mipsxlate: warning: %s" % w, file=sys.stderr)
    elif a.what == "bios":
        data = open(a.image, "rb").read()
        if len(data) != 0x80000:
            print("mipsxlate: %s is %d bytes (expected 524288)" % (a.image, len(data)), file=sys.stderr)
            return 1
        layout = json.load(open(a.layout)) if a.layout else {}
        img = image.bios_image(data, layout.get("kernel"), layout.get("shell"))
        seeds = [_int(s) if isinstance(s, str) else s for s in layout.get("seeds", [])]
        sizes = {}
        if a.seeds_elf:
            syms = elfsyms.function_symbols(a.seeds_elf, with_sizes=True)
            seeds += list(syms)
            sizes = {k: v[1] for k, v in syms.items()}
        prog = analysis.Program(img, seeds + [0xBFC00000], a.discovery, sizes)
        prog.discover()
        info = {k: (_int(v) if isinstance(v, str) and k != "image_id" else v)
                for k, v in layout.get("info", {}).items()}
        unit = None
        if a.module:
            from . import module_dll
            text = module_dll.bios_module(prog, info)
        else:
            unit = module.bios_unit_parts(prog, a.prefix, info)
    else:
        raw = open(a.exe, "rb").read()
        if len(raw) < 2048 or raw[:8] != b"PS-X EXE":
            print("mipsxlate: %s is not a PS-X EXE" % a.exe, file=sys.stderr)
            return 1
        entry, = struct.unpack_from("<I", raw, 0x10)
        load, size = struct.unpack_from("<II", raw, 0x18)
        img = image.game_image(raw[2048:2048 + size], load, a.text_size)
        seeds = [entry] + [_int(s) for s in a.seeds.split(",") if s.strip()]
        sizes = {}
        if a.seeds_elf:
            syms = elfsyms.function_symbols(a.seeds_elf, with_sizes=True)
            seeds += list(syms)
            sizes = {k: v[1] for k, v in syms.items()}
        if a.seeds_file:
            seeds += [_int(l.split()[0]) for l in open(a.seeds_file) if l.strip() and not l.startswith("#")]
        prog = analysis.Program(img, seeds, a.discovery, sizes)
        prog.discover()
        unit = module.game_unit_parts(prog, a.prefix)
    if unit is None:
        files = [(a.output, text)]
    elif a.parts > 1:
        files = unit.files(a.output, a.parts)
    else:
        files = [(a.output, unit.text())]
    module.write_files(a.output, files)
    return 0


if __name__ == "__main__":
    sys.exit(main())
