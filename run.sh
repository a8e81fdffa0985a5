#!/usr/bin/env bash
# Installs what is missing, builds, and runs the bundled test title, First
# Light, on the program's built-in BIOS. Extra arguments go to the program
# instead (for example: ./run.sh --headless --disc game.cue).
# Without arguments: with a display the title opens in a window (START moves
# to the next scene); without one its scripted run plays headless and a
# picture of every scene is saved.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
cd "$root"
scripts/install-deps.sh
if [ ! -x build/app/veldrun ]; then
  echo "run.sh: the first build takes several minutes (the title's and the BIOS's translated code are large);" \
       "later starts take seconds" >&2
fi
# Only the program, its BIOS and the title's discs: ./test.sh builds the rest.
VELDRUN_BUILD_TARGET=player scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
title=build/guest/titles/firstlight/disc
if [ "$#" -gt 0 ]; then
  exec build/app/veldrun "$@"
fi
# The title's game.toml lets the program run its translated code.
known=(--game build/guest/titles/firstlight/package/game.toml --bios build/app/bios/openbios.bin)
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec build/app/veldrun "${known[@]}" --disc "$title/firstlight.cue"
fi
shots="$root/build/firstlight-shots"
mkdir -p "$shots"
echo "run.sh: no display found; playing the title's scripted run headless" >&2
status=0
python3 tests/title/title_e2e.py shots --veldrun build/app/veldrun "${known[@]}" \
  --image "$title/firstlight_scripted.cue" --save "$shots" || status=$?
if [ "$status" -eq 0 ]; then
  echo "run.sh: a picture of every scene is in $shots" >&2
elif [ "$status" -eq 77 ]; then
  # This build cannot take pictures: play the run and show its log instead.
  status=0
  python3 tests/title/title_e2e.py tty --veldrun build/app/veldrun "${known[@]}" \
    --image "$title/firstlight_scripted.cue" --verbose || status=$?
fi
exit "$status"
