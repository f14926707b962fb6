// GPU timing of the frame: the pass-marker and frame-timestamp query heaps with their read-back
// buffers. Until the heaps are made no marker or timestamp is recorded.
#pragma once

#include "d3d12/d3d12_extra.h"

namespace quab2gpu {

// Any thread. Null until made.
ID3D12QueryHeap* FrameTimestampHeap();

}  // namespace quab2gpu
