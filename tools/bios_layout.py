#!/usr/bin/env python3
"""Writes the open BIOS's layout JSON for the translator from its ELF file.

The layout names the code the BIOS copies to RAM (kernel and shell: run
address, offset of the copy in the ROM image, size of the code), every
function entry as a discovery seed, and the values the runtime publishes
about the image (kernel window, anchors, identity).

  bios_layout.py --elf openbios.elf --rom openbios.rom -o openbios.layout.json
"""
import argparse
import json
import os
import struct
import sys

ROM_BASE = 0xBFC00000
ROM_SIZE = 0x80000
KERNEL_WINDOW = (0x80000500, 0x80009000)
SHELL_WINDOW = (0x80030000, 0x80040000)
STT_FUNC = 2


def read_symbols(path):
    """Returns {name: (value, type)} of the defined symbols of an ELF32 LE file."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[4] != 1 or data[5] != 1:
        raise ValueError("%s is not a 32-bit little-endian ELF file" % path)
    shoff, = struct.unpack_from("<I", data, 0x20)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x2E)
    sections = [struct.unpack_from("<IIIIIIIIII", data, shoff + i * shentsize) for i in range(shnum)]
    symbols = {}
    for sh in sections:
        if sh[1] != 2:  # SHT_SYMTAB
            continue
        strtab = sections[sh[6]]
        for off in range(sh[4], sh[4] + sh[5], 16):
            name_off, value, _size, info, _other, shndx = struct.unpack_from("<IIIBBH", data, off)
            if shndx == 0 or name_off == 0:
                continue
            start = strtab[4] + name_off
            name = data[start:data.index(b"\0", start)].decode()
            symbols[name] = (value, info & 15)
    return symbols


def build_layout(symbols, rom):
    def sym(name):
        if name not in symbols:
            raise ValueError("symbol %s missing from the BIOS ELF" % name)
        return symbols[name][0]

    ktext = (sym("__ktext_start"), sym("__ktext_end"), sym("__ktext_load"))
    shell = (sym("__shell_start"), sym("__shell_text_end"), sym("__shell_load"))
    if ktext[0] != KERNEL_WINDOW[0] or ktext[1] > KERNEL_WINDOW[1]:
        raise ValueError("kernel code 0x%08X..0x%08X leaves its window" % ktext[:2])
    if shell[0] != SHELL_WINDOW[0] or shell[1] > SHELL_WINDOW[1]:
        raise ValueError("shell code 0x%08X..0x%08X leaves its window" % shell[:2])
    if len(rom) != ROM_SIZE or rom[0x100:0x108] != b"OPENBIOS":
        raise ValueError("the ROM image is not an open BIOS image of 512 KiB")

    def in_code(addr):
        return (ROM_BASE <= addr < ROM_BASE + ROM_SIZE or ktext[0] <= addr < ktext[1]
                or shell[0] <= addr < shell[1])

    seeds = sorted(set(v for v, t in symbols.values() if t == STT_FUNC and in_code(v)))
    return {
        "kernel": [ktext[0], ktext[2] - ROM_BASE, ktext[1] - ktext[0]],
        "shell": [shell[0], shell[2] - ROM_BASE, shell[1] - shell[0]],
        "seeds": seeds,
        "info": {
            "kbless_ram_lo": ktext[0] & 0x1FFFFFFF,
            "kbless_ram_hi": ktext[1] & 0x1FFFFFFF,
            "kbless_rom_off": ktext[2] - ROM_BASE,
            "shell_entry_phys": sym("shell_main") & 0x1FFFFFFF,
            "deliver_event_ret": sym("deliver_event_ret") & 0x1FFFFFFF,
            "image_id": "OPENBIOS",
            "bundled": 1,
        },
    }


def main(argv=None):
    ap = argparse.ArgumentParser(description="Write the open BIOS layout JSON from its ELF file.")
    ap.add_argument("--elf", required=True)
    ap.add_argument("--rom", required=True)
    ap.add_argument("-o", "--output", required=True)
    a = ap.parse_args(argv)
    try:
        with open(a.rom, "rb") as f:
            rom = f.read()
        layout = build_layout(read_symbols(a.elf), rom)
    except (OSError, ValueError) as e:
        print("bios_layout: %s" % e, file=sys.stderr)
        return 1
    tmp = a.output + ".tmp"
    with open(tmp, "w") as f:
        json.dump(layout, f, indent=1)
        f.write("\n")
    os.replace(tmp, a.output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
