#!/usr/bin/env bash
# End to end: a disc made by mkdisc from a cross-compiled program boots through
# the built-in BIOS and the CD-ROM controller, in each image form; the program
# runs (interpreted), returns, and the BIOS says so on its TTY.
# Arguments: veldrun, mkdisc, the program's PS-X EXE.
set -u
veldrun=$1 mkdisc=$2 exe=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/in" "$work/run"
cp "$exe" "$work/in/MAIN.EXE"
"$mkdisc" --input "$work/in" --output "$work/disc" --boot MAIN.EXE --chd > /dev/null || exit 1
status=0
for image in disc.iso disc.cue disc.chd; do
  # The program returns, the BIOS switches the machine off and the program
  # ends by itself with status 0 (a generous limit guards a hang).
  (cd "$work/run" && exec timeout -s TERM 120 "$veldrun" --headless --disc "$work/$image") > "$work/out.txt" 2>&1
  rc=$?
  if [ $rc -ne 0 ]; then
    echo "$image: exit status $rc, expected 0" >&2
    status=1
  fi
  for line in "tty: BOOT cdrom:\\MAIN.EXE;1" "tty: The boot program returned." "tty: Power off."; do
    if ! grep -qF "$line" "$work/out.txt"; then
      echo "$image: missing \"$line\"" >&2
      tail -20 "$work/out.txt" >&2
      status=1
    fi
  done
done
exit $status
