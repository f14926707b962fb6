// Reading textures back in tests: the row pitch of a placed copy and a readback buffer.
#pragma once

#include <windows.h>

#include "d3d12/d3d12_extra.h"

#include <cstdint>

namespace movratest {

// Bytes per row of an RGBA8 copy of `width` texels into a buffer (the copy's pitch alignment).
inline uint32_t ReadbackRowPitch(uint32_t width) {
  return (width * 4 + D3D12_TEXTURE_DATA_PITCH_ALIGNMENT - 1) &
         ~(D3D12_TEXTURE_DATA_PITCH_ALIGNMENT - 1);
}

// A buffer of `bytes` on the readback heap, in the copy-destination state.
inline HRESULT CreateReadbackBuffer(ID3D12Device* device, uint64_t bytes, ID3D12Resource** buffer) {
  D3D12_HEAP_PROPERTIES heap{};
  heap.Type = D3D12_HEAP_TYPE_READBACK;
  D3D12_RESOURCE_DESC desc{};
  desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
  desc.Width = bytes;
  desc.Height = 1;
  desc.DepthOrArraySize = 1;
  desc.MipLevels = 1;
  desc.SampleDesc.Count = 1;
  desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
  return device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc,
                                         D3D12_RESOURCE_STATE_COPY_DEST, nullptr,
                                         IID_PPV_ARGS(buffer));
}

}  // namespace movratest
