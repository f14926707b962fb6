#include "renderer/frame_captures.h"

namespace quab2gpu {

// No capture or dump is made yet: no frame is read back.
void CaptureTriggers(uint32_t) {}
void SetShotPending(bool) {}
void TimedDump() {}
bool ReadBackDecision(DrawContext&, ID3D12Resource*) { return false; }
void ResolvedImageDumps(DrawContext&, bool) {}
void WriteFrameDumps(uint64_t) {}

}  // namespace quab2gpu
