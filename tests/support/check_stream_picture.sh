#!/usr/bin/env bash
# Plays a stream in the plug-in's own window and checks the picture it leaves on the X display
# against the stream's "# picture: LEFT TOP RIGHT BOTTOM RRGGBB" lines: rectangles of the frame
# in painting order, the first one the whole frame. The window's client area is found as the
# bounding box of the first rectangle's colour (it reaches the frame's edges); then each
# rectangle's centre and the points 3 pixels inside and outside its corners must show the colour
# painted last there, within TOLERANCE levels a channel.
# Runs inside a Wine session on an X display (scripts/lib/wine-session.sh under xvfb-run), in
# the folder of movra-play.exe; the test runs alone, so no other window covers the picture.
# Usage: check_stream_picture.sh WINE STREAM_FILE STREAM_ARGUMENT SHOT_PATH [TOLERANCE]
# (STREAM_ARGUMENT: the stream as movra-play is to open it.) With PICTURE_EXTRA set, that file's
# "# picture:" lines follow the stream's (what is painted over its picture), and PLAY_ARGS
# (words) go to movra-play after its own arguments.
set -uo pipefail
wine=$1
stream_file=$2
stream_argument=$3
shot=$4
tolerance=${5:-4}

table=$(sed -n 's/^# picture: *//p' "$stream_file" ${PICTURE_EXTRA:+"$PICTURE_EXTRA"})
read -r -a play_args <<<"${PLAY_ARGS:-}"
if [[ -z "$table" ]]; then
  echo "check_stream_picture: $stream_file has no picture lines" >&2
  exit 1
fi

out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
"$wine" ./movra-play.exe --no-window --stream "$stream_argument" --hold 5000 "${play_args[@]}" >"$out" \
  2>"$err" &
player=$!
# The stream's last kick returns once the command processor has read every packet; the frames
# behind it are drawn and presented within a few of their 60 Hz swaps.
kicks=$(grep -c "^kick" "$stream_file")
for _ in $(seq 900); do
  (($(grep -c "^kick: read pointer" "$out") >= kicks)) && break
  kill -0 "$player" 2>/dev/null || break
  sleep 0.1
done
sleep 1.5
import -window root "$shot"
shot_code=$?
wait "$player"
code=$?
if ((code != 0 || shot_code != 0)); then
  echo "check_stream_picture: movra-play exited with $code, import with $shot_code" >&2
  cat "$out" "$err" >&2
  exit 1
fi

# Where the first rectangle's colour lies on the display: every other colour made black, the
# bounding box of what is left.
read -r _ _ width height background <<<"$(head -n 1 <<<"$table")"
fuzz=$(awk -v t="$tolerance" 'BEGIN { printf "%.2f", t * 100 / 255 }')
box=$(convert "$shot" -alpha off -fuzz "$fuzz%" -fill black +opaque "#$background" \
      -bordercolor black -border 1 -format '%@' info:)
if [[ ! "$box" =~ ^([0-9]+)x([0-9]+)\+([0-9]+)\+([0-9]+)$ ]] ||
   ((BASH_REMATCH[1] != width || BASH_REMATCH[2] != height)); then
  echo "check_stream_picture: the $background area is '$box' (with a 1-pixel border), not" \
       "${width}x${height}; the picture is in $shot" >&2
  exit 1
fi
origin_x=$((BASH_REMATCH[3] - 1))
origin_y=$((BASH_REMATCH[4] - 1))

# The points and the colour painted last at each: "x y RRGGBB" in frame pixels.
samples=$(awk -v table="$table" '
  function expected(px, py,   i, c) {
    c = ""
    for (i = 1; i <= n; ++i)
      if (px >= left[i] && px < right[i] && py >= top[i] && py < bottom[i]) c = colour[i]
    return c
  }
  function sample(px, py) {
    if (px < left[1] || py < top[1] || px >= right[1] || py >= bottom[1]) return
    print px - left[1], py - top[1], expected(px, py)
  }
  BEGIN {
    n = split(table, lines, "\n")
    for (i = 1; i <= n; ++i) {
      split(lines[i], f, " ")
      left[i] = f[1]; top[i] = f[2]; right[i] = f[3]; bottom[i] = f[4]; colour[i] = f[5]
    }
    for (i = 1; i <= n; ++i) {
      sample(int((left[i] + right[i]) / 2), int((top[i] + bottom[i]) / 2))
      sample(left[i] + 3, top[i] + 3); sample(right[i] - 4, top[i] + 3)
      sample(left[i] + 3, bottom[i] - 4); sample(right[i] - 4, bottom[i] - 4)
      sample(left[i] - 3, top[i] - 3); sample(right[i] + 2, top[i] - 3)
      sample(left[i] - 3, bottom[i] + 2); sample(right[i] + 2, bottom[i] + 2)
    }
  }')
format=$(awk -v ox="$origin_x" -v oy="$origin_y" \
         '{ printf "%%[hex:u.p{%d,%d}] ", ox + $1, oy + $2 }' <<<"$samples")
got=$(convert "$shot" -depth 8 -format "$format" info:)

result=0
awk -v tolerance="$tolerance" -v got="$got" -v ox="$origin_x" -v oy="$origin_y" '
  function hex(s) { return index("0123456789ABCDEF", toupper(s)) - 1 }
  function byte(s, at) { return 16 * hex(substr(s, at, 1)) + hex(substr(s, at + 1, 1)) }
  function near(a, b,   k, d) {
    for (k = 1; k <= 5; k += 2) {
      d = byte(a, k) - byte(b, k)
      if (d < -tolerance || d > tolerance) return 0
    }
    return length(a) == 6
  }
  BEGIN { split(got, colours, " ") }
  {
    ++checked
    if (!near(colours[checked], $3)) {
      printf "check_stream_picture: pixel %d,%d is %s, not %s\n", $1, $2, colours[checked], $3
      ++failures
    }
  }
  END {
    if (failures > 0) exit 1
    printf "check_stream_picture: %d pixels as painted, the picture at %d,%d\n", checked, ox, oy
  }' <<<"$samples" || result=1
if ((result != 0)); then
  echo "check_stream_picture: the picture is in $shot; the plug-in's log:" >&2
  tail -n 40 "$err" >&2
fi
exit $result
