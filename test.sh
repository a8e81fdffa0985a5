#!/usr/bin/env bash
# Installs what is missing, builds host and guest code, and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
cd "$root"
scripts/install-deps.sh
jobs=$(nproc)

scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
(cd build && ctest --output-on-failure -j "$jobs")

# The unit tests and the fuzz corpus replay once more under AddressSanitizer
# and UndefinedBehaviorSanitizer.
if [ "${VELDRUN_SKIP_SANITIZE:-0}" != "1" ]; then
  # Guest programs and benchmarks are left out here: the sanitizers check host
  # code. Only the tests of the two labels run here, so only they are built.
  scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DVELDRUN_SANITIZE=ON -DVELDRUN_BENCH=OFF -DVELDRUN_GUEST=OFF \
    '-DVELDRUN_TEST_LABELS=unit|fuzz-replay'
  (cd build-asan && ctest --output-on-failure -j "$jobs" -L 'unit|fuzz-replay')
fi
echo "veldrun: all tests passed"
