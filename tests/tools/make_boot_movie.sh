#!/usr/bin/env bash
# Writes the sample opening movie for the boot picture's and the boot music's tests and the
# demo's game folder: an 18-second WMV (WMV2 video, WMA stereo at 48 kHz), 64 x 48 at 5 frames a
# second, dark blue until 16 s and from then on four quadrants (red, green / blue, white), with a
# 440 Hz tone throughout.
#   make_boot_movie.sh FFMPEG OUT
set -euo pipefail
ffmpeg=$1
out=$2
"$ffmpeg" -hide_banner -loglevel error -y \
  -f lavfi -i "color=c=0x204060:s=64x48:r=5:d=16[a];color=c=0xFF0000:s=32x24:r=5:d=2[r];color=c=0x00FF00:s=32x24:r=5:d=2[g];color=c=0x0000FF:s=32x24:r=5:d=2[b];color=c=0xFFFFFF:s=32x24:r=5:d=2[w];[r][g]hstack[top];[b][w]hstack[bot];[top][bot]vstack[q];[a][q]concat=n=2:v=1:a=0" \
  -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=18" \
  -c:v wmv2 -q:v 2 -g 5 -c:a wmav2 -b:a 64k -ac 2 -shortest "$out.tmp.wmv"
mv "$out.tmp.wmv" "$out"
