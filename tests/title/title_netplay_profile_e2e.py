#!/usr/bin/env python3
"""A title netplay profile from game.toml ([netplay.profile], played by a
plugin of the test build): a netplay start forms the profile's plan (the
profile line with its id, the plan's fingerprint, and the simulation plugin)
before this build refuses the session for want of a transport; a profile
whose simulation plugin the program lacks ends the start with the mod
runtime's reason. Without --netplay the same title plays its whole scripted
run through the session's frame step and admit wait unchanged: no peer is
waited for, no pad is captured for a session, and the run ends as usual.

    title_netplay_profile_e2e.py --veldrun V --game TOML --bios ROM --image CUE

Exit status 0 passes, 1 fails, 77 skips.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from title_e2e import HALTED, check_tty  # noqa: E402

NO_NETPLAY = "veldrun: netplay start failed (-1)"


def start(program, a, game, work, netplay=True, env_extra=None, timeout=120):
    env = dict(os.environ, SDL_AUDIODRIVER="dummy", **(env_extra or {}))
    net = ["--netplay", "--net-bind", "127.0.0.1:7777"] if netplay else []
    r = subprocess.run([program, "--headless", "--disc", os.path.abspath(a.image), "--game", game, "--bios",
                        os.path.abspath(a.bios), "--memcard-dir", work] + net,
                       cwd=work, env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    return r.returncode, r.stdout.decode("utf-8", "replace"), r.stderr.decode("utf-8", "replace")


def with_profile(a, work, name, plugin):
    with open(a.game) as f:
        text = f.read()
    if "[netplay]" not in text:
        text += "\n[netplay]\n"
    text += '\n[netplay.profile]\nid = "firstlight-duel"\nsimulation_plugin = "%s"\n' % plugin
    path = os.path.join(os.path.dirname(os.path.abspath(a.game)), name)
    with open(path, "w") as f:
        f.write(text)
    return path


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--veldrun", required=True)
    ap.add_argument("--game", required=True)
    ap.add_argument("--bios", required=True)
    ap.add_argument("--image", required=True)
    a = ap.parse_args()
    if not os.path.exists(a.image):
        print("SKIP: no disc image")
        return 77
    work = tempfile.mkdtemp(prefix="firstlight.netprofile.")
    games = []
    errors = []
    try:
        program = os.path.join(work, "veldrun")
        shutil.copy2(a.veldrun, program)
        open(os.path.join(work, "portable.txt"), "w").close()
        os.makedirs(os.path.join(work, "mods"))
        games.append(with_profile(a, work, ".netplay_profile_test.toml", "test.vblank"))
        rc, out, err = start(program, a, games[-1], work)
        line = "veldrun: title netplay profile firstlight-duel (test.vblank)"
        if rc != 1 or line not in out or NO_NETPLAY not in err:
            errors.append("profile start: status %d, want the profile line and then the refusal:\n%s\n%s"
                          % (rc, out[-1500:], err[-1500:]))
        elif out.index(line) > out.index("veldrun: netplay preparing"):
            errors.append("the profile's plan was formed after the start was prepared")
        # The offline run with the profile: the start-bisect trace is on, so a
        # capture for a session would write its "cap" line.
        rc, out, err = start(program, a, games[-1], work, netplay=False, env_extra={"PSX_START_BISECT": "1"},
                             timeout=300)
        session = [l for l in ("netplay waiting for peer", "lockstep armed", "The match ended", "path=cap",
                               "netplay start failed") if l in out + err]
        if rc != 0 or HALTED not in out + err:
            errors.append("offline run with the profile: status %d, no '%s':\n%s\n%s"
                          % (rc, HALTED, out[-1500:], err[-1500:]))
        else:
            card = any(f.endswith(".mcd") for f in os.listdir(work))
            errors += ["offline run with the profile: " + e for e in check_tty(out + err, False, card)]
        if session:
            errors.append("offline run with the profile took session paths: %s" % session)
        games.append(with_profile(a, work, ".netplay_profile_missing.toml", "test.no-such-plugin"))
        rc, out, err = start(program, a, games[-1], work)
        if rc != 1 or "Title netplay simulation plugin is not registered" not in err or NO_NETPLAY in err:
            errors.append("a missing simulation plugin: status %d:\n%s" % (rc, err[-1500:]))
    finally:
        for g in games:
            os.remove(g)
        shutil.rmtree(work, ignore_errors=True)
    for e in errors:
        print("FAIL:", e)
    print("title netplay profile: %s" % ("failed" if errors else "passed"))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
