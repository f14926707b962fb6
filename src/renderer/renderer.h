// The renderer: it fills the entries of command_processor/renderer_entries.h, through which
// the draw and frame-end fronts reach it, when it starts.
#pragma once

#include <wrl/client.h>

#include <cstdint>

#include "command_processor/renderer_entries.h"
#include "d3d12/d3d12_extra.h"

namespace quab2gpu {

// Any renderer thread. A committed buffer of `size` bytes in a heap of `heapType`, made on the
// renderer's device in `initialState`; a failure ends the process.
void CreateBufferResource(Microsoft::WRL::ComPtr<ID3D12Resource>& out, uint64_t size,
                          D3D12_HEAP_TYPE heapType, D3D12_RESOURCE_STATES initialState);

}  // namespace quab2gpu
