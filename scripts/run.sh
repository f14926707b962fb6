#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job: the stand-in host loads the plug-in,
# sets it up and plays a command stream through it. Arguments go to movra-play; without any, it
# runs the texture viewer (MOVRA_TEXVIEW) over the sample stream streams\texview.stream in the
# plug-in's own window (the host lends none) and holds it open for a few seconds with the
# viewer's picture on it. A picture of the X display taken while it runs is left in
# build/screenshot.png.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
source "$root/scripts/lib/build.sh"
build="${MOVRA_BUILD_DIR:-$root/build}"
movra_build "$build" >/dev/null
cd "$build/test-bin"
if [[ $# -eq 0 ]]; then
  export MOVRA_TEXVIEW=1
  set -- --no-window --stream 'streams\texview.stream' --hold 4000
fi
xvfb-run -a -s "-screen 0 1920x1200x24" "$root/scripts/lib/wine-session.sh" "$build" \
  "$root/scripts/lib/play-and-screenshot.sh" "$build/screenshot.png" "$@"
