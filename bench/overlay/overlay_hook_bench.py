#!/usr/bin/env python3
"""The cost of a plugin's entry hooks in native overlay code: the Overlay
Scene title run natively by the test build of the program (the one with the
test plugins) without a hook registered and with the entry-count plugin
watching the overlay entry (once a frame) and OVL1's helper (400 calls a
frame, a call between compiled functions). The same program and module cache
serve both; only the mod package is there or not. The runs alternate, so a
busy machine slows both alike; the best of each is printed side by side.

--callgrind runs each arm once under callgrind instead, side by side (a
load-free measure): the whole run's instructions and the share of them in
the plugin hook code (functions of the mods/ folder, their own
instructions).

    overlay_hook_bench.py --veldrun veldrun_test_plugins --image CUE --game TOML --bios ROM --toolchain DIR
                          --ovl1 OVL1.BIN [--runs N] [--callgrind]
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "title"))
import overlay_scene_e2e as scene  # noqa: E402
from overlay_scene_bench import one_run  # noqa: E402
from overlay_scene_hooks_e2e import first_call_target, options  # noqa: E402


def manifest(entry, helper):
    return ('format_version = 5\nid = "bench-entry-hooks"\nversion = "1.0.0"\nname = "Bench entry hooks"\n'
            'author = "Veldrun"\n\n[[target]]\ngame_id = "%s"\n\n[[feature]]\nid = "entries"\nname = "entries"\n'
            'default_enabled = true\n' % scene.GAME_ID +
            options("entries", (("pc", entry), ("pc2", helper))) +
            '\n[[plugin]]\nfeature = "entries"\nid = "test.entry-count"\n')


def profiled_run(a, home, name, profile):
    """Runs the scene to its end under callgrind; the program's output."""
    work = os.path.join(home, name)
    os.makedirs(work)
    argv = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + profile, os.path.join(home, "veldrun"),
            "--headless", "--disc", os.path.abspath(a.image), "--game", os.path.abspath(a.game),
            "--bios", os.path.abspath(a.bios)]
    p = subprocess.run(argv, cwd=work, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                       timeout=7200)
    return p.stdout.decode("utf-8", "replace")


def profile_totals(path):
    """(all instructions, instructions of the mods/ folder's own functions)."""
    out = subprocess.run(["callgrind_annotate", "--inclusive=no", "--auto=no", "--threshold=100", path],
                         capture_output=True, text=True, check=True).stdout
    total = hooks = 0
    for line in out.splitlines():
        parts = line.split()
        count = parts[0].replace(",", "") if parts else ""
        if not count.isdigit():
            continue
        if "PROGRAM TOTALS" in line:
            total = int(count)
        elif "/mods/" in line or "test_plugins.cpp" in line:
            hooks += int(count)
    return total, hooks


def entry_counts(text):
    got = re.findall(r"^test plugin: entry count (\d+) (\d+)$", text, re.M)
    return tuple(int(c) for c in got[-1]) if got else (0, 0)


def callgrind(a, home, helper):
    """Two homes sharing the compiled modules: one with the hook package, one without."""
    with_home = home + ".with"
    shutil.copytree(home, with_home, symlinks=True)
    package = os.path.join(with_home, "mods", "bundled", "bench-entry-hooks", "1.0.0")
    os.makedirs(package)
    with open(os.path.join(package, "manifest.toml"), "w") as f:
        f.write(manifest(scene.OVL_BASE, helper))
    results, threads = {}, []
    for label, h in (("without", home), ("with", with_home)):
        def arm(label=label, h=h):
            path = os.path.join(h, "callgrind.out")
            results[label] = (profiled_run(a, h, "profiled", path), path)
        threads.append(threading.Thread(target=arm))
        threads[-1].start()
    for t in threads:
        t.join()
    base = None
    for label in ("without", "with"):
        text, path = results[label]
        if "tty: overlayscene: done" not in text:
            print("%s: the scene did not finish" % label)
            return 1
        total, hooks = profile_totals(path)
        base = base or total
        print("%-7s entry hook: %14d instructions (%.4fx without), hook code %11d (%.2f%% of the run); "
              "entries counted %r; profile %s" % (label, total, total / base, hooks, 100.0 * hooks / total,
                                                  entry_counts(text), path))
    return 0


def main():
    ap = argparse.ArgumentParser()
    for name in ("veldrun", "image", "game", "bios", "toolchain", "ovl1"):
        ap.add_argument("--" + name, required=True)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--callgrind", action="store_true")
    a = ap.parse_args()
    with open(a.ovl1, "rb") as f:
        code = f.read()
    helper = first_call_target(code, scene.OVL_BASE)
    if helper is None:
        print("OVL1 calls no function of its own")
        return 1
    home = tempfile.mkdtemp(prefix="overlayscene.hookbench.")
    try:
        shutil.copy2(a.veldrun, os.path.join(home, "veldrun"))
        open(os.path.join(home, "portable.txt"), "w").close()
        os.symlink(os.path.abspath(a.toolchain), os.path.join(home, "overlay_toolchain"))
        errors = []
        scene.first_run(a, home, errors)
        if errors or not scene.module_dir(home):
            print("the compile run failed: %r" % errors)
            return 1
        if a.callgrind:
            return callgrind(a, home, helper)
        bundled = os.path.join(home, "mods", "bundled")
        package = os.path.join(bundled, "bench-entry-hooks", "1.0.0")
        parked = os.path.join(home, "parked")
        os.makedirs(package)
        with open(os.path.join(package, "manifest.toml"), "w") as f:
            f.write(manifest(scene.OVL_BASE, helper))
        shutil.move(os.path.join(bundled, "bench-entry-hooks"), parked)
        best, counts = {}, {}
        for i in range(a.runs):
            for label, hooked in (("without", False), ("with", True)):
                if hooked:
                    shutil.move(parked, os.path.join(bundled, "bench-entry-hooks"))
                try:
                    r = one_run(a, home, "%s%d" % (label, i), {})
                finally:
                    if hooked:
                        shutil.move(os.path.join(bundled, "bench-entry-hooks"), parked)
                if r is None:
                    print("run %s %d did not finish the scene" % (label, i))
                    return 1
                with open(os.path.join(home, "%s%d" % (label, i), "out.txt"), "rb") as f:
                    text = f.read().decode("utf-8", "replace")
                counts[label] = entry_counts(text)
                if label not in best or r[0] < best[label][0]:
                    best[label] = r
        if counts["without"] != (0, 0) or counts["with"][1] == 0:
            print("entry counts without the hook %r, with it %r: the hook did not fire only when registered"
                  % (counts["without"], counts["with"]))
            return 1
        print("whole scene natively, best of %d, side by side:" % a.runs)
        for label in ("without", "with"):
            print("  %-7s entry hook: %.2f s wall, %.2f s CPU; entries counted %r"
                  % (label, best[label][0], best[label][1], counts[label]))
        print("  with / without: %.3fx wall, %.3fx CPU"
              % (best["with"][0] / best["without"][0], best["with"][1] / best["without"][1]))
        return 0
    finally:
        if not a.callgrind:  # the profiles stay for a closer look
            shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
