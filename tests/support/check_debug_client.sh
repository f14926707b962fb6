#!/usr/bin/env bash
# The debug server's main job: plays a stream that keeps ending frames with a resolved front
# image (the resolve-clears picture, one frame every two vertical blanks for half a minute) in
# movra-play with MOVRA_DEBUG=1 on a free port, runs the Python client against it over
# 127.0.0.1, checks the screenshot it asked for, and ends the player with the client's quit.
# Runs inside a Wine session (scripts/lib/wine-session.sh), in the folder of movra-play.exe.
# Usage: check_debug_client.sh WINE SOURCE_STREAM CLIENT
set -uo pipefail
wine=$1
source_stream=$2
client=$3

folder=$(mktemp -d "$PWD/debug_client_XXXXXX")
name=$(basename "$folder")
shot="out/$name.png"
player=""
cleanup() {
  [[ -n "$player" ]] && kill "$player" 2>/dev/null
  rm -rf "$folder" "$shot"
}
trap cleanup EXIT

# The set-up of the resolve-clears stream (everything before its first frame), then its first
# frame again and again, each kicked and followed by two vertical blanks.
first=$(grep -n '^# frame 1$' "$source_stream" | cut -d: -f1)
second=$(grep -n '^# frame 2$' "$source_stream" | cut -d: -f1)
{
  head -n $((first - 1)) "$source_stream"
  for _ in $(seq 900); do
    sed -n "$((first + 1)),$((second - 1))p" "$source_stream" | grep -v '^$'
    echo kick
    echo vblanks 2
  done
} >"$folder/live.stream"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
MOVRA_DEBUG=1 MOVRA_DEBUG_PORT=$port "$wine" ./movra-play.exe --no-window --headless \
  --stream "$name\\live.stream" --user-data "$name\\userdata" >"$folder/out" 2>"$folder/err" &
player=$!

# The first stored words of the stream: guest physical 0x00100000, seen at 0xA0100000.
python3 "$client" "$port" "$shot" 0xA0100008 44a0000000000000
code=$?
if ((code == 0)); then
  if [[ "$(head -c 8 "$shot" 2>/dev/null | od -An -tx1 | tr -d ' \n')" != "89504e470d0a1a0a" ]]; then
    echo "check_debug_client: $shot is no PNG file"
    code=1
  fi
fi
if ((code == 0)); then
  python3 - "$port" <<'PY'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=30)
s.sendall(b"quit\n")
print("check_debug_client: quit -> " + s.makefile().readline().strip())
PY
  wait "$player"
  ended=$?
  player=""
  if ((ended != 0)); then
    echo "check_debug_client: the player ended with $ended after quit"
    code=1
  fi
fi
if ((code != 0)); then
  echo "check_debug_client: player output:"
  tr -d '\r' <"$folder/out" | tail -n 20
  tr -d '\r' <"$folder/err" | tail -n 40
fi
exit "$code"
