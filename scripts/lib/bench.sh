#!/usr/bin/env bash
# Builds the translator benchmark natively (optimised, no sanitizers) into $2 (default
# build-bench) and runs it: $1 rounds over the test corpus (default 200). Then builds the
# Windows tree ($MOVRA_BUILD_DIR, default build) and prints the clock's figures under Wine: how
# late SleepUntil returns, $1 rounds per distance.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${2:-$root/build-bench}
cmake -S "$root/tests/tools" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target movra_translate_bench
"$build/movra_translate_bench" "${1:-200}"

source "$root/scripts/lib/build.sh"
windows="${MOVRA_BUILD_DIR:-$root/build}"
movra_build "$windows" >/dev/null
clock_bench=$(find "$windows" -name movra-clock-bench.exe -print -quit)
xvfb-run -a -s "-screen 0 1920x1200x24" "$root/scripts/lib/wine-session.sh" "$windows" \
  wine "$clock_bench" "${1:-200}"
