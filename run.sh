#!/usr/bin/env bash
# Installs what is missing, builds, and runs the program on its built-in BIOS
# and the bundled test title. Extra arguments go to the program.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
cd "$root"
scripts/install-deps.sh
scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
exec build/app/veldrun "$@"
