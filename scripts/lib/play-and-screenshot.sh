#!/usr/bin/env bash
# Runs movra-play and takes a picture of the X display once the plug-in's window is ready (or
# just after the program, when it ends first); exits with movra-play's code.
# Usage: play-and-screenshot.sh SCREENSHOT_PATH MOVRA_PLAY_ARGUMENTS...
set -uo pipefail
shot=$1
shift
log=$(mktemp)
trap 'rm -f "$log"' EXIT
wine ./movra-play.exe "$@" 2> >(tee "$log" >&2) &
player=$!
# The window shows its first picture once the presenter has its device and swap chain, which
# takes a few seconds under Wine: wait for the presenter's ready line (at most 20 s, or until
# the program ends), then give the stream's next frames (the default stream's come every second
# and a half) and the loop the time to draw them.
for _ in $(seq 400); do
  kill -0 "$player" 2>/dev/null || break
  if grep -q "presenter: window and D3D12 swap chain ready" "$log"; then
    sleep 2
    break
  fi
  sleep 0.05
done
import -window root "$shot" || echo "run: no screenshot of the display" >&2
wait "$player"
