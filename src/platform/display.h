// The refresh rate of the display the game is shown on.
#pragma once

#include <cstdint>

namespace quab2gpu {

// Any thread. The primary display's refresh rate in Hz, read from the system once per process;
// 60 when unknown.
uint32_t MonitorRefreshRate();

// Tests: a refresh rate that MonitorRefreshRate reports instead of the display's (0: the
// display's own again). Set before the code under test runs.
void OverrideMonitorRefreshRate(uint32_t hz);

// Any thread. The system's answer now (EnumDisplaySettings; natively no display is known): 60
// when it has none.
uint32_t SystemRefreshRate();

}  // namespace quab2gpu
