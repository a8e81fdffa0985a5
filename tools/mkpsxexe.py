#!/usr/bin/env python3
"""Writes a PS-X EXE: the 2048-byte header followed by a raw image padded to
whole 2048-byte sectors.

Addresses come from the linked ELF (entry point, symbols __text_start, _gp,
__bss_start, __bss_end) and can be overridden on the command line, so a raw
image without an ELF works too:

  mkpsxexe.py --elf prog.elf --bin prog.bin -o prog.exe [--stack 0x801FFF00]
  mkpsxexe.py --bin prog.bin --load 0x80010000 --entry 0x80010000 -o prog.exe
"""
import argparse
import struct
import sys

HEADER_SIZE = 2048
SECTOR = 2048
REGION_MARKER = b"Sony Computer Entertainment Inc. for North America area"


def fail(msg):
    sys.stderr.write("mkpsxexe: %s\n" % msg)
    sys.exit(1)


def elf_symbols(data):
    """Entry point and a name -> value map of an ELF32 little-endian file."""
    if data[:4] != b"\x7fELF" or data[4] != 1 or data[5] != 1:
        fail("not a 32-bit little-endian ELF file")
    entry, _, shoff = struct.unpack_from("<III", data, 0x18)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x2E)
    sections = []
    for i in range(shnum):
        off = shoff + i * shentsize
        (name, stype, flags, addr, offset, size, link, info, align,
         entsize) = struct.unpack_from("<IIIIIIIIII", data, off)
        sections.append((stype, addr, offset, size, link, entsize, flags))
    symbols = {}
    for stype, _, offset, size, link, entsize, _ in sections:
        if stype != 2:  # SHT_SYMTAB
            continue
        str_off = sections[link][2]
        for pos in range(offset, offset + size, entsize or 16):
            st_name, st_value = struct.unpack_from("<II", data, pos)
            end = data.index(b"\0", str_off + st_name)
            symbols[data[str_off + st_name:end].decode("ascii", "replace")] = st_value
    return entry, symbols


def parse_int(text):
    try:
        return int(text, 0) & 0xFFFFFFFF
    except ValueError:
        fail("not a number: %r" % text)


def main():
    ap = argparse.ArgumentParser(description="Write a PS-X EXE from a raw image.")
    ap.add_argument("--bin", required=True, help="raw image, loaded at the load address")
    ap.add_argument("--elf", help="linked ELF to take entry, gp, load address and BSS from")
    ap.add_argument("-o", "--output", required=True)
    ap.add_argument("--load", type=parse_int)
    ap.add_argument("--entry", type=parse_int)
    ap.add_argument("--gp", type=parse_int)
    ap.add_argument("--bss", type=parse_int, nargs=2, metavar=("ADDRESS", "SIZE"))
    ap.add_argument("--stack", type=parse_int, help="initial stack pointer the loader sets")
    ap.add_argument("--stack-size", type=parse_int, default=0)
    args = ap.parse_args()

    entry = gp = load = None
    bss_addr = bss_size = 0
    if args.elf:
        with open(args.elf, "rb") as f:
            entry, symbols = elf_symbols(f.read())
        load = symbols.get("__text_start")
        gp = symbols.get("_gp", 0)
        if "__bss_start" in symbols and "__bss_end" in symbols:
            bss_addr = symbols["__bss_start"]
            bss_size = symbols["__bss_end"] - bss_addr
    if args.load is not None:
        load = args.load
    if args.entry is not None:
        entry = args.entry
    if args.gp is not None:
        gp = args.gp
    if args.bss is not None:
        bss_addr, bss_size = args.bss
    if load is None or entry is None:
        fail("load address and entry point needed (--elf, or --load and --entry)")
    if bss_size == 0:
        bss_addr = 0

    with open(args.bin, "rb") as f:
        payload = f.read()
    if not payload:
        fail("empty image: %s" % args.bin)
    payload += b"\0" * (-len(payload) % SECTOR)
    if (load & 0x1FFFFFFF) + len(payload) > 0x800000:
        fail("image of %d bytes at 0x%08X does not fit in the 8 MiB main-RAM window" % (len(payload), load))

    header = bytearray(HEADER_SIZE)
    header[0:8] = b"PS-X EXE"
    struct.pack_into("<IIIIIIIIII", header, 0x10,
                     entry, gp or 0, load, len(payload), 0, 0,
                     bss_addr, bss_size, args.stack or 0, args.stack_size if args.stack else 0)
    header[0x4C:0x4C + len(REGION_MARKER)] = REGION_MARKER

    with open(args.output, "wb") as f:
        f.write(header)
        f.write(payload)


if __name__ == "__main__":
    main()
