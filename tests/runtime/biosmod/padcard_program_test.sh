#!/usr/bin/env bash
# End to end: the controller and memory-card guest program booted from a disc
# by the program itself, with a memory-card directory; the sectors the guest
# wrote (one register by register, one through the BIOS) are in the card
# file on disk afterwards. Slot 2 is switched off in settings.toml, as the
# guest expects an empty second slot.
# Arguments: veldrun, the built-in BIOS image, mkdisc, the guest's PS-X EXE.
set -u
veldrun=$1 bios=$2 mkdisc=$3 exe=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/in" "$work/bin/bios" "$work/run"
cp "$veldrun" "$work/bin/veldrun"
: > "$work/bin/portable.txt"  # its files stay beside the copied program
cp "$bios" "$work/bin/bios/openbios.bin"
printf '[memcard]\nenable2 = false\n' > "$work/bin/settings.toml"
cp "$exe" "$work/in/MAIN.EXE"
"$mkdisc" --input "$work/in" --output "$work/disc" --boot MAIN.EXE > /dev/null || exit 1
(cd "$work/run" && exec "$work/bin/veldrun" --headless --disc "$work/disc.iso" --memcard-dir "$work/cards") \
  > "$work/out.txt" 2>&1 &
pid=$!
for _ in $(seq 1 240); do
  grep -qF "tty: padcard: done" "$work/out.txt" && break
  sleep 0.5
done
kill -TERM "$pid" 2>/dev/null
wait "$pid"
status=0
if ! grep -qF "tty: padcard: done, 0 failures" "$work/out.txt"; then
  echo "the guest did not finish cleanly" >&2
  grep -F "padcard:" "$work/out.txt" | tail -20 >&2
  tail -5 "$work/out.txt" >&2
  status=1
fi
python3 - "$work/cards/card1.mcd" <<'PY' || status=1
import sys
data = open(sys.argv[1], "rb").read()
assert len(data) == 131072, "card size %d" % len(data)
a = bytes((i * 5 + 3) & 0xFF for i in range(128))
b = bytes((0xFF - i * 3) & 0xFF for i in range(128))
assert data[0x123 * 128:0x124 * 128] == a, "register-level sector missing from the card file"
assert data[0x124 * 128:0x125 * 128] == b, "BIOS-written sector missing from the card file"
PY
exit $status
