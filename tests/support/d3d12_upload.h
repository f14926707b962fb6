// Filling textures in tests: texels the test made on the CPU copied into a texture through an
// upload buffer of their own. Test thread.
#pragma once

#include <windows.h>

#include "d3d12/d3d12_extra.h"
#include "d3d12/resource_desc.h"

#include <cstdint>
#include <cstring>

#include "support/d3d12_readback.h"

namespace movratest {

// Records into the open `list` the copy of `height` rows of `width` texels of `texelBytes` bytes
// in `format` into subresource 0 of `texture` (which must be in the copy-destination state when
// the list runs). `texels` holds the rows tightly, top to bottom. They are staged at once in a
// new buffer on the upload heap, returned in `buffer`, which must live until the list has run.
// The first failure of making or mapping the buffer is returned, with nothing recorded.
inline HRESULT RecordTextureUpload(ID3D12Device* device, ID3D12GraphicsCommandList* list,
                                   ID3D12Resource* texture, DXGI_FORMAT format, uint32_t width,
                                   uint32_t height, uint32_t texelBytes, const void* texels,
                                   ID3D12Resource** buffer) {
  *buffer = nullptr;
  const uint32_t pitch = ReadbackRowPitch(width, texelBytes);
  const D3D12_HEAP_PROPERTIES heap = quab2gpu::HeapProperties(D3D12_HEAP_TYPE_UPLOAD);
  const D3D12_RESOURCE_DESC desc = quab2gpu::BufferDesc(uint64_t{pitch} * height);
  ID3D12Resource* upload = nullptr;
  HRESULT hr = device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc,
                                               D3D12_RESOURCE_STATE_GENERIC_READ, nullptr,
                                               IID_PPV_ARGS(&upload));
  if (FAILED(hr)) return hr;
  uint8_t* mapped = nullptr;
  const D3D12_RANGE none{0, 0};
  hr = upload->Map(0, &none, reinterpret_cast<void**>(&mapped));
  if (FAILED(hr)) {
    upload->Release();
    return hr;
  }
  const size_t rowBytes = size_t{width} * texelBytes;
  for (uint32_t y = 0; y < height; ++y)
    std::memcpy(mapped + size_t{y} * pitch, static_cast<const uint8_t*>(texels) + y * rowBytes,
                rowBytes);
  upload->Unmap(0, nullptr);
  D3D12_TEXTURE_COPY_LOCATION to{texture, D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX, {}};
  to.SubresourceIndex = 0;
  D3D12_TEXTURE_COPY_LOCATION from{upload, D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT, {}};
  from.PlacedFootprint.Footprint = {format, width, height, 1, pitch};
  list->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
  *buffer = upload;
  return S_OK;
}

}  // namespace movratest
