#!/usr/bin/env python3
"""Where an installed program keeps its files: the program copied outside any
build tree into a read-only folder, HOME and the XDG base directories pointed
at empty folders, the working directory read-only too. A headless run of the
title to its end writes only under the four XDG folders (cards and states in
the data folder, the run report and exit trace in the state folder), nothing
beside the program and nothing in the working directory. With a
"portable.txt" beside the program everything stays beside it instead, still
nothing in the working directory. So does a program in a build tree (a
CMakeCache.txt above it), again with nothing in the working directory.
Each run has a debug-port tool asking for files by relative and absolute
paths: they land in the data folder (beside the program in a build tree), and
a path leading out of it is refused. An HD-texture package shipped in the
installed program's mods folder gets its pack folders in the data folder.

    user_folders_e2e.py --veldrun V --image CUE --game TOML --bios ROM

Exit status 0 passes, 1 fails, 77 skips.
"""
import argparse
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
from dbg_client import DebugClient, free_port  # noqa: E402

SKIP = 77
HD_PACKAGE = os.path.join(HERE, "..", "..", "guest", "titles", "firstlight", "mods", "bundled",
                          "psx.enhancement.hd-textures")
OUTSIDE = "path outside the state directory"


def files_under(root):
    out = set()
    for d, _dirs, names in os.walk(root):
        for n in names:
            out.add(os.path.relpath(os.path.join(d, n), root))
    return out


def dirs_under(root):
    return {os.path.relpath(os.path.join(d, n), root) for d, dirs, _ in os.walk(root) for n in dirs}


def tool_session(port, data, cwd, errors, tag):
    """A tool's files by relative and absolute paths: inside the data folder
    they are written there; leading out of it (or into the working
    directory) they are refused with the reason."""
    c = DebugClient(port, timeout=40)
    c.wait_listening(120)
    # The first picture needs the display on: ask until a shot is taken.
    deadline = time.monotonic() + 60
    while True:
        shot = c.request("screenshot_file", check=False, path="shot.png")
        if shot.get("ok") or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    want = os.path.join(os.path.realpath(data), "shot.png")
    if shot.get("path") != want:
        errors.append("%s: relative shot %r, not at %s" % (tag, shot, want))
    inside = os.path.join(data, "inside.json")
    got = c.request("event_ring_dump", check=False, path=inside)
    if not got.get("ok") or not os.path.isfile(inside):
        errors.append("%s: absolute path inside the data folder: %r" % (tag, got))
    for path in ("../escape.png", os.path.join(cwd, "cwd.png"), "/tmp/veldrun-escape.png"):
        got = c.request("screenshot_file", check=False, path=path)
        if got.get("ok") is not False or got.get("error") != OUTSIDE:
            errors.append("%s: %s was not refused as outside: %r" % (tag, path, got))


def run(exe, a, cwd, env, data=None):
    """One headless run to the title's end; with data (the folder a tool's
    files must land in) a debug-port tool asks for files while it runs."""
    argv = [exe, "--headless", "--disc", os.path.abspath(a.image), "--game", os.path.abspath(a.game), "--bios",
            os.path.abspath(a.bios)]
    tool_errors = []
    if data:
        port = free_port()
        argv += ["--debug-port", str(port)]
    with tempfile.TemporaryFile() as out:
        p = subprocess.Popen(argv, cwd=cwd, env=env, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        try:
            if data:
                tool_session(port, data, cwd, tool_errors, os.path.basename(os.path.dirname(exe)))
            status = p.wait(timeout=240)
        except Exception as e:  # noqa: BLE001 - reported with the run's output
            tool_errors.append("tool session: %s" % e)
            p.kill()
            status = p.wait()
        out.seek(0)
        text = out.read().decode("utf-8", "replace")
    if tool_errors:
        text += "\n" + "\n".join(tool_errors)
        status = status or -1
    return status, text


def main():
    ap = argparse.ArgumentParser()
    for name in ("--veldrun", "--image", "--game", "--bios"):
        ap.add_argument(name, required=True)
    a = ap.parse_args()
    # (Root writes through read-only modes; the folders' contents are
    # compared as well, which shows every file written either way.)
    work = tempfile.mkdtemp(prefix="user_folders.")
    prog = os.path.join(work, "opt", "veldrun")
    os.makedirs(prog)
    exe = os.path.join(prog, "veldrun")
    shutil.copy2(a.veldrun, exe)
    cwd = os.path.join(work, "cwd")
    os.makedirs(cwd)
    xdg = {k: os.path.join(work, k.lower()) for k in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                                                      "XDG_STATE_HOME")}
    home = os.path.join(work, "home")
    for d in list(xdg.values()) + [home]:
        os.makedirs(d)
    env = dict(os.environ, HOME=home, **xdg)
    errors = []
    # A mods folder shipped with the program, its HD-texture package switched
    # on: the player's selections (mods/state.toml) go to the settings
    # folder, the package's default pack folders to the data folder.
    shutil.copytree(HD_PACKAGE, os.path.join(prog, "mods", "bundled", os.path.basename(HD_PACKAGE)))
    with open(os.path.join(prog, "mods", "state.toml"), "w") as f:
        f.write('format_version = 2\n\n[[feature]]\npackage_id = "psx.enhancement.hd-textures"\n'
                'id = "hd-textures"\nenabled = true\n')
    shipped, shipped_dirs = files_under(prog), dirs_under(prog)
    read_only = [d for d, _, _ in os.walk(prog)] + [cwd]
    for d in read_only:
        os.chmod(d, stat.S_IRUSR | stat.S_IXUSR)
    try:
        status, out = run(exe, a, cwd, env, data=os.path.join(xdg["XDG_DATA_HOME"], "veldrun"))
    finally:
        for d in read_only:
            os.chmod(d, stat.S_IRWXU)
    if status != 0 or "tty: Power off." not in out:
        errors.append("the run did not end normally (status %d):\n%s" % (status, out[-3000:]))
    if files_under(prog) != shipped or dirs_under(prog) != shipped_dirs:
        errors.append("wrote beside the program: %s" % sorted((files_under(prog) - shipped) |
                                                               (dirs_under(prog) - shipped_dirs)))
    if "veldrun: texture pack folder:" in out or "veldrun: HD textures: " not in out:
        errors.append("the HD-texture package did not start with its pack folder:\n%s" % out[-3000:])
    if files_under(cwd):
        errors.append("wrote in the working directory: %s" % sorted(files_under(cwd)))
    if files_under(home):
        errors.append("wrote in HOME outside the XDG folders: %s" % sorted(files_under(home)))
    data = files_under(xdg["XDG_DATA_HOME"])
    state = files_under(xdg["XDG_STATE_HOME"])
    for want in ("veldrun/card1.mcd", "veldrun/shot.png", "veldrun/inside.json"):
        if want not in data:
            errors.append("no %s in the data folder: %s" % (want, sorted(data)))
    packs = dirs_under(xdg["XDG_DATA_HOME"])
    for sub in ("replacements", "dumps"):
        if "veldrun/texture-packs/VLDR-00001/" + sub not in packs:
            errors.append("no texture-pack folder %s in the data folder: %s" % (sub, sorted(packs)))
    if "veldrun/mods/state.toml" not in files_under(xdg["XDG_CONFIG_HOME"]):
        errors.append("no mods/state.toml in the settings folder: %s" % sorted(files_under(xdg["XDG_CONFIG_HOME"])))
    for want in ("veldrun/psx_last_run_report.json", "veldrun/psx_cps_exit_trace.json"):
        if want not in state:
            errors.append("no %s in the state folder: %s" % (want, sorted(state)))
    for k, d in xdg.items():
        stray = [f for f in files_under(d) if not f.startswith("veldrun/")]
        if stray:
            errors.append("%s holds files outside veldrun/: %s" % (k, stray))

    # Portable: the marker keeps everything beside the program.
    open(os.path.join(prog, "portable.txt"), "w").close()
    for d in xdg.values():
        shutil.rmtree(d)
        os.makedirs(d)
    status, out = run(exe, a, cwd, env, data=prog)
    if status != 0:
        errors.append("portable run failed (status %d):\n%s" % (status, out[-2000:]))
    if not {"mods/texture-packs/VLDR-00001/replacements", "mods/texture-packs/VLDR-00001/dumps"} <= dirs_under(prog):
        errors.append("portable run kept no texture-pack folders in its mods folder: %s" % sorted(dirs_under(prog)))
    for want in ("card1.mcd", "psx_last_run_report.json", "shot.png"):
        if want not in files_under(prog):
            errors.append("portable run kept no %s beside the program: %s" % (want, sorted(files_under(prog))))
    if files_under(cwd):
        errors.append("portable run wrote in the working directory: %s" % sorted(files_under(cwd)))
    for k, d in xdg.items():
        if files_under(d):
            errors.append("portable run wrote in %s: %s" % (k, sorted(files_under(d))))

    # A build tree: the program in a folder below a CMakeCache.txt keeps every
    # file beside itself, nothing elsewhere in the tree, nothing in the
    # working directory or the user's folders. Two runs at once share its
    # report files, and each report left there is whole.
    tree = os.path.join(work, "tree")
    os.makedirs(os.path.join(tree, "app"))
    open(os.path.join(tree, "CMakeCache.txt"), "w").close()
    tree_exe = os.path.join(tree, "app", "veldrun")
    os.link(exe, tree_exe)
    for d in list(xdg.values()) + [home]:
        shutil.rmtree(d)
        os.makedirs(d)
    os.chmod(cwd, stat.S_IRUSR | stat.S_IXUSR)
    results = [(-1, "not run")] * 2

    def tree_run(i):
        results[i] = run(tree_exe, a, cwd, env, data=os.path.dirname(tree_exe))
    try:
        both = [threading.Thread(target=tree_run, args=(i,)) for i in range(2)]
        for t in both:
            t.start()
        for t in both:
            t.join()
    finally:
        os.chmod(cwd, stat.S_IRWXU)
    for status, out in results:
        if status != 0 or "tty: Power off." not in out:
            errors.append("build-tree run did not end normally (status %d):\n%s" % (status, out[-2000:]))
        if "veldrun: reports folder = %s\n" % os.path.dirname(tree_exe) not in out:
            errors.append("build-tree run named another reports folder")
    for name in ("psx_last_run_report.json", "psx_cps_exit_trace.json", "psx_freeze_heartbeat.json"):
        try:
            with open(os.path.join(tree, "app", name), encoding="utf-8") as f:
                json.load(f)
        except FileNotFoundError:
            if name != "psx_freeze_heartbeat.json":
                errors.append("the two build-tree runs left no %s" % name)
        except ValueError as e:
            errors.append("the two build-tree runs left a broken %s: %s" % (name, e))
    beside = files_under(tree)
    for want in ("app/card1.mcd", "app/psx_last_run_report.json", "app/psx_cps_exit_trace.json", "app/shot.png"):
        if want not in beside:
            errors.append("build-tree run kept no %s beside the program: %s" % (want, sorted(beside)))
    stray = [f for f in beside if not f.startswith("app/") and f != "CMakeCache.txt"]
    if stray:
        errors.append("build-tree run wrote elsewhere in the tree: %s" % stray)
    if files_under(cwd):
        errors.append("build-tree run wrote in the working directory: %s" % sorted(files_under(cwd)))
    for k, d in list(xdg.items()) + [("HOME", home)]:
        if files_under(d):
            errors.append("build-tree run wrote in %s: %s" % (k, sorted(files_under(d))))

    for e in errors:
        print("FAIL: " + e)
    if not errors:
        print("user folders: installed run wrote only under the XDG folders; portable and build-tree runs beside "
              "the program")
    shutil.rmtree(work, ignore_errors=True)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
