#!/usr/bin/env python3
"""The examples of the guides, run as a reader would run them.

    docs_examples_e2e.py readme SOURCE_DIR BINARY_DIR
        README.md's debug session: the program line and the client lines of
        its "A debug session" block (the program headless, on a free port).
    docs_examples_e2e.py mods SOURCE_DIR BINARY_DIR
        docs/mods.md's worked example: its manifest and state.toml beside a
        copy of the program; the title's banner must read as the patch says.

Exit status 0 passes, 1 fails.
"""
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
from dbg_client import DebugClient, free_port  # noqa: E402

STATUS_MAGIC_HEX = "464c5453"  # "FLTS" at the title's status block


def fenced_blocks(text, after_heading):
    """The fenced code blocks of the section that starts at a heading (up to
    the next heading outside a code block)."""
    lines = text[text.index(after_heading):].splitlines()
    blocks, current, in_code = [], None, False
    for i, line in enumerate(lines):
        if line.startswith("```"):
            in_code = not in_code
            if in_code:
                current = []
            else:
                blocks.append("\n".join(current) + "\n")
            continue
        if in_code:
            current.append(line)
        elif i > 0 and re.match(r"#{1,3} ", line):
            break
    return blocks


def local_path(word, src, bindir):
    """A README path as this tree has it: build/ is the build folder."""
    if word.startswith("build/"):
        return os.path.join(bindir, word[len("build/"):])
    if word.startswith("tools/"):
        return os.path.join(src, word)
    return word


def wait_until(test, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = test()
        if value:
            return value
        time.sleep(0.2)
    return None


def run_readme(src, bindir):
    with open(os.path.join(src, "README.md")) as f:
        blocks = fenced_blocks(f.read(), "### A debug session")
    lines = [ln.strip() for ln in blocks[0].splitlines() if ln.strip() and not ln.strip().startswith("#")]
    program = [w for w in shlex.split(lines[0]) if w != "&"]
    clients = [shlex.split(ln) for ln in lines[1:]]
    errors = []
    if not program[0].endswith("veldrun") or "--debug-port" not in program:
        return ["the session's first line does not start the program with --debug-port: %s" % lines[0]]
    port = free_port()
    readme_port = program[program.index("--debug-port") + 1]
    program = [local_path(w, src, bindir) for w in program]
    program[program.index("--debug-port") + 1] = str(port)
    work = tempfile.mkdtemp(prefix="readme_session.")
    out = open(os.path.join(work, "out.txt"), "wb")
    proc = subprocess.Popen([program[0], "--headless"] + program[1:], cwd=work, stdout=out,
                            stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    try:
        DebugClient(port, timeout=30).wait_listening(120)
        seen = set()
        for argv in clients:
            argv = [local_path(w, src, bindir) for w in argv]
            argv = [str(port) if w == readme_port else w for w in argv]
            if argv[0] == "python3":
                argv[0] = sys.executable
            cmd = next((w for w in argv[1:] if not w.startswith("-") and "=" not in w and w != str(port)
                        and not w.endswith(".py")), "")
            seen.add(cmd)

            def once():
                r = subprocess.run(argv, cwd=work, capture_output=True, text=True, timeout=60)
                ok = r.returncode == 0 and (cmd != "read_ram" or STATUS_MAGIC_HEX in r.stdout)
                return r if ok else None
            # The title writes its status block a moment after the start.
            r = wait_until(once, 60 if cmd == "read_ram" else 1)
            if not r:
                errors.append("README line failed: %s" % " ".join(argv))
                continue
            if cmd == "screenshot_file":
                # Beside the program in a build tree, as the README says; never the working directory.
                name = next(w.split("=", 1)[1] for w in argv if w.startswith("path="))
                where = os.path.join(os.path.realpath(os.path.dirname(program[0])), name)
                if json.loads(r.stdout).get("path") != where:
                    errors.append("the screenshot went to %s, not %s" % (r.stdout.strip(), where))
                if os.path.exists(os.path.join(work, name)):
                    errors.append("the screenshot was written into the working directory")
                try:
                    with open(where, "rb") as f:
                        if f.read(8) != b"\x89PNG\r\n\x1a\n":
                            errors.append("the screenshot is not a PNG file")
                    os.unlink(where)
                except OSError as e:
                    errors.append("no screenshot beside the program: %s" % e)
        for need in ("read_ram", "screenshot_file"):
            if need not in seen:
                errors.append("the README session has no %s line" % need)
        if "quit" in seen and proc.wait(timeout=30) != 0:
            errors.append("the program did not end with status 0 after quit")
    finally:
        if proc.poll() is None:
            proc.terminate()
            proc.wait(timeout=30)
        out.close()
        if errors:
            with open(os.path.join(work, "out.txt"), "rb") as f:
                sys.stdout.write(f.read().decode("utf-8", "replace")[-3000:])
        shutil.rmtree(work, ignore_errors=True)
    return errors


def run_mods(src, bindir):
    with open(os.path.join(src, "docs", "mods.md")) as f:
        blocks = fenced_blocks(f.read(), "## Worked example")
    files = {}
    for b in blocks:
        first = b.splitlines()[0]
        m = re.match(r"# (mods/\S+)", first)
        if m:
            files[m.group(1)] = b
    manifest = next((t for p, t in files.items() if p.endswith("manifest.toml")), None)
    if not manifest or "mods/state.toml" not in files:
        return ["the worked example lacks its manifest.toml or state.toml block"]
    address = int(re.search(r"^address = (0x[0-9A-Fa-f]+)", manifest, re.M).group(1), 16)
    replace = bytes.fromhex(re.search(r'^replace = "([0-9A-Fa-f]+)"', manifest, re.M).group(1))
    work = tempfile.mkdtemp(prefix="mods_example.")
    errors = []
    try:
        program = os.path.join(work, "veldrun")
        shutil.copy2(os.path.join(bindir, "app", "veldrun"), program)
        for path, text in files.items():
            os.makedirs(os.path.join(work, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(work, path), "w") as f:
                f.write(text)
        port = free_port()
        disc = os.path.join(bindir, "guest", "titles", "firstlight", "disc", "firstlight.cue")
        out_path = os.path.join(work, "out.txt")
        with open(out_path, "wb") as out:
            # As ./run.sh starts it: the title's game.toml names the game the target matches.
            title = os.path.join(bindir, "guest", "titles", "firstlight", "package", "game.toml")
            bios = os.path.join(bindir, "app", "bios", "openbios.bin")
            proc = subprocess.Popen([program, "--headless", "--disc", disc, "--game", title, "--bios", bios,
                                     "--debug-port", str(port)], cwd=work,
                                    stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        try:
            c = DebugClient(port, timeout=30)
            try:
                c.wait_listening(120)
            except OSError:
                errors.append("the program did not start its debug server")
                raise
            got = wait_until(lambda: c.read_ram(address, len(replace)) == replace and "ok", 60)
            if not got:
                errors.append("RAM at 0x%08X holds %s, not the example's bytes %s"
                              % (address, c.read_ram(address, len(replace)).hex(), replace.hex()))
            with open(out_path, "rb") as f:
                text = f.read().decode("utf-8", "replace")
            if "veldrun: applied mod plan" not in text:
                errors.append("the program did not apply the example's plan")
        except OSError:
            pass
        finally:
            proc.terminate()
            proc.wait(timeout=30)
        if errors:
            with open(out_path, "rb") as f:
                sys.stdout.write(f.read().decode("utf-8", "replace")[-3000:])
            errors.append("if the title changed, take address and expected bytes from "
                          "build/guest/titles/firstlight/firstlight.exe into docs/mods.md")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return errors


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("readme", "mods"):
        print(__doc__)
        return 1
    src, bindir = os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
    errors = run_readme(src, bindir) if sys.argv[1] == "readme" else run_mods(src, bindir)
    for e in errors:
        print("FAIL:", e)
    if not errors:
        print("PASS")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
