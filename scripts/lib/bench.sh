#!/usr/bin/env bash
# Builds the translator benchmark natively (optimised, no sanitizers) into $2 (default
# build-bench) and runs it: $1 rounds over the test corpus (default 200).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${2:-$root/build-bench}
cmake -S "$root/tests/tools" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target movra_translate_bench
"$build/movra_translate_bench" "${1:-200}"
