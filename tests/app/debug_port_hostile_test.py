#!/usr/bin/env python3
"""End to end: the debug port of the running program against a hostile peer
and hostile files. Every file a command writes stays inside the state folder
when a symbolic link stands in the way; every reply is one line of valid
UTF-8 JSON whatever the names and files it echoes hold; a request line over
the limit is refused whole; text from a texture pack's config.yaml reaches
the terminal without control bytes.

Arguments: veldrun, mkdisc, the guest program's PS-X EXE."""
import json
import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "debug"))
import debug_port_test  # noqa: E402

SCRATCH_ADDR = 0x80180000


def one_line(test, answer):
    """The answer as one JSON object: exactly one line, valid UTF-8, no raw control byte."""
    test.assertTrue(answer.endswith(b"\n"), answer[:200])
    test.assertEqual(answer.count(b"\n"), 1, answer[:200])
    body = answer[:-1]
    test.assertFalse(any(b < 0x20 for b in body), body[:200])
    return json.loads(body.decode("utf-8"))  # strict: raises on invalid UTF-8


class HostilePeer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pack = None
        env = dict(os.environ)
        # A texture pack whose config.yaml holds bytes that are not UTF-8 and
        # control bytes (an escape sequence) in an option's name.
        import tempfile
        cls.pack_dir = tempfile.TemporaryDirectory()
        root = os.path.join(cls.pack_dir.name, "pack\xe9")  # the folder's name is outside text too
        os.makedirs(os.path.join(root, "replacements"))
        with open(os.path.join(root, "config.yaml"), "wb") as f:
            f.write(b"bad\xff\xfekey\x1b[31m: 1\n")
        # Dumps a killed run left half written, and a file of another name.
        cls.dumps = os.path.join(root, "dumps")
        os.makedirs(cls.dumps)
        old = time.time() - 3600
        for name in ("0123.png.partial-7", "keep.png"):
            with open(os.path.join(cls.dumps, name), "wb") as f:
                f.write(b"x")
            os.utime(os.path.join(cls.dumps, name), (old, old))
        env["PS1_CORVALE_HD_TEXTURE_ROOT"] = root
        env["PS1_CORVALE_HD_REPLACEMENTS"] = "1"
        cls.run_ = debug_port_test.RunningProgram("--headless", env=env)
        cls.client = cls.run_.client
        cls.state = cls.run_.state
        cls.outside = os.path.join(cls.run_.work.name, "outside.txt")

    @classmethod
    def tearDownClass(cls):
        cls.run_.close()
        cls.pack_dir.cleanup()

    def raw_request(self, **req):
        return one_line(self, self.client.raw((json.dumps(req) + "\n").encode()))

    def test_links_in_the_way_are_refused(self):
        c = self.client
        self.assertTrue(c.request("ws_census", action="on")["ok"])
        c.wait_frame_after(c.frame())
        frame = c.frame()
        # (command arguments, name of the file written, whether it is written through "<name>.tmp")
        families = [
            ({"cmd": "ws_census", "start": 0, "end": frame, "out": "census.csv"}, "census.csv", False),
            ({"cmd": "audio_wav", "tap": 0, "path": "spu.wav"}, "spu.wav", True),
            ({"cmd": "overlay_fp_dump", "path": "fp.json"}, "fp.json", True),
            ({"cmd": "event_ring_dump", "path": "events.json"}, "events.json", False),
            ({"cmd": "screenshot_file", "path": "shot.png"}, "shot.png", False),
        ]
        for req, name, via_tmp in families:
            ways = [name] + ([name + ".tmp"] if via_tmp else [])
            for way in ways:
                with self.subTest(cmd=req["cmd"], link=way):
                    with open(self.outside, "wb") as f:
                        f.write(b"precious")
                    link = os.path.join(self.state, way)
                    os.symlink(self.outside, link)
                    try:
                        reply = self.raw_request(id=7, **req)
                        self.assertFalse(reply["ok"], reply)
                        reason = reply.get("error") or reply.get("err")
                        self.assertIn("refused to write", reason)
                        self.assertIn("symbolic link", reason)
                        with open(self.outside, "rb") as f:
                            self.assertEqual(f.read(), b"precious")
                        self.assertTrue(os.path.islink(link))
                    finally:
                        os.unlink(link)
                    # Without the link the same command writes its file.
                    reply = self.raw_request(id=8, **req)
                    self.assertTrue(reply["ok"], reply)
                    self.assertTrue(os.path.isfile(os.path.join(self.state, name)))

    def test_echoed_names_stay_one_line(self):
        # A name holding a newline, a tab, an escape byte and bytes that are not UTF-8.
        name = "two\nlines\t\x1b[0m\udcff.json"
        for cmd in ("event_ring_dump", "overlay_fp_dump"):
            with self.subTest(cmd=cmd):
                req = json.dumps({"cmd": cmd, "id": 3, "path": name}, ensure_ascii=False)
                answer = self.client.raw(req.encode("utf-8", "surrogateescape") + b"\n")
                reply = one_line(self, answer)
                self.assertTrue(reply["ok"], reply)
                shown = reply["file"]
                self.assertIn("two\nlines\t\x1b[0m", shown)
                self.assertIn("\ufffd", shown)  # the byte that is not UTF-8, replaced
                self.assertIn(b"\\n", answer)
                self.assertIn(b"\\u001b", answer)

    def test_stale_dump_leftovers_are_removed_at_start(self):
        self.assertEqual(sorted(os.listdir(self.dumps)), ["keep.png"])

    def test_texture_pack_text_is_escaped_and_printable(self):
        reply = one_line(self, self.client.raw(b'{"cmd":"hd_textures","id":4}\n'))
        self.assertTrue(reply["ok"], reply)
        self.assertTrue(reply["root"].endswith("pack\ufffd") or reply["root"].endswith("pack\xe9"), reply["root"])
        self.assertIn("bad\ufffd\ufffdkey\x1b[31m", reply["diagnostic"])
        # On the terminal the same text comes without its control bytes.
        out = self.run_.output()
        line = [ln for ln in out.splitlines() if "texture pack:" in ln and "config.yaml" in ln]
        self.assertTrue(line, out[-2000:])
        self.assertNotIn("\x1b", out)
        self.assertIn("key[31m", line[0])

    def test_request_line_over_the_limit_runs_nothing(self):
        c = self.client
        c.write_ram(SCRATCH_ADDR, 0x11)
        # A write whose first 8,191 bytes alone would still be a complete write_ram.
        head = '{"cmd":"write_ram","id":9,"addr":"0x%08X","val":"0x55","pad":"' % SCRATCH_ADDR
        for total in (8192, 9 * 1024, 64 * 1024):
            with self.subTest(bytes=total):
                line = head + "a" * (total - len(head) - 2) + '"}'
                self.assertEqual(len(line), total)
                reply = one_line(self, c.raw(line.encode() + b"\n"))
                self.assertEqual(reply, {"id": 0, "ok": False, "error": "request line too long"})
                self.assertEqual(c.read_ram(SCRATCH_ADDR, 1), b"\x11")
        # The longest line the server takes still runs.
        line = head + "a" * (8191 - len(head) - 2) + '"}'
        self.assertEqual(one_line(self, c.raw(line.encode() + b"\n")), {"id": 9, "ok": True})
        self.assertEqual(c.read_ram(SCRATCH_ADDR, 1), b"\x55")
        first = c.frame()
        self.assertGreater(c.wait_frame_after(first), first)


if __name__ == "__main__":
    debug_port_test.VELDRUN, debug_port_test.MKDISC, debug_port_test.GUEST_EXE = (
        os.path.abspath(p) for p in sys.argv[1:4])
    del sys.argv[1:4]
    unittest.main()
