"""Writes a seeded random guest program as a PS-X EXE for the
translated-versus-interpreted comparison: the generator of the reference
checks, with the run ending by a jump to PC 0 instead of the stop address."""
import argparse
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import translator_test as tt  # noqa: E402


class ZeroStopGen(tt.Gen):
    def li(self, r, v):
        super().li(r, 0 if (r == 30 and v == tt.STOP) else v)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seed", type=int, required=True)
    ap.add_argument("--mkpsxexe", required=True)
    ap.add_argument("-o", "--output", required=True)
    a = ap.parse_args()
    payload = ZeroStopGen(a.seed).program()
    with tempfile.TemporaryDirectory() as tmp:
        raw = os.path.join(tmp, "prog.bin")
        with open(raw, "wb") as f:
            f.write(payload)
        subprocess.run([sys.executable, a.mkpsxexe, "--bin", raw, "--load", hex(tt.LOAD),
                        "--entry", hex(tt.LOAD), "-o", a.output], check=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
