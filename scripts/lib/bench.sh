#!/usr/bin/env bash
# Benchmarks (figures to read, never a pass or a fail), built natively at -O2 without
# sanitizers and run one section after another:
#   bench.sh [all | section ...] [rounds]     default all, 200 rounds a program
# Sections:
#   translator   shader translation over the test corpus and generated programs of about 100,
#                312 and 1000 dwords, per shader and per dword, beside a copy of the same text
#   command_processor
#                register writes per second through the packet executor (one-register packets,
#                the one-register form of 16 words, long runs), each beside a plain store loop
#                over the same words, and through the ring reader; the process CPU per draw and
#                the producer's instructions per draw (callgrind) on the direct route and
#                through the draw worker
#   hash         HashMemory in GB/s (its AVX2, SSE2 and scalar forms) beside a plain streaming
#                read of the same buffer, from 64 KiB to 128 MiB
#   clock        how late SleepUntil returns under Wine, at several distances (the Windows tree,
#                $MOVRA_BUILD_DIR or build)
#   recorder     nanoseconds per recorded command on the drawing thread, with the replay thread
#                and in immediate mode, under Wine (the Windows tree, as for clock)
#   texture      untiling and decoding of a 1280 x 720 tiled texture per format family, each
#                beside a memcpy of the same bytes, round for round (goal for untiling: at least
#                half the memcpy rate)
# MOVRA_BENCH_DIR is the build folder (default build-bench); a number among the arguments (or
# MOVRA_BENCH_ROUNDS) sets the rounds. A new section is a function bench_<name> that builds
# into its own folder under $build and prints lines that begin with its name, and its name in
# `sections`.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${MOVRA_BENCH_DIR:-$root/build-bench}
rounds=${MOVRA_BENCH_ROUNDS:-200}
jobs=$(( $(nproc) < 8 ? $(nproc) : 8 ))

sections=(translator command_processor hash texture clock recorder)

# Instructions the program executes inside the functions that match `pattern` (callgrind's
# --toggle-collect, callees included; a pattern is a mangled-name glob such as
# '*ProcessRing*'), printed as one number. Instruction counts repeat from run to run where
# times do not, so goals on a path's cost are read from these.
#   bench_instructions pattern program [arguments...]
bench_instructions() {
  local pattern=$1
  shift
  local out
  out=$(mktemp)
  if ! valgrind --tool=callgrind --callgrind-out-file="$out" --toggle-collect="$pattern" \
      "$@" >/dev/null 2>"$out.log"; then
    echo "bench: callgrind failed on $*:" >&2
    tail -5 "$out.log" >&2
    rm -f "$out" "$out.log"
    return 1
  fi
  awk '/^(summary|totals):/ { print $2; exit }' "$out"
  rm -f "$out" "$out.log"
}

bench_translator() {
  local tools="$build/translator"
  cmake -S "$root/tests/tools" -B "$tools" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" >/dev/null
  cmake --build "$tools" -j"$jobs" --target movra_translate_bench >/dev/null
  # Both vertex-fetch forms: the static one is the default, the dynamic one is switched on.
  env -u MOVRA_DYNAMIC_VFETCH "$tools/movra_translate_bench" "$rounds"
  MOVRA_DYNAMIC_VFETCH=1 "$tools/movra_translate_bench" "$rounds"
}

bench_command_processor() {
  local tools="$build/command_processor"
  cmake -S "$root/tests/tools" -B "$tools" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" >/dev/null
  cmake --build "$tools" -j"$jobs" --target movra_cp_bench >/dev/null
  "$tools/movra_cp_bench" "$rounds"
  draw_instructions "$tools/movra_cp_bench"
}

# The producer's instructions a draw on each route (command_processor): four passes of 4096
# draws inside the executor's call on the command-processor thread, under callgrind.
draw_instructions() {
  local bench=$1 draws=4096 direct worker
  direct=$(bench_instructions '*ProducerDraws*' "$bench" --draw-instructions direct "$draws")
  worker=$(bench_instructions '*ProducerDraws*' "$bench" --draw-instructions worker "$draws")
  awk -v d="$direct" -v w="$worker" -v n=$((4 * draws)) 'BEGIN {
    r = w / d
    printf "command_processor: producer instructions a draw: direct route %.0f, draw-worker " \
      "route %.0f, %.2fx | goal at most 1.3x: %s\n", d / n, w / n, r, r <= 1.3 ? "met" : "not met"
  }'
}

bench_hash() {
  local tools="$build/hash"
  cmake -S "$root/tests/tools" -B "$tools" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" >/dev/null
  cmake --build "$tools" -j"$jobs" --target movra_hash_bench >/dev/null
  "$tools/movra_hash_bench" "$rounds"
}

bench_clock() {
  source "$root/scripts/lib/build.sh"
  local windows="${MOVRA_BUILD_DIR:-$root/build}"
  movra_build "$windows" >/dev/null
  local clock_bench
  clock_bench=$(find "$windows" -name movra-clock-bench.exe -print -quit)
  xvfb-run -a -s "-screen 0 1920x1200x24" "$root/scripts/lib/wine-session.sh" "$windows" \
    wine "$clock_bench" "$rounds"
}

bench_recorder() {
  source "$root/scripts/lib/build.sh"
  local windows="${MOVRA_BUILD_DIR:-$root/build}"
  movra_build "$windows" >/dev/null
  local recorder_bench
  recorder_bench=$(find "$windows" -name movra-recorder-bench.exe -print -quit)
  xvfb-run -a -s "-screen 0 1920x1200x24" "$root/scripts/lib/wine-session.sh" "$windows" \
    wine "$recorder_bench" "$rounds"
}

bench_texture() {
  local tools="$build/texture"
  cmake -S "$root/tests/tools" -B "$tools" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" >/dev/null
  cmake --build "$tools" -j"$jobs" --target movra_texture_bench >/dev/null
  "$tools/movra_texture_bench" "$rounds"
}

wanted=()
for arg in "$@"; do
  if [[ $arg =~ ^[0-9]+$ ]]; then rounds=$arg; else wanted+=("$arg"); fi
done
if [[ ${#wanted[@]} -eq 0 || " ${wanted[*]} " == *" all "* ]]; then wanted=("${sections[@]}"); fi
for name in "${wanted[@]}"; do
  if [[ " ${sections[*]} " != *" $name "* ]]; then
    echo "bench: no section $name (sections: ${sections[*]})" >&2
    exit 2
  fi
done
for name in "${wanted[@]}"; do
  echo "== $name"
  "bench_$name"
done
