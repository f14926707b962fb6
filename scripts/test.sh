#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/lib/check-includes.sh"  # includes go only downward
source "$root/scripts/lib/build.sh"
build="${MOVRA_BUILD_DIR:-$root/build}"
movra_build "$build"

# Console logic built natively, whole, with the address and undefined-behaviour sanitizers;
# then the command processor's tests once more under the thread sanitizer.
native="${build}-native"
cmake -S "$root" -B "$native" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$native" -j"$(movra_jobs)"
ctest --test-dir "$native" -j"$(nproc)" --output-on-failure
tsan="${build}-tsan"
cmake -S "$root" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMOVRA_SANITIZER=thread >/dev/null
cmake --build "$tsan" -j"$(movra_jobs)"
# The real clock's timing checks say nothing of races and do not hold at this sanitizer's speed;
# they run in the other two builds.
ctest --test-dir "$tsan" -j"$(nproc)" --output-on-failure -E '^(Clock|VblankThread)\.'
"$root/scripts/lib/fuzz.sh" "${build}-fuzz"  # every target, about a minute; a finding fails
echo "test: builds, native tests and fuzzing took $SECONDS s"

xvfb-run -a -s "-screen 0 1920x1200x24" "$root/scripts/lib/wine-session.sh" "$build" \
  ctest --test-dir "$build" -j8 --output-on-failure
echo "test: with the Wine tests $SECONDS s"

# The benchmarks' figures beside their references and goals, a few rounds each: read, never a
# pass or a fail (a section fails only when it cannot build or run).
MOVRA_BUILD_DIR="$build" MOVRA_BENCH_DIR="${build}-bench" "$root/scripts/lib/bench.sh" 20
