// Submission services of the renderer: committed buffers for upload rings, read-back buffers
// and picture uploads.
#pragma once

#include <wrl/client.h>

#include <cstdint>

#include "d3d12/d3d12_extra.h"

namespace quab2gpu {

// Any thread, once the renderer has its device. Replaces `out` with a new committed buffer of
// `size` bytes in a heap of `heapType`, in `initialState`. A failure ends the process.
void CreateBufferResource(Microsoft::WRL::ComPtr<ID3D12Resource>& out, uint64_t size,
                          D3D12_HEAP_TYPE heapType, D3D12_RESOURCE_STATES initialState);

}  // namespace quab2gpu
