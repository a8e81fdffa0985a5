#!/usr/bin/env python3
"""Records what the guest can observe of the bundled title's scripted run, so
a change meant to be invisible (a speed change) can be checked against the
program before it:

  - the interrupt delivery trace: one line per delivery with the guest cycle,
    I_STAT, I_MASK and the PC the handler returns to (taken under gdb at the
    delivery hook, so the program is unchanged);
  - the guest's TTY lines;
  - every scene's screenshot (through title_e2e.py shots);
  - the memory-card file the run leaves.

    title_record.py record --veldrun V --image DISC --game TOML --bios ROM --out DIR [--modes M,...]
    title_record.py compare DIR_A DIR_B

Modes: xlate, interp, xlate-idle, interp-idle (idle = PSX_IDLE_SKIP=1;
interp = PSX_FORCE_INTERP=1). compare exits 0 when every recorded file of
every mode is identical, 1 otherwise, naming what differs.
"""
import argparse
import filecmp
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
MODES = {
    "xlate": {},
    "interp": {"PSX_FORCE_INTERP": "1"},
    "xlate-idle": {"PSX_IDLE_SKIP": "1"},
    "interp-idle": {"PSX_FORCE_INTERP": "1", "PSX_IDLE_SKIP": "1"},
}
TRACE_MARK = "IRQTRACE "
# The delivery hook runs once per delivery with the scheduler already brought
# to the delivery's cycle; the resume PC is the candidate the delivery takes.
DPRINTF = ('dprintf irq_diag_entry_begin,"' + TRACE_MARK + '%llu %08x %08x %08x\\n",'
           ' g_sched.counter, g_irq.i_stat, g_irq.i_mask,'
           ' dirty_safe_resume_pc ? dirty_safe_resume_pc : g_exc.resume_hint')


def record_trace(a, env_extra, out_dir):
    """Runs the title under gdb: trace, TTY and card file into out_dir."""
    cards = tempfile.mkdtemp(prefix="firstlight.rec.")
    argv = [os.path.abspath(a.veldrun), "--headless", "--disc", os.path.abspath(a.image), "--memcard-dir", cards,
            "--game", os.path.abspath(a.game), "--bios", os.path.abspath(a.bios)]
    gdb = ["gdb", "-batch", "-nx", "-ex", "set pagination off", "-ex", "set confirm off",
           "-ex", "handle all nostop noprint pass", "-ex", DPRINTF, "-ex", "run", "--args"] + argv
    env = dict(os.environ)
    env.update(env_extra)
    proc = subprocess.run(gdb, cwd=cards, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=a.timeout)
    text = proc.stdout.decode("utf-8", "replace")
    trace = []
    for l in text.splitlines():
        # gdb may report one hit twice when a host signal arrives at the
        # breakpoint; two deliveries can never share a cycle.
        if l.startswith(TRACE_MARK) and (not trace or trace[-1] != l[len(TRACE_MARK):]):
            trace.append(l[len(TRACE_MARK):])
    tty = [l for l in text.splitlines() if l.startswith("tty: ")]
    with open(os.path.join(out_dir, "irq_trace.txt"), "w") as f:
        f.write("\n".join(trace) + "\n")
    with open(os.path.join(out_dir, "tty.txt"), "w") as f:
        f.write("\n".join(tty) + "\n")
    cards_found = sorted(n for n in os.listdir(cards) if n.endswith(".mcd"))
    for n in cards_found:
        shutil.copyfile(os.path.join(cards, n), os.path.join(out_dir, "card_" + n))
    shutil.rmtree(cards, ignore_errors=True)
    if not trace or not any(l.startswith("tty: firstlight: scripted run complete") for l in tty):
        print("record: the run under gdb did not complete; its output:\n" + text[-4000:], file=sys.stderr)
        return False
    return True


def record_shots(a, env_extra, out_dir):
    shots = os.path.join(out_dir, "shots")
    os.makedirs(shots, exist_ok=True)
    argv = [sys.executable, os.path.join(HERE, "title_e2e.py"), "shots", "--veldrun", a.veldrun, "--image", a.image,
            "--game", a.game, "--bios", a.bios, "--save", shots]
    if "PSX_FORCE_INTERP" in env_extra:
        argv.append("--force-interp")
    env = dict(os.environ)
    env.update(env_extra)
    return subprocess.run(argv, env=env, stdin=subprocess.DEVNULL).returncode == 0


def cmd_record(a):
    ok = True
    for mode in a.modes.split(","):
        out_dir = os.path.join(a.out, mode)
        os.makedirs(out_dir, exist_ok=True)
        env = MODES[mode]
        ok = record_trace(a, env, out_dir) and ok
        ok = record_shots(a, env, out_dir) and ok
        print("recorded %s" % mode)
    return 0 if ok else 1


def cmd_compare(a):
    bad = 0
    for mode in sorted(os.listdir(a.first)):
        left, right = os.path.join(a.first, mode), os.path.join(a.second, mode)
        if not os.path.isdir(right):
            print("%s: missing in %s" % (mode, a.second))
            bad += 1
            continue
        names = set()
        for base in (left, right):
            for root, _, files in os.walk(base):
                names.update(os.path.relpath(os.path.join(root, n), base) for n in files)
        for name in sorted(names):
            l, r = os.path.join(left, name), os.path.join(right, name)
            if not (os.path.exists(l) and os.path.exists(r)):
                print("%s/%s: only in one recording" % (mode, name))
                bad += 1
            elif not filecmp.cmp(l, r, shallow=False):
                print("%s/%s: differs" % (mode, name))
                bad += 1
        print("%s: compared %d files" % (mode, len(names)))
    print("identical" if not bad else "%d differences" % bad)
    return 0 if not bad else 1


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="what", required=True)
    r = sub.add_parser("record")
    r.add_argument("--veldrun", required=True)
    r.add_argument("--image", required=True)
    r.add_argument("--game", required=True)
    r.add_argument("--bios", required=True)
    r.add_argument("--out", required=True)
    r.add_argument("--modes", default=",".join(MODES))
    r.add_argument("--timeout", type=int, default=900)
    c = sub.add_parser("compare")
    c.add_argument("first")
    c.add_argument("second")
    a = ap.parse_args()
    return cmd_record(a) if a.what == "record" else cmd_compare(a)


if __name__ == "__main__":
    sys.exit(main())
