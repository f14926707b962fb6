#!/usr/bin/env bash
# Runs movra-play and takes a picture of the X display while it runs (or just after, for a
# stream shorter than the wait); exits with movra-play's code.
# Usage: play-and-screenshot.sh SCREENSHOT_PATH MOVRA_PLAY_ARGUMENTS...
set -uo pipefail
shot=$1
shift
wine ./movra-play.exe "$@" &
player=$!
# The window needs the plug-in's set-up first; a second covers it.
for _ in $(seq 20); do
  kill -0 "$player" 2>/dev/null || break
  sleep 0.05
done
import -window root "$shot" || echo "run: no screenshot of the display" >&2
wait "$player"
