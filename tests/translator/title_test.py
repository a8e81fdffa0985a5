"""A title's [recompiler] section as the translator reads it: the values it
takes, the faults it refuses with the configuration's own messages, and the
effect of patches and hot functions on the generated table."""
import os
import struct
import sys
import tempfile
import unittest

SRC = os.environ.get("VELDRUN_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
sys.path.insert(0, os.path.join(SRC, "tools"))

from mipsxlate import title  # noqa: E402

LOAD = 0x80010000
ADDIU_V0_1 = 0x24020001      # addiu v0, zero, 1
ADDIU_V0_2 = 0x24020002      # addiu v0, zero, 2
JR_RA = 0x03E00008
NOP = 0


def exe_bytes(words, entry=LOAD):
    payload = b"".join(struct.pack("<I", w) for w in words)
    payload += b"\0" * (-len(payload) % 2048)
    head = bytearray(2048)
    head[0:8] = b"PS-X EXE"
    struct.pack_into("<IIII", head, 0x10, entry, 0, LOAD, len(payload))
    return bytes(head) + payload


# main: jr ra; addiu v0, 1. A second function at +0x10 that nothing calls.
PROGRAM = [JR_RA, ADDIU_V0_1, NOP, NOP, JR_RA, ADDIU_V0_1, NOP, NOP]


class TitleSection(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        # The marker makes this folder the root of relative paths.
        open(os.path.join(self.dir, ".gitignore"), "w").close()
        with open(os.path.join(self.dir, "seeds.txt"), "w") as f:
            f.write("# entry\n0x80010000\n")
        with open(os.path.join(self.dir, "GAME.EXE"), "wb") as f:
            f.write(exe_bytes(PROGRAM))

    def tearDown(self):
        self.tmp.cleanup()

    def toml(self, recompiler, extra=""):
        path = os.path.join(self.dir, "game.toml")
        with open(path, "w") as f:
            f.write('[game]\nname = "T"\nid = "VLDR-X"\nexe = "GAME.EXE"\n\n[recompiler]\n' + recompiler + extra)
        return path

    def test_defaults_and_paths(self):
        t = title.Title(self.toml('seeds = "seeds.txt"\n'))
        self.assertEqual(t.root, self.dir)
        self.assertEqual(t.seeds, os.path.join(self.dir, "seeds.txt"))
        self.assertEqual(t.exe, os.path.join(self.dir, "GAME.EXE"))
        self.assertEqual(t.discovery, "whole-image")
        self.assertTrue(t.strict)
        self.assertEqual(t.out_dir, "generated")
        self.assertEqual(t.out_stem, "GAME")
        self.assertEqual(t.prefix, "title_GAME")

    def test_image_stems(self):
        for name, stem in [("MAIN.PSX", "MAIN.PSX"), ("MAIN.EXE", "MAIN"), ("a.exe", "a"), ("exe", "exe"),
                           ("x.BIN", "x"), (".exe", ".exe")]:
            self.assertEqual(title.image_stem(name), stem, name)

    def test_refusals(self):
        patch = '[[recompiler.patch]]\nid = "%s"\naddress = "%s"\nexpected = "0"\nreplacement = "0"\n'
        cases = [
            ("", "", "missing [recompiler] block"),
            ('discovery = "reachable"\n', "", "missing 'seeds' field"),
            ('seeds = "seeds.txt"\ndiscovery = "Reachable"\n', "", "must be 'whole-image' or 'reachable'"),
            ('seeds = "seeds.txt"\n', patch % ("", "0x80010000"), "recompiler.patch.id must not be empty"),
            ('seeds = "seeds.txt"\n', patch % ("a", "0x80010002"), "address 0x80010002 is not instruction-aligned"),
            ('seeds = "seeds.txt"\n', patch % ("a", "0x80010000") + patch % ("a", "0x80010004"),
             "duplicate [[recompiler.patch]] id 'a'"),
            ('seeds = "seeds.txt"\n', patch % ("a", "0x80012340") + patch % ("b", "0x00012340"),
             "physical address 0x00012340"),
            ('seeds = "seeds.txt"\n', patch % ("a", "zz"), "recompiler.patch.address"),
            ('seeds = "seeds.txt"\nhot_funcs = ["qq"]\n', "", "recompiler.hot_funcs"),
        ]
        for rec, extra, message in cases:
            path = self.toml(rec, extra) if rec or extra else None
            if path is None:
                path = os.path.join(self.dir, "game.toml")
                with open(path, "w") as f:
                    f.write('[game]\nname = "T"\nexe = "GAME.EXE"\n')
            with self.assertRaises(title.TitleError, msg=message) as cm:
                title.Title(path)
            self.assertIn(message, str(cm.exception))

    def test_patch_changes_the_translated_word_and_hot_funcs_become_entries(self):
        patch = ('[[recompiler.patch]]\nid = "two"\naddress = "0x80010004"\nexpected = "0x%08X"\n'
                 'replacement = "0x%08X"\n' % (ADDIU_V0_1, ADDIU_V0_2))
        t = title.Title(self.toml('seeds = "seeds.txt"\ndiscovery = "reachable"\nhot_funcs = ["80010010"]\n', patch))
        text, warnings = title.title_unit(t)
        self.assertEqual(warnings, [])
        self.assertIn("80010004: addiu v0, zero, 2", text)
        self.assertIn("80010014: addiu v0, zero, 1", text)  # the other function keeps its word
        self.assertIn("func_80010010", text)                # a hot function is an entry of its own
        self.assertIn('{"VLDR-X", "T", &title_GAME_table, 0x80010000u, 0x80010800u}', text)

    def test_sprite_tag_functions_report_their_entry(self):
        t = title.Title(self.toml('seeds = "seeds.txt"\nhot_funcs = ["80010010"]\n',
                                  '\n[widescreen]\nsprite_tag_funcs = ["00010010"]\n'
                                  'sprite_anchor_addr = "801F0000"\n'))
        text, _ = title.title_unit(t)
        body = text[text.index("void func_80010010(CpuContext* cpu) {"):]
        self.assertIn("XL_SPRITE_TAG(0x80010010u);", body[:body.index("\n}\n")])
        self.assertEqual(text.count("XL_SPRITE_TAG("), 1)  # main is not one of them

    def test_patch_whose_word_differs(self):
        patch = ('[[recompiler.patch]]\nid = "p"\naddress = "0x80010004"\nexpected = "0x12345678"\n'
                 'replacement = "0x%08X"\n' % ADDIU_V0_2)
        with self.assertRaises(title.TitleError) as cm:
            title.title_unit(title.Title(self.toml('seeds = "seeds.txt"\n', patch)))
        self.assertIn("expects 0x12345678 but the executable holds 0x%08X" % ADDIU_V0_1, str(cm.exception))
        # Not strict: the patch is left out with a warning, the word kept.
        text, warnings = title.title_unit(title.Title(self.toml('seeds = "seeds.txt"\nstrict = false\n', patch)))
        self.assertEqual(len(warnings), 1)
        self.assertIn("80010004: addiu v0, zero, 1", text)
        # Outside the text.
        far = patch.replace("0x80010004", "0x80090000")
        with self.assertRaises(title.TitleError) as cm:
            title.title_unit(title.Title(self.toml('seeds = "seeds.txt"\n', far)))
        self.assertIn("outside the executable's text", str(cm.exception))


if __name__ == "__main__":
    unittest.main()
