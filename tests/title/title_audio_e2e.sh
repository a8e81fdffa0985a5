#!/usr/bin/env bash
# End to end: First Light's scripted run in a hidden window under Xvfb with
# SDL's "disk" audio driver handing what the program sends to the audio
# device to audio_clock_sink.py, a reader with a real card's steady clock;
# title_audio_check.py compares the sound and XA scenes with what the
# title plays. Arguments: veldrun, the disc (.cue), the title's game.toml, the
# BIOS image, title_audio_check.py.
set -u
veldrun=$1 disc=$2 toml=$3 bios=$4 check=$5
sink=$(dirname "$0")/../support/audio_clock_sink.py
seconds=${TITLE_AUDIO_SECONDS:-45}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/run"
command -v xvfb-run > /dev/null || { echo "xvfb-run is missing" >&2; exit 1; }
# A busy machine may stall the program once; a fault in the sound path shows
# in every run. Two runs at most: the first clean recording passes.
status=1
for attempt in 1 2; do
  rm -f "$work/audio.raw" "$work/fifo"
  mkfifo "$work/fifo" || exit 1
  python3 "$sink" "$work/fifo" "$work/audio.raw" 44100 $((seconds + 30)) &
  sink_pid=$!
  start=$(date +%s%N)
  (cd "$work/run" && SDL_AUDIODRIVER=disk SDL_DISKAUDIODELAY=0 SDL_DISKAUDIOFILE="$work/fifo" \
     exec xvfb-run -a timeout -k 10 -s TERM "$seconds" "$veldrun" --hidden-window --disc "$disc" \
     --game "$toml" --bios "$bios" --memcard-dir "$work/run") > "$work/out.txt" 2>&1
  # The sink ends when the program closes its device; one that never
  # opened it leaves the sink waiting for a writer.
  for _ in 1 2 3 4 5 6 7 8 9 10; do kill -0 $sink_pid 2> /dev/null || break; sleep 0.5; done
  kill $sink_pid 2> /dev/null
  wait $sink_pid 2> /dev/null
  if ! grep -q "tty: firstlight: scene 7 XA STREAM done" "$work/out.txt"; then
    echo "the title did not reach the end of its XA scene within $seconds s" >&2
    tail -30 "$work/out.txt" >&2
    exit 1
  fi
  wall=$((($(date +%s%N) - start) / 1000000))e-3
  python3 "$check" "$work/audio.raw" "$wall"
  status=$?
  [ $status -ne 1 ] && break
  echo "title_audio: run $attempt of 2 not clean" >&2
done
[ $status -eq 1 ] && tail -30 "$work/out.txt" >&2
exit $status
