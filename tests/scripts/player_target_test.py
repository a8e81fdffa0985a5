#!/usr/bin/env python3
"""What ./run.sh builds: the `player` target must bring the program, its BIOS
image and the title's discs, and nothing of the tests or benchmarks (their
objects and programs would make a first start take several times as long).

    player_target_test.py BUILD_DIR SOURCE_DIR
"""
import os
import subprocess
import sys


def main():
    build, source = sys.argv[1], os.path.abspath(sys.argv[2])

    def ninja(*args):
        return subprocess.run(["ninja", "-C", build, "-t"] + list(args), check=True, capture_output=True,
                              text=True).stdout.split()

    direct = ninja("query", "player")
    out = ninja("inputs", "player")
    errors = []
    for want in ("app/veldrun", "guest/openbios_image", "guest/titles/firstlight/firstlight_discs"):
        if want not in direct:
            errors.append("player does not build %s" % want)
    if "app/CMakeFiles/veldrun.dir/main.cpp.o" not in out:
        errors.append("player does not compile the program")
    roots = ("tests/", "bench/", source + "/tests/", source + "/bench/")
    extra = [p for p in out if p.startswith(roots) or "gtest" in p or "libbenchmark" in p]
    if extra:
        errors.append("player builds %d test or benchmark files, e.g. %s" % (len(extra), extra[:5]))
    for e in errors:
        print("FAIL: " + e)
    if not errors:
        print("player: %d inputs, none of them tests or benchmarks" % len(out))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
