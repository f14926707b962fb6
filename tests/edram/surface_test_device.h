// The renderer objects the EDRAM surfaces and resolved images use, over Wine's device for tests:
// a forwarding device that notes every committed resource asked for and makes it small (so that
// 64 surfaces of 2560 x 2048 cost little), the RTV and DSV heaps of 64, and a drawing context
// whose registers and recorder the test owns. The recorder keeps what it records until the test
// drains it into a logging command list.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>
#include <wrl/client.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "command_processor/draw_context.h"
#include "command_processor/register_file.h"
#include "d3d12/d3d12_extra.h"
#include "edram/pass_surfaces.h"
#include "presenter/device.h"
#include "renderer/command_recorder.h"
#include "renderer/renderer.h"
#include "support/forwarding_device.h"
#include "support/mock_command_list.h"

namespace movratest {

struct MadeResource {
  D3D12_RESOURCE_DESC desc;  // as asked for
  D3D12_RESOURCE_STATES state;
  bool hasClear;
  D3D12_CLEAR_VALUE clear;
};

// Process-wide: the renderer's device pointer names it for the rest of the process.
class SurfaceTestDevice {
 public:
  static SurfaceTestDevice& Get() {
    static SurfaceTestDevice* device = new SurfaceTestDevice;
    return *device;
  }

  ForwardingDevice forwarding{quab2gpu::GetDevice()};
  std::vector<MadeResource> made;
  // Textures are made this size (0 keeps the asked size).
  uint32_t madeWidth = 8;
  uint32_t madeHeight = 8;
  // A failure HRESULT fails the next creation instead.
  HRESULT failNext = S_OK;
  // Multisampled descriptions are made single-sampled: Wine makes no multisampled blits here.
  bool singleSample = true;

 private:
  SurfaceTestDevice() {
    forwarding.createCommittedResource = [this](const D3D12_RESOURCE_DESC& desc,
                                                D3D12_RESOURCE_STATES state,
                                                const D3D12_CLEAR_VALUE* clear, REFIID riid,
                                                void** out) -> HRESULT {
      made.push_back({desc, state, clear != nullptr, clear != nullptr ? *clear : D3D12_CLEAR_VALUE{}});
      if (FAILED(failNext)) {
        HRESULT hr = failNext;
        failNext = S_OK;
        *out = nullptr;
        return hr;
      }
      D3D12_RESOURCE_DESC small = desc;
      if (desc.Dimension == D3D12_RESOURCE_DIMENSION_TEXTURE2D && madeWidth != 0) {
        small.Width = madeWidth;
        small.Height = madeHeight;
      }
      if (singleSample) small.SampleDesc.Count = 1;
      D3D12_HEAP_PROPERTIES heap{};
      heap.Type = D3D12_HEAP_TYPE_DEFAULT;
      return forwarding.Inner()->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &small, state,
                                                          clear, riid, out);
    };
    quab2gpu::RendererObjects& objects = quab2gpu::RendererState();
    objects.device = &forwarding;
    D3D12_DESCRIPTOR_HEAP_DESC rtv{D3D12_DESCRIPTOR_HEAP_TYPE_RTV, 64,
                                   D3D12_DESCRIPTOR_HEAP_FLAG_NONE, 0};
    EXPECT_HRESULT_SUCCEEDED(
        forwarding.Inner()->CreateDescriptorHeap(&rtv, IID_PPV_ARGS(&objects.rtvHeap)));
    D3D12_DESCRIPTOR_HEAP_DESC dsv{D3D12_DESCRIPTOR_HEAP_TYPE_DSV, 64,
                                   D3D12_DESCRIPTOR_HEAP_FLAG_NONE, 0};
    EXPECT_HRESULT_SUCCEEDED(
        forwarding.Inner()->CreateDescriptorHeap(&dsv, IID_PPV_ARGS(&objects.dsvHeap)));
  }
};

inline uint64_t RtvAt(uint32_t index) {
  quab2gpu::RendererObjects& objects = quab2gpu::RendererState();
  return CpuHeapStart(objects.rtvHeap.Get()).ptr +
         uint64_t{index} *
             objects.device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_RTV);
}
inline uint64_t DsvAt(uint32_t index) {
  quab2gpu::RendererObjects& objects = quab2gpu::RendererState();
  return CpuHeapStart(objects.dsvHeap.Get()).ptr +
         uint64_t{index} *
             objects.device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_DSV);
}

// A drawing thread of the test's: its own register file (guest order) and a recorder that holds
// its records (no replay thread, not immediate) until Drain issues them to a logging list.
struct SurfaceTestThread {
  CallLog log;
  MockCommandList list{log, "list"};
  quab2gpu::CommandRecorder recorder;
  quab2gpu::RecordingState state;
  quab2gpu::DrawContext context;
  std::unique_ptr<uint32_t[]> registers{new uint32_t[quab2gpu::kRegisterCount]()};

  SurfaceTestThread() {
    recorder.immediate = false;
    recorder.commandList = &list;
    state.recorder = &recorder;
    context.recordingState = &state;
    context.registerFile = registers.get();
  }
  void Set(uint32_t index, uint32_t value) { registers[index] = __builtin_bswap32(value); }
  // RB_SURFACE_INFO, RB_COLOR_INFO, RB_DEPTH_INFO.
  void Pass(uint32_t pitch, uint32_t msaa, uint32_t colourBase, uint32_t depthBase) {
    Set(0x2000, pitch | (msaa << 16));
    Set(0x2001, colourBase);
    Set(0x2002, depthBase);
  }
  // The records so far, issued to the logging list; its lines since the last call.
  std::vector<std::string> Drain() {
    log.Clear();
    recorder.DirectList();
    return log.Lines();
  }
};

}  // namespace movratest
