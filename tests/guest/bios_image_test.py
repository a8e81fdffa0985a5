"""Checks of the built open BIOS image against its ELF file: the reset
vector, the identity, what the ROM holds where, the kernel and shell windows,
the vectors' targets and anchors, the call tables' standard numbers and the
layout JSON handed to the translator."""
import json
import os
import re
import struct
import sys
import unittest

SRC = os.environ["VELDRUN_SOURCE_DIR"]
sys.path.insert(0, os.path.join(SRC, "tools"))
import bios_layout  # noqa: E402

ROM_BASE = 0xBFC00000
ELF = os.environ["OPENBIOS_ELF"]


def read(path, mode="rb"):
    with open(path, mode) as f:
        return f.read()


ROM = read(os.environ["OPENBIOS_ROM"])
LAYOUT = json.loads(read(os.environ["OPENBIOS_LAYOUT"], "r"))
SYMS = bios_layout.read_symbols(ELF)

JR_K0, RFE, NOP = 0x03400008, 0x42000010, 0


def sym(name):
    return SYMS[name][0]


def sections():
    """{name: (address, bytes)} of the ELF's sections with contents."""
    data = read(ELF)
    shoff, = struct.unpack_from("<I", data, 0x20)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x2E)
    hdrs = [struct.unpack_from("<IIIIIIIIII", data, shoff + i * shentsize) for i in range(shnum)]
    names = hdrs[shstrndx][4]
    out = {}
    for h in hdrs:
        name = data[names + h[0]:data.index(b"\0", names + h[0])].decode()
        if h[1] == 1:  # SHT_PROGBITS
            out[name] = (h[3], data[h[4]:h[4] + h[5]])
    return out


SECTIONS = sections()


def kernel_word(addr):
    """A word of kernel code as the ROM holds it (the kernel runs from a copy)."""
    off = sym("__ktext_load") - ROM_BASE + (addr - sym("__ktext_start"))
    return struct.unpack_from("<I", ROM, off)[0]


class Image(unittest.TestCase):
    def test_size_identity_and_reset_vector(self):
        self.assertEqual(len(ROM), 524288)
        self.assertEqual(ROM[0x100:0x108], b"OPENBIOS")
        version = re.search(r'VELDRUN_BIOS_VERSION_STR "([^"]+)"',
                            read(os.path.join(SRC, "guest/bios/version.h"), "r")).group(1)
        self.assertEqual(ROM[0x108:0x108 + len(version) + 1], version.encode() + b"\0")
        # The reset vector holds the start-up code, which goes on to the BIOS's own reset.
        self.assertEqual(sym("_start"), ROM_BASE)
        addr, text = SECTIONS[".text"]
        self.assertEqual(addr, ROM_BASE)
        self.assertEqual(ROM[:len(text)], text)
        self.assertNotEqual(ROM[:4], b"\0\0\0\0")
        self.assertTrue(ROM_BASE < sym("main") < ROM_BASE + 0x1000)

    def test_rom_holds_each_copied_part_at_its_load_address(self):
        for section, load in ((".ktext", "__ktext_load"), (".krodata", "__kdata_load"), (".shell", "__shell_load")):
            _, data = SECTIONS[section]
            off = sym(load) - ROM_BASE
            self.assertEqual(ROM[off:off + len(data)], data, section)
        self.assertEqual(set(ROM[sym("__rom_end") - ROM_BASE:]), {0})

    def test_parts_stay_in_their_windows(self):
        self.assertEqual(sym("__ktext_start"), 0x80000500)
        self.assertLessEqual(sym("__ktext_end"), 0x80009000)
        # Kernel variables never share the code window the runtime compares with ROM.
        self.assertGreaterEqual(sym("__kdata_start"), 0x80009000)
        self.assertLessEqual(sym("__kbss_end"), 0x8000E000)  # stacks above
        self.assertEqual(sym("__shell_start"), 0x80030000)
        self.assertLessEqual(sym("__shbss_end"), 0x80040000)
        kernel = ("kernel_main", "exc_handler", "exc_return", "a0_entry", "b0_entry", "c0_entry",
                  "deliver_event_call", "deliver_event_ret", "DeliverEvent", "exec_enter")
        for name in kernel:
            self.assertTrue(sym("__ktext_start") <= sym(name) < sym("__ktext_end"), name)
        self.assertTrue(sym("__shell_start") <= sym("shell_main") < sym("__shell_text_end"))

    def test_exception_handler_saves_into_the_current_tcb_and_returns_with_rfe(self):
        # First word: lw k0, 0x108(zero) - the process control block pointer.
        self.assertEqual(kernel_word(sym("exc_handler")), 0x8C1A0108)
        self.assertEqual(kernel_word(sym("exc_return")), 0x8C1A0108)
        size = [s for s in self._sizes() if s[0] == "exc_return"][0][1]
        end = sym("exc_return") + size
        self.assertEqual([kernel_word(end - 12), kernel_word(end - 8), kernel_word(end - 4)],
                         [NOP, JR_K0, RFE])
        self.assertEqual(kernel_word(end - 16), 0x8F5A0088)  # lw k0, 0x88(k0): the resume PC

    def test_deliver_event_ret_is_the_return_address_of_a_jalr(self):
        ret = sym("deliver_event_ret")
        jalr = kernel_word(ret - 8)
        self.assertEqual(jalr & 0xFC1FFFFF, 0x0000F809)  # jalr ra, rs
        self.assertEqual(kernel_word(ret - 4), NOP)

    def test_call_tables_use_the_standard_numbers(self):
        cases = {
            "a0_table": {0x00: "FileOpen", 0x02: "FileRead", 0x13: "k_setjmp", 0x17: "strcmp",
                         0x1B: "strlen", 0x2A: "memcpy", 0x2B: "memset", 0x33: "malloc", 0x39: "InitHeap",
                         0x3C: "putchar", 0x3F: "printf", 0x42: "Load", 0x43: "Exec", 0x51: "LoadExec"},
            "b0_table": {0x02: "SetRCnt", 0x04: "StartRCnt", 0x07: "DeliverEvent", 0x08: "OpenEvent",
                         0x0A: "WaitEvent", 0x0B: "TestEvent", 0x0C: "EnableEvent", 0x0D: "DisableEvent",
                         0x0E: "OpenThread", 0x10: "ChangeThread", 0x17: "exc_return",
                         0x19: "SetCustomExitFromException", 0x20: "UnDeliverEvent", 0x32: "FileOpen",
                         0x3D: "putchar", 0x56: "GetC0Table", 0x57: "GetB0Table"},
            "c0_table": {0x02: "SysEnqIntRP", 0x03: "SysDeqIntRP", 0x0A: "ChangeClearRCnt"},
        }
        base, data = SECTIONS[".krodata"]
        for table, entries in cases.items():
            for number, fn in entries.items():
                word = struct.unpack_from("<I", data, sym(table) - base + 4 * number)[0]
                self.assertEqual(word, sym(fn), "%s[0x%02X]" % (table, number))
        # Numbers without a function are filled with the reporting stub at start-up.
        word = struct.unpack_from("<I", data, sym("b0_table") - base + 4 * 0x5F)[0]
        self.assertEqual(word, 0)

    def test_layout_json(self):
        self.assertEqual(LAYOUT["kernel"], [0x80000500, sym("__ktext_load") - ROM_BASE,
                                            sym("__ktext_end") - 0x80000500])
        self.assertEqual(LAYOUT["shell"], [0x80030000, sym("__shell_load") - ROM_BASE,
                                           sym("__shell_text_end") - 0x80030000])
        info = LAYOUT["info"]
        self.assertEqual(info["kbless_ram_lo"], 0x500)
        self.assertEqual(info["kbless_ram_hi"], sym("__ktext_end") & 0x1FFFFFFF)
        self.assertEqual(info["kbless_rom_off"], LAYOUT["kernel"][1])
        self.assertEqual(info["shell_entry_phys"], sym("shell_main") & 0x1FFFFFFF)
        self.assertEqual(info["deliver_event_ret"], sym("deliver_event_ret") & 0x1FFFFFFF)
        self.assertEqual((info["image_id"], info["bundled"]), ("OPENBIOS", 1))
        seeds = LAYOUT["seeds"]
        self.assertEqual(seeds, sorted(set(seeds)))
        for name in ("_start", "main", "rom_copy", "kernel_main", "exc_handler", "a0_entry",
                     "call_unknown", "DeliverEvent", "memcpy", "printf", "shell_main", "deliver_event_ret"):
            self.assertIn(sym(name), seeds, name)
        for name in ("a0_table", "kernel_tcbs", "kernel_evcbs"):  # data is never a seed
            self.assertNotIn(sym(name), seeds, name)

    def test_layout_tool_refuses_what_the_runtime_could_not_use(self):
        bad = bytearray(ROM)
        bad[0x100:0x108] = b"XXXXXXXX"
        cases = [
            ("no identity", SYMS, bytes(bad)),
            ("short image", SYMS, ROM[:0x40000]),
            ("kernel past its window", dict(SYMS, __ktext_end=(0x80009004, 0)), ROM),
            ("shell elsewhere", dict(SYMS, __shell_start=(0x80040000, 0)), ROM),
            ("no anchor", {k: v for k, v in SYMS.items() if k != "deliver_event_ret"}, ROM),
        ]
        for what, syms, rom in cases:
            with self.assertRaises(ValueError, msg=what):
                bios_layout.build_layout(syms, rom)

    def _sizes(self):
        data = read(ELF)
        shoff, = struct.unpack_from("<I", data, 0x20)
        shentsize, shnum = struct.unpack_from("<HH", data, 0x2E)
        hdrs = [struct.unpack_from("<IIIIIIIIII", data, shoff + i * shentsize) for i in range(shnum)]
        for h in hdrs:
            if h[1] != 2:
                continue
            strtab = hdrs[h[6]][4]
            for off in range(h[4], h[4] + h[5], 16):
                name_off, _value, size, _info, _other, _shndx = struct.unpack_from("<IIIBBH", data, off)
                if name_off:
                    yield data[strtab + name_off:data.index(b"\0", strtab + name_off)].decode(), size


if __name__ == "__main__":
    unittest.main()
