#!/usr/bin/env bash
# End to end: First Light's scripted run on the OpenGL back end in a hidden
# window under Xvfb (Mesa's software rasteriser), with the render thread on;
# then a machine without an OpenGL 3.3 core context: the software back end
# draws the title, and --headless-opengl refuses to fall back; a Vulkan
# request runs on the software back end. Arguments:
# veldrun, the disc (.cue), the title's game.toml, the BIOS image.
set -u
veldrun=$1 disc=$2 toml=$3 bios=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Something the dependency list installs is missing: a skip, or a failure
# under CI=true.
missing() {
  if [ "${CI:-}" = true ]; then
    echo "FAIL: $1: missing under CI=true (the dependency list installs it), not skipped" >&2
    exit 1
  fi
  echo "SKIP: $1" >&2
  exit 77
}
command -v xvfb-run > /dev/null || missing "xvfb-run is missing"
fail=0
run() {  # name, extra environment, arguments...
  local name=$1 envs=$2
  shift 2
  mkdir -p "$work/$name"
  # The program's own exit status, written inside the X server's run: a
  # busy host can make xvfb-run's clean-up of its folder fail after the
  # program ended, and that must not stand for the program's status.
  rm -f "$work/$name.status"
  (cd "$work/$name" && env LIBGL_ALWAYS_SOFTWARE=1 SDL_AUDIODRIVER=dummy $envs \
     xvfb-run -a -s "-screen 0 1024x768x24" sh -c 'timeout -k 10 -s TERM 240 "$@"; echo $? > "$0"' \
     "$work/$name.status" "$veldrun" --disc "$disc" --game "$toml" \
     --bios "$bios" --memcard-dir "$work/$name" "$@") > "$work/$name.txt" 2>&1
  [ -s "$work/$name.status" ] || echo "no status (xvfb-run did not run the program)" > "$work/$name.status"
}
expect() {  # name, text
  if ! grep -qF -- "$2" "$work/$1.txt"; then
    echo "$1: missing: $2" >&2
    fail=1
  fi
}
status() {  # name, wanted exit status
  local got
  got=$(cat "$work/$1.status")
  if [ "$got" != "$2" ]; then
    echo "$1: exit status $got, not $2" >&2
    fail=1
  fi
}

run threaded "PSX_RENDER_THREAD=1" --renderer opengl --hidden-window
if grep -q "GL context creation failed" "$work/threaded.txt"; then
  missing "no OpenGL 3.3 core context on this machine"
fi
status threaded 0
expect threaded "veldrun: OpenGL context created ("
expect threaded "veldrun: GL GPU pipeline ready (internal scale 1x, mask-bit stencil, texture window, GPU copy/upload)"
expect threaded "veldrun: GL textured batching = LLE"
expect threaded "CORVALE_DISPLAY renderer=opengl requested_scale=1 effective_scale=1 drawable="
expect threaded "veldrun: render thread on (OpenGL, 2 frame(s) in flight)"
# The 2D and 3D scenes report what they drew (0 and 3 on the software back
# end as well); the others check themselves.
expect threaded "tty: firstlight: scene 0 2D done after 120 frames (result 0)"
expect threaded "tty: firstlight: scene 1 3D done after 120 frames (result 3)"
for scene in "2 PAD" "3 MEMORY CARD" "4 CALLBACKS" "5 SOUND" "6 MOVIE" "7 XA STREAM"; do
  expect threaded "tty: firstlight: scene $scene done after 120 frames (result 1)"
done

# Swaps on the present thread: the title runs through to its last scene.
run presenter "PSX_RENDER_THREAD=1 PSX_PRESENT_THREAD=1 PSX_PRESENT_THREAD_SLOTS=3" --renderer opengl --hidden-window
status presenter 0
expect presenter "veldrun: render thread on (OpenGL, 2 frame(s) in flight)"
expect presenter "veldrun: present thread on (3 slots)"
expect presenter "tty: firstlight: scene 7 XA STREAM done after 120 frames (result 1)"

# Temporal blending at 120 presents/s: the cadence presents cross-fades and
# paces the guest, and the title still runs through.
run blending "PSX_FRAME_INTERPOLATION=1 PSX_HOST_REFRESH_HZ=120 PSX_GL_INTERP_DIAG=1" --renderer opengl --hidden-window
status blending 0
expect blending "veldrun: GL temporal frame blending enabled: 120.0 presents/s from 59.940 guest frames/s"
expect blending "CORVALE_PRESENT path=4 source=320x240"
expect blending "veldrun: GL temporal-blend cadence: "
expect blending "tty: firstlight: scene 7 XA STREAM done after 120 frames (result 1)"

run nocore "MESA_GL_VERSION_OVERRIDE=3.0" --renderer opengl --hidden-window
status nocore 0
expect nocore "veldrun: GL context creation failed ("
expect nocore "CORVALE_DISPLAY renderer=0 requested_scale=1"
expect nocore "tty: firstlight: scene 7 XA STREAM done after 120 frames (result 1)"

# No Vulkan presenter in this build: the request says so once and the
# software renderer draws the title in the window.
run vulkan "" --renderer vulkan --hidden-window
status vulkan 0
expect vulkan "veldrun: renderer = vulkan requested but unavailable"
expect vulkan "veldrun: renderer backend requested: vulkan"
expect vulkan "CORVALE_DISPLAY renderer=0 requested_scale=1"
expect vulkan "tty: firstlight: scene 7 XA STREAM done after 120 frames (result 1)"
if grep -q "OpenGL context created" "$work/vulkan.txt"; then
  echo "vulkan: an OpenGL context was made" >&2
  fail=1
fi

run refuse "MESA_GL_VERSION_OVERRIDE=3.0" --headless-opengl
status refuse 1
expect refuse "veldrun: hidden OpenGL validation unavailable; refusing fallback"

if [ $fail -ne 0 ]; then
  for f in threaded presenter blending nocore vulkan refuse; do
    echo "== $f" >&2
    grep -v "^ALSA" "$work/$f.txt" | tail -15 >&2
  done
fi
exit $fail
