#!/usr/bin/env bash
# Builds one build tree: scripts/build.sh <dir> [cmake options...]
# VELDRUN_BUILD_TARGET names the one target to build (default: all).
# The tree is configured only when it is new or the options differ from the
# last configure; otherwise the build alone runs (it re-configures by itself
# when a CMake file changed), which saves several seconds on every start.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
build="$root/$dir"
stamp="$build/veldrun-configure-options.txt"
wanted=$(printf '%s\n' "-S" "$root" "-G" "Ninja" "$@")
if [ ! -f "$build/CMakeCache.txt" ] || [ ! -f "$build/build.ninja" ] ||
   [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$wanted" ]; then
  # A failed configure must not leave a stamp that skips the next one.
  rm -f "$stamp"
  # The configure's chatter is kept out of sight unless it fails: then all
  # of it is shown, errors with their context.
  mkdir -p "$build"
  log="$build/veldrun-configure.log"
  if ! cmake -S "$root" -B "$build" -G Ninja "$@" >"$log" 2>&1; then
    cat "$log" >&2
    echo "build.sh: configuring $build failed (log: $log)" >&2
    exit 1
  fi
  printf '%s\n' "$wanted" > "$stamp"
fi
if [ -n "${VELDRUN_BUILD_TARGET:-}" ]; then
  cmake --build "$build" --target "$VELDRUN_BUILD_TARGET"
else
  cmake --build "$build"
fi
