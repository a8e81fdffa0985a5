#!/usr/bin/env bash
# Runs the end-to-end tests repeatedly on a busy or small machine and reports
# each test's pass rate: a test that passes or fails with the machine's load
# shows up here as a rate below N of N.
#
#   scripts/stress.sh [options] [-- extra ctest arguments]
#     -n N          runs (default 10)
#     -c CORES      pin ctest and the hogs to these cores (taskset list, e.g.
#                   11-12); default: every core this shell may use
#     --hog         one CPU hog per used core (stress-ng when installed,
#                   otherwise a busy loop per core)
#     -L REGEX      ctest label (default e2e)
#     -R REGEX      only tests whose names match
#     -j J          tests at once (default: the number of used cores)
#     -b DIR        build tree (default build)
#
# Example: the flaky list on two cores, each fully loaded:
#   scripts/stress.sh -n 10 -c 11-12 --hog -R 'title_audio_e2e|gl_blend_tests'
# Exit status 0 when every test passed every run, 1 otherwise.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=10 cores="" hog=0 label=e2e regex="" jobs="" build="$root/build"
extra=()
usage() { sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
while [ $# -gt 0 ]; do
  case $1 in
    -n) runs=${2:?}; shift 2 ;;
    -c) cores=${2:?}; shift 2 ;;
    --hog) hog=1; shift ;;
    -L) label=${2:?}; shift 2 ;;
    -R) regex=${2:?}; shift 2 ;;
    -j) jobs=${2:?}; shift 2 ;;
    -b) build=$(cd "${2:?}" && pwd); shift 2 ;;
    --) shift; extra=("$@"); break ;;
    -h|--help) usage ;;
    *) echo "stress.sh: unknown argument: $1" >&2; usage ;;
  esac
done
case $runs in ''|*[!0-9]*|0) echo "stress.sh: -n wants a positive whole number, not '$runs'" >&2; exit 2 ;; esac
if [ -n "$jobs" ]; then
  case $jobs in ''|*[!0-9]*|0) echo "stress.sh: -j wants a positive whole number, not '$jobs'" >&2; exit 2 ;; esac
fi
[ -f "$build/CTestTestfile.cmake" ] || { echo "stress.sh: $build is not a configured build tree" >&2; exit 2; }

pin=()
if [ -n "$cores" ]; then
  taskset -c "$cores" true 2>/dev/null || { echo "stress.sh: bad core list '$cores'" >&2; exit 2; }
  pin=(taskset -c "$cores")
fi
# The cores the runs get: the affinity list as taskset gives it.
used=$("${pin[@]}" python3 -c 'import os; print(" ".join(map(str, sorted(os.sched_getaffinity(0)))))')
ncores=$(wc -w <<< "$used")
[ -n "$jobs" ] || jobs=$ncores

work=$(mktemp -d)
keep="$build/stress/$(date +%Y%m%d-%H%M%S)-$$"
hogs=()
cleanup() {
  for p in "${hogs[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
if [ $hog -eq 1 ]; then
  if command -v stress-ng > /dev/null; then
    stress-ng --cpu "$ncores" --taskset "$(tr ' ' , <<< "$used")" --quiet &
    hogs+=($!)
  else
    for c in $used; do
      taskset -c "$c" bash -c 'while :; do :; done' &
      hogs+=($!)
    done
  fi
fi

echo "stress.sh: $runs run(s) of label '$label'${regex:+ matching '$regex'} on core(s) $used," \
     "$jobs at once$([ $hog -eq 1 ] && echo ", a CPU hog per core")"
# The end of every test's output stays in the results: a skip says why there.
args=(--output-on-failure -L "$label" -j "$jobs" --test-output-size-passed 2048 --test-output-truncation tail)
[ -n "$regex" ] && args+=(-R "$regex")
for i in $(seq 1 "$runs"); do
  start=$(date +%s)
  (cd "$build" && "${pin[@]}" ctest "${args[@]}" --output-junit "$work/run$i.xml" "${extra[@]}") \
    > "$work/run$i.log" 2>&1 || true
  if [ ! -s "$work/run$i.xml" ]; then
    echo "stress.sh: run $i wrote no results; its output:" >&2
    tail -20 "$work/run$i.log" >&2
    exit 1
  fi
  summary=$(grep -E "tests passed" "$work/run$i.log" | tail -1 || true)
  echo "run $i of $runs: $(( $(date +%s) - start )) s, ${summary:-no summary}"
  # Keep the output of runs with a failed or skipped test for a look afterwards.
  if grep -q "The following tests FAILED\|The following tests did not run" "$work/run$i.log"; then
    mkdir -p "$keep"
    cp "$work/run$i.log" "$keep/run$i.log"
  fi
done

status=0
python3 - "$runs" "$work" <<'EOF' || status=$?
import sys
import xml.etree.ElementTree as ET

runs, work = int(sys.argv[1]), sys.argv[2]
rates = {}
why = {}
for i in range(1, runs + 1):
    for case in ET.parse("%s/run%d.xml" % (work, i)).getroot().iter("testcase"):
        r = rates.setdefault(case.get("name"), [0, 0, 0])
        status = case.get("status")
        if status == "run" and case.find("failure") is None:
            r[0] += 1
            continue
        if status in ("notrun", "disabled") or case.find("skipped") is not None:
            r[2] += 1
        else:
            r[1] += 1
        out = case.findtext("system-out") or ""
        lines = [ln.strip() for ln in out.splitlines() if ln.strip() and "part of the test output" not in ln]
        last = lines[-1][:160] if lines else "(no output)"
        reasons = why.setdefault(case.get("name"), {})
        reasons[last] = reasons.get(last, 0) + 1
width = max([len(n) for n in rates] + [4])
print("%-*s  %6s  %6s  %7s" % (width, "test", "passed", "failed", "skipped"))
bad = 0
for name in sorted(rates):
    p, f, s = rates[name]
    bad |= f > 0 or s > 0
    print("%-*s  %3d/%-2d  %6d  %7d" % (width, name, p, runs, f, s))
for name in sorted(why):
    for line, count in sorted(why[name].items(), key=lambda kv: -kv[1]):
        print("%s, %d run(s) not passed, output ends: %s" % (name, count, line))
sys.exit(1 if bad else 0)
EOF
[ $status -ne 0 ] && [ -d "$keep" ] && echo "stress.sh: output of the runs that failed or skipped a test in $keep/"
exit $status
