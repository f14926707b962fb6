// The refresh rate's override and its once-per-process reading, shared by both forms.
#include "platform/display.h"

#include <atomic>

namespace quab2gpu {
namespace {

std::atomic<uint32_t>& RefreshOverride() {
  static std::atomic<uint32_t> hz{0};
  return hz;
}

}  // namespace

uint32_t MonitorRefreshRate() {
  if (uint32_t hz = RefreshOverride().load(std::memory_order_relaxed)) return hz;
  static const uint32_t hz = SystemRefreshRate();
  return hz;
}

void OverrideMonitorRefreshRate(uint32_t hz) {
  RefreshOverride().store(hz, std::memory_order_relaxed);
}

}  // namespace quab2gpu
