"""A GL test program run where no display exists (no Xvfb, no DISPLAY):
without CI set its tests skip, as on a developer's machine without Xvfb;
with CI=true they fail and say what is missing. The stand-in for a missing
xvfb-run does the same.

    gl_without_display_test.py <GL test program> <xvfb stand-in>
"""
import os
import subprocess
import sys

WANT = "no OpenGL 3.3 core context here"
CI_LINE = "missing under CI=true (the dependency list installs it), not skipped"


def run(cmd, ci):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "CI")}
    # X11 only: SDL's offscreen or dummy drivers would make a window without a display.
    env["SDL_VIDEODRIVER"] = "x11"
    if ci:
        env["CI"] = "true"
    p = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
    return p.returncode, p.stdout


def main():
    program, stand_in = sys.argv[1:3]
    gl = [program, "--gtest_filter=GlPresent.HoldShowsTheLastPresentOnlyAfterOne"]
    errors = []
    cases = [
        # command, CI, wanted status, lines the output must hold, lines it must not
        (gl, False, 0, ["[  SKIPPED ] GlPresent.HoldShowsTheLastPresentOnlyAfterOne", WANT], [CI_LINE]),
        (gl, True, 1, ["[  FAILED  ] GlPresent.HoldShowsTheLastPresentOnlyAfterOne", CI_LINE, WANT], ["SKIPPED"]),
        ([stand_in, "true"], False, 77, ["SKIP: xvfb-run is missing"], [CI_LINE]),
        ([stand_in, "true"], True, 1, ["FAIL: xvfb-run: " + CI_LINE], ["SKIP"]),
    ]
    for cmd, ci, status, have, lack in cases:
        name = "%s %s" % (os.path.basename(cmd[0]), "CI=true" if ci else "without CI")
        got, out = run(cmd, ci)
        bad = []
        if got != status:
            bad.append("exit status %d, not %d" % (got, status))
        bad += ["missing: %r" % line for line in have if line not in out]
        bad += ["unexpected: %r" % line for line in lack if line in out]
        if bad:
            errors.append("%s: %s\n%s" % (name, "; ".join(bad), out[-2000:]))
        else:
            print("ok: %s: exit %d" % (name, got))
    for e in errors:
        print("FAIL: " + e)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
