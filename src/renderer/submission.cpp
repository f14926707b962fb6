#include "renderer/submission.h"

#include "renderer/device_failures.h"
#include "renderer/renderer.h"
#include "renderer/resource_counts.h"

namespace quab2gpu {

void CreateBufferResource(Microsoft::WRL::ComPtr<ID3D12Resource>& out, uint64_t size,
                          D3D12_HEAP_TYPE heapType, D3D12_RESOURCE_STATES initialState) {
  D3D12_HEAP_PROPERTIES heap = {};
  heap.Type = heapType;
  D3D12_RESOURCE_DESC desc = {};
  desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
  desc.Width = size;
  desc.Height = 1;
  desc.DepthOrArraySize = 1;
  desc.MipLevels = 1;
  desc.Format = DXGI_FORMAT_UNKNOWN;
  desc.SampleDesc.Count = 1;
  desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
  out.Reset();
  const HRESULT hr = RendererState().device->CreateCommittedResource(
      &heap, D3D12_HEAP_FLAG_NONE, &desc, initialState, nullptr, IID_PPV_ARGS(&out));
  if (FAILED(hr)) RendererCreationFailed("CreateCommittedResource(buffer)", hr);
  CountResourceCreated("buffer");
}

}  // namespace quab2gpu
