// The temporal statistics: twenty counts of what happened in the frames a temporal upscaler runs
// in, taken and zeroed together at most once a second for the "temporal:" line
// (MOVRA_TEMPORAL_STATS). The draw path (TemporalDrawStats, renderer/draw_path.h), the motion
// constants (MotionConstantStatistics, renderer/draw_constants.h) and the resolves
// (ResolveSceneStats, edram/resolve_scene.h) keep their counts beside their code; the counts of
// the upscaler's frame set-up and of its scene step are kept here.
//
// Threads: drawing and resolving threads increment the counters atomically; the take runs on the
// frame-recording thread inside the frame begin.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quab2gpu {

// The upscaler's counts: the frame set-up counts each temporal frame; the scene step counts the
// scenes it evaluated, the camera cuts it declared and the transforms it compared (those that
// turned, and all it sampled).
struct TemporalUpscalerCounts {
  std::atomic<uint32_t> temporalFrames{0};
  std::atomic<uint32_t> upscalerRan{0};
  std::atomic<uint32_t> cameraCuts{0};
  std::atomic<uint32_t> turnedTransforms{0};
  std::atomic<uint32_t> sampledTransforms{0};
};
// Any thread; lives for the process.
TemporalUpscalerCounts& TemporalUpscalerStats();

// The values of one take, in the order the line prints them.
enum TemporalCounter : size_t {
  kTemporalFrames,
  kSceneDraws,
  kEdramMode4Draws,
  kWidePassDraws,
  kWantMotionDraws,
  kMotionShaderMissing,
  kMotionShaderNotReady,
  kMotionPipelineMissing,
  kWritingMotionDraws,
  kMotionKnownDraws,
  kColourResolves,
  kFullWidthColourResolves,
  kScenesDone,
  kUpscalerRan,
  kDepthCopies,
  kDepthCopiesNoTarget,
  kDepthCopiesEmpty,
  kCameraCuts,
  kTurnedTransforms,
  kSampledTransforms,
  kTemporalCounterCount
};
struct TemporalStatistics {
  uint32_t values[kTemporalCounterCount] = {};
};

constexpr int64_t kTemporalTakePeriodNs = 1'000'000'000;

// Any thread. Every counter exchanged with 0 (the motion counts, kept in 64 bits, cut to 32).
TemporalStatistics TakeTemporalCounters();

// The "temporal:" line of one take.
std::string TemporalStatisticsLine(const TemporalStatistics& statistics);

// The take's cadence. The first call only sets the time; afterwards a take is due once at least
// a second has passed since the last one, and the due call sets the time to `nowNs`.
struct TemporalTakeClock {
  int64_t lastTakeNs = 0;
  bool set = false;
};
bool TemporalTakeDue(TemporalTakeClock& clock, int64_t nowNs);

// Frame-recording thread: the upscaler's frame set-up calls it in every temporal frame, after
// counting the frame. At NowNs, when a take is due, takes every counter and, while the live
// switch MOVRA_TEMPORAL_STATS (registered at the first take) is on, logs the line. True when it
// took the counters.
bool TakeTemporalStatistics();

}  // namespace quab2gpu
