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

    user_folders_e2e.py --veldrun V --image CUE --game TOML --bios ROM

Exit status 0 passes, 1 fails, 77 skips.
"""
import argparse
import os
import shutil
import stat
import subprocess
import sys
import tempfile

SKIP = 77


def files_under(root):
    out = set()
    for d, _dirs, names in os.walk(root):
        for n in names:
            out.add(os.path.relpath(os.path.join(d, n), root))
    return out


def run(exe, a, cwd, env):
    argv = [exe, "--headless", "--disc", os.path.abspath(a.image), "--game", os.path.abspath(a.game), "--bios",
            os.path.abspath(a.bios)]
    p = subprocess.run(argv, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       stdin=subprocess.DEVNULL, timeout=240)
    return p.returncode, p.stdout.decode("utf-8", "replace")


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
    # A mods folder shipped with the program: the player's selections
    # (mods/state.toml) go to the settings folder.
    os.makedirs(os.path.join(prog, "mods"))
    for d in (prog, cwd):
        os.chmod(d, stat.S_IRUSR | stat.S_IXUSR)
    try:
        status, out = run(exe, a, cwd, env)
    finally:
        for d in (prog, cwd):
            os.chmod(d, stat.S_IRWXU)
    if status != 0 or "tty: Power off." not in out:
        errors.append("the run did not end normally (status %d):\n%s" % (status, out[-3000:]))
    if files_under(prog) != {"veldrun"}:
        errors.append("wrote beside the program: %s" % sorted(files_under(prog) - {"veldrun"}))
    if files_under(cwd):
        errors.append("wrote in the working directory: %s" % sorted(files_under(cwd)))
    if files_under(home):
        errors.append("wrote in HOME outside the XDG folders: %s" % sorted(files_under(home)))
    data = files_under(xdg["XDG_DATA_HOME"])
    state = files_under(xdg["XDG_STATE_HOME"])
    if "veldrun/card1.mcd" not in data:
        errors.append("no memory card in the data folder: %s" % sorted(data))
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
    status, out = run(exe, a, cwd, env)
    if status != 0:
        errors.append("portable run failed (status %d):\n%s" % (status, out[-2000:]))
    for want in ("card1.mcd", "psx_last_run_report.json"):
        if want not in files_under(prog):
            errors.append("portable run kept no %s beside the program: %s" % (want, sorted(files_under(prog))))
    if files_under(cwd):
        errors.append("portable run wrote in the working directory: %s" % sorted(files_under(cwd)))
    for k, d in xdg.items():
        if files_under(d):
            errors.append("portable run wrote in %s: %s" % (k, sorted(files_under(d))))

    # A build tree: the program in a folder below a CMakeCache.txt keeps every
    # file beside itself, nothing elsewhere in the tree, nothing in the
    # working directory or the user's folders.
    tree = os.path.join(work, "tree")
    os.makedirs(os.path.join(tree, "app"))
    open(os.path.join(tree, "CMakeCache.txt"), "w").close()
    tree_exe = os.path.join(tree, "app", "veldrun")
    os.link(exe, tree_exe)
    for d in list(xdg.values()) + [home]:
        shutil.rmtree(d)
        os.makedirs(d)
    os.chmod(cwd, stat.S_IRUSR | stat.S_IXUSR)
    try:
        status, out = run(tree_exe, a, cwd, env)
    finally:
        os.chmod(cwd, stat.S_IRWXU)
    if status != 0 or "tty: Power off." not in out:
        errors.append("build-tree run did not end normally (status %d):\n%s" % (status, out[-2000:]))
    if "veldrun: reports folder = %s\n" % os.path.dirname(tree_exe) not in out:
        errors.append("build-tree run named another reports folder")
    beside = files_under(tree)
    for want in ("app/card1.mcd", "app/psx_last_run_report.json", "app/psx_cps_exit_trace.json"):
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
