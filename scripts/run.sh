#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job: the stand-in host loads the plug-in,
# sets it up and plays a command stream through it. Arguments go to movra-play; without any, it
# plays the sample stream streams\resolve_clears.stream, whose resolves clear the EDRAM surface
# to a dark background with four coloured rectangles and copy it to the front buffer its swaps
# show, in the plug-in's own window (the host lends none), draws the host's own UI over that
# picture through the plug-in's overlay (--ui: a few rectangles and a textured quad captured at
# every present), and holds it open for a few seconds
# (streams\frames.stream is the first sample, of draws and swaps only). It stays the default
# over streams\textures.stream, whose textured draws are left out here (no compiler on this
# machine makes a pipeline of a translated shader), so that stream shows only its background.
# It runs in build/demo, where the DXC stand-ins sit beside the program, so its shaders compile
# through them and stay in build/demo/userdata/cache/movra. A picture of the X display taken
# while it runs is left in build/screenshot.png.
#
# Frame dumps: with MOVRA_DUMP_FRAME=N (and its companions MOVRA_DUMP_EVERY, MOVRA_SWEEP,
# MOVRA_SKIP_VS, MOVRA_DUMP_RESOLVES, MOVRA_REGION_HASH, MOVRA_SWEEP_STAT) in the environment, or
# --dump-frame N as the first argument, frame N of the stream is read back and written as
# build/demo/frame.png; the run then lists every dump file it wrote.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
source "$root/scripts/lib/build.sh"
build="${MOVRA_BUILD_DIR:-$root/build}"
movra_build "$build" >/dev/null
cd "$build/demo"
if [[ ${1-} == --dump-frame ]]; then
  export MOVRA_DUMP_FRAME="${2:?--dump-frame takes a frame number}"
  shift 2
fi
dumps=(frame.png frame2.png out/frames out/sweep out/res)
dumping=
for name in MOVRA_DUMP_FRAME MOVRA_DUMP_EVERY MOVRA_DUMP_AT MOVRA_CAPTURE_AT MOVRA_SWEEP; do
  [[ -n ${!name-} ]] && dumping=1
done
# The list after the run is of this run's files only.
[[ -n $dumping ]] && rm -rf "${dumps[@]}"
# MOVRA_DEMO=temporal plays streams\temporal_scene.stream instead: a scene resolved to an image
# of its own, one post-processing draw that samples it, and the front image. The host's upscaler
# setting is FSR 3 (vendra_upscaler=fsr_quality, which QUAB2GPU_UPSCALER would override, so it
# is left unset); once the setting has arrived (at the presenter's first present) and a frame
# has found the scene, the temporal scene step runs at that draw through movra-upscalers.dll over
# the FidelityFX loader stand-in beside it; the stand-in's calls are traced to
# build/demo/ffx-trace.txt.
# MOVRA_DEMO=temporal scripts/run.sh --var vendra_neural=on adds the neural pass after each
# successful upscale: the log shows "nr: movra-nr.dll ready" (movra-nr.dll starts the runtime
# stand-in nvngx_dlssnr.dll beside it in build/demo). MOVRA_NR_RUNTIME_TRACE=ffx-trace.txt
# appends the runtime stand-in's calls to the same trace, one EvaluateFeature after each
# successful "dispatch upscale"; MOVRA_NR_RUNTIME_SCRIPT=evaluate=BAD00005 makes them fail (the
# frame is kept as the upscaler left it).
if [[ "${MOVRA_DEMO:-}" == temporal ]]; then
  unset QUAB2GPU_UPSCALER MOVRA_FFX_SCRIPT
  export MOVRA_FFX_TRACE="${MOVRA_FFX_TRACE-ffx-trace.txt}"
  rm -f ffx-trace.txt
  # Arguments without a stream of their own add to the stream's (--var vendra_framegen=fsr).
  if [[ " $* " != *" --stream "* ]]; then
    set -- --no-window --stream 'streams\temporal_scene.stream' --hold 4000 "$@"
  fi
  set -- --var vendra_upscaler=fsr_quality "$@"
fi
if [[ $# -eq 0 ]]; then
  set -- --no-window --stream 'streams\resolve_clears.stream' --hold 4000 --ui
fi
# The skip log names each frame's left-out draws with their reasons; the draws wait for their
# shaders (the switch set empty) instead of leaving themselves out while they compile.
export MOVRA_LOG_SKIPS="${MOVRA_LOG_SKIPS-1}"
export MOVRA_ASYNC_SHADERS="${MOVRA_ASYNC_SHADERS-}"
# The frame is rendered at FSR 1's quality scale (two thirds of the output size) and enlarged to
# the window's size at the frame end; QUAB2GPU_UPSCALER=off shows it rendered at full size.
[[ "${MOVRA_DEMO:-}" == temporal ]] || export QUAB2GPU_UPSCALER="${QUAB2GPU_UPSCALER-fsr1}"
xvfb-run -a -s "-screen 0 1920x1200x24" "$root/scripts/lib/wine-session.sh" "$build" \
  "$root/scripts/lib/play-and-screenshot.sh" "$build/screenshot.png" "$@"
if [[ -n $dumping ]]; then
  echo "frame dumps in $build/demo:"
  find "${dumps[@]}" -type f 2>/dev/null | sort | sed 's/^/  /' || true
fi
