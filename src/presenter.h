// The presenter: device, queue, window, swap chain and the placeholder picture.
#pragma once

#include <cstdint>

namespace quab2gpu {

// Called once by StartGpu.
void StartPresenter();

// Any thread. The primary display's refresh rate in Hz, read from the system once per process;
// 60 when unknown.
uint32_t MonitorRefreshRate();

// Tests: a refresh rate that MonitorRefreshRate reports instead of the display's (0: the
// display's own again). Set before the code under test runs.
void OverrideMonitorRefreshRate(uint32_t hz);

}  // namespace quab2gpu
