// Frame timing and the performance report: SwapFrame times each frame end, logs slow frames and,
// once a report window of at least a second has closed, a block of "perf:" lines with per-frame
// averages; the same turn starts the background save of the pipeline library. The small
// recorders that feed the report (stage timers, build stalls, pass markers) live here too.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

namespace quab2gpu {

struct DrawContext;

constexpr uint32_t kDrawStageCount = 6;      // shaders, indices, pipeline, constants, textures, submit
constexpr uint32_t kConstantStageSlots = 8;  // six reported: lists/floats ... rest
constexpr uint32_t kPassMarkersPerSlot = 4096;

// The report's counters. The plain ones are written by drawing threads without a lock and read
// by the frame end; a torn or lost count is acceptable there.
struct PerfCounters {
  // Per frame, reset by SwapFrame after the slow-frame check.
  double stageMs[kDrawStageCount] = {};
  double worstDrawMs = 0;   // Draw
  double buildWaitMs = 0;   // AddStallTime, WaitWithLookahead
  uint32_t buildWaits = 0;
  uint32_t framePipelinesStarted = 0;  // EnsurePipeline
  // Per report window.
  uint64_t frames = 0;
  uint64_t draws = 0;       // Draw
  double drawSeconds = 0;   // Draw
  double swapSeconds = 0;
  double stageSeconds[kDrawStageCount] = {};
  double constantStageSeconds[kConstantStageSlots] = {};
  double slowestFrameMs = 0;
  uint64_t framesOver20Ms = 0;
  double fenceWaitSeconds = 0;  // BeginFrame
  double gpuFrameTotalMs = 0;   // GPU timing
  double gpuFrameMaxMs = 0;
  uint32_t gpuFrames = 0;
  std::atomic<uint64_t> bytesHashed{0};  // uploads
  std::atomic<uint64_t> bytesCopied{0};
  std::atomic<uint64_t> copies{0};
  std::atomic<uint64_t> reused{0};
  std::atomic<uint64_t> reusedBySamples{0};
  uint32_t windowPipelinesStarted = 0;  // EnsurePipeline
  uint32_t newShadersFoundByScan = 0;   // DrawImpl
  uint32_t newShadersNotFound = 0;
  uint32_t drawsSkippedForPipelines = 0;  // DrawImpl, GetPipeline
  // Frame-ending thread only.
  int64_t lastFrameEnd = 0;
  double previousDrawMs = 0;
  // Marks of the stage timers, on the drawing thread.
  int64_t stageMark = 0;
  int64_t constantStageMark = 0;
  std::atomic<uint32_t> drawsSinceMarker{0};  // Draw
};

// Any thread; lives for the process.
PerfCounters& Perf();

// Frame-ending thread, once per guest swap (the renderer's frame-end entry): SwapFrameImpl,
// timed, then the slow-frame line, the report and the library save.
void SwapFrame(DrawContext& context, uint64_t frameNumber, uint32_t frontBuffer);

// Drawing thread. Stage 1-6 ends a stage of the draw begun at the last mark; 0 only sets the
// mark. Nothing unless MOVRA_PERF was set at load.
void StageTimer(uint32_t stage);
// Drawing thread. Index 0-5 ends a constant sub-stage; -1 only sets the mark. Same condition.
void FrameStageTimer(int32_t index);
// Any thread, when a draw's wait for its builds ends; `start` is a NowNs time.
void AddStallTime(uint64_t start);

// Drawing thread. A GPU timestamp with a label (format with a and b) for the pass report, while
// pass markers are on and their query heap exists.
void GpuPassMarker(DrawContext& context, const char* format, uint32_t a, int32_t b);

// A pass marker: its label and the draws recorded between it and the next marker.
struct PassMarker {
  char label[48];
  uint32_t draws;
};

// Recording thread. The markers of a slot, in the order they were recorded (marker i has query
// slot * kPassMarkersPerSlot + i).
const std::vector<PassMarker>& PassMarkersOf(uint32_t slot);

// Frame-ending thread. The current slot's pass markers so far (read by the frame end).
uint32_t PassMarkerCount(uint32_t slot);
// GPU timing, when it reads a slot's timestamps.
void ClearPassMarkers(uint32_t slot);

}  // namespace quab2gpu
