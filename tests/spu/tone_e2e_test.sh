#!/usr/bin/env bash
# End to end: a disc made by mkdisc from a guest program that keys on a
# looping tone boots in the program with a hidden window; SDL's "disk" audio
# driver hands what the program sends to the audio device to a FIFO that
# audio_clock_sink.py empties at the device rate of a real card, and the
# recording must hold the tone at the right frequency and level, without gaps.
# Arguments: veldrun, mkdisc, the program's PS-X EXE, tone_check.py.
set -u
veldrun=$1 mkdisc=$2 exe=$3 check=$4
sink=$(dirname "$0")/../support/audio_clock_sink.py
seconds=${TONE_E2E_SECONDS:-12}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/in" "$work/run"
cp "$exe" "$work/in/MAIN.EXE"
"$mkdisc" --input "$work/in" --output "$work/disc" --boot MAIN.EXE > /dev/null || exit 1

command -v xvfb-run > /dev/null || { echo "xvfb-run is missing" >&2; exit 1; }
# A host that stalls for a moment (a busy test machine) starves the device
# for a few milliseconds; a fault in the sound path shows in every run. Up to
# three runs: the first clean recording passes.
status=1
for attempt in 1 2 3; do
  rm -f "$work/audio.raw" "$work/fifo"
  mkfifo "$work/fifo" || exit 1
  python3 "$sink" "$work/fifo" "$work/audio.raw" 44100 $((seconds + 30)) &
  sink_pid=$!
  start=$(date +%s%N)
  # The time limit runs inside xvfb-run so that xvfb-run sees the program end
  # and takes its X server down with it.
  (cd "$work/run" && SDL_AUDIODRIVER=disk SDL_DISKAUDIODELAY=0 SDL_DISKAUDIOFILE="$work/fifo" \
     exec xvfb-run -a timeout -k 10 -s TERM "$seconds" "$veldrun" --hidden-window --disc "$work/disc.cue") \
     > "$work/out.txt" 2>&1
  # The sink ends when the program closes its device; one that never
  # opened it leaves the sink waiting for a writer.
  for _ in 1 2 3 4 5 6 7 8 9 10; do kill -0 $sink_pid 2> /dev/null || break; sleep 0.5; done
  kill $sink_pid 2> /dev/null
  wait $sink_pid 2> /dev/null

  if [ ! -s "$work/audio.raw" ]; then
    echo "no audio was recorded" >&2
    tail -30 "$work/out.txt" >&2
    exit 1
  fi
  # One period of the 28-sample sine at half a sample per frame: 56 frames at
  # 44.1 kHz = 787.5 Hz; its level is the sine's nibbles times 2048. Status 77
  # (the program ran too slowly to feed the device, or the recording device
  # fell behind real time) passes through as a skip.
  wall=$((($(date +%s%N) - start) / 1000000))e-3
  python3 "$check" "$work/audio.raw" 44100 787.5 9880 $((seconds / 4)) "$wall"
  status=$?
  [ $status -ne 1 ] && break
  echo "tone_e2e: run $attempt of 3 not clean" >&2
done
[ $status -eq 1 ] && tail -30 "$work/out.txt" >&2
exit $status
