/*
 * Drains the counters that the draw path, the motion constants, the resolves and the upscaler
 * increment, and turns them into one log line about once a second. TakeTemporalStatistics asks
 * TemporalTakeDue whether the period has passed, has TakeTemporalCounters swap each counter with
 * zero, and formats the result only when the switch is on. A line therefore covers just the time
 * since the previous take.
 */
#include "renderer/temporal_stats.h"

#include <cstdio>

#include "common/log.h"
#include "common/switches.h"
#include "edram/resolve_scene.h"
#include "platform/clock.h"
#include "renderer/draw_constants.h"
#include "renderer/draw_path.h"

namespace quab2gpu {
namespace {

// Reading and zeroing are one atomic step, so an increment from another thread lands either in
// this take or in the next and is not lost. Relaxed order suffices for a lone counter, but the
// values of one take do not describe a single instant.
template <typename Count>
uint32_t Take(std::atomic<Count>& counter) {
  return static_cast<uint32_t>(counter.exchange(0, std::memory_order_relaxed));
}

TemporalTakeClock& ProcessTakeClock() {
  static TemporalTakeClock clock;  // frame-recording thread only
  return clock;
}

}  // namespace

TemporalUpscalerCounts& TemporalUpscalerStats() {
  static TemporalUpscalerCounts counts;
  return counts;
}

TemporalStatistics TakeTemporalCounters() {
  TemporalUpscalerCounts& upscaler = TemporalUpscalerStats();
  TemporalDrawCounts& draws = TemporalDrawStats();
  MotionConstantCounts& motion = MotionConstantStatistics();
  ResolveSceneCounts& resolves = ResolveSceneStats();
  TemporalStatistics taken;
  uint32_t* v = taken.values;
  v[kTemporalFrames] = Take(upscaler.temporalFrames);
  v[kSceneDraws] = Take(draws.sceneDraws);
  v[kEdramMode4Draws] = Take(draws.edramMode4);
  v[kWidePassDraws] = Take(draws.widePass);
  v[kWantMotionDraws] = Take(draws.wantMotion);
  v[kMotionShaderMissing] = Take(draws.motionShaderMissing);
  v[kMotionShaderNotReady] = Take(draws.motionShaderNotReady);
  v[kMotionPipelineMissing] = Take(draws.motionPipelineMissing);
  v[kWritingMotionDraws] = Take(motion.writingMotion);
  v[kMotionKnownDraws] = Take(motion.motionKnown);
  v[kColourResolves] = Take(resolves.colourResolves);
  v[kFullWidthColourResolves] = Take(resolves.fullWidth);
  v[kScenesDone] = Take(draws.scenesDone);
  v[kUpscalerRan] = Take(upscaler.upscalerRan);
  v[kDepthCopies] = Take(resolves.depthCopies);
  v[kDepthCopiesNoTarget] = Take(resolves.skippedNoTarget);
  v[kDepthCopiesEmpty] = Take(resolves.skippedEmpty);
  v[kCameraCuts] = Take(upscaler.cameraCuts);
  v[kTurnedTransforms] = Take(upscaler.turnedTransforms);
  v[kSampledTransforms] = Take(upscaler.sampledTransforms);
  return taken;
}

std::string TemporalStatisticsLine(const TemporalStatistics& statistics) {
  const uint32_t* v = statistics.values;
  // Values are printed by position, so the enum order and the format must change together: v[18]
  // of v[19] is turned of sampled transforms. Twenty numbers of up to ten digits fit with the
  // text.
  char line[640];
  std::snprintf(line, sizeof line,
                "temporal: %u frames: scene draws %u (edram mode 4: %u, wide pass: %u, want "
                "motion: %u; motion shader missing %u, not ready %u, no pipeline %u; writing "
                "motion %u, known from last frame %u); colour resolves %u (full width %u), scenes "
                "done %u (upscaler ran %u), depth copies %u (skipped: no target %u, empty %u); "
                "camera cuts %u (%u of %u sampled transforms turned)",
                v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11], v[12],
                v[13], v[14], v[15], v[16], v[17], v[18], v[19]);
  return line;
}

bool TemporalTakeDue(TemporalTakeClock& clock, int64_t nowNs) {
  if (!clock.set) {
    clock.lastTakeNs = nowNs;
    clock.set = true;
  }
  if (nowNs - clock.lastTakeNs < kTemporalTakePeriodNs) return false;
  clock.lastTakeNs = nowNs;
  return true;
}

bool TakeTemporalStatistics() {
  if (!TemporalTakeDue(ProcessTakeClock(), NowNs())) return false;
  static Switch stats("MOVRA_TEMPORAL_STATS");
  // Taken even with the switch off, so switching it on later logs one period and not the total
  // since the start.
  const TemporalStatistics taken = TakeTemporalCounters();
  if (stats.on) LogPrintf("%s", TemporalStatisticsLine(taken).c_str());
  return true;
}

}  // namespace quab2gpu
