#!/usr/bin/env python3
"""End to end: overlay code captured, compiled and run natively, on the
Overlay Scene title (two overlays loaded by CD-ROM DMA to one address and
called OVL1, OVL2, OVL1, OVL1, OVL2, OVL1).

    overlay_scene_e2e.py --veldrun V --image CUE --game TOML --bios ROM --toolchain DIR

The program is copied into a scratch folder beside a link to the overlay
toolchain, so the capture store and the module cache of the run live there.

1. Fresh cache: the start-up lines of the capture store and the compile
   pipeline; compile runs finish with exit 0 (the program is stopped while a
   run compiles, so the guest cannot outrun the compiler); both overlays end
   up as modules with their manifests, told apart by content.
2. Same cache, OVL1's module marked resident (loaded at start-up, before
   the BIOS load): the scan writes its ABI marker and the overlays run natively:
   `dispatch_native` rises (in the cadence lines too, with the hot native
   owner and the module load times), `loads` >= 1, and while OVL1 is back in RAM its
   candidate matches and OVL2's at the same address does not; the native
   call ring lists calls of the overlay entry from OVL1's module, then from
   OVL2's (installed on demand), then from OVL1's again.
3. PSX_OVERLAY_NATIVE_OFF=1: nothing runs natively.
4. PSX_OVERLAY_DIFF=1: native calls are compared with the interpreter (the
   cadence lines count the comparisons), the interpreter's results stay
   (same phase results), no comparison diverges, and candidates that agreed
   32 times then run natively.
Every run prints the same phase results.

Exit status 0 passes, 1 fails, 77 skips.
"""
import argparse
import glob
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "debug"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
from dbg_client import DebugClient, free_port  # noqa: E402

SKIP = 77
OVL_BASE = 0x80100000
GAME_ID = "VLDR-00002"
RUN_SECONDS = 240


def children_alive(pid):
    """Whether any child of `pid` is still running (zombies count as ended)."""
    for stat in glob.glob("/proc/[0-9]*/stat"):
        try:
            with open(stat) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid and fields[0] != "Z":
            return True
    return False


class Run:
    def __init__(self, a, home, name, env=None):
        self.dir = os.path.join(home, name)
        os.makedirs(self.dir)
        self.out_path = os.path.join(self.dir, "out.txt")
        self.port = free_port()
        full_env = dict(os.environ)
        full_env.update(env or {})
        argv = [os.path.join(home, "veldrun"), "--headless", "--debug-port", str(self.port),
                "--disc", os.path.abspath(a.image), "--game", os.path.abspath(a.game),
                "--bios", os.path.abspath(a.bios)]
        with open(self.out_path, "wb") as out:
            self.proc = subprocess.Popen(argv, cwd=self.dir, stdout=out, stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL, env=full_env)
        self.client = DebugClient(port=self.port, timeout=30)
        self.client.wait_listening(seconds=30)

    def text(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def ask(self, cmd, **args):
        """A reply, or None once the program has gone."""
        try:
            return self.client.request(cmd, check=False, **args)
        except (OSError, ValueError):
            return None

    def finish(self):
        try:
            return self.proc.wait(timeout=RUN_SECONDS)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None


def phases(text):
    return [l for l in text.splitlines() if l.startswith("tty: overlayscene: phase ")]


def module_dir(home):
    found = glob.glob(os.path.join(home, "cache", GAME_ID, "tcc", "linux-x64", "cg*_0bea7895_gc*_f2"))
    return found[0] if len(found) == 1 else None


def manifest_matches(path, code):
    """Whether a module manifest describes `code` (loaded at the overlay
    address): its function at the overlay entry and every other one whose
    range lies inside `code` have the CRC-32 of those bytes. (The last
    function's range runs on to the end of the captured page.)"""
    try:
        with open(path) as f:
            lines = f.read().splitlines()
    except OSError:
        return False
    funcs = {}
    entry = None
    for line in lines:
        f = line.split()
        if f and f[0] == "F":
            entry = int(f[1], 16)
            funcs[entry] = [int(f[2], 16), []]
        elif f and f[0] == "R" and entry is not None:
            funcs[entry][1].append((int(f[1], 16) - OVL_BASE, int(f[2], 16)))
    inside = {e: v for e, v in funcs.items() if all(0 <= s and s + n <= len(code) for s, n in v[1])}
    return OVL_BASE in inside and all(
        zlib.crc32(b"".join(code[s:s + n] for s, n in ranges)) & 0xFFFFFFFF == crc for crc, ranges in inside.values())


def first_run(a, home, errors):
    run = Run(a, home, "first")
    stops = 0
    while run.proc.poll() is None:
        st = run.ask("autocompile_status")
        if st and st.get("compile", {}).get("state") == "running":
            # Hold the guest while the compiler works; the child runs on.
            run.proc.send_signal(signal.SIGSTOP)
            stops += 1
            deadline = time.monotonic() + 180
            while children_alive(run.proc.pid) and time.monotonic() < deadline:
                time.sleep(0.1)
            run.proc.send_signal(signal.SIGCONT)
        time.sleep(0.1)
    status = run.finish()
    text = run.text()
    if status != 0:
        errors.append("first run exited %r" % status)
    for line in ("veldrun: additive overlay capture store = %s (+ .d history)"
                 % os.path.join(home, "overlay_captures.json"),
                 "veldrun: tcc tier using bundled toolchain (%s)" % os.path.join(home, "overlay_toolchain"),
                 "veldrun: overlay autocompile enabled (tcc); cache=%s; captures=%s"
                 % (os.path.join(home, "cache"), os.path.join(home, "overlay_captures.json"))):
        if line not in text:
            errors.append("first run: missing start-up line %r" % line)
    if not stops:
        errors.append("first run: no compile run was seen")
    # The title is named as the one without translated code, not First Light.
    said = re.search(r'^veldrun: "([^"]*)" has no translated code in this build and runs interpreted', text, re.M)
    if not said or "First Light" in said.group(1):
        errors.append("first run: the title is not named as the one that runs interpreted (%r)"
                      % (said.group(0) if said else None))
    # The store holds the last capture: "veldrun overlay capture v3" records.
    # Once the overlays run natively as a whole the interpreter leaves no
    # evidence in their page, so a late capture may hold other code only; an
    # overlay record it does hold is OVL1's or the other one at that address.
    try:
        with open(os.path.join(home, "overlay_captures.json")) as f:
            records = json.load(f)
        ovl = [r for r in records if int(r["load_addr"], 16) == OVL_BASE]
        if not records or any(r["schema"] != "veldrun overlay capture v3" for r in records) or len(ovl) > 1:
            errors.append("capture store: unexpected records %r" % [r.get("load_addr") for r in records])
    except (OSError, ValueError, KeyError) as e:
        errors.append("capture store unreadable: %s" % e)
    folder = module_dir(home)
    if not folder:
        errors.append("no module folder under %s" % os.path.join(home, "cache"))
        return text
    mods = sorted(glob.glob(os.path.join(folder, "%08X_*.so" % OVL_BASE)))
    if len(mods) != 2:
        errors.append("overlay modules: %r (want one for OVL1 and one for OVL2)" % mods)
    for m in mods:
        if not os.path.isfile(m[:-3] + ".ranges"):
            errors.append("module without manifest: %s" % m)
    # One of them was compiled from OVL1's bytes: every function its manifest
    # lists has the CRC-32 of OVL1's code at its range.
    with open(a.ovl1, "rb") as f:
        want = f.read()
    if not any(manifest_matches(m[:-3] + ".ranges", want) for m in mods):
        errors.append("no overlay module's manifest describes OVL1's code")
    if glob.glob(os.path.join(folder, ".partial-*")) or glob.glob(os.path.join(folder, "*.tmp")):
        errors.append("leftover temporary files in %s" % folder)
    return text


def second_run(a, home, errors):
    # OVL1's module carries the resident marker for this run: it is loaded at
    # start-up, before the BIOS load resets the page tables, and must still
    # see OVL1 arrive in its pages and run natively from the first call.
    folder = module_dir(home)
    with open(a.ovl1, "rb") as f:
        ovl1 = f.read()
    marker = ovl1_crc = None
    for m in sorted(glob.glob(os.path.join(folder or home, "%08X_*.so" % OVL_BASE))):
        if manifest_matches(m[:-3] + ".ranges", ovl1):
            marker = m[:-3] + ".resident"
            with open(m[:-3] + ".ranges") as f:
                entry = [l.split() for l in f if l.startswith("F %08X " % OVL_BASE)]
            ovl1_crc = "0x%08X" % int(entry[0][2], 16) if entry else None
            with open(marker, "w") as f:
                f.write("veldrun bios resident shard v1\n")
    # The cadence line every 250 ms carries the native dispatches of its interval.
    run = Run(a, home, "second", env={"PSX_RUNTIME_PERF_DIAG": "1", "PSX_RUNTIME_PERF_DIAG_MS": "250"})
    best, stale_pair, loads, ring_seen = 0, False, 0, False
    entry_calls = {}  # seq -> crc of native calls of the overlay entry
    first_registered = None  # modules' functions registered before any native call
    while run.proc.poll() is None:
        st = run.ask("overlay_loader_status")
        if st and first_registered is None and st.get("dispatch_native", 0) == 0:
            first_registered = st.get("registered", 0)
        if st:
            best = max(best, st.get("dispatch_native", 0))
            loads = max(loads, st.get("loads", 0))
        ring = run.ask("overlay_native_ring")
        for c in (ring or {}).get("ring", {}).get("recent", []):
            if c.get("addr") == "0x%08X" % (OVL_BASE & 0x1FFFFFFF) and c.get("returned") == 1:
                ring_seen = True
                entry_calls[c.get("seq")] = c.get("crc")
        cand = run.ask("overlay_candidates", pc="0x%08X" % OVL_BASE)
        if cand:
            m = sorted(c.get("match") for c in cand.get("candidates", []))
            stale_pair = stale_pair or m == [0, 1]
        time.sleep(0.2)
    status = run.finish()
    if marker:
        os.remove(marker)
    if status != 0:
        errors.append("second run exited %r" % status)
    if folder and not os.path.isfile(os.path.join(folder, ".abi_0002001e.ok")):
        errors.append("second run: no ABI marker in %s" % folder)
    if best <= 0 or loads < 1:
        errors.append("second run: dispatch_native %d, loads %d" % (best, loads))
    if not ring_seen:
        errors.append("second run: overlay_native_ring never listed a returned call of the overlay entry")
    if not stale_pair:
        errors.append("second run: never saw one matching and one stale candidate at 0x%08X" % OVL_BASE)
    # Native calls of the entry, by the module they ran from: OVL1's, then
    # OVL2's (installed on demand), then OVL1's again.
    runs = []
    for seq in sorted(entry_calls):
        if not runs or runs[-1] != entry_calls[seq]:
            runs.append(entry_calls[seq])
    if len(runs) < 3 or len(set(runs)) != 2:
        errors.append("second run: native entry calls by module %r (want OVL1, OVL2, OVL1 ...)" % runs)
    text = run.text()
    if not marker or not first_registered:
        errors.append("second run: OVL1's module (marked resident: %s) was not loaded at start-up (%r)"
                      % (marker, first_registered))
    if not runs or runs[0] != ovl1_crc:
        errors.append("second run: the first native entry calls are not OVL1's module's (%s): %r" % (ovl1_crc, runs))
    cadence = [int(n) for n in re.findall(r"; overlay native=\+(\d+) ", text)]
    if not cadence or sum(cadence) <= 0:
        errors.append("second run: cadence lines' overlay native figures %r, want some above 0" % cadence)
    # The hottest native entry of each interval and the module load times.
    hot = re.findall(r"hot_native_owner=0x([0-9A-F]{8})/activations>=\+(\d+) ", text)
    if not any(int(owner, 16) and int(n) > 0 for owner, n in hot):
        errors.append("second run: no cadence line names a hot native owner: %r" % hot[:6])
    loads_wall = [tuple(float(v) for v in m) for m in
                  re.findall(r" load_wall=([0-9.]+) ms max=([0-9.]+) last=([0-9.]+) ms;", text)]
    if not loads_wall or loads_wall[-1][0] <= 0 or loads_wall[-1][1] > loads_wall[-1][0]:
        errors.append("second run: load times (total, max, last) %r after %d loads" % (loads_wall[-1:], loads))
    return text


def native_off_run(a, home, errors):
    run = Run(a, home, "native_off", env={"PSX_OVERLAY_NATIVE_OFF": "1"})
    native = 0
    while run.proc.poll() is None:
        st = run.ask("overlay_loader_status")
        if st:
            native = max(native, st.get("dispatch_native", 0))
        time.sleep(0.3)
    if run.finish() != 0:
        errors.append("native-off run did not exit cleanly")
    if native:
        errors.append("native-off run: dispatch_native %d" % native)
    return run.text()


def diff_run(a, home, errors):
    run = Run(a, home, "diff", env={"PSX_OVERLAY_DIFF": "1", "PSX_RUNTIME_PERF_DIAG": "1",
                                    "PSX_RUNTIME_PERF_DIAG_MS": "250"})
    last, native = None, 0
    while run.proc.poll() is None:
        dump = run.ask("overlay_shadow_dump")
        if dump and "shadow" in dump:
            last = dump["shadow"]
        st = run.ask("overlay_loader_status")
        if st:
            native = max(native, st.get("dispatch_native", 0))
        time.sleep(0.3)
    if run.finish() != 0:
        errors.append("diff run did not exit cleanly")
    if not last or last.get("shadow_calls", 0) <= 0:
        errors.append("diff run: no comparison ran: %r" % last)
    elif last.get("divergences", 0) != 0:
        errors.append("diff run: %d of %d comparisons diverged: %r" %
                      (last["divergences"], last["shadow_calls"], last.get("records", [])[:4]))
    else:
        print("diff run: %d comparisons, no divergence" % last["shadow_calls"])
    # Once a candidate has agreed 32 times it runs natively without a comparison.
    if native <= 0:
        errors.append("diff run: no candidate was trusted after its comparisons (dispatch_native 0)")
    text = run.text()
    shadow = [(int(c), int(d)) for c, d in re.findall(r" shadow=\+(\d+) div=\+(\d+) ", text)]
    if not shadow or sum(c for c, _ in shadow) <= 0 or any(d for _, d in shadow):
        errors.append("diff run: cadence lines' shadow and divergence figures %r, want comparisons and none "
                      "diverging" % shadow)
    return text


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--veldrun", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--game", required=True)
    ap.add_argument("--bios", required=True)
    ap.add_argument("--toolchain", required=True)
    ap.add_argument("--ovl1", required=True, help="OVL1.BIN as built")
    a = ap.parse_args()
    for p in (a.veldrun, a.image, a.game, a.bios, a.ovl1):
        if not os.path.exists(p):
            print("skip: %s not built" % p)
            return SKIP
    if not os.path.isfile(os.path.join(a.toolchain, "compile_overlays.py")) or not shutil.which("python3"):
        print("skip: no overlay toolchain")
        return SKIP
    home = tempfile.mkdtemp(prefix="overlayscene.")
    shutil.copy2(a.veldrun, os.path.join(home, "veldrun"))
    # A portable folder: its files stay beside the copied program.
    open(os.path.join(home, "portable.txt"), "w").close()
    os.symlink(os.path.abspath(a.toolchain), os.path.join(home, "overlay_toolchain"))
    errors = []
    texts = [first_run(a, home, errors)]
    if not errors:
        texts.append(second_run(a, home, errors))
        texts.append(native_off_run(a, home, errors))
        texts.append(diff_run(a, home, errors))
    want = phases(texts[0])
    if len(want) != 6 or "tty: overlayscene: done" not in texts[0]:
        errors.append("first run: phases %r" % want)
    for name, t in zip(("second", "native-off", "diff"), texts[1:]):
        if phases(t) != want:
            errors.append("%s run: phase results differ: %r" % (name, phases(t)))
    for e in errors:
        print("FAIL:", e)
    if errors:
        print("scratch folder kept: %s" % home)
        return 1
    shutil.rmtree(home, ignore_errors=True)
    print("overlay scene: captured, compiled and run natively; results equal")
    return 0


if __name__ == "__main__":
    sys.exit(main())
