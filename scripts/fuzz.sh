#!/usr/bin/env bash
# Runs one fuzz target under libFuzzer: scripts/fuzz.sh TARGET SECONDS [libFuzzer options...]
# TARGET is a name from tests/fuzz/CMakeLists.txt (cue, chd, iso, state_chunk, ...).
# Builds build-fuzz/ with clang (AddressSanitizer, UndefinedBehaviorSanitizer,
# coverage for libFuzzer), starts from the checked-in corpus and the seeds
# the builds make, and keeps what it finds in build-fuzz/corpus/TARGET.
# Crashing inputs are written to build-fuzz/findings/; add each one, once
# mended, to tests/fuzz/corpus/TARGET/ as regress-<what> so the replay keeps it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -lt 2 ]; then
  echo "usage: scripts/fuzz.sh TARGET SECONDS [libFuzzer options...]" >&2
  exit 2
fi
target=$1
seconds=$2
shift 2

cc=$(command -v clang-14 || command -v clang || true)
cxx=$(command -v clang++-14 || command -v clang++ || true)
if [ -z "$cc" ] || [ -z "$cxx" ]; then
  "$root/scripts/install-deps.sh" "$root/scripts/deps/optional/fuzz.txt"
  cc=$(command -v clang-14 || command -v clang)
  cxx=$(command -v clang++-14 || command -v clang++)
fi

build=$root/build-fuzz
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" "${launcher[@]}" \
  -DVELDRUN_FUZZ=ON -DVELDRUN_GUEST=OFF -DVELDRUN_BENCH=OFF >/dev/null
cmake --build "$build" --target "fuzz_${target}_libfuzzer" fuzz_seeds -- -j"${FUZZ_JOBS:-3}"

corpus=$build/corpus/$target
mkdir -p "$corpus" "$build/findings"
# Seed folders: the checked-in corpus, this build's seeds, and the seeds of
# the normal build when it exists (it also has the guest executables).
seeds=("$root/tests/fuzz/corpus/$target" "$build/tests/fuzz/seeds/$target" "$root/build/tests/fuzz/seeds/$target")
existing=()
for s in "${seeds[@]}"; do
  [ -d "$s" ] && existing+=("$s")
done
# Disc images are fuzzed in their first 64 KiB (system area, volume
# descriptors, root directory): whole title discs as seeds would make every
# run rewrite and rescan megabytes. Options given on the command line win.
size_opts=()
case $target in
  iso|disc_probe) size_opts=(-max_len=65536) ;;
esac
cd "$build/findings"
"$build/tests/fuzz/fuzz_${target}_libfuzzer" "$corpus" "${existing[@]}" \
  -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=1024 \
  -print_final_stats=1 -artifact_prefix="$build/findings/${target}-" "${size_opts[@]}" "$@"
