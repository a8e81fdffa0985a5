#!/usr/bin/env bash
# Installs the Debian packages the project needs, when any are missing.
# The lists live in scripts/deps/*.txt (one package per line, '#' comments).
# Lists given as arguments are installed instead (scripts/deps/optional/ holds
# those that only one script needs, e.g. fuzz.txt for scripts/fuzz.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

lists=("$@")
if [ ${#lists[@]} -eq 0 ]; then
  lists=("$here"/deps/*.txt)
fi

wanted=()
for list in "${lists[@]}"; do
  while IFS= read -r line; do
    pkg=${line%%#*}
    pkg=${pkg//[[:space:]]/}
    [ -n "$pkg" ] && wanted+=("$pkg")
  done < "$list"
done

# dpkg rewrites its status file whenever a package is installed or removed:
# when the last check of this same list found everything and the file has not
# changed since, nothing can be missing (this saves the dpkg-query on every
# start). The stamp lives in the build folder, which git ignores.
status_file="${DPKG_ADMINDIR:-/var/lib/dpkg}/status"
stamp="$here/../build/veldrun-deps-checked.txt"
printf -v wanted_text '%s\n' "${wanted[@]}"
if [ -f "$stamp" ] && [ -f "$status_file" ] && [ "$stamp" -nt "$status_file" ]; then
  checked_text=
  IFS= read -r -d '' checked_text < "$stamp" || true
  if [ "$checked_text" = "$wanted_text" ]; then
    exit 0
  fi
fi
record_complete() {
  if [ -f "$status_file" ] && mkdir -p "$(dirname "$stamp")" 2>/dev/null; then
    printf '%s' "$wanted_text" > "$stamp" 2>/dev/null || true
  fi
}

# One dpkg-query for the whole list; packages it does not know are missing too.
declare -A installed=()
while IFS=' ' read -r pkg want ok state; do
  [ "$ok $state" = "ok installed" ] && installed[$pkg]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${wanted[@]}" 2>/dev/null || true)

missing=()
for pkg in "${wanted[@]}"; do
  if [ -z "${installed[$pkg]:-}" ]; then
    missing+=("$pkg")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  record_complete
  exit 0
fi

echo "veldrun: installing missing packages: ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    SUDO=sudo
  else
    echo "veldrun: these packages are missing and installing them needs root: ${missing[*]}" >&2
    echo "veldrun: run this script as root, or install them with: apt-get install ${missing[*]}" >&2
    exit 1
  fi
else
  SUDO=
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
