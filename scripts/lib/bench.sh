#!/usr/bin/env bash
# Benchmarks (figures to read, never a pass or a fail), built natively at -O2 without
# sanitizers and run one section after another:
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
#                the draw worker, the process CPU in 12 more runs of the draws alone (goal: at
#                most 1.3x the direct route in every run)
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
# MOVRA_BENCH_DIR is the build folder (default build-bench); a number among the arguments (or
# MOVRA_BENCH_ROUNDS) sets the rounds. A new section is a function bench_<name> that builds
# into its own folder under $build and prints lines that begin with its name, and its name in
# `sections`.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${MOVRA_BENCH_DIR:-$root/build-bench}
rounds=${MOVRA_BENCH_ROUNDS:-200}
jobs=${MOVRA_JOBS:-$(( $(nproc) < 8 ? $(nproc) : 8 ))}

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

bench_translator() {
  local tools="$build/translator"
  cmake -S "$root/tests/tools" -B "$tools" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" >/dev/null
  cmake --build "$tools" -j"$jobs" --target movra_translate_bench >/dev/null
  # Both vertex-fetch forms: the static one is the default, the dynamic one is switched on.
  env -u MOVRA_DYNAMIC_VFETCH "$tools/movra_translate_bench" "$rounds"
  MOVRA_DYNAMIC_VFETCH=1 "$tools/movra_translate_bench" "$rounds"
  (unset MOVRA_DYNAMIC_VFETCH; bench_translator_instructions "$tools/movra_translate_bench" static)
  (export MOVRA_DYNAMIC_VFETCH=1; bench_translator_instructions "$tools/movra_translate_bench" dynamic)
}

# Instructions inside TranslateShader per translation of the 16 generated programs of 312
# dwords of each stage, beside the goal. Two runs, of 1 and of 5 rounds over the programs: their
# difference holds 64 translations and none of the once-per-process work (switch readings,
# tables), so the figure is a translation's in a running process.
# The environment chooses the vertex-fetch form; `form` names it.
#   bench_translator_instructions bench-program form
bench_translator_instructions() {
  local program=$1 form=$2
  local goal=150000 met=met stage one five each line=""
  for stage in vertex pixel; do
    one=$(bench_instructions '*TranslateShader*' "$program" count "$stage" 1)
    five=$(bench_instructions '*TranslateShader*' "$program" count "$stage" 5)
    each=$(( (five - one) / 64 ))
    (( each <= goal )) || met="not met"
    line+=" $stage $each,"
  done
  echo "translator: instructions a 312-dword translation ($form vertex fetches, 16 programs" \
    "a stage):${line%,} (goal at most $goal each): $met"
}

bench_command_processor() {
  local tools="$build/command_processor"
  cmake -S "$root/tests/tools" -B "$tools" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" >/dev/null
  cmake --build "$tools" -j"$jobs" --target movra_cp_bench >/dev/null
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

pieces_tool() {
  local tools="$build/pieces"
  cmake -S "$root/tests/tools" -B "$tools" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" >/dev/null
  cmake --build "$tools" -j"$jobs" --target movra_pieces_bench >/dev/null
  echo "$tools/movra_pieces_bench"
}

bench_pieces() {
  local bench
  bench=$(pieces_tool)
  "$bench" "$rounds"
}

# Inside the Wine session: the draw bench's instructions a draw of its "texture" scenario (the
# direct route from the packets to the renderer's recorded ops), as draw_figures counts them.
segments_direct_figure() {
  local bench=$1 draws=2048 out
  out=$(mktemp -d)
  valgrind --tool=callgrind --trace-children=yes --collect-atstart=no \
    --callgrind-out-file="$out/texture.%p" wine "$bench" texture "$draws" \
    >/dev/null 2>"$out/texture.log" || { tail -3 "$out/texture.log" >&2; }
  cat "$out"/texture.[0-9]* 2>/dev/null |
    awk -v n="$draws" '/^summary:/ { total += $2 } END { printf "%.0f\n", total / n }'
  rm -rf "$out"
}

bench_segments() {
  local bench draws=2048 own recorded direct=0 windows draw_bench
  bench=$(pieces_tool)
  own=$(bench_instructions '*RecordedDraws*' "$bench" --record-instructions direct "$draws")
  recorded=$(bench_instructions '*RecordedDraws*' "$bench" --record-instructions recorded "$draws")
  source "$root/scripts/lib/build.sh"
  windows="${MOVRA_BUILD_DIR:-$root/build}"
  if movra_build "$windows" >/dev/null 2>&1; then
    draw_bench=$(find "$windows" -name movra-draw-bench.exe -print -quit)
    direct=$(xvfb-run -a -s "-screen 0 640x480x24" "$root/scripts/lib/wine-session.sh" \
      "$windows" bash "$root/scripts/lib/bench.sh" segments_direct_figure "$draw_bench" |
      tr -d '\r' | tail -1)
  fi
  awk -v o="$own" -v s="$recorded" -v d="${direct:-0}" -v n=$((4 * draws)) 'BEGIN {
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
  local tools="$build/hash"
  cmake -S "$root/tests/tools" -B "$tools" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" >/dev/null
  cmake --build "$tools" -j"$jobs" --target movra_hash_bench >/dev/null
  "$tools/movra_hash_bench" "$rounds"
}

bench_formats() {
  local tools="$build/formats"
  cmake -S "$root/tests/tools" -B "$tools" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" >/dev/null
  cmake --build "$tools" -j"$jobs" --target movra_formats_bench >/dev/null
  "$tools/movra_formats_bench" "$rounds"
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
  movra_build "$windows" >/dev/null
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
  local tools="$build/texture"
  cmake -S "$root/tests/tools" -B "$tools" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" >/dev/null
  cmake --build "$tools" -j"$jobs" --target movra_texture_bench >/dev/null
  "$tools/movra_texture_bench" "$rounds"
  texture_untile_runs "$tools/movra_texture_bench"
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
  movra_build "$windows" >/dev/null
  local upload_bench
  upload_bench=$(find "$windows" -name movra-upload-bench.exe -print -quit)
  xvfb-run -a -s "-screen 0 1920x1200x24" "$root/scripts/lib/wine-session.sh" "$windows" \
    wine "$upload_bench" "$rounds"
}

bench_writeback() {
  source "$root/scripts/lib/build.sh"
  local windows="${MOVRA_BUILD_DIR:-$root/build}"
  movra_build "$windows" >/dev/null
  local writeback_bench
  writeback_bench=$(find "$windows" -name movra-writeback-bench.exe -print -quit)
  xvfb-run -a -s "-screen 0 640x480x24" "$root/scripts/lib/wine-session.sh" "$windows" \
    wine "$writeback_bench" "$rounds"
}

bench_lookahead() {
  local tools="$build/lookahead"
  cmake -S "$root/tests/tools" -B "$tools" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" >/dev/null
  cmake --build "$tools" -j"$jobs" --target movra_lookahead_bench >/dev/null
  local line dwords
  line=$("$tools/movra_lookahead_bench" "$rounds" 2>/dev/null | grep '^lookahead:')
  echo "$line"
  dwords=$(sed -n 's/.*stream of \([0-9]*\) ring dwords.*/\1/p' <<<"$line")
  # Five passes less one: what a pass costs once both paths are warm (the warm-up is in both).
  local e1 e5 s1 s5
  e1=$(bench_instructions '*ExecutorPass*' "$tools/movra_lookahead_bench" --instructions executor 1)
  e5=$(bench_instructions '*ExecutorPass*' "$tools/movra_lookahead_bench" --instructions executor 5)
  s1=$(bench_instructions '*ScanPass*' "$tools/movra_lookahead_bench" --instructions scan 1)
  s5=$(bench_instructions '*ScanPass*' "$tools/movra_lookahead_bench" --instructions scan 5)
  awk -v e1="$e1" -v e5="$e5" -v s1="$s1" -v s5="$s5" -v n="$dwords" 'BEGIN {
    e = (e5 - e1) / 4 / n
    s = (s5 - s1) / 4 / n
    printf "lookahead: instructions a ring dword: executor %.1f, scan %.1f, %.2fx | goal at most " \
      "0.5x: %s\n", e, s, s / e, s / e <= 0.5 ? "met" : "not met"
  }'
}

bench_shader_scan() {
  source "$root/scripts/lib/build.sh"
  local windows="${MOVRA_BUILD_DIR:-$root/build}"
  movra_build "$windows" >/dev/null
  local scan_bench
  scan_bench=$(find "$windows" -name movra-shader-scan-bench.exe -print -quit)
  xvfb-run -a -s "-screen 0 640x480x24" "$root/scripts/lib/wine-session.sh" "$windows" \
    wine "$scan_bench" "$rounds"
}

bench_descriptors() {
  local tools="$build/descriptors"
  cmake -S "$root/tests/tools" -B "$tools" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" >/dev/null
  cmake --build "$tools" -j"$jobs" --target movra_descriptor_bench >/dev/null
  local hits=1000000 lookup reference
  lookup=$(bench_instructions '*DescriptorHit*' "$tools/movra_descriptor_bench" "$hits" 256)
  reference=$(bench_instructions '*ArrayRead*' "$tools/movra_descriptor_bench" "$hits" 256 array)
  awk -v l="$lookup" -v r="$reference" -v n="$hits" 'BEGIN {
    printf "descriptors: GetTextureDescriptor hit on the thread cache %.1f instructions a hit " \
      "(an array read in the same loop %.1f) | goal under 80: %s\n", l / n, r / n,
      l / n < 80 ? "met" : "not met"
  }'
}

bench_indices() {
  source "$root/scripts/lib/build.sh"
  local windows="${MOVRA_BUILD_DIR:-$root/build}"
  movra_build "$windows" >/dev/null
  local index_bench
  index_bench=$(find "$windows" -name movra-index-bench.exe -print -quit)
  xvfb-run -a -s "-screen 0 1920x1200x24" "$root/scripts/lib/wine-session.sh" "$windows" \
    wine "$index_bench" "$rounds"
}

# Inside the Wine session: the draw bench's figures. Callgrind follows Wine into the program, which
# collects only around its draws (client requests), so the totals of its output files are the
# draws' instructions.
draw_figures() {
  local bench=$1 draws=2048 out scenario
  out=$(mktemp -d)
  declare -A instructions times
  for scenario in unchanged texture strip memcpy; do
    valgrind --tool=callgrind --trace-children=yes --collect-atstart=no \
      --callgrind-out-file="$out/$scenario.%p" wine "$bench" "$scenario" "$draws" \
      >/dev/null 2>"$out/$scenario.log" || { tail -3 "$out/$scenario.log" >&2; }
    instructions[$scenario]=$(cat "$out/$scenario".[0-9]* 2>/dev/null |
      awk '/^summary:/ { total += $2 } END { print total + 0 }')
    times[$scenario]=$(wine "$bench" "$scenario" "$draws" time 2>/dev/null | tr -d "\r" | tail -1)
  done
  rm -rf "$out"
  awk -v n="$draws" -v u="${instructions[unchanged]}" -v t="${instructions[texture]}" \
    -v s="${instructions[strip]}" -v m="${instructions[memcpy]}" -v tu="${times[unchanged]}" \
    -v tt="${times[texture]}" -v ts="${times[strip]}" -v tm="${times[memcpy]}" 'BEGIN {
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

bench_draw() {
  source "$root/scripts/lib/build.sh"
  local windows="${MOVRA_BUILD_DIR:-$root/build}"
  movra_build "$windows" >/dev/null
  local draw_bench
  draw_bench=$(find "$windows" -name movra-draw-bench.exe -print -quit)
  xvfb-run -a -s "-screen 0 640x480x24" "$root/scripts/lib/wine-session.sh" "$windows" \
    bash "$root/scripts/lib/bench.sh" draw_figures "$draw_bench"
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
# function: bench_in_wine program.exe figures
bench_in_wine() {
  source "$root/scripts/lib/build.sh"
  local windows="${MOVRA_BUILD_DIR:-$root/build}"
  movra_build "$windows" >/dev/null
  local program
  program=$(find "$windows" -name "$1" -print -quit)
  xvfb-run -a -s "-screen 0 640x480x24" "$root/scripts/lib/wine-session.sh" "$windows" \
    bash "$root/scripts/lib/bench.sh" "$2" "$program"
}

# Inside the Wine session: the resolve bench's instructions a resolve.
resolve_figures() {
  local bench=$1 resolves=1024 scenario total
  for scenario in colour depth; do
    total=$(wine_collected_instructions "$bench" "$scenario" "$resolves")
    awk -v s="$scenario" -v t="$total" -v n="$resolves" 'BEGIN {
      printf "resolve: %-6s copy %8.0f instructions a Resolve call (recording only)\n", s, t / n
    }'
  done
}

bench_resolve() { bench_in_wine movra-resolve-bench.exe resolve_figures; }

# Inside the Wine session: the FSR 1 bench's instructions a call of each pass, then its GPU time.
fsr1_figures() {
  local bench=$1 calls=256 scenario total
  for scenario in upscale compute gamma rescale; do
    total=$(wine_collected_instructions "$bench" "$scenario" "$calls")
    awk -v s="$scenario" -v t="$total" -v n="$calls" 'BEGIN {
      printf "fsr1: %-7s %8.0f instructions a call (recording only)\n", s, t / n
    }'
  done
  wine "$bench" gpu 9 2>/dev/null | tr -d "\r" | grep "^fsr1 gpu"
}

bench_fsr1() { bench_in_wine movra-fsr1-bench.exe fsr1_figures; }

bench_textures() {
  source "$root/scripts/lib/build.sh"
  local windows="${MOVRA_BUILD_DIR:-$root/build}"
  movra_build "$windows" >/dev/null
  local texture_upload_bench
  texture_upload_bench=$(find "$windows" -name movra-texture-upload-bench.exe -print -quit)
  xvfb-run -a -s "-screen 0 640x480x24" "$root/scripts/lib/wine-session.sh" "$windows" \
    wine "$texture_upload_bench" "$rounds"
}

# The recorder section's stream parser, run again from inside the Wine session.
if [[ ${1:-} == recorder_frame_drains ]]; then
  recorder_frame_drains
  exit
fi
if [[ ${1:-} == draw_figures ]]; then
  draw_figures "$2"
  exit
fi
if [[ ${1:-} == segments_direct_figure ]]; then
  segments_direct_figure "$2"
  exit
fi
if [[ ${1:-} == fsr1_figures ]]; then
  fsr1_figures "$2"
  exit
fi
if [[ ${1:-} == resolve_figures ]]; then
  resolve_figures "$2"
  exit
fi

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
  started=$SECONDS
  "bench_$name"
  echo "bench: $name took $((SECONDS - started)) s"
done
