// Reading textures back in tests: the row pitch of a placed copy, a readback buffer, and a
// texture's rows copied out through both. Test thread.
#pragma once

#include <windows.h>

#include "d3d12/d3d12_extra.h"
#include "d3d12/d3d12_transition.h"
#include "d3d12/resource_desc.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace movratest {

// Bytes per row of a copy of `width` texels of `texelBytes` (RGBA8 by default) into a buffer
// (the copy's pitch alignment).
inline uint32_t ReadbackRowPitch(uint32_t width, uint32_t texelBytes = 4) {
  return (width * texelBytes + D3D12_TEXTURE_DATA_PITCH_ALIGNMENT - 1) &
         ~(D3D12_TEXTURE_DATA_PITCH_ALIGNMENT - 1);
}

// A buffer of `bytes` on the readback heap, in the copy-destination state.
inline HRESULT CreateReadbackBuffer(ID3D12Device* device, uint64_t bytes, ID3D12Resource** buffer) {
  const D3D12_HEAP_PROPERTIES heap = quab2gpu::HeapProperties(D3D12_HEAP_TYPE_READBACK);
  const D3D12_RESOURCE_DESC desc = quab2gpu::BufferDesc(bytes);
  return device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc,
                                         D3D12_RESOURCE_STATE_COPY_DEST, nullptr,
                                         IID_PPV_ARGS(buffer));
}

// Executes the closed `list` on `queue`, signals `fence` to 1 and waits for it (a wait of more
// than 10 s fails as WAIT_TIMEOUT).
inline HRESULT ExecuteAndWait(ID3D12CommandQueue* queue, ID3D12GraphicsCommandList* list,
                              ID3D12Fence* fence) {
  ID3D12CommandList* lists[] = {list};
  queue->ExecuteCommandLists(1, lists);
  HRESULT hr = queue->Signal(fence, 1);
  if (FAILED(hr)) return hr;
  HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  hr = fence->SetEventOnCompletion(1, done);
  if (SUCCEEDED(hr) && WaitForSingleObject(done, 10000) != WAIT_OBJECT_0)
    hr = HRESULT_FROM_WIN32(WAIT_TIMEOUT);
  CloseHandle(done);
  return hr;
}

// Records into the open `list` a copy of subresource 0 of `texture` (in the copy-source state;
// left in `after`), closes the list, executes it on `queue`, signals `fence` to 1 and waits for it
// (`fence` starts below 1), then copies the texels out into `rows`, `width * texelBytes` bytes a
// row, top to bottom. `rows` holds that size even when a step fails (zeros where nothing was
// read); the first failure is returned (a wait of more than 10 s as WAIT_TIMEOUT).
inline HRESULT ReadTextureRows(ID3D12Device* device, ID3D12CommandQueue* queue,
                               ID3D12GraphicsCommandList* list, ID3D12Fence* fence,
                               ID3D12Resource* texture, DXGI_FORMAT format, uint32_t width,
                               uint32_t height, uint32_t texelBytes, std::vector<uint8_t>* rows,
                               D3D12_RESOURCE_STATES after = D3D12_RESOURCE_STATE_COPY_SOURCE) {
  const size_t rowBytes = size_t{width} * texelBytes;
  rows->assign(rowBytes * height, 0);
  const uint32_t pitch = ReadbackRowPitch(width, texelBytes);
  ID3D12Resource* readback = nullptr;
  HRESULT hr = CreateReadbackBuffer(device, uint64_t{pitch} * height, &readback);
  if (FAILED(hr)) return hr;

  D3D12_TEXTURE_COPY_LOCATION from{texture, D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX, {}};
  from.SubresourceIndex = 0;
  D3D12_TEXTURE_COPY_LOCATION to{readback, D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT, {}};
  to.PlacedFootprint.Footprint = {format, width, height, 1, pitch};
  list->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
  if (after != D3D12_RESOURCE_STATE_COPY_SOURCE)
    quab2gpu::Transition(list, texture, D3D12_RESOURCE_STATE_COPY_SOURCE, after);
  hr = list->Close();
  if (SUCCEEDED(hr)) hr = ExecuteAndWait(queue, list, fence);
  uint8_t* mapped = nullptr;
  const D3D12_RANGE range{0, size_t{pitch} * height};
  if (SUCCEEDED(hr)) hr = readback->Map(0, &range, reinterpret_cast<void**>(&mapped));
  if (SUCCEEDED(hr)) {
    for (uint32_t y = 0; y < height; ++y)
      std::memcpy(rows->data() + y * rowBytes, mapped + size_t{y} * pitch, rowBytes);
    const D3D12_RANGE none{0, 0};
    readback->Unmap(0, &none);
  }
  readback->Release();
  return hr;
}

// One subresource of `texture` (resting in `state`, where it is left) read back on `queue`
// through a list, an allocator and a fence of its own: width x height x depth RGBA8-sized texels
// of `texelBytes`, slice after slice, rows top to bottom, into `texels`. For the slices of a 2D
// array and the levels of a mip chain, and for 3D textures (depth > 1).
inline HRESULT ReadSubresource(ID3D12Device* device, ID3D12CommandQueue* queue,
                               ID3D12Resource* texture, UINT subresource, DXGI_FORMAT format,
                               uint32_t width, uint32_t height, uint32_t depth,
                               uint32_t texelBytes, D3D12_RESOURCE_STATES state,
                               std::vector<uint8_t>* texels) {
  const size_t rowBytes = size_t{width} * texelBytes;
  texels->assign(rowBytes * height * depth, 0);
  const uint32_t pitch = ReadbackRowPitch(width, texelBytes);
  const uint64_t bytes = uint64_t{pitch} * height * depth;
  ID3D12Resource* readback = nullptr;
  ID3D12CommandAllocator* allocator = nullptr;
  ID3D12GraphicsCommandList* list = nullptr;
  ID3D12Fence* fence = nullptr;
  HRESULT hr = CreateReadbackBuffer(device, bytes, &readback);
  if (SUCCEEDED(hr))
    hr = device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_PPV_ARGS(&allocator));
  if (SUCCEEDED(hr))
    hr = device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator, nullptr,
                                   IID_PPV_ARGS(&list));
  if (SUCCEEDED(hr)) hr = device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(&fence));
  if (SUCCEEDED(hr)) {
    const bool move = state != D3D12_RESOURCE_STATE_COPY_SOURCE;
    if (move) quab2gpu::Transition(list, texture, state, D3D12_RESOURCE_STATE_COPY_SOURCE);
    D3D12_TEXTURE_COPY_LOCATION from{texture, D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX, {}};
    from.SubresourceIndex = subresource;
    D3D12_TEXTURE_COPY_LOCATION to{readback, D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT, {}};
    to.PlacedFootprint.Footprint = {format, width, height, depth, pitch};
    list->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
    if (move) quab2gpu::Transition(list, texture, D3D12_RESOURCE_STATE_COPY_SOURCE, state);
    hr = list->Close();
  }
  if (SUCCEEDED(hr)) hr = ExecuteAndWait(queue, list, fence);
  uint8_t* mapped = nullptr;
  const D3D12_RANGE range{0, static_cast<size_t>(bytes)};
  if (SUCCEEDED(hr)) hr = readback->Map(0, &range, reinterpret_cast<void**>(&mapped));
  if (SUCCEEDED(hr)) {
    for (uint32_t row = 0; row < height * depth; ++row)
      std::memcpy(texels->data() + row * rowBytes, mapped + size_t{row} * pitch, rowBytes);
    const D3D12_RANGE none{0, 0};
    readback->Unmap(0, &none);
  }
  if (fence != nullptr) fence->Release();
  if (list != nullptr) list->Release();
  if (allocator != nullptr) allocator->Release();
  if (readback != nullptr) readback->Release();
  return hr;
}

}  // namespace movratest
