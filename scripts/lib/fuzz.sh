#!/usr/bin/env bash
# Builds the translator's fuzzing target natively with clang into $1 (default build-fuzz) and
# runs it for MOVRA_FUZZ_SECONDS (60 by default), half with each vertex fetch form, seeded with
# the test corpus and tests/fuzz_regressions/. Fails when the fuzzer finds a crash, a hang or a
# broken promise; the input is left in $1/findings/, and a copy in tests/fuzz_regressions/ keeps
# it as a regression case that the tests replay.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$root/build-fuzz}
seconds=${MOVRA_FUZZ_SECONDS:-60}
half=$(( seconds > 1 ? seconds / 2 : 1 ))

cmake -S "$root/tests/tools" -B "$build" -G Ninja -DMOVRA_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)"

seeds="$build/seeds"
rm -rf "$seeds"
mkdir -p "$seeds" "$build/findings" "$build/corpus/static" "$build/corpus/dynamic"
"$build/movra_fuzz_seeds" "$seeds"

status=0
for form in static dynamic; do
  dynamic=()
  [[ $form == dynamic ]] && dynamic=(MOVRA_DYNAMIC_VFETCH=1)
  echo "fuzz: $form vertex fetches for ${half}s"
  env "${dynamic[@]}" "$build/movra_translator_fuzz" -max_total_time="$half" -timeout=10 \
    -rss_limit_mb=2048 -max_len=8192 -print_final_stats=1 -artifact_prefix="$build/findings/" \
    "$build/corpus/$form" "$seeds" "$root/tests/fuzz_regressions" >"$build/fuzz-$form.log" 2>&1 \
    || status=1
  tail -n 12 "$build/fuzz-$form.log"
done
if [[ $status -ne 0 ]]; then
  echo "fuzz: findings in $build/findings (logs: $build/fuzz-*.log)" >&2
  exit 1
fi
