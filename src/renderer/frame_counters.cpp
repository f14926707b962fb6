/*
 * Keeps the frame counter, the frame index and the traced frame as atomics behind one
 * function-local static, created at first use; the trace functions compare the traced frame with
 * the counter.
 */
#include "renderer/frame_counters.h"

#include <atomic>

namespace quab2gpu {

namespace {

struct FrameCounters {
  std::atomic<uint64_t> frameCounter{0};
  std::atomic<uint32_t> frameIndex{0};
  std::atomic<uint64_t> drawTraceFrame{0};
};

FrameCounters& Counters() {
  static FrameCounters counters;
  return counters;
}

}  // namespace

uint64_t FrameCounter() { return Counters().frameCounter.load(std::memory_order_acquire); }

void AdvanceFrameCounter() { Counters().frameCounter.fetch_add(1, std::memory_order_acq_rel); }

uint32_t FrameIndex() { return Counters().frameIndex.load(std::memory_order_acquire); }

void AdvanceFrameIndex() { Counters().frameIndex.fetch_add(1, std::memory_order_acq_rel); }

uint64_t DrawTraceFrame() { return Counters().drawTraceFrame.load(std::memory_order_relaxed); }

void SetDrawTraceFrame(uint64_t frame) {
  Counters().drawTraceFrame.store(frame, std::memory_order_relaxed);
}

bool DrawTraceArmed() {
  uint64_t traced = DrawTraceFrame();
  return traced != 0 && traced == FrameCounter() + 1;
}

// With the counter at 10 this stores 12, so DrawTraceArmed turns true once the counter reaches 11;
// a trace already pending is replaced.
void ArmDrawTrace() {
  Counters().drawTraceFrame.exchange(FrameCounter() + 2, std::memory_order_relaxed);
}

}  // namespace quab2gpu
