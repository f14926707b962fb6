#!/usr/bin/env bash
# Plays one stream in several players at once, each with a user-data folder of its own, and
# checks that every one of them ends with exit code 0 after "movra-play: done": a player whose
# process crashed while it ended (the plug-in's threads or the GPU still at work under it) shows
# the signal's or the exception's code instead. Several at once, since such a crash comes from
# the timing of the end and a loaded machine makes it likelier.
# Runs inside a Wine session (scripts/lib/wine-session.sh), in the folder of movra-play.exe.
# Usage: check_stream_exits.sh WINE STREAM_ARGUMENT PLAYERS
set -uo pipefail
wine=$1
stream_argument=$2
players=$3

folder=$(mktemp -d "$PWD/stream_exits_XXXXXX")
trap 'rm -rf "$folder"' EXIT
name=$(basename "$folder")
for i in $(seq "$players"); do
  mkdir -p "$folder/$i"
  "$wine" ./movra-play.exe --no-window --headless --stream "$stream_argument" \
    --user-data "$name\\$i\\userdata" >"$folder/$i/out" 2>"$folder/$i/err" &
  echo $! >"$folder/$i/pid"
done
failed=0
for i in $(seq "$players"); do
  wait "$(cat "$folder/$i/pid")"
  code=$?
  if ((code != 0)) || ! grep -q "^movra-play: done" "$folder/$i/out"; then
    echo "check_stream_exits: player $i of $players ended with $code:"
    tr -d '\r' <"$folder/$i/out"
    tr -d '\r' <"$folder/$i/err" | tail -n 20
    failed=1
  fi
done
((failed == 0)) && echo "check_stream_exits: $players players ended with 0"
exit "$failed"
