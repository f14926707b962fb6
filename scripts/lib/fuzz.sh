#!/usr/bin/env bash
# Builds the fuzzing targets natively with clang into $1 (default build-fuzz) and runs them side
# by side, one core each, for MOVRA_FUZZ_SECONDS (60 by default) of fuzzing in all, a quarter
# each: the shader translator (half of that with each vertex fetch form), seeded with the test
# corpus and tests/fuzz_regressions/translator/; the packet executor, seeded with its own seeds
# and tests/fuzz_regressions/pm4/; the texture code, seeded with its own seeds and
# tests/fuzz_regressions/texture/; and the readers of the
# game's files (a fifth of that each: BIG4 index, RefPack, shader containers, disc image, static
# shader file), seeded with their own seeds and tests/fuzz_regressions/formats_<reader>/; and, for
# an eighth more, the debug server's protocol, seeded with its own seeds and
# tests/fuzz_regressions/debug_protocol/. Fails
# when a fuzzer finds a crash, a hang or a broken promise; the input is left in
# $1/findings/<target>/, and a copy in tests/fuzz_regressions/<target>/ keeps it as a regression
# case that the tests replay.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$root/build-fuzz}
seconds=${MOVRA_FUZZ_SECONDS:-60}
quarter=$(( seconds > 3 ? seconds / 4 : 1 ))
eighth=$(( quarter > 1 ? quarter / 2 : 1 ))
twentieth=$(( quarter > 4 ? quarter / 5 : 1 ))
readers=(big_index refpack fxo disc sdnv)

cmake -S "$root/tests/tools" -B "$build" -G Ninja -DMOVRA_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
source "$root/scripts/lib/build.sh"
cmake --build "$build" -j"$(movra_jobs)"

seeds="$build/seeds"
rm -rf "$seeds"
mkdir -p "$seeds/translator" "$seeds/pm4" "$seeds/texture" "$build/findings/translator" \
  "$build/findings/pm4" "$build/findings/texture" "$build/corpus/static" "$build/corpus/dynamic" \
  "$build/corpus/pm4" "$build/corpus/texture" "$seeds/debug_protocol" \
  "$build/findings/debug_protocol" "$build/corpus/debug_protocol"
"$build/movra_fuzz_seeds" "$seeds/translator"
"$build/movra_pm4_seeds" "$seeds/pm4"
"$build/movra_texture_seeds" "$seeds/texture"
"$build/movra_debug_protocol_seeds" "$seeds/debug_protocol"
"$build/movra_formats_seeds" "$seeds/formats"
for reader in "${readers[@]}"; do
  mkdir -p "$build/findings/formats_$reader" "$build/corpus/formats_$reader"
done

status=0
# The runs go side by side, each fuzzer on a core of its own (one process, one thread each), no
# more at a time than there are cores; their reports follow in the order below once all are done.
names=()
pids=()
declare -A ended=()  # exit status by process, of the runs waited for to free a core
# Waits for one of the runs and keeps its exit status.
reap_one() {
  local pid rc=0
  wait -n -p pid || rc=$?
  ended[$pid]=$rc
}
# fuzz NAME SECONDS MAX_LEN CORPUS SEEDS REGRESSIONS [VARIABLE=VALUE...]: one run of a target.
fuzz() {
  local name=$1 target=$2 time=$3 length=$4 corpus=$5 seedDir=$6 regressions=$7
  shift 7
  while (( $(jobs -rp | wc -l) >= $(nproc) )); do reap_one; done
  env "$@" "$build/$target" -max_total_time="$time" -timeout=10 -rss_limit_mb=2048 \
    -max_len="$length" -print_final_stats=1 -artifact_prefix="$build/findings/${regressions##*/}/" \
    "$corpus" "$seedDir" "$regressions" >"$build/fuzz-$name.log" 2>&1 &
  names+=("$name for ${time}s")
  pids+=($!)
}
for form in static dynamic; do
  dynamic=()
  [[ $form == dynamic ]] && dynamic=(MOVRA_DYNAMIC_VFETCH=1)
  fuzz "translator-$form" movra_translator_fuzz "$eighth" 8192 "$build/corpus/$form" \
    "$seeds/translator" "$root/tests/fuzz_regressions/translator" "${dynamic[@]}"
done
# Inputs of at most 512 bytes: indirect buffers nested four deep over them stay quick (a buffer
# of k calls to itself costs k to the fourth).
fuzz pm4 movra_pm4_fuzz "$quarter" 512 "$build/corpus/pm4" "$seeds/pm4" \
  "$root/tests/fuzz_regressions/pm4"
# Inputs of up to 20000 bytes: a header and the source of a level of some 64 × 64 texels; larger
# levels come from the fetch words and read their bytes past the end as empty.
fuzz texture movra_texture_fuzz "$quarter" 20000 "$build/corpus/texture" "$seeds/texture" \
  "$root/tests/fuzz_regressions/texture"
# Inputs of up to 70000 bytes: a line past the 64 KiB limit fits in one.
fuzz debug_protocol movra_debug_protocol_fuzz "$eighth" 70000 "$build/corpus/debug_protocol" \
  "$seeds/debug_protocol" "$root/tests/fuzz_regressions/debug_protocol"
# Inputs of up to 64 KiB: archive indexes, streams, entries and disc images of a few folders; the
# readers' bounds on counts and sizes are reached within that.
for reader in "${readers[@]}"; do
  fuzz "formats-$reader" "movra_formats_${reader}_fuzz" "$twentieth" 65536 \
    "$build/corpus/formats_$reader" "$seeds/formats/$reader" \
    "$root/tests/fuzz_regressions/formats_$reader"
done
for i in "${!pids[@]}"; do
  if [[ -n ${ended[${pids[$i]}]:-} ]]; then
    (( ended[${pids[$i]}] == 0 )) || status=1
  else
    wait "${pids[$i]}" || status=1
  fi
  name=${names[$i]}
  echo "fuzz: $name"
  tail -n 12 "$build/fuzz-${name%% *}.log"
done
if [[ $status -ne 0 ]]; then
  echo "fuzz: findings in $build/findings (logs: $build/fuzz-*.log)" >&2
  exit 1
fi
