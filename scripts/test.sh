#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
source "$root/scripts/lib/build.sh"
build="${MOVRA_BUILD_DIR:-$root/build}"
movra_build "$build"

# Console logic built natively with sanitizers.
native="${build}-native"
cmake -S "$root" -B "$native" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$native" -j"$(nproc)"
ctest --test-dir "$native" -j"$(nproc)" --output-on-failure
"$root/scripts/lib/fuzz.sh" "${build}-fuzz"  # about a minute; a finding fails the run

xvfb-run -a -s "-screen 0 1920x1200x24" "$root/scripts/lib/wine-session.sh" "$build" \
  ctest --test-dir "$build" -j8 --output-on-failure
