// Frame timing and the performance report.
#pragma once

#include <cstdint>

namespace quab2gpu {

struct DrawContext;

struct PerfCounters {
  double fenceWaitSeconds = 0;  // BeginFrame
};

// Any thread; lives for the process.
PerfCounters& Perf();

// Drawing thread. A GPU timestamp with a label (format with a and b) for the pass report, while
// pass markers are on and their query heap exists.
void GpuPassMarker(DrawContext& context, const char* format, uint32_t a, int32_t b);

}  // namespace quab2gpu
