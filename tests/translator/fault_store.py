"""Makes a faulty copy of a translated unit for the lockstep tests: the first
word store of one function writes a wrong value (XOR with a fixed pattern).
Writes the unit, with its tables renamed, and a header naming the function's
entry, the store's PC and the pattern."""
import argparse
import re
import sys

sys.path.insert(0, __import__("os").path.join(__import__("os").path.dirname(__file__), "..", "..", "tools"))
from mipsxlate import elfsyms  # noqa: E402

PATTERN = 0x00A50000


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("unit")
    ap.add_argument("--elf", required=True)
    ap.add_argument("--function", required=True)
    ap.add_argument("--prefix", required=True, help="the unit's table prefix")
    ap.add_argument("--new-prefix", required=True)
    ap.add_argument("-o", "--output", required=True)
    ap.add_argument("--header", required=True)
    a = ap.parse_args()
    # The compiler may rename a local function it specialised (name.constprop.0).
    entry = next((addr for addr, name in elfsyms.function_symbols(a.elf).items()
                  if name == a.function or name.startswith(a.function + ".")), None)
    if entry is None:
        sys.exit("fault_store: no function %s in %s" % (a.function, a.elf))
    lines = open(a.unit).read().split("\n")
    start = next((i for i, l in enumerate(lines) if re.match(r"(static )?void func_%08X\(CpuContext\* cpu\) \{" % entry, l)), None)
    if start is None:
        sys.exit("fault_store: function 0x%08X is not in the unit" % entry)
    store_pc = None
    for i in range(start + 1, len(lines)):
        if lines[i].startswith("}"):
            break
        m = re.match(r"\s*/\* ([0-9A-F]{8}): ", lines[i])
        if m:
            pc = int(m.group(1), 16)
        if "XL_STORE(32, addr, v);" in lines[i]:
            lines[i] = lines[i].replace("XL_STORE(32, addr, v);", "XL_STORE(32, addr, (v ^ 0x%08Xu));" % PATTERN)
            store_pc = pc
            break
    if store_pc is None:
        sys.exit("fault_store: function 0x%08X has no word store" % entry)
    text = "\n".join(lines).replace(a.prefix + "_", a.new_prefix + "_")
    with open(a.output, "w") as f:
        f.write(text)
    with open(a.header, "w") as f:
        f.write("#define XCMP_FAULT_ENTRY 0x%08Xu\n#define XCMP_FAULT_STORE_PC 0x%08Xu\n#define XCMP_FAULT_PATTERN 0x%08Xu\n"
                % (entry, store_pc, PATTERN))
    return 0


if __name__ == "__main__":
    sys.exit(main())
