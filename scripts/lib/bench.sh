#!/usr/bin/env bash
# Benchmarks (figures to read, never a pass or a fail), built natively at -O2 without
# sanitizers. The sections' timed work runs one section after another with nothing beside it;
# their instruction counts (callgrind, which repeat exactly whatever runs beside them) are taken
# after that, several at a time, and every section's lines are printed at the end in the order
# below ("bench: NAME took N s" is the section's own time: its timed work and the span of its
# counts):
#   bench.sh [all | section ...] [rounds]     default all, 200 rounds a program
# Sections:
#   translator   shader translation over the test corpus and generated programs of about 100,
#                312 and 1000 dwords, per shader and per dword, beside a copy of the same text;
#                instructions a translation of the 312-dword programs under callgrind (goal: at
#                most 150000)
#   command_processor
#                register writes per second through the packet executor (one-register packets,
#                the one-register form of 16 words, long runs), each beside a plain store loop
#                over the same words, and through the ring reader (that one in 6 more runs too;
#                goal: at least 100 M writes/s in every run); the instructions a
#                one-register packet costs through the ring reader, through indirect buffers and
#                through ExecutePacket alone (callgrind); the process CPU per draw and the
#                producer's instructions per draw (callgrind) on the direct route and through
#                the draw worker (both routes' producers on one CPU, the worker on another), the
#                platform's wake round trip between those CPUs, the process CPU in 12 more runs of
#                the draws alone (goal: at most 1.3x the direct route in every run)
#   hash         HashMemory in GB/s (its AVX2, SSE2 and scalar forms) beside a plain streaming
#                read of the same buffer, from 64 KiB to 128 MiB
#   clock        how late SleepUntil returns under Wine, at several distances (the Windows tree,
#                $MOVRA_BUILD_DIR or build)
#   recorder     nanoseconds per recorded command on the drawing thread, with the replay thread
#                and in immediate mode, and per op beside a memcpy of the same bytes (goal: at
#                most 2x); the drain of one record and DirectList once the replay thread sleeps
#                (goal: under 50 us); and the frame end's drains of the recorder in the frames
#                stream (MOVRA_FRAME_END_TIMES), as a share of a 16.7 ms frame (goal: under 2%);
#                under Wine (the Windows tree, as for clock)
#   texture      untiling and decoding of a 1280 x 720 tiled texture per format family, each
#                beside a memcpy of the same bytes, round for round, and the untiling in 6 more
#                runs (goal for untiling: at least 0.6x the memcpy rate, every family, every run)
#   upload       UploadGuestRange of 64 KiB, 1 MiB and 16 MiB ranges in copy and zero-copy mode:
#                a first use (hash and copy) beside a memcpy of the same bytes, round for round
#                (goal: at least 0.4x the memcpy rate), a reuse later in the frame (goal: under
#                1% of a first use), and HashMemory alone; under Wine (the Windows tree, as for
#                clock)
#   descriptors  instructions a GetTextureDescriptor hit on the drawing thread's cache costs
#                (callgrind, 256 textures a frame; goal under 80), beside the same loop reading
#                the indices from a plain array
#   indices      PrepareIndices of 65535 16-bit indices per primitive type (triangle list, strip
#                with restart, fan, rectangle list, quad list, points), a rebuild each round, in
#                M indices/s beside a memcpy of the same bytes, round for round (goal: at least
#                0.25x); under Wine (the Windows tree, as for clock)
#   draw         the drawing thread's whole CPU path of one draw, from its packet to its recorded
#                ops (the replay excluded), on the draw fixture's objects under Wine: a draw that
#                changes nothing, one that changes a texture fetch constant and four constants, a
#                triangle strip whose guest indices are converted; instructions a draw (callgrind
#                through Wine, counting only the draws) and nanoseconds a draw, each beside a
#                memcpy of the draw's constant bytes (goals: a draw that changes nothing under
#                4000 instructions, one with typical changes under 12000); the Windows tree, as
#                for clock
#   resolve      instructions one Resolve call costs the drawing thread, recording only (its
#                recorder queues over a stand-in list, emptied outside the count), for a colour
#                copy and a depth copy with its pack into images that exist already (callgrind
#                through Wine, counting only the resolves); printed, no goal; the Windows tree,
#                as for clock
#   writeback    WritebackToGuest of a 1280 x 720 RGBA8 picture into a tiled 8_8_8_8 destination
#                with the 32-bit endian swap, in GB/s beside a memcpy of the same bytes, round for
#                round (goal: at least 0.3x), with the red-blue swap and a 4X box filter for
#                reference; under Wine (the Windows tree, as for clock)
#   textures     Upload2DTexture of a 1280 x 720 tiled 8888 texture, a DXT1 one as BC1 and the
#                same DXT1 decoded to RGBA8 (MOVRA_NO_NATIVE_BC), on Wine's device: a first upload
#                of changed bytes (the change check's hash, the untiling or decode into the
#                frame's ring, the recorded copy) beside a memcpy of the guest bytes into the
#                ring, round for round (goal for 8888: at least 0.25x the memcpy rate), and an
#                unchanged re-check in a later frame (goal: under 5% of a first upload); with
#                MOVRA_NO_TEXTURE_PREHASH on (the check hashes), with the content-hash workers
#                hashing ahead (the check probes), and that again over a guest view committed
#                whole (512 MiB); the check's parts (SampledHashParams and its ReadableBytes,
#                ContentHash, ProbeHash) alone beside them; the Windows tree, as for clock
#   lookahead    the lookahead's scan of an unread ring (a frame-like stream of 1024 draws with
#                register runs, constants, shader loads and indirect buffers) beside the packet
#                executor's run of the same stream through the ring reader: nanoseconds a ring
#                dword, and instructions a ring dword (callgrind), scan beside executor (goal: at
#                most 0.5x)
#   shader_scan  ScanGuestShaders over 512 MiB of guest memory (noise and a few hundred shader
#                loads), in GB/s beside a plain read of the same bytes, round for round (goal for
#                one thread: at least 0.5x), and with three threads for reference; under Wine (the
#                Windows tree, as for clock)
#   pieces       a recorded run of 2000 draws (each draw's front a fixed stand-in for the
#                renderer's recording of a draw) replayed at its flush in 2, 4 and 8 pieces on the
#                caller and N - 1 workers, handed out and woken as the renderer does it, beside
#                the same run replayed on one thread, the configurations taking turns: median
#                speed-up and its range over the batches, the cap of the cut at segment
#                boundaries, the last piece's start after the publication; the same with the
#                workers woken through a mutex and condition variables for comparison (goal: at
#                least 0.6 x N speed-up, N up to the cores)
#   segments     the command-processor thread's instructions a typical draw (four vertex
#                constants, a texture fetch constant, an auto-indexed draw): recorded into
#                segments (natively, callgrind) beside the real direct draw, the renderer's
#                recording end included (the draw section's "texture" scenario under callgrind
#                through Wine; the Windows tree, as for clock), and the command processor's own
#                part of the direct route (goal: at most 1.5x the direct draw)
#   fsr1         instructions the frame end's compute passes cost the drawing thread, recording
#                only (callgrind through Wine, counting only the calls): the FSR 1 upscale of an
#                853 x 480 front image to 1280 x 720, a one-dispatch compute pass, the display
#                gamma pass, the scene's depth and stencil rescale; printed, no goal; and for reference the GPU time of EASU and RCAS
#                from 1280 x 720 to 1920 x 1080 on this machine's CPU driver; the Windows tree,
#                as for clock
#   formats      the readers of the game's files: DecodeRefPack of a 16 MiB output in MB/s
#                beside a memcpy of the same output, and ReadBigIndex with ExtractFxoShaders over
#                a 64 MiB synthetic archive in GB/s beside a plain read of the same bytes (goal: at
#                least 0.5x)
# MOVRA_BENCH_DIR is the build folder (default build-bench; the native programs are built once,
# together, in its tools folder); a number among the arguments (or MOVRA_BENCH_ROUNDS) sets the
# rounds; MOVRA_COUNT_JOBS caps the instruction counts taken at a time. A new section is a
# function bench_<name> that prints lines that begin with its name (its native programs come
# from `bench_tool`, listed in `tool_targets`), queues its instruction counts with `count_later`
# and the lines that read them with `print_later`, and its name in `sections`.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${MOVRA_BENCH_DIR:-$root/build-bench}
rounds=${MOVRA_BENCH_ROUNDS:-200}
# The native programs' compile jobs: MOVRA_JOBS, else as for the Windows tree (a core each, as
# memory allows); they build before any section runs.
source "$root/scripts/lib/build.sh"
jobs=$(movra_jobs)

sections=(translator command_processor hash texture clock recorder upload descriptors indices draw
  resolve writeback textures lookahead shader_scan pieces segments fsr1 formats)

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

# The native bench programs of each section (tests/tools), built together before the first
# section so their libraries are compiled once.
declare -A tool_targets=([translator]=movra_translate_bench [command_processor]=movra_cp_bench
  [hash]=movra_hash_bench [texture]=movra_texture_bench [descriptors]=movra_descriptor_bench
  [lookahead]=movra_lookahead_bench [pieces]=movra_pieces_bench [segments]=movra_pieces_bench
  [formats]=movra_formats_bench)

# Builds native bench programs into $build/tools and prints the first one's path.
#   bench_tool target...
bench_tool() {
  local tools="$build/tools"
  cmake -S "$root/tests/tools" -B "$tools" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" >/dev/null
  cmake --build "$tools" -j"$jobs" --target "$@" >/dev/null
  echo "$tools/$1"
}

# Builds the Windows tree (MOVRA_BUILD_DIR or build) for the sections under Wine, once a run.
windows_tree_built() {
  if [[ -n $work && -e "$work/windows-built" ]]; then return 0; fi
  source "$root/scripts/lib/build.sh"
  movra_build "${MOVRA_BUILD_DIR:-$root/build}" >/dev/null || return 1
  if [[ -n $work ]]; then : >"$work/windows-built"; fi
}

# A program of the Windows tree (built first if needed), by its file name.
windows_program() {
  windows_tree_built || return 1
  find "${MOVRA_BUILD_DIR:-$root/build}" -name "$1" -print -quit
}

# The deferred instruction counts. A section queues each count it needs with
#   count_later KEY [--wine] COMMAND...
# (COMMAND prints one number, a function of this script or a program; --wine: it runs inside a
# Wine session on the Windows tree) and the lines that read the counts with
#   print_later FUNCTION ARGUMENT...
# where an argument @KEY stands for the count of KEY (@?KEY: 0 when that count failed). A KEY
# queued twice (the same figure of two sections) is counted once. The counts run once every
# timed section has finished, and each section's deferred lines are printed after its own lines.
work=""
section=""
count_later() {
  local key=$1 wine=0
  shift
  if [[ ${1:-} == --wine ]]; then
    wine=1
    shift
  fi
  echo "$key" >>"$work/$section.keys"
  [[ -e "$work/counts/$key.queued" ]] && return
  : >"$work/counts/$key.queued"
  printf '%s\t%s\t%s\n' "$key" "$wine" "$(printf '%q ' "$@")" >>"$work/queue"
}

print_later() {
  printf '%q ' "$@" >>"$work/$section.later"
  echo >>"$work/$section.later"
}

# How many counts run at a time: MOVRA_COUNT_JOBS, else one per core but no more than one per
# 1.5 GB of available memory (eleven Wine programs under callgrind at once took about 5 GB here),
# at least 1.
count_jobs() {
  if [[ -n "${MOVRA_COUNT_JOBS:-}" ]]; then
    echo "$MOVRA_COUNT_JOBS"
    return
  fi
  local available_kb jobs
  available_kb=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo 2>/dev/null)
  jobs=$(nproc)
  if [[ -n "$available_kb" ]] && (( available_kb / 1572864 < jobs )); then
    jobs=$((available_kb / 1572864))
  fi
  echo $((jobs < 1 ? 1 : jobs))
}

# Runs the queued counts of $1 not taken yet, up to $2 at a time: those that need Wine (1) and
# the native ones (0) as $3 lists them, by default the Wine ones first (they take longest). Each
# count's output, exit status and start and end times go to $1/counts/KEY{,.rc,.start,.end}.
#   run_counts work limit ["1 0" | 0]
run_counts() {
  local work=$1 limit=$2 passes=${3:-1 0} key wine command pass
  declare -A running=()
  for pass in $passes; do
    while IFS=$'\t' read -r key wine command; do
      [[ $wine == "$pass" && ! -e "$work/counts/$key.rc" ]] || continue
      while (( ${#running[@]} >= limit )); do count_finished; done
      date +%s >"$work/counts/$key.start"
      ( eval "$command" ) </dev/null >"$work/counts/$key" &
      running[$!]=$key
    done <"$work/queue"
  done
  while (( ${#running[@]} > 0 )); do count_finished; done
}

# Waits for one running count of run_counts and records its end.
count_finished() {
  local pid rc=0
  wait -n -p pid || rc=$?
  echo "$rc" >"$work/counts/${running[$pid]}.rc"
  date +%s >"$work/counts/${running[$pid]}.end"
  unset "running[$pid]"
}

# The span in seconds of a section's counts, from the first one's start to the last one's end.
counts_span() {
  [[ -f "$work/$1.keys" ]] || { echo 0; return; }
  local key first="" last=0 start end
  while read -r key; do
    [[ -f "$work/counts/$key.end" ]] || continue
    start=$(<"$work/counts/$key.start") end=$(<"$work/counts/$key.end")
    if [[ -z $first ]] || (( start < first )); then first=$start; fi
    if (( end > last )); then last=$end; fi
  done <"$work/$1.keys"
  echo $((last - ${first:-$last}))
}

# Prints the deferred lines of section $1; fails when one of its counts failed or printed nothing.
print_deferred() {
  [[ -f "$work/$1.later" ]] || return 0
  local line words word key values failed=0
  while IFS= read -r line; do
    eval "words=($line)"
    values=()
    for word in "${words[@]}"; do
      if [[ $word == @* ]]; then
        key=${word#@}
        key=${key#\?}
        if [[ $(cat "$work/counts/$key.rc" 2>/dev/null) != 0 || ! -s "$work/counts/$key" ]]; then
          if [[ $word == @\?* ]]; then
            word=0
          else
            echo "bench: $1: the count $key failed" >&2
            failed=1
            continue 2
          fi
        else
          word=$(<"$work/counts/$key")
        fi
      fi
      values+=("$word")
    done
    "${values[@]}" || failed=1
  done <"$work/$1.later"
  return "$failed"
}

bench_translator() {
  local bench form stage count
  bench=$(bench_tool movra_translate_bench)
  # Both vertex-fetch forms: the static one is the default, the dynamic one is switched on.
  env -u MOVRA_DYNAMIC_VFETCH "$bench" "$rounds"
  MOVRA_DYNAMIC_VFETCH=1 "$bench" "$rounds"
  for form in static dynamic; do
    for stage in vertex pixel; do
      for count in 1 5; do
        count_later "translator.$form.$stage.$count" vertex_fetch_form "$form" \
          bench_instructions '*TranslateShader*' "$bench" count "$stage" "$count"
      done
    done
    print_later translator_instruction_line "$form" @"translator.$form.vertex.1" \
      @"translator.$form.vertex.5" @"translator.$form.pixel.1" @"translator.$form.pixel.5"
  done
}

# A command with the vertex-fetch form `form` (static or dynamic) chosen in its environment.
#   vertex_fetch_form form command...
vertex_fetch_form() {
  if [[ $1 == dynamic ]]; then export MOVRA_DYNAMIC_VFETCH=1; else unset MOVRA_DYNAMIC_VFETCH; fi
  shift
  "$@"
}

# Instructions inside TranslateShader per translation of the 16 generated programs of 312
# dwords of each stage, beside the goal. Two runs, of 1 and of 5 rounds over the programs: their
# difference holds 64 translations and none of the once-per-process work (switch readings,
# tables), so the figure is a translation's in a running process.
#   translator_instruction_line form vertex-1 vertex-5 pixel-1 pixel-5
translator_instruction_line() {
  local form=$1
  shift
  local goal=150000 met=met stage one five each line=""
  for stage in vertex pixel; do
    one=$1 five=$2
    shift 2
    each=$(( (five - one) / 64 ))
    (( each <= goal )) || met="not met"
    line+=" $stage $each,"
  done
  echo "translator: instructions a 312-dword translation ($form vertex fetches, 16 programs" \
    "a stage):${line%,} (goal at most $goal each): $met"
}

bench_command_processor() {
  local tools
  tools=$(dirname "$(bench_tool movra_cp_bench)")
  "$tools/movra_cp_bench" "$rounds"
  ring_write_runs "$tools/movra_cp_bench"
  draw_route_runs "$tools/movra_cp_bench"
  # The same one-register packets, once under callgrind through the ring reader, through indirect
  # buffers and one by one through the executor: the ring loop's own instructions a packet are
  # what the ring reader executes beyond the indirect-buffer path (the executor inlined in both).
  local packets=262144 ring indirect alone
  local pass=("$tools/movra_cp_bench" --ring-instructions "$packets")
  ring=$(bench_instructions 'quab2gpu::ProcessRing(*' "${pass[@]}")
  indirect=$(bench_instructions 'quab2gpu::ExecuteIndirectBuffer(*' "${pass[@]}")
  alone=$(bench_instructions 'quab2gpu::ExecutePacket(quab2gpu::DrawContext&, unsigned int)' \
    "${pass[@]}")
  awk -v ring="$ring" -v indirect="$indirect" -v alone="$alone" -v n="$packets" 'BEGIN {
    adds = (ring - indirect) / n
    printf "command_processor: one-register packets   %.1f instructions a packet through the " \
      "ring reader, %.1f through indirect buffers, %.1f through ExecutePacket alone | the ring " \
      "loop adds %.1f, goal at most 10: %s\n", ring / n, indirect / n, alone / n, adds,
      adds <= 10 ? "met" : "not met"
  }'
  draw_instructions "$tools/movra_cp_bench"
}

# One-register packets through the ring reader (command_processor) in 6 more runs of that line
# alone: the lowest, highest and median rate, and whether the goal held in every run.
ring_write_runs() {
  local bench=$1 runs=6
  for _ in $(seq "$runs"); do
    "$bench" --ring "$rounds" 2>/dev/null
  done | sed -nE 's/.*writes a run: +([0-9.]+) M writes\/s.*through the ring reader.*/\1/p' |
    sort -n | awk -v n="$runs" -v goal=100 '
      { r[NR] = $1; if ($1 < goal) under++ }
      END {
        printf "command_processor: one-register packets through the ring reader over %d more " \
          "runs: %.1f to %.1f, median %.1f M writes/s | goal at least %d M/s in every run: %s\n",
          NR, r[1], r[NR], r[int((NR + 1) / 2)], goal, under ? "not met (" under " under)" : "met"
      }'
}

# The draw-worker route's process CPU a draw beside the direct route's (command_processor), in
# 12 more runs of the draws alone: each run's ratio of the best batches and its median ratio of
# batches taken side by side, and whether the goal held in every run.
draw_route_runs() {
  local bench=$1 runs=12 out best=() paired=()
  for _ in $(seq "$runs"); do
    out=$("$bench" --draws "$rounds" 2>/dev/null)
    best+=("$(sed -nE 's/.*, ([0-9.]+)x the direct route.*/\1/p' <<<"$out")")
    paired+=("$(sed -nE 's/.*batch beside batch.*: median ([0-9.]+)x.*/\1/p' <<<"$out")")
  done
  local what
  for what in best paired; do
    local -n ratios=$what
    printf '%s\n' "${ratios[@]}" | sort -n | awk -v n="$runs" -v what="$what" '
      { r[NR] = $1; if ($1 > 1.3) over++ }
      END {
        printf "command_processor: draw-worker route over %d more runs, %s: %.2fx to %.2fx, " \
          "median %.2fx the direct route | goal at most 1.3x in every run: %s\n", n,
          what == "best" ? "best batches" : "batches side by side (median)", r[1], r[n],
          r[int((n + 1) / 2)], over ? "not met (" over " over)" : "met"
      }'
  done
}

# The producer's instructions a draw on each route (command_processor): four passes of 4096
# draws inside the executor's call on the command-processor thread, under callgrind; and the
# draw worker's own, over the same four passes and the one before them (the worker performs all
# five), with the sum of both threads beside the direct route.
draw_instructions() {
  local bench=$1 draws=4096 direct worker thread
  direct=$(bench_instructions '*ProducerDraws*' "$bench" --draw-instructions direct "$draws")
  worker=$(bench_instructions '*ProducerDraws*' "$bench" --draw-instructions worker "$draws")
  thread=$(bench_instructions '*DrawWorkerThread*' "$bench" --draw-instructions worker "$draws")
  awk -v d="$direct" -v w="$worker" -v t="$thread" -v n=$((4 * draws)) 'BEGIN {
    r = w / d
    printf "command_processor: producer instructions a draw: direct route %.0f, draw-worker " \
      "route %.0f, %.2fx | goal at most 1.3x: %s\n", d / n, w / n, r, r <= 1.3 ? "met" : "not met"
    each = t / (n + n / 4)
    printf "command_processor: draw worker instructions a draw %.0f; both threads %.0f, %.2fx " \
      "the direct route\n", each, w / n + each, (w / n + each) / (d / n)
  }'
}

bench_pieces() {
  "$(bench_tool movra_pieces_bench)" "$rounds"
}

bench_segments() {
  local bench draws=2048 draw_bench direct=0
  bench=$(bench_tool movra_pieces_bench)
  count_later segments.direct \
    bench_instructions '*RecordedDraws*' "$bench" --record-instructions direct "$draws"
  count_later segments.recorded \
    bench_instructions '*RecordedDraws*' "$bench" --record-instructions recorded "$draws"
  # The direct draw with the renderer: the draw section's "texture" count (counted once when
  # both sections run).
  if draw_bench=$(windows_program movra-draw-bench.exe 2>/dev/null) && [[ -n $draw_bench ]]; then
    count_later draw.texture --wine wine_collected_instructions "$draw_bench" texture "$draws"
    direct='@?draw.texture'
  fi
  print_later segments_lines "$draws" @segments.direct @segments.recorded "$direct"
}

# The draw bench's instructions a draw of its "texture" scenario (the direct route from the
# packets to the renderer's recorded ops, as the draw section counts them) beside the draws
# recorded into segments; a direct count of 0 means the Windows tree or Wine failed.
#   segments_lines draws direct-own recorded direct-draw-bench-total
segments_lines() {
  awk -v draws="$1" -v o="$2" -v s="$3" -v total="$4" -v n=$((4 * $1)) 'BEGIN {
    d = sprintf("%.0f", total / draws) + 0
    printf "segments: a typical draw on the command-processor thread: recorded into segments " \
      "%.0f instructions; the direct route without the renderer %.0f\n", s / n, o / n
    if (d + 0 <= 0) {
      print "segments: no direct draw to judge against (the Windows tree or Wine failed)"
      exit
    }
    r = s / n / d
    printf "segments: recorded %.0f beside the direct draw with the renderer %.0f (the draw " \
      "bench under Wine), %.2fx | goal at most 1.5x: %s\n", s / n, d, r,
      r <= 1.5 ? "met" : "not met"
  }'
}

bench_hash() {
  "$(bench_tool movra_hash_bench)" "$rounds"
}

bench_formats() {
  "$(bench_tool movra_formats_bench)" "$rounds"
}

bench_clock() {
  source "$root/scripts/lib/build.sh"
  local windows="${MOVRA_BUILD_DIR:-$root/build}"
  windows_tree_built
  local clock_bench
  clock_bench=$(find "$windows" -name movra-clock-bench.exe -print -quit)
  xvfb-run -a -s "-screen 0 1920x1200x24" "$root/scripts/lib/wine-session.sh" "$windows" \
    wine "$clock_bench" "$rounds"
}

# The frame end's drains in the frames stream: the "perf: frame end" lines of
# MOVRA_FRAME_END_TIMES, one a frame, from standard input; the first frame end (the renderer's
# start-up) is left out.
recorder_frame_drains() {
  awk '
    /perf: frame end [0-9]+: / {
      n = split($0, word, " ")
      for (i = 1; i <= n; ++i) if (word[i] == "drains") drain = word[i + 4] + 0
      if (++seen == 1) next
      drains[++count] = drain
    }
    END {
      if (count == 0) { print "recorder frame end in the frames stream: no frame-end lines"; exit 1 }
      for (i = 1; i <= count; ++i)
        for (j = i + 1; j <= count; ++j)
          if (drains[j] < drains[i]) { t = drains[i]; drains[i] = drains[j]; drains[j] = t }
      median = drains[int((count + 1) / 2)]
      worst = drains[count]
      share = median / 16.667 * 100
      printf "recorder frame end in the frames stream: drains %.3f ms a frame (median of %d " \
             "frames), %.2f%% of a 16.7 ms frame, worst frame %.3f ms (%.2f%%); goal under 2%%: %s\n",
             median, count, share, worst, worst / 16.667 * 100, share < 2 ? "met" : "not met"
    }'
}

bench_recorder() {
  source "$root/scripts/lib/build.sh"
  local windows="${MOVRA_BUILD_DIR:-$root/build}"
  windows_tree_built
  local recorder_bench
  recorder_bench=$(find "$windows" -name movra-recorder-bench.exe -print -quit)
  xvfb-run -a -s "-screen 0 1920x1200x24" "$root/scripts/lib/wine-session.sh" "$windows" \
    bash -c 'set -euo pipefail
      wine "$1" "$2"
      cd "$3"
      MOVRA_FRAME_END_TIMES=1 wine movra-play.exe --no-window --stream "streams\frames.stream" 2>&1 |
        tr -d "\r" | bash "$4" recorder_frame_drains' \
    _ "$recorder_bench" "$rounds" "$windows/test-bin" "$root/scripts/lib/bench.sh"
}

bench_texture() {
  local bench
  bench=$(bench_tool movra_texture_bench)
  "$bench" "$rounds"
  texture_untile_runs "$bench"
}

# The untiling's ratios to memcpy (texture) in 6 more runs of the untiling alone: each family's
# lowest, highest and median ratio, and whether the goal held in every run.
texture_untile_runs() {
  local bench=$1 runs=6
  for _ in $(seq "$runs"); do
    "$bench" "$rounds" untile
  done | awk -v n="$runs" -v goal=0.6 '
    /^texture untile / {
      family = $3
      if (!(family in count)) order[++families] = family
      for (i = 1; i < NF; ++i) if ($(i + 1) == "memcpy" && $i ~ /x$/) ratio = substr($i, 1, length($i) - 1) + 0
      r[family, ++count[family]] = ratio
    }
    END {
      for (f = 1; f <= families; ++f) {
        family = order[f]
        m = count[family]
        for (a = 2; a <= m; ++a)  # insertion sort of the family'"'"'s ratios
          for (b = a; b > 1 && r[family, b - 1] > r[family, b]; --b) {
            t = r[family, b]; r[family, b] = r[family, b - 1]; r[family, b - 1] = t
          }
        over = 0
        for (a = 1; a <= m; ++a) if (r[family, a] < goal) ++over
        printf "texture: untile %-10s over %d more runs: %.2fx to %.2fx, median %.2fx memcpy | " \
          "goal at least %.1fx in every run: %s\n", family, m, r[family, 1], r[family, m],
          r[family, int((m + 1) / 2)], goal, over ? "not met (" over " under)" : "met"
      }
    }'
}

bench_upload() {
  source "$root/scripts/lib/build.sh"
  local windows="${MOVRA_BUILD_DIR:-$root/build}"
  windows_tree_built
  local upload_bench
  upload_bench=$(find "$windows" -name movra-upload-bench.exe -print -quit)
  xvfb-run -a -s "-screen 0 1920x1200x24" "$root/scripts/lib/wine-session.sh" "$windows" \
    wine "$upload_bench" "$rounds"
}

bench_writeback() {
  source "$root/scripts/lib/build.sh"
  local windows="${MOVRA_BUILD_DIR:-$root/build}"
  windows_tree_built
  local writeback_bench
  writeback_bench=$(find "$windows" -name movra-writeback-bench.exe -print -quit)
  xvfb-run -a -s "-screen 0 640x480x24" "$root/scripts/lib/wine-session.sh" "$windows" \
    wine "$writeback_bench" "$rounds"
}

bench_lookahead() {
  local bench line dwords passes
  bench=$(bench_tool movra_lookahead_bench)
  line=$("$bench" "$rounds" 2>/dev/null | grep '^lookahead:')
  echo "$line"
  dwords=$(sed -n 's/.*stream of \([0-9]*\) ring dwords.*/\1/p' <<<"$line")
  # Five passes less one: what a pass costs once both paths are warm (the warm-up is in both).
  for passes in 1 5; do
    count_later "lookahead.executor.$passes" \
      bench_instructions '*ExecutorPass*' "$bench" --instructions executor "$passes"
    count_later "lookahead.scan.$passes" \
      bench_instructions '*ScanPass*' "$bench" --instructions scan "$passes"
  done
  print_later lookahead_instruction_line "$dwords" @lookahead.executor.1 @lookahead.executor.5 \
    @lookahead.scan.1 @lookahead.scan.5
}

#   lookahead_instruction_line ring-dwords executor-1 executor-5 scan-1 scan-5
lookahead_instruction_line() {
  awk -v n="$1" -v e1="$2" -v e5="$3" -v s1="$4" -v s5="$5" 'BEGIN {
    e = (e5 - e1) / 4 / n
    s = (s5 - s1) / 4 / n
    printf "lookahead: instructions a ring dword: executor %.1f, scan %.1f, %.2fx | goal at most " \
      "0.5x: %s\n", e, s, s / e, s / e <= 0.5 ? "met" : "not met"
  }'
}

bench_shader_scan() {
  source "$root/scripts/lib/build.sh"
  local windows="${MOVRA_BUILD_DIR:-$root/build}"
  windows_tree_built
  local scan_bench
  scan_bench=$(find "$windows" -name movra-shader-scan-bench.exe -print -quit)
  xvfb-run -a -s "-screen 0 640x480x24" "$root/scripts/lib/wine-session.sh" "$windows" \
    wine "$scan_bench" "$rounds"
}

bench_descriptors() {
  local bench hits=1000000
  bench=$(bench_tool movra_descriptor_bench)
  count_later descriptors.hit bench_instructions '*DescriptorHit*' "$bench" "$hits" 256
  count_later descriptors.array bench_instructions '*ArrayRead*' "$bench" "$hits" 256 array
  print_later descriptors_line "$hits" @descriptors.hit @descriptors.array
}

#   descriptors_line hits lookup-instructions array-instructions
descriptors_line() {
  awk -v n="$1" -v l="$2" -v r="$3" 'BEGIN {
    printf "descriptors: GetTextureDescriptor hit on the thread cache %.1f instructions a hit " \
      "(an array read in the same loop %.1f) | goal under 80: %s\n", l / n, r / n,
      l / n < 80 ? "met" : "not met"
  }'
}

bench_indices() {
  source "$root/scripts/lib/build.sh"
  local windows="${MOVRA_BUILD_DIR:-$root/build}"
  windows_tree_built
  local index_bench
  index_bench=$(find "$windows" -name movra-index-bench.exe -print -quit)
  xvfb-run -a -s "-screen 0 1920x1200x24" "$root/scripts/lib/wine-session.sh" "$windows" \
    wine "$index_bench" "$rounds"
}

# The draw bench's figures: its nanoseconds a draw now, inside a Wine session, and its
# instructions a draw later (callgrind follows Wine into the program, which collects only around
# its draws, client requests, so the totals of its output files are the draws' instructions).
bench_draw() {
  local draw_bench draws=2048 scenario times
  draw_bench=$(windows_program movra-draw-bench.exe)
  times=$(xvfb-run -a -s "-screen 0 640x480x24" "$root/scripts/lib/wine-session.sh" \
    "${MOVRA_BUILD_DIR:-$root/build}" bash "$root/scripts/lib/bench.sh" draw_times "$draw_bench")
  for scenario in unchanged texture strip memcpy; do
    count_later "draw.$scenario" --wine wine_collected_instructions "$draw_bench" "$scenario" \
      "$draws"
  done
  # shellcheck disable=SC2086 # one time a scenario
  print_later draw_lines "$draws" @draw.unchanged @draw.texture @draw.strip @draw.memcpy $times
}

# Inside the Wine session: the nanoseconds a draw of each scenario, one line each.
draw_times() {
  local bench=$1 scenario ns
  for scenario in unchanged texture strip memcpy; do
    ns=$(wine "$bench" "$scenario" 2048 time 2>/dev/null | tr -d "\r" | tail -1)
    echo "${ns:-0}"
  done
}

# Inside the Wine session: the draw bench's figures, one scenario after another.
draw_figures() {
  local bench=$1 draws=2048 scenario instructions=()
  for scenario in unchanged texture strip memcpy; do
    instructions+=("$(wine_collected_instructions "$bench" "$scenario" "$draws")")
  done
  # shellcheck disable=SC2046 # one time a scenario
  draw_lines "$draws" "${instructions[@]}" $(draw_times "$bench")
}

#   draw_lines draws instructions-unchanged -texture -strip -memcpy ns-unchanged ... ns-memcpy
draw_lines() {
  awk -v n="$1" -v u="$2" -v t="$3" -v s="$4" -v m="$5" -v tu="$6" -v tt="$7" -v ts="$8" \
    -v tm="$9" 'BEGIN {
    copy = m / n
    printf "draw: a memcpy of the constant bytes (11808): %.0f instructions, %.1f ns\n", copy, tm
    printf "draw: changes nothing      %6.0f instructions a draw (%.1fx the memcpy), %7.1f ns " \
      "| goal under 4000: %s\n", u / n, u / n / copy, tu, u / n < 4000 ? "met" : "not met"
    printf "draw: a texture, 4 consts  %6.0f instructions a draw (%.1fx the memcpy), %7.1f ns " \
      "| goal under 12000: %s\n", t / n, t / n / copy, tt, t / n < 12000 ? "met" : "not met"
    printf "draw: strip, converted     %6.0f instructions a draw (%.1fx the memcpy), %7.1f ns " \
      "| goal under 12000: %s\n", s / n, s / n / copy, ts, s / n < 12000 ? "met" : "not met"
  }'
}

# Inside the Wine session: the instructions a bench program on Wine executes while it collects
# (callgrind follows Wine into the program, which collects only around what it measures), summed
# over its processes and printed as one number.
#   wine_collected_instructions program arguments...
wine_collected_instructions() {
  local out
  out=$(mktemp -d)
  valgrind --tool=callgrind --trace-children=yes --collect-atstart=no \
    --callgrind-out-file="$out/run.%p" wine "$@" >/dev/null 2>"$out/run.log" ||
    { tail -3 "$out/run.log" >&2; }
  cat "$out"/run.[0-9]* 2>/dev/null | awk '/^summary:/ { total += $2 } END { print total + 0 }'
  rm -rf "$out"
}

# A bench program of the Windows tree run inside a Wine session by this script's `figures`
# function, one figure after another: bench_in_wine program.exe figures
bench_in_wine() {
  local program
  program=$(windows_program "$1")
  xvfb-run -a -s "-screen 0 640x480x24" "$root/scripts/lib/wine-session.sh" \
    "${MOVRA_BUILD_DIR:-$root/build}" bash "$root/scripts/lib/bench.sh" "$2" "$program"
}

# The resolve bench's instructions a resolve, counted later.
bench_resolve() {
  local bench resolves=1024 scenario
  bench=$(windows_program movra-resolve-bench.exe)
  for scenario in colour depth; do
    count_later "resolve.$scenario" --wine wine_collected_instructions "$bench" "$scenario" \
      "$resolves"
    print_later resolve_line "$scenario" "$resolves" @"resolve.$scenario"
  done
}

#   resolve_line scenario resolves instructions
resolve_line() {
  awk -v s="$1" -v n="$2" -v t="$3" 'BEGIN {
    printf "resolve: %-6s copy %8.0f instructions a Resolve call (recording only)\n", s, t / n
  }'
}

# Inside the Wine session: the resolve bench's figures, one after another.
resolve_figures() {
  local bench=$1 resolves=1024 scenario
  for scenario in colour depth; do
    resolve_line "$scenario" "$resolves" \
      "$(wine_collected_instructions "$bench" "$scenario" "$resolves")"
  done
}

# The FSR 1 bench's GPU time now, inside a Wine session, and its instructions a call of each pass
# later, a process a pass (the passes in one process count differently: each leaves state behind
# for the next); the GPU line is printed after the counts.
bench_fsr1() {
  local bench calls=256 scenario gpu
  bench=$(windows_program movra-fsr1-bench.exe)
  gpu=$(bench_in_wine movra-fsr1-bench.exe fsr1_gpu)
  for scenario in upscale compute gamma rescale; do
    count_later "fsr1.$scenario" --wine wine_collected_instructions "$bench" "$scenario" "$calls"
    print_later fsr1_line "$scenario" "$calls" @"fsr1.$scenario"
  done
  print_later echo "$gpu"
}

#   fsr1_line scenario calls instructions
fsr1_line() {
  awk -v s="$1" -v n="$2" -v t="$3" 'BEGIN {
    printf "fsr1: %-7s %8.0f instructions a call (recording only)\n", s, t / n
  }'
}

# Inside the Wine session: the FSR 1 bench's GPU time of EASU and RCAS.
fsr1_gpu() {
  wine "$1" gpu 9 2>/dev/null | tr -d "\r" | grep "^fsr1 gpu"
}

# Inside the Wine session: the FSR 1 bench's figures, one after another, then its GPU time.
fsr1_figures() {
  local bench=$1 calls=256 scenario
  for scenario in upscale compute gamma rescale; do
    fsr1_line "$scenario" "$calls" "$(wine_collected_instructions "$bench" "$scenario" "$calls")"
  done
  fsr1_gpu "$bench"
}

bench_textures() {
  source "$root/scripts/lib/build.sh"
  local windows="${MOVRA_BUILD_DIR:-$root/build}"
  windows_tree_built
  local texture_upload_bench
  texture_upload_bench=$(find "$windows" -name movra-texture-upload-bench.exe -print -quit)
  xvfb-run -a -s "-screen 0 640x480x24" "$root/scripts/lib/wine-session.sh" "$windows" \
    wine "$texture_upload_bench" "$rounds"
}

# Run again from inside a Wine session: the recorder section's stream parser, the draw and FSR 1
# sections' timed runs and the deferred counts; by hand, draw_figures, resolve_figures and
# fsr1_figures take a section's figures one after another (bench.sh draw_figures program.exe).
case ${1:-} in
  recorder_frame_drains)
    recorder_frame_drains
    exit
    ;;
  draw_times | draw_figures | resolve_figures | fsr1_gpu | fsr1_figures)
    "$1" "$2"
    exit
    ;;
  run_counts)
    run_counts "$2" "$3" "${4:-1 0}"
    exit
    ;;
esac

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

work=$(mktemp -d)
mkdir -p "$work/counts"
# A section that cannot build or run ends the script: the lines taken until then are printed.
finished=""
print_taken() {
  local name
  for name in "${wanted[@]}"; do
    [[ -f "$work/$name.out" ]] || continue
    echo "== $name"
    cat "$work/$name.out"
  done
}
trap '[[ -n $finished ]] || print_taken; rm -rf "$work"' EXIT

# The native programs of the wanted sections, built together.
targets=()
for name in "${wanted[@]}"; do
  if [[ -n ${tool_targets[$name]:-} && " ${targets[*]} " != *" ${tool_targets[$name]} "* ]]; then
    targets+=("${tool_targets[$name]}")
  fi
done
tools_took=0
if (( ${#targets[@]} > 0 )); then
  bench_tool "${targets[@]}" >/dev/null
  tools_took=$SECONDS
fi

# The timed work, one section after another.
declare -A took
for name in "${wanted[@]}"; do
  section=$name
  started=$SECONDS
  "bench_$name" >"$work/$name.out"
  took[$name]=$((SECONDS - started))
done

# The instruction counts, several at a time: inside one Wine session when some need Wine (the
# native ones run there too), else here.
counts=0
counts_started=$SECONDS
if [[ -s "$work/queue" ]]; then
  counts=$(wc -l <"$work/queue")
  limit=$(count_jobs)
  if cut -f2 "$work/queue" | grep -qx 1; then
    xvfb-run -a -s "-screen 0 640x480x24" "$root/scripts/lib/wine-session.sh" \
      "${MOVRA_BUILD_DIR:-$root/build}" bash "$root/scripts/lib/bench.sh" run_counts "$work" \
      "$limit" || echo "bench: the Wine session of the instruction counts failed" >&2
  fi
  run_counts "$work" "$limit" 0  # the native counts not taken yet
fi
counts_took=$((SECONDS - counts_started))

finished=yes
status=0
if (( ${#targets[@]} > 0 )); then echo "bench: the native programs built in $tools_took s"; fi
for name in "${wanted[@]}"; do
  echo "== $name"
  cat "$work/$name.out"
  print_deferred "$name" || status=1
  echo "bench: $name took $((took[$name] + $(counts_span "$name"))) s"
done
if (( counts > 0 )); then
  echo "bench: $counts instruction counts took $counts_took s, up to $limit at a time"
fi
echo "bench: all sections took $SECONDS s"
exit "$status"
