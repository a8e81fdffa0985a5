#!/usr/bin/env bash
# Prints the project's functions the player's program never references, by
# folder, each with the reason tests/link/unreached_allow.txt gives it (or
# "NO REASON"), then the count of each reason.
# scripts/unreached.sh [build tree, default build]: builds the program there
# first. The check link_unreached (ctest) fails on an entry without a reason.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/${1:-build}"
if [ ! -f "$build/CMakeCache.txt" ]; then
  echo "unreached.sh: $build is not a build tree (scripts/build.sh ${1:-build} -DCMAKE_BUILD_TYPE=RelWithDebInfo)" >&2
  exit 1
fi
cmake --build "$build" --target veldrun >/dev/null
objects="$build/veldrun_program_objects.txt"
if [ ! -f "$objects" ]; then
  echo "unreached.sh: $build builds without one section per function (an optimised, unsanitised tree has it)" >&2
  exit 1
fi
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
exec python3 "$root/tests/link/unreached.py" --build-root "$build" --source-root "$root" --cxx "$cxx" \
  --allow "$root/tests/link/unreached_allow.txt" --report "@$objects"
