"""A title's [recompiler] section as the translator reads it: the values it
takes, the faults it refuses with the configuration's own messages, and the
effect of patches and hot functions on the generated table."""
import os
import re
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

    def test_site_tables_ask_the_slot_at_their_instructions_only(self):
        # One function of the kinds the site tables name, each twice: at a
        # site and at a plain position.
        words = [
            0x28820140, 0x28820140,  # slti v0, a0, 320
            0x8C830000, 0x8C830000,  # lw v1, 0(a0)
            0x84830000,              # lh v1, 0(a0)
            0xA4830000, 0xA4830000,  # sh v1, 0(a0)
            0x00041023, 0x00A41023,  # subu v0, zero, a0 / subu v0, a1, a0
            0x3C021234, 0x34020140,  # lui v0, 0x1234 / ori v0, zero, 0x140
            0x24020005,              # addiu v0, zero, 5
            0x0082102A,              # slt v0, a0, v0
            0x04800002, NOP,         # bltz a0, +2
            0x10850002, NOP,         # beq a0, a1, +2
            0x288200F0,              # slti v0, a0, 240
            JR_RA, NOP]
        with open(os.path.join(self.dir, "GAME.EXE"), "wb") as f:
            f.write(exe_bytes(words))
        at = lambda n: "0x%08X" % (LOAD + 4 * n)  # noqa: E731
        tables = ('\n[widescreen.cull]\nslti_sites = ["%s"]\nxclip_load_sites = ["%s"]\n'
                  'clip_edge_x_load_sites = ["%s"]\nnegsub_sites = ["%s", "%s"]\nbias_sites = ["%s"]\n'
                  'bltz_sites = ["%s"]\n'
                  '[[widescreen.cull.masked_reject]]\naddress = "%s"\nexpected = "10850002"\nreject_mask = "1"\n'
                  '[[widescreen.cull.scale]]\naddress = "%s"\nexpected = "0082102A"\noperand = "rs"\n'
                  'half_extent = 160\n'
                  '[[widescreen.signed_x_bound]]\naddress = "%s"\nexpected = "3C021234"\n'
                  '[[widescreen.signed_x_bound]]\naddress = "%s"\nexpected = "34020140"\n'
                  '[widescreen.backdrop]\nx_sites = ["%s"]\n'
                  '[[draw_distance.clamp]]\naddress = "%s"\nexpected = "28820140"\nreg = 4\nmax = 1500\n'
                  % (at(0), at(2), at(4), at(7), at(8), at(11), at(13), at(15), at(12), at(9), at(10), at(5),
                     at(1)))
        rec = 'seeds = "seeds.txt"\n'
        text, _ = title.title_unit(title.Title(self.toml(rec, tables)))
        plain, _ = title.title_unit(title.Title(self.toml(rec)))
        calls = re.findall(r"XL_SITE\((SITE_PATCH_[A-Z_]+), (0x[0-9A-F]+)u, (0x[0-9A-F]+)u, ([^,]+), ([^,]+), ", text)
        want = [
            ("SITE_PATCH_SLTI", at(0), "a", "b"),
            ("SITE_PATCH_DRAW_DISTANCE", at(1), "0u", "0u"),
            ("SITE_PATCH_LOAD_WORD", at(2), "0u", "0u"),
            ("SITE_PATCH_LOAD_HALF", at(4), "0u", "0u"),
            ("SITE_PATCH_STORE_HALF", at(5), "0u", "0u"),
            ("SITE_PATCH_NEGATE", at(7), "a", "b"),      # not at(8): only a negation is patched
            ("SITE_PATCH_LUI", at(9), "0u", "0u"),
            ("SITE_PATCH_ORI", at(10), "a", "b"),
            ("SITE_PATCH_ADDI", at(11), "a", "b"),
            ("SITE_PATCH_SLT", at(12), "a", "b"),
            ("SITE_PATCH_BLTZ", at(13), "cpu->gpr[4]", "0u"),
            ("SITE_PATCH_BRANCH", at(13), "cpu->gpr[4]", "0u"),
            ("SITE_PATCH_BRANCH", at(15), "cpu->gpr[4]", "0u"),
        ]
        # (The known-state copies after a load repeat the instructions that follow it.)
        self.assertEqual(sorted(set((k, "0x%08X" % int(p, 16), a, b) for k, p, _, a, b in calls)), sorted(want))
        self.assertEqual(sum(1 for c in calls if c[0] == "SITE_PATCH_LOAD_WORD"), 2)  # the fast and the slow path
        for k, p, w, _, _ in calls:
            self.assertEqual(int(w, 16), words[(int(p, 16) - LOAD) // 4], k)
        # Without the tables nothing asks, and with them nothing else changed.
        self.assertNotIn("XL_SITE", plain)
        stripped = re.sub(r"  \(void\)XL_SITE\(SITE_PATCH_DRAW_DISTANCE[^;]*;\n", "", text)
        stripped = re.sub(r"\n *take = \(int\)XL_SITE\([^;]*;", "", stripped)
        stripped = re.sub(r" (r|v) = XL_SITE\([^;]*;", "", stripped)
        stripped = re.sub(r"\{ uint32_t sv = XL_SITE\([^;]*; (XL_STORE[A-Z_]*)\(16, addr, sv\); \}", r"\1(16, addr, v);",
                          stripped)
        # (The form whose slow path makes a known-state copy's held-back stores.)
        stripped = re.sub(r"\{ uint32_t sv = XL_SITE\([^;]*; if \(!(XL_STORE_FAST[A-Z_]*)\(16, addr, sv\)\) \{(.*?)"
                          r" XL_STORE_SLOW\(16, addr, sv\); \} \}", r"if (!\1(16, addr, v)) {\2 XL_STORE_SLOW(16, addr, v); }",
                          stripped)
        self.assertEqual(stripped, plain)

    def test_automatic_analyses_ask_at_their_candidates(self):
        words = [
            0x04800002, NOP,         # bltz a0, +2
            0x28820140,              # slti v0, a0, 320: a screen width
            0x2C8200F0,              # sltiu v0, a0, 240: not one
            0x3C026666,              # lui v0, 0x6666
            0x34426667,              # ori v0, v0, 0x6667
            0x00440018,              # mult v0, a0
            0x00001810,              # mfhi v1
            0x00031943,              # sra v1, v1, 5
            0x24650010,              # addiu a1, v1, 16
            0x00603021,              # addu a2, v1, zero
            0x00C53825,              # or a3, a2, a1
            JR_RA, NOP]
        with open(os.path.join(self.dir, "GAME.EXE"), "wb") as f:
            f.write(exe_bytes(words))
        cull = '\n[widescreen.cull]\nauto_screen_x = true\nscreen_w_imms = ["140"]\nauto_backdrop = true\n'
        text, _ = title.title_unit(title.Title(self.toml('seeds = "seeds.txt"\n', cull)))
        calls = [(k, int(p, 16) - LOAD) for k, p in re.findall(r"XL_SITE\((SITE_PATCH_[A-Z_]+), (0x[0-9A-F]+)u", text)]
        self.assertEqual(sorted(set(calls)), sorted([("SITE_PATCH_BLTZ", 0), ("SITE_PATCH_BRANCH", 0),
                                                     ("SITE_PATCH_SLTI", 8), ("SITE_PATCH_BACKDROP", 36),
                                                     ("SITE_PATCH_BACKDROP", 40), ("SITE_PATCH_BACKDROP", 44)]))
        # The widening replaces the instruction: its own form runs only when the slot declines.
        self.assertIn("  if (!XL_SITE(SITE_PATCH_BACKDROP, 0x80010024u, 0x24650010u, 0u, 0u, 0u)) {\n"
                      "    { uint32_t a = cpu->gpr[3], b = 0x00000010u, r = a + b; cpu->gpr[5] = r; ", text)
        # Without a LUI 0x6666 before the MULT no add is a candidate.
        words[4] = 0x3C026667
        with open(os.path.join(self.dir, "GAME.EXE"), "wb") as f:
            f.write(exe_bytes(words))
        text, _ = title.title_unit(title.Title(self.toml('seeds = "seeds.txt"\n', cull)))
        self.assertNotIn("SITE_PATCH_BACKDROP", text)

    def test_site_table_refusals(self):
        cases = [
            ('\n[widescreen.cull]\nslti_sites = "80010000"\n', "widescreen.cull.slti_sites"),
            ('\n[widescreen.cull]\nbltz_sites = ["zz"]\n', "widescreen.cull.bltz_sites"),
            ('\n[[draw_distance.clamp]]\nreg = 4\n', "draw_distance.clamp.address"),
            ('\n[widescreen.cull]\nkeep = ["80010000"]\n', "widescreen.cull.keep"),
        ]
        for extra, message in cases:
            with self.assertRaises(title.TitleError, msg=message) as cm:
                title.Title(self.toml('seeds = "seeds.txt"\n', extra))
            self.assertIn(message, str(cm.exception))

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
