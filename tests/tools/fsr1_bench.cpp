// movra-fsr1-bench: what the frame end's compute passes cost, over Wine's device.
// Scenarios:
//   upscale COUNT  recording one FSR 1 upscale of an 853 x 480 front image to 1280 x 720
//                  (UpscaleImageFsr1 into a recorder that queues over a stand-in list; the
//                  image is put back at its small size between calls, outside the count)
//   compute COUNT  recording one RunComputePass (the offset copy over 1280 x 720)
//   gamma COUNT    recording the display gamma pass over a 1280 x 720 front image
//   rescale COUNT  recording the scene's depth and stencil rescale over a 1280 x 720 depth
//                  surface at render scale 2/3 (its copy exists already)
//   gpu ROUNDS     EASU and RCAS of a 1280 x 720 image to 1920 x 1080 run on the device: the
//                  median milliseconds from the list's execution to its fence, printed as
//                  "fsr1 gpu: ..."
// Under callgrind (--collect-atstart=no) the recording scenarios collect only their calls,
// through the client requests around them.
#include <windows.h>
#include <wrl/client.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "command_processor/draw_context.h"
#include "command_processor/register_file.h"
#include "d3d12/resource_desc.h"
#include "edram/resolved_images.h"
#include "renderer/command_recorder.h"
#include "renderer/front_image_passes.h"
#include "support/bench_renderer.h"
#include "support/callgrind_requests.h"
#include "support/mock_command_list.h"
#include "upscaling/depth_rescale.h"
#include "upscaling/fsr1.h"

namespace {

using Microsoft::WRL::ComPtr;
using namespace quab2gpu;

constexpr const char* kProgram = "fsr1 bench";
constexpr uint32_t kFront = 0x1C000000;
constexpr uint32_t kBatch = 64;  // calls between two drains of the recorder

// The front image at its small host size again (its earlier texture taken back).
void Shrink(uint32_t hostWidth, uint32_t hostHeight) {
  std::lock_guard<std::mutex> hold(ResolvedImageLock);
  ResolvedImage& image = GetResolvedImage(kFront);
  CreateResolveTarget(image, 1280, 720, hostWidth, hostHeight, kResolveFormatRgba8);
}

// Calls `record` COUNT times in batches, collecting only the calls; `between` runs outside.
template <typename Record, typename Between>
void Measure(CommandRecorder& recorder, movratest::CallLog& log, uint32_t count, Record record,
             Between between) {
  for (uint32_t done = 0; done < count;) {
    const uint32_t batch = std::min(count - done, kBatch);
    CurrentFrameSlot().viewCount.store(0);
    for (uint32_t i = 0; i < batch; ++i) {
      between();
      CALLGRIND_TOGGLE_COLLECT;
      record();
      CALLGRIND_TOGGLE_COLLECT;
    }
    recorder.DirectList();
    log.Clear();
    done += batch;
  }
  // Written now: under Wine the process may end before callgrind's own dump at exit.
  CALLGRIND_DUMP_STATS;
}

int GpuRounds(DrawContext& context, CommandRecorder& recorder, uint32_t rounds) {
  RendererObjects& objects = RendererState();
  ID3D12Device* device = objects.device;
  ComPtr<ID3D12CommandAllocator> allocator;
  ComPtr<ID3D12GraphicsCommandList> list;
  ComPtr<ID3D12Fence> fence;
  HRESULT hr = device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT,
                                              IID_PPV_ARGS(&allocator));
  if (SUCCEEDED(hr))
    hr = device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator.Get(), nullptr,
                                   IID_PPV_ARGS(&list));
  if (SUCCEEDED(hr)) hr = device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(&fence));
  if (FAILED(hr)) return movratest::BenchFail(kProgram, "the GPU round's objects", hr), 1;
  list->Close();
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  StoreOutputSize(1920, 1080);
  recorder.immediate = true;
  recorder.commandList = list.Get();
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  std::vector<double> ms;
  for (uint32_t round = 0; round <= rounds; ++round) {
    Shrink(1280, 720);
    allocator->Reset();
    list->Reset(allocator.Get(), nullptr);
    CurrentFrameSlot().viewCount.store(0);
    ID3D12DescriptorHeap* heaps[] = {objects.viewHeap.Get()};
    list->SetDescriptorHeaps(1, heaps);
    UpscaleImageFsr1(context, kFront);
    list->Close();
    LARGE_INTEGER start, end;
    QueryPerformanceCounter(&start);
    ID3D12CommandList* lists[] = {list.Get()};
    objects.queue->ExecuteCommandLists(1, lists);
    objects.queue->Signal(fence.Get(), round + 1);
    fence->SetEventOnCompletion(round + 1, event);
    WaitForSingleObject(event, INFINITE);
    QueryPerformanceCounter(&end);
    // The first round makes the intermediate texture and warms the driver's pipelines up.
    if (round > 0)
      ms.push_back(1e3 * static_cast<double>(end.QuadPart - start.QuadPart) /
                   static_cast<double>(frequency.QuadPart));
  }
  CloseHandle(event);
  std::sort(ms.begin(), ms.end());
  std::printf("fsr1 gpu: EASU + RCAS 1280x720 to 1920x1080: median %.2f ms (%.2f to %.2f) over "
              "%zu rounds, for reference\n",
              ms[ms.size() / 2], ms.front(), ms.back(), ms.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string scenario = argc > 1 ? argv[1] : "upscale";
  const uint32_t count = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 1024;
  ComPtr<ID3D12RootSignature> drawRoot;
  if (!movratest::MakeBenchRendererObjects(kProgram, drawRoot)) return 1;
  if (!SetupFsr1()) return movratest::BenchFail(kProgram, "SetupFsr1", E_FAIL), 1;

  movratest::CallLog log;
  movratest::MockCommandList stand{log, "list"};
  CommandRecorder recorder;
  recorder.immediate = false;
  recorder.commandList = &stand;
  RecordingState state;
  state.recorder = &recorder;
  DrawContext context;
  context.recordingState = &state;
  std::unique_ptr<uint32_t[]> registers(new uint32_t[kRegisterCount]());
  context.registerFile = registers.get();
  registers[0x2000] = __builtin_bswap32(1280);  // the surface pitch the guest-to-host scale reads

  if (scenario == "gpu") return GpuRounds(context, recorder, count);

  // The textures the passes read and write, made before the measured calls.
  Shrink(853, 480);
  UpscaleImageFsr1(context, kFront);
  ComPtr<ID3D12Resource> source, target;
  const D3D12_HEAP_PROPERTIES heap = HeapProperties(D3D12_HEAP_TYPE_DEFAULT);
  const D3D12_RESOURCE_DESC desc = Texture2DDesc(1280, 720, DXGI_FORMAT_R8G8B8A8_UNORM, 1,
                                                 D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
  ID3D12Device* device = RendererState().device;
  HRESULT hr = device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc,
                                               D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE,
                                               nullptr, IID_PPV_ARGS(&source));
  if (SUCCEEDED(hr))
    hr = device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc,
                                         D3D12_RESOURCE_STATE_UNORDERED_ACCESS, nullptr,
                                         IID_PPV_ARGS(&target));
  if (FAILED(hr)) return movratest::BenchFail(kProgram, "CreateCommittedResource", hr), 1;
  // The pass's depth surface (its views are never read: the list is a stand-in).
  ComPtr<ID3D12Resource> depth;
  const D3D12_RESOURCE_DESC depthDesc =
      Texture2DDesc(1280, 720, DXGI_FORMAT_D32_FLOAT_S8X24_UINT, 1,
                    D3D12_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL);
  hr = device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &depthDesc,
                                       D3D12_RESOURCE_STATE_DEPTH_WRITE, nullptr,
                                       IID_PPV_ARGS(&depth));
  if (FAILED(hr)) return movratest::BenchFail(kProgram, "CreateCommittedResource(depth)", hr), 1;
  state.depthResource = depth;
  RescaleSceneDepth(context, 2.0f / 3.0f);
  for (uint32_t i = 0; i < 256; ++i) StoreGammaLut(i, (1023 - 4 * i) << 10);  // inverted
  RunGammaPass(context, source.Get(), 6);
  recorder.DirectList();
  log.Clear();

  if (scenario == "upscale") {
    Measure(recorder, log, count, [&] { UpscaleImageFsr1(context, kFront); },
            [] { Shrink(853, 480); });
  } else if (scenario == "compute") {
    ID3D12PipelineState* copy = Fsr1PipelineState(Fsr1Pipeline::kOffsetCopy);
    Measure(recorder, log, count,
            [&] { RunComputePass(context, copy, source.Get(), target.Get(), desc, 0.0f); }, [] {});
  } else if (scenario == "rescale") {
    Measure(recorder, log, count, [&] { RescaleSceneDepth(context, 2.0f / 3.0f); }, [] {});
  } else if (scenario == "gamma") {
    Measure(recorder, log, count, [&] { RunGammaPass(context, source.Get(), 6); }, [] {});
  } else {
    std::fprintf(stderr, "%s: no scenario %s\n", kProgram, scenario.c_str());
    return 2;
  }
  std::printf("%u calls\n", count);
  return 0;
}
