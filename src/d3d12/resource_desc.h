// Descriptions of the resources the renderer makes most often.
#pragma once

#include "d3d12/d3d12_extra.h"

#include <cstdint>

namespace quab2gpu {

// A 2D texture of one mip level and one layer, laid out by the driver.
inline D3D12_RESOURCE_DESC Texture2DDesc(uint64_t width, uint32_t height, DXGI_FORMAT format,
                                         uint32_t samples = 1,
                                         D3D12_RESOURCE_FLAGS flags = D3D12_RESOURCE_FLAG_NONE) {
  D3D12_RESOURCE_DESC desc = {};
  desc.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
  desc.Width = width;
  desc.Height = height;
  desc.DepthOrArraySize = 1;
  desc.MipLevels = 1;
  desc.Format = format;
  desc.SampleDesc.Count = samples;
  desc.Layout = D3D12_TEXTURE_LAYOUT_UNKNOWN;
  desc.Flags = flags;
  return desc;
}

// A buffer of `bytes`.
inline D3D12_RESOURCE_DESC BufferDesc(uint64_t bytes,
                                      D3D12_RESOURCE_FLAGS flags = D3D12_RESOURCE_FLAG_NONE) {
  D3D12_RESOURCE_DESC desc = {};
  desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
  desc.Width = bytes;
  desc.Height = 1;
  desc.DepthOrArraySize = 1;
  desc.MipLevels = 1;
  desc.SampleDesc.Count = 1;
  desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
  desc.Flags = flags;
  return desc;
}

// The properties of a heap of the given type on the one adapter.
inline D3D12_HEAP_PROPERTIES HeapProperties(D3D12_HEAP_TYPE type) {
  D3D12_HEAP_PROPERTIES heap = {};
  heap.Type = type;
  return heap;
}

// The device's size and alignment for a resource of this description.
inline D3D12_RESOURCE_ALLOCATION_INFO AllocationInfo(ID3D12Device* device,
                                                     const D3D12_RESOURCE_DESC& desc) {
  D3D12_RESOURCE_ALLOCATION_INFO info = {};
#if defined(_MSC_VER)
  info = device->GetResourceAllocationInfo(0, 1, &desc);
#else
  device->GetResourceAllocationInfo(&info, 0, 1, &desc);
#endif
  return info;
}

}  // namespace quab2gpu
