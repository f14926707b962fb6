#include "renderer/gpu_timing.h"

namespace quab2gpu {

// The heaps are not made yet.
ID3D12QueryHeap* PassMarkerHeap() { return nullptr; }
ID3D12Resource* PassMarkerReadback() { return nullptr; }
ID3D12QueryHeap* FrameTimestampHeap() { return nullptr; }
ID3D12Resource* FrameTimestampReadback() { return nullptr; }

}  // namespace quab2gpu
