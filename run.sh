#!/usr/bin/env bash
# Installs what is missing, builds, and runs the program on its built-in BIOS
# and the bundled test title. Extra arguments go to the program.
# Without arguments: with a display the game window opens; without one the
# program runs headless for a few seconds (its output shows the BIOS booting)
# and is then stopped.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
cd "$root"
scripts/install-deps.sh
scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ "$#" -eq 0 ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  seconds=${VELDRUN_DEMO_SECONDS:-5}
  echo "run.sh: no display found; running headless for ${seconds} s, then stopping (pass arguments to choose yourself)" >&2
  build/app/veldrun --headless &
  pid=$!
  trap 'kill -TERM "$pid" 2>/dev/null || true' INT TERM
  sleep "$seconds" || true
  kill -TERM "$pid" 2>/dev/null || true
  status=0
  wait "$pid" || status=$?
  echo "run.sh: stopped (exit status ${status})" >&2
  exit "$status"
fi
exec build/app/veldrun "$@"
