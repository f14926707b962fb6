// The renderer objects a bench program on Wine's device records against, made as the renderer's
// start-up leaves them where the recording reads them: the device and queue, the renderer
// counted as started with a frame open, output 1280 x 720 without multisampling, the
// shader-visible view heap of the three frame slots, the surfaces' RTV and DSV heaps and the
// blit's, an empty draw root signature and the blit pipelines. Test programs only.
#pragma once

#include <windows.h>
#include <wrl/client.h>

#include <cstdio>

#include "common/config.h"
#include "d3d12/d3d12_extra.h"
#include "edram/blit_pipelines.h"
#include "edram/pass_surfaces.h"
#include "presenter/device.h"
#include "renderer/frame_begin.h"
#include "renderer/frame_slot.h"
#include "renderer/renderer.h"
#include "renderer/renderer_globals.h"

namespace movratest {

// A failed step, on standard error as "<program>: <what> failed (<hr>)"; false.
inline bool BenchFail(const char* program, const char* what, HRESULT hr) {
  std::fprintf(stderr, "%s: %s failed (%08lX)\n", program, what, static_cast<unsigned long>(hr));
  return false;
}

// `drawRoot` keeps the draw root signature; false (with the line) when a step fails.
inline bool MakeBenchRendererObjects(const char* program,
                                     Microsoft::WRL::ComPtr<ID3D12RootSignature>& drawRoot) {
  using namespace quab2gpu;
  using Microsoft::WRL::ComPtr;
  RendererObjects& objects = RendererState();
  objects.device = GetDevice();
  objects.queue = GetCommandQueue();
  if (objects.device == nullptr) return BenchFail(program, "GetDevice", E_FAIL);
  ID3D12Device* device = objects.device;
  RendererGlobalValues().ready.store(true);
  OpenFrameForTest();
  GetConfig().msaaSamples = 1;
  StoreOutputSize(1280, 720);
  D3D12_DESCRIPTOR_HEAP_DESC views{D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV,
                                   kFrameSlotCount * kSlotViewDescriptors,
                                   D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
  HRESULT hr = device->CreateDescriptorHeap(&views, IID_PPV_ARGS(&objects.viewHeap));
  if (FAILED(hr)) return BenchFail(program, "CreateDescriptorHeap(views)", hr);
  objects.viewDescriptorSize =
      device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
  D3D12_DESCRIPTOR_HEAP_DESC rtv{D3D12_DESCRIPTOR_HEAP_TYPE_RTV, kSurfaceViewDescriptors,
                                 D3D12_DESCRIPTOR_HEAP_FLAG_NONE, 0};
  D3D12_DESCRIPTOR_HEAP_DESC dsv{D3D12_DESCRIPTOR_HEAP_TYPE_DSV, kSurfaceViewDescriptors,
                                 D3D12_DESCRIPTOR_HEAP_FLAG_NONE, 0};
  D3D12_DESCRIPTOR_HEAP_DESC blit{D3D12_DESCRIPTOR_HEAP_TYPE_RTV, 1,
                                  D3D12_DESCRIPTOR_HEAP_FLAG_NONE, 0};
  if (FAILED(hr = device->CreateDescriptorHeap(&rtv, IID_PPV_ARGS(&objects.rtvHeap))) ||
      FAILED(hr = device->CreateDescriptorHeap(&dsv, IID_PPV_ARGS(&objects.dsvHeap))) ||
      FAILED(hr = device->CreateDescriptorHeap(&blit, IID_PPV_ARGS(&objects.blitRtvHeap))))
    return BenchFail(program, "CreateDescriptorHeap", hr);
  D3D12_ROOT_SIGNATURE_DESC empty = {};
  ComPtr<ID3DBlob> blob, errors;
  if (FAILED(hr = D3D12SerializeRootSignature(&empty, D3D_ROOT_SIGNATURE_VERSION_1, &blob,
                                              &errors)) ||
      FAILED(hr = device->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize(),
                                              IID_PPV_ARGS(&drawRoot))))
    return BenchFail(program, "CreateRootSignature", hr);
  objects.rootSignature = drawRoot;
  CreateBlitPipelines();
  CurrentFrameSlot().viewBase = CurrentSlotIndex() * kSlotViewDescriptors;
  return true;
}

}  // namespace movratest
