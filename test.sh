#!/usr/bin/env bash
# Installs what is missing, builds host and guest code, and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
cd "$root"
scripts/install-deps.sh
jobs=$(nproc)

scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
# The tests' scratch folders (program output of a whole title run can be
# 100 MB) go to one folder of the run's own, removed when the run ends, so
# repeated runs do not fill the system's temporary folder. It stays outside
# the tree: the game-configuration tests fail with their folders inside the
# build folder.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/veldrun-tests.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
(cd build && TMPDIR="$scratch" ctest --output-on-failure -j "$jobs")

# The unit tests and the fuzz corpus replay once more under AddressSanitizer
# and UndefinedBehaviorSanitizer.
if [ "${VELDRUN_SKIP_SANITIZE:-0}" != "1" ]; then
  # Guest programs and benchmarks are left out here: the sanitizers check host
  # code. Only the tests of the two labels run here, so only they are built;
  # the sanitizers' reports need line tables (-g1), not full debug information.
  scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DVELDRUN_SANITIZE=ON -DVELDRUN_BENCH=OFF -DVELDRUN_GUEST=OFF \
    '-DVELDRUN_TEST_LABELS=unit|fuzz-replay' -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1
  (cd build-asan && TMPDIR="$scratch" ctest --output-on-failure -j "$jobs" -L 'unit|fuzz-replay')
fi
echo "veldrun: all tests passed"
