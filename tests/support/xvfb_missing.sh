#!/bin/sh
# Stands in for xvfb-run when the build found none: the test it would have
# run skips, or fails under CI=true (the dependency list installs xvfb-run).
if [ "${CI:-}" = true ]; then
  echo "FAIL: xvfb-run: missing under CI=true (the dependency list installs it), not skipped" >&2
  exit 1
fi
echo "SKIP: xvfb-run is missing" >&2
exit 77
