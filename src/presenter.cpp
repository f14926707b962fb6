#include "presenter.h"

#include <windows.h>

#include <atomic>

namespace quab2gpu {
namespace {

std::atomic<uint32_t>& RefreshOverride() {
  static std::atomic<uint32_t> hz{0};
  return hz;
}

uint32_t DisplayRefreshRate() {
  DEVMODEW mode{};
  mode.dmSize = sizeof(mode);
  if (!EnumDisplaySettingsW(nullptr, ENUM_CURRENT_SETTINGS, &mode)) return 60;
  // 0 and 1 both mean "the hardware's default rate".
  return mode.dmDisplayFrequency > 1 ? mode.dmDisplayFrequency : 60;
}

}  // namespace

// Headless until the presenter lands: no device, no window.
void StartPresenter() {}

uint32_t MonitorRefreshRate() {
  if (uint32_t hz = RefreshOverride().load(std::memory_order_relaxed)) return hz;
  static const uint32_t hz = DisplayRefreshRate();
  return hz;
}

void OverrideMonitorRefreshRate(uint32_t hz) {
  RefreshOverride().store(hz, std::memory_order_relaxed);
}

}  // namespace quab2gpu
