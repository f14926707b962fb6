// Stand-ins for the write-back lists, the performance report and the GPU timing heaps until
// their own files land: nothing is armed, reported or timed.
#include "renderer/gpu_timing.h"
#include "renderer/perf_report.h"
#include "renderer/writeback.h"

namespace quab2gpu {

void RunSlotWritebacks(uint32_t) {}

PerfCounters& Perf() {
  static PerfCounters counters;
  return counters;
}

void GpuPassMarker(DrawContext&, const char*, uint32_t, int32_t) {}

ID3D12QueryHeap* FrameTimestampHeap() { return nullptr; }

}  // namespace quab2gpu
