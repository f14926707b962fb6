// The scene's depth and stencil rescale on Wine's device: a depth-stencil surface cleared to a
// pattern of rectangles, rescaled by RescaleSceneDepth on an immediate recorder over a real list
// (its calls seen through a tee), then both planes copied out and compared pixel for pixel with
// the point-sampling rule; the conditions that leave the surface alone; the copy kept across
// calls; the once-a-process build and its lines.
#include <gtest/gtest.h>

#include <windows.h>
#include <wrl/client.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "command_processor/draw_context.h"
#include "command_processor/register_file.h"
#include "common/config.h"
#include "d3d12/d3d12_extra.h"
#include "d3d12/d3d12_transition.h"
#include "d3d12/resource_desc.h"
#include "edram/blit_pipelines.h"
#include "presenter/device.h"
#include "renderer/command_recorder.h"
#include "renderer/frame_begin.h"
#include "renderer/frame_slot.h"
#include "renderer/renderer.h"
#include "renderer/renderer_globals.h"
#include "renderer/resource_counts.h"
#include "support/d3d12_readback.h"
#include "support/forwarding_device.h"
#include "support/live_switch.h"
#include "support/log_text.h"
#include "support/mock_command_list.h"
#include "support/tee_command_list.h"
#include "upscaling/depth_rescale.h"

namespace {

using Microsoft::WRL::ComPtr;
using namespace quab2gpu;

constexpr uint32_t kSurfaceWidth = 256;
constexpr uint32_t kSurfaceHeight = 128;
// The output is smaller than the surface, as the host surfaces are taller than the output.
constexpr uint32_t kOutputWidth = 200;
constexpr uint32_t kOutputHeight = 100;

uint32_t Bits(float v) {
  uint32_t b;
  std::memcpy(&b, &v, 4);
  return b;
}

// The draws the trace hook saw: root signature and pipeline of each.
struct SeenDraw {
  ID3D12RootSignature* root;
  ID3D12PipelineState* pipeline;
};
std::vector<SeenDraw>& SeenDraws() {
  static std::vector<SeenDraw> draws;
  return draws;
}
void NoteDraw(ID3D12RootSignature* root, ID3D12PipelineState* pipeline, const void*) {
  SeenDraws().push_back({root, pipeline});
}

// The renderer objects the step uses over the process's device (behind a forwarding device, so
// that a test can make a creation fail): the view heap's slot areas, a root signature standing
// for the draw's, the blits' root signature; and a drawing thread whose recorder is immediate
// over a tee of a real list, with a colour target and depth surfaces of the test's own bound in
// its recording state.
class RescaleDevice {
 public:
  static RescaleDevice& Get() {
    static RescaleDevice* device = new RescaleDevice;
    return *device;
  }

  ID3D12Device* device = nullptr;
  ID3D12CommandQueue* queue = nullptr;
  movratest::ForwardingDevice forwarding{GetDevice()};
  ComPtr<ID3D12CommandAllocator> allocator;
  ComPtr<ID3D12GraphicsCommandList> list;
  ComPtr<ID3D12RootSignature> drawRoot;
  ComPtr<ID3D12DescriptorHeap> rtvHeap;
  ComPtr<ID3D12DescriptorHeap> dsvHeap;
  ComPtr<ID3D12Resource> colour;
  movratest::CallLog log;
  movratest::MockCommandList observer{log, "list"};
  std::unique_ptr<movratest::TeeCommandList> tee;
  CommandRecorder recorder;
  RecordingState state;
  DrawContext context;
  std::unique_ptr<uint32_t[]> registers{new uint32_t[kRegisterCount]()};
  bool open = false;  // the list is recording

  // A fresh list bound to the recorder with the view heap set and the slot's views unused; then
  // the log starts empty.
  void Begin() {
    if (open) Finish();
    EXPECT_HRESULT_SUCCEEDED(allocator->Reset());
    EXPECT_HRESULT_SUCCEEDED(list->Reset(allocator.Get(), nullptr));
    open = true;
    recorder.Bind(tee.get());
    ID3D12DescriptorHeap* heaps[] = {RendererState().viewHeap.Get()};
    recorder.Append(kOpHeaps, rec::Count{1}, heaps, sizeof heaps);
    CurrentFrameSlot().viewCount.store(0);
    log.Clear();
  }

  // The open list executed and waited for, without a read.
  void Finish() {
    recorder.DirectList();
    open = false;
    EXPECT_HRESULT_SUCCEEDED(list->Close());
    ComPtr<ID3D12Fence> fence;
    EXPECT_HRESULT_SUCCEEDED(device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(&fence)));
    EXPECT_HRESULT_SUCCEEDED(movratest::ExecuteAndWait(queue, list.Get(), fence.Get()));
  }

  // A depth-stencil surface as the EDRAM's (R32G8X24_TYPELESS, in DEPTH_WRITE) with its view at
  // `slot` of the test's DSV heap, bound in the recording state.
  ComPtr<ID3D12Resource> BindDepth(uint32_t width, uint32_t height, uint32_t slot) {
    const D3D12_HEAP_PROPERTIES heap = HeapProperties(D3D12_HEAP_TYPE_DEFAULT);
    const D3D12_RESOURCE_DESC desc = Texture2DDesc(width, height, DXGI_FORMAT_R32G8X24_TYPELESS, 1,
                                                   D3D12_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL);
    D3D12_CLEAR_VALUE clear{};
    clear.Format = DXGI_FORMAT_D32_FLOAT_S8X24_UINT;
    clear.DepthStencil = {1.0f, 0};
    ComPtr<ID3D12Resource> depth;
    EXPECT_HRESULT_SUCCEEDED(device->CreateCommittedResource(
        &heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_DEPTH_WRITE, &clear,
        IID_PPV_ARGS(&depth)));
    D3D12_DEPTH_STENCIL_VIEW_DESC view{};
    view.Format = DXGI_FORMAT_D32_FLOAT_S8X24_UINT;
    view.ViewDimension = D3D12_DSV_DIMENSION_TEXTURE2D;
    D3D12_CPU_DESCRIPTOR_HANDLE at = CpuHeapStart(dsvHeap.Get());
    at.ptr += slot * device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_DSV);
    device->CreateDepthStencilView(depth.Get(), &view, at);
    state.depthResource = depth;
    state.depthView = at.ptr;
    return depth;
  }

  // Depth and stencil cleared over `rect` (the whole surface when null).
  void ClearDepth(float depth, uint8_t stencil, const D3D12_RECT* rect = nullptr) {
    recorder.Append(kOpClearDsv,
                    rec::ClearDsv{state.depthView,
                                  D3D12_CLEAR_FLAG_DEPTH | D3D12_CLEAR_FLAG_STENCIL, depth,
                                  stencil, rect != nullptr ? 1u : 0u},
                    rect, rect != nullptr ? sizeof *rect : 0);
  }

  // The list's calls since Begin (or the last Calls).
  std::vector<std::string> Calls() {
    std::vector<std::string> lines = log.Lines();
    log.Clear();
    return lines;
  }

  // Both planes of the bound depth surface (in DEPTH_WRITE, left there) after everything
  // recorded so far, which closes and executes the list.
  void ReadPlanes(uint32_t width, uint32_t height, std::vector<float>* depths,
                  std::vector<uint8_t>* stencils) {
    ID3D12Resource* depth = state.depthResource.Get();
    recorder.DirectList();
    const D3D12_RESOURCE_DESC desc = ResourceDesc(depth);
    D3D12_PLACED_SUBRESOURCE_FOOTPRINT planes[2];
    UINT rows[2];
    UINT64 rowBytes[2];
    UINT64 total = 0;
    device->GetCopyableFootprints(&desc, 0, 2, 0, planes, rows, rowBytes, &total);
    ComPtr<ID3D12Resource> readback;
    ASSERT_HRESULT_SUCCEEDED(movratest::CreateReadbackBuffer(device, total, &readback));
    Transition(list.Get(), depth, D3D12_RESOURCE_STATE_DEPTH_WRITE,
               D3D12_RESOURCE_STATE_COPY_SOURCE);
    for (UINT plane = 0; plane < 2; ++plane) {
      D3D12_TEXTURE_COPY_LOCATION from{depth, D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX, {}};
      from.SubresourceIndex = plane;
      D3D12_TEXTURE_COPY_LOCATION to{readback.Get(), D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT, {}};
      to.PlacedFootprint = planes[plane];
      list->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
    }
    Transition(list.Get(), depth, D3D12_RESOURCE_STATE_COPY_SOURCE,
               D3D12_RESOURCE_STATE_DEPTH_WRITE);
    open = false;
    ASSERT_HRESULT_SUCCEEDED(list->Close());
    ComPtr<ID3D12Fence> fence;
    ASSERT_HRESULT_SUCCEEDED(device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(&fence)));
    ASSERT_HRESULT_SUCCEEDED(movratest::ExecuteAndWait(queue, list.Get(), fence.Get()));
    uint8_t* mapped = nullptr;
    const D3D12_RANGE range{0, static_cast<SIZE_T>(total)};
    ASSERT_HRESULT_SUCCEEDED(readback->Map(0, &range, reinterpret_cast<void**>(&mapped)));
    depths->assign(size_t{width} * height, 0.0f);
    stencils->assign(size_t{width} * height, 0);
    // Wine's layer copies plane 0 as whole texels (depth, then the stencil in the next word);
    // a driver that copies the planes apart gives 4-byte depths and the stencil in plane 1.
    const bool whole = planes[0].Footprint.RowPitch >= width * 8;
    for (uint32_t y = 0; y < height; ++y)
      for (uint32_t x = 0; x < width; ++x) {
        const uint8_t* d = mapped + planes[0].Offset + size_t{y} * planes[0].Footprint.RowPitch;
        const uint8_t* s = mapped + planes[1].Offset + size_t{y} * planes[1].Footprint.RowPitch;
        std::memcpy(&(*depths)[size_t{y} * width + x], d + (whole ? 8 : 4) * x, 4);
        (*stencils)[size_t{y} * width + x] = whole ? d[8 * x + 4] : s[x];
      }
    const D3D12_RANGE nothing{0, 0};
    readback->Unmap(0, &nothing);
  }

 private:
  RescaleDevice() {
    device = GetDevice();
    queue = GetCommandQueue();
    RendererObjects& objects = RendererState();
    objects.device = &forwarding;
    objects.queue = queue;
    RendererGlobalValues().ready.store(true);
    OpenFrameForTest();
    GetConfig().msaaSamples = 1;
    D3D12_DESCRIPTOR_HEAP_DESC views{D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV,
                                     kFrameSlotCount * kSlotViewDescriptors,
                                     D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
    EXPECT_HRESULT_SUCCEEDED(device->CreateDescriptorHeap(&views, IID_PPV_ARGS(&objects.viewHeap)));
    objects.viewDescriptorSize =
        device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
    D3D12_DESCRIPTOR_HEAP_DESC rtv{D3D12_DESCRIPTOR_HEAP_TYPE_RTV, 1,
                                   D3D12_DESCRIPTOR_HEAP_FLAG_NONE, 0};
    EXPECT_HRESULT_SUCCEEDED(device->CreateDescriptorHeap(&rtv, IID_PPV_ARGS(&rtvHeap)));
    D3D12_DESCRIPTOR_HEAP_DESC dsv{D3D12_DESCRIPTOR_HEAP_TYPE_DSV, 4,
                                   D3D12_DESCRIPTOR_HEAP_FLAG_NONE, 0};
    EXPECT_HRESULT_SUCCEEDED(device->CreateDescriptorHeap(&dsv, IID_PPV_ARGS(&dsvHeap)));
    D3D12_ROOT_SIGNATURE_DESC empty = {};
    empty.Flags = D3D12_ROOT_SIGNATURE_FLAG_ALLOW_INPUT_ASSEMBLER_INPUT_LAYOUT;
    ComPtr<ID3DBlob> blob, errors;
    EXPECT_HRESULT_SUCCEEDED(
        D3D12SerializeRootSignature(&empty, D3D_ROOT_SIGNATURE_VERSION_1, &blob, &errors));
    EXPECT_HRESULT_SUCCEEDED(device->CreateRootSignature(
        0, blob->GetBufferPointer(), blob->GetBufferSize(), IID_PPV_ARGS(&drawRoot)));
    objects.rootSignature = drawRoot;
    CreateBlitPipelines(device);
    FrameSlot& slot = CurrentFrameSlot();
    slot.viewBase = CurrentSlotIndex() * kSlotViewDescriptors;

    // The pass's colour target, bound beside the depth surfaces.
    const D3D12_HEAP_PROPERTIES heap = HeapProperties(D3D12_HEAP_TYPE_DEFAULT);
    const D3D12_RESOURCE_DESC colourDesc =
        Texture2DDesc(kSurfaceWidth, kSurfaceHeight, DXGI_FORMAT_R16G16B16A16_FLOAT, 1,
                      D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET);
    EXPECT_HRESULT_SUCCEEDED(device->CreateCommittedResource(
        &heap, D3D12_HEAP_FLAG_NONE, &colourDesc, D3D12_RESOURCE_STATE_RENDER_TARGET, nullptr,
        IID_PPV_ARGS(&colour)));
    device->CreateRenderTargetView(colour.Get(), nullptr, CpuHeapStart(rtvHeap.Get()));
    state.colourResource = colour;
    state.colourView = CpuHeapStart(rtvHeap.Get()).ptr;

    EXPECT_HRESULT_SUCCEEDED(device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT,
                                                            IID_PPV_ARGS(&allocator)));
    EXPECT_HRESULT_SUCCEEDED(device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT,
                                                       allocator.Get(), nullptr,
                                                       IID_PPV_ARGS(&list)));
    EXPECT_HRESULT_SUCCEEDED(list->Close());
    tee = std::make_unique<movratest::TeeCommandList>(list.Get(), &observer);
    CommandRecorder::Init(&recorder, tee.get(), true);
    state.recorder = &recorder;
    context.recordingState = &state;
    context.registerFile = registers.get();
  }
};

// The surface's pattern: a background, one texel of its own, a block at the top left, a block
// at the right edge of what the scaled area reads, and bands beyond the output area on the right
// and at the bottom, which a draw that overran the area would overwrite.
struct PatternRect {
  D3D12_RECT rect;
  float depth;
  uint8_t stencil;
};
constexpr float kBackgroundDepth = 0.25f;
constexpr uint8_t kBackgroundStencil = 0x3C;
const PatternRect kPattern[] = {
    {{50, 25, 51, 26}, 0.75f, 0x81},    // read by output pixel (101, 51) at half scale
    {{0, 0, 16, 8}, 0.5f, 0xFF},
    {{96, 40, 100, 50}, 0.875f, 0x42},
    {{200, 0, 256, 128}, 0.125f, 0x5A},  // right of the output area
    {{0, 100, 200, 128}, 0.625f, 0xA5},  // below it
};

struct Texel {
  float depth;
  uint8_t stencil;
};
Texel PatternAt(uint32_t x, uint32_t y) {
  Texel texel{kBackgroundDepth, kBackgroundStencil};
  for (const PatternRect& r : kPattern)
    if (static_cast<LONG>(x) >= r.rect.left && static_cast<LONG>(x) < r.rect.right &&
        static_cast<LONG>(y) >= r.rect.top && static_cast<LONG>(y) < r.rect.bottom)
      texel = {r.depth, r.stencil};
  return texel;
}

// What pixel (x, y) holds after a rescale at s0 over w x h: inside, the source texel at the
// pixel centre times s0 (the float product, truncated); outside, what it held.
Texel Expected(uint32_t x, uint32_t y, float s0, uint32_t w, uint32_t h) {
  if (x >= w || y >= h) return PatternAt(x, y);
  const float sx = (static_cast<float>(x) + 0.5f) * s0;
  const float sy = (static_cast<float>(y) + 0.5f) * s0;
  return PatternAt(static_cast<uint32_t>(sx), static_cast<uint32_t>(sy));
}

std::string Name(const std::string& call) {
  const size_t start = call.find(' ') + 1;
  return call.substr(start, call.find(' ', start) - start);
}

bool Recorded(const std::vector<std::string>& calls, const std::string& line) {
  for (const std::string& call : calls)
    if (call == line) return true;
  return false;
}

class DepthRescale : public ::testing::Test {
 protected:
  void SetUp() override {
    RescaleDevice& fixture = RescaleDevice::Get();
    fixture.forwarding.beforeGraphicsPipeline = nullptr;
    fixture.forwarding.createCommittedResource = nullptr;
    // The last test's list has run before its pipelines and copy are dropped.
    fixture.Begin();
    ResetDepthRescaleForTest();
    StoreOutputSize(kOutputWidth, kOutputHeight);
    SetAntiAliasingLevel(1);
  }
  void TearDown() override {
    RescaleDevice& fixture = RescaleDevice::Get();
    fixture.forwarding.beforeGraphicsPipeline = nullptr;
    fixture.forwarding.createCommittedResource = nullptr;
    InstallDrawHook(nullptr);
    SetAntiAliasingLevel(1);
  }

  // A depth surface bound and cleared to the pattern.
  ComPtr<ID3D12Resource> PatternSurface(uint32_t slot = 0) {
    RescaleDevice& fixture = RescaleDevice::Get();
    ComPtr<ID3D12Resource> depth = fixture.BindDepth(kSurfaceWidth, kSurfaceHeight, slot);
    fixture.ClearDepth(kBackgroundDepth, kBackgroundStencil);
    for (const PatternRect& r : kPattern) fixture.ClearDepth(r.depth, r.stencil, &r.rect);
    fixture.Calls();
    return depth;
  }
};

class DepthRescaleScales : public DepthRescale, public ::testing::WithParamInterface<float> {};

// The surface read back after the rescale matches the rule at every pixel: inside the output
// area the point-sampled source, outside it the surface as it was.
TEST_P(DepthRescaleScales, SurfaceIsRedrawnFromTheCopyInsideTheOutputArea) {
  const float s0 = GetParam();
  RescaleDevice& fixture = RescaleDevice::Get();
  PatternSurface();
  RescaleSceneDepth(fixture.context, s0);
  ASSERT_NE(DepthRescaleCopyTexture(), nullptr);

  std::vector<float> depths;
  std::vector<uint8_t> stencils;
  fixture.ReadPlanes(kSurfaceWidth, kSurfaceHeight, &depths, &stencils);
  ASSERT_EQ(depths.size(), size_t{kSurfaceWidth} * kSurfaceHeight);
  int wrong = 0;
  for (uint32_t y = 0; y < kSurfaceHeight && wrong < 6; ++y)
    for (uint32_t x = 0; x < kSurfaceWidth && wrong < 6; ++x) {
      const Texel expected = Expected(x, y, s0, kOutputWidth, kOutputHeight);
      const float depth = depths[size_t{y} * kSurfaceWidth + x];
      const uint8_t stencil = stencils[size_t{y} * kSurfaceWidth + x];
      if (depth != expected.depth || stencil != expected.stencil) {
        ++wrong;
        ADD_FAILURE() << "pixel " << x << "," << y << ": depth " << depth << " stencil "
                      << int{stencil} << ", expected " << expected.depth << " and "
                      << int{expected.stencil};
      }
    }
  if (s0 == 0.5f) {
    // The output pixel (101, 51) takes the texel (int(101.5 x 0.5), int(51.5 x 0.5)) = (50, 25),
    // stencil 0b10000001 whole; its neighbours on the right and below do not.
    EXPECT_EQ(depths[51 * kSurfaceWidth + 101], 0.75f);
    EXPECT_EQ(stencils[51 * kSurfaceWidth + 101], 0x81);
    EXPECT_EQ(stencils[51 * kSurfaceWidth + 102], kBackgroundStencil);
    EXPECT_EQ(stencils[52 * kSurfaceWidth + 101], kBackgroundStencil);
  }
}

INSTANTIATE_TEST_SUITE_P(RenderScales, DepthRescaleScales,
                         ::testing::Values(0.5f, std::bit_cast<float>(0x3F2AAAABu)),
                         [](const ::testing::TestParamInfo<float>& info) {
                           return info.param == 0.5f ? std::string("Half") : "TwoThirds";
                         });

// The list receives the copy, then the depth draw and the eight stencil draws under the blits'
// root signature, then the pass's targets and the draw root signature again.
TEST_F(DepthRescale, RecordsTheCopyAndNineDrawsInOrder) {
  RescaleDevice& fixture = RescaleDevice::Get();
  ComPtr<ID3D12Resource> depth = PatternSurface();
  SeenDraws().clear();
  InstallDrawHook(&NoteDraw);
  RescaleSceneDepth(fixture.context, 0.5f);
  InstallDrawHook(nullptr);
  const std::vector<std::string> calls = fixture.Calls();

  std::vector<std::string> expected = {
      "ResourceBarrier", "CopyResource", "ResourceBarrier", "OMSetRenderTargets",
      "SetGraphicsRootSignature", "SetGraphicsRootDescriptorTable", "IASetPrimitiveTopology",
      "RSSetViewports", "RSSetScissorRects", "SetGraphicsRoot32BitConstants", "SetPipelineState",
      "OMSetStencilRef", "DrawInstanced", "OMSetStencilRef"};
  for (int bit = 0; bit < 8; ++bit)
    for (const char* name : {"SetGraphicsRoot32BitConstants", "SetPipelineState", "DrawInstanced"})
      expected.push_back(name);
  for (const char* name : {"ResourceBarrier", "OMSetRenderTargets", "SetGraphicsRootSignature"})
    expected.push_back(name);
  std::vector<std::string> names;
  for (const std::string& call : calls) names.push_back(Name(call));
  EXPECT_EQ(names, expected) << testing::PrintToString(calls);
  ASSERT_EQ(calls.size(), expected.size());

  const RecordingState& state = fixture.state;
  const std::string half = std::to_string(Bits(0.5f));
  char line[256];
  std::snprintf(line, sizeof line, "list CopyResource %llx %llx",
                movratest::P(DepthRescaleCopyTexture()), movratest::P(depth.Get()));
  EXPECT_EQ(calls[1], line);
  std::snprintf(line, sizeof line, "list OMSetRenderTargets 0 none 0 %llx",
                static_cast<unsigned long long>(state.depthView));
  EXPECT_EQ(calls[3], line);
  std::snprintf(line, sizeof line, "list SetGraphicsRootSignature %llx",
                movratest::P(BlitRootSignature()));
  EXPECT_EQ(calls[4], line);
  const uint64_t views = GpuHeapStart(RendererState().viewHeap.Get()).ptr +
                         uint64_t{CurrentFrameSlot().viewBase} * RendererState().viewDescriptorSize;
  std::snprintf(line, sizeof line, "list SetGraphicsRootDescriptorTable 0 %llx",
                static_cast<unsigned long long>(views));
  EXPECT_EQ(calls[5], line);
  EXPECT_EQ(calls[6], "list IASetPrimitiveTopology 4");
  EXPECT_EQ(calls[8], "list RSSetScissorRects 1 [0 0 200 100]");
  EXPECT_EQ(calls[9], "list SetGraphicsRoot32BitConstants 1 6 " + half + " 0 0 0 0 0 0");
  EXPECT_EQ(calls[11], "list OMSetStencilRef 0");
  EXPECT_EQ(calls[12], "list DrawInstanced 3 1 0 0");
  EXPECT_EQ(calls[13], "list OMSetStencilRef 255");
  for (int bit = 0; bit < 8; ++bit)
    EXPECT_EQ(calls[14 + 3 * bit], "list SetGraphicsRoot32BitConstants 1 6 " + half + " " +
                                       std::to_string(bit) + " 0 0 0 0 0");
  std::snprintf(line, sizeof line, "list OMSetRenderTargets 1 %llx 0 %llx",
                static_cast<unsigned long long>(state.colourView),
                static_cast<unsigned long long>(state.depthView));
  EXPECT_EQ(calls[calls.size() - 2], line);
  std::snprintf(line, sizeof line, "list SetGraphicsRootSignature %llx",
                movratest::P(fixture.drawRoot.Get()));
  EXPECT_EQ(calls.back(), line);
  EXPECT_EQ(CurrentFrameSlot().viewCount.load(), 2u);

  // Nine draws under the blits' root signature, each with its own pipeline.
  ASSERT_EQ(SeenDraws().size(), 9u);
  for (size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(SeenDraws()[i].root, BlitRootSignature()) << i;
    ASSERT_NE(SeenDraws()[i].pipeline, nullptr) << i;
    for (size_t j = 0; j < i; ++j) EXPECT_NE(SeenDraws()[i].pipeline, SeenDraws()[j].pipeline);
  }
}

struct NoOpCase {
  const char* what;
  float s0;
  uint32_t samples;
  bool noDepth;
  bool switchOn;
  uint32_t viewsUsed;
  bool rescales;
};

// Each condition alone leaves the surface, the slot's views and the list as they were; with
// exactly two views left the step still runs.
TEST_F(DepthRescale, ConditionsThatLeaveTheSurfaceAlone) {
  const float nan = std::nanf("");
  const NoOpCase cases[] = {
      {"scene at full scale", 1.0f, 1, false, false, 0, false},
      {"scene at 0.9995", 0.9995f, 1, false, false, 0, false},
      {"a render scale of 0", 0.0f, 1, false, false, 0, false},
      {"a render scale that is no number", nan, 1, false, false, 0, false},
      {"anti-aliasing 2x", 0.5f, 2, false, false, 0, false},
      {"no depth surface bound", 0.5f, 1, true, false, 0, false},
      {"MOVRA_NO_DEPTH_RESCALE on", 0.5f, 1, false, true, 0, false},
      {"one view left", 0.5f, 1, false, false, kSlotViewDescriptors - 1, false},
      {"two views left", 0.5f, 1, false, false, kSlotViewDescriptors - 2, true},
      {"scene at 0.998", 0.998f, 1, false, false, 0, true},
  };
  RescaleDevice& fixture = RescaleDevice::Get();
  for (const NoOpCase& c : cases) {
    fixture.Begin();
    ComPtr<ID3D12Resource> depth = PatternSurface();
    if (c.noDepth) fixture.state.depthResource.Reset();
    SetAntiAliasingLevel(c.samples);
    CurrentFrameSlot().viewCount.store(c.viewsUsed);
    {
      std::unique_ptr<movratest::LiveSwitchOn> off;
      if (c.switchOn) off = std::make_unique<movratest::LiveSwitchOn>("MOVRA_NO_DEPTH_RESCALE");
      RescaleSceneDepth(fixture.context, c.s0);
    }
    SetAntiAliasingLevel(1);
    const std::vector<std::string> calls = fixture.Calls();
    if (c.rescales) {
      EXPECT_TRUE(Recorded(calls, "list DrawInstanced 3 1 0 0")) << c.what;
      EXPECT_EQ(CurrentFrameSlot().viewCount.load(), c.viewsUsed + 2) << c.what;
    } else {
      EXPECT_TRUE(calls.empty()) << c.what << ": " << testing::PrintToString(calls);
      EXPECT_EQ(CurrentFrameSlot().viewCount.load(), c.viewsUsed) << c.what;
    }
    if (c.noDepth) {
      fixture.state.depthResource = depth;
      continue;
    }
    // The surface: as it was, or redrawn by the rule where the step ran.
    std::vector<float> depths;
    std::vector<uint8_t> stencils;
    fixture.ReadPlanes(kSurfaceWidth, kSurfaceHeight, &depths, &stencils);
    ASSERT_EQ(depths.size(), size_t{kSurfaceWidth} * kSurfaceHeight);
    int wrong = 0;
    for (uint32_t y = 0; y < kSurfaceHeight && wrong < 3; ++y)
      for (uint32_t x = 0; x < kSurfaceWidth && wrong < 3; ++x) {
        const Texel expected =
            c.rescales ? Expected(x, y, c.s0, kOutputWidth, kOutputHeight) : PatternAt(x, y);
        const size_t at = size_t{y} * kSurfaceWidth + x;
        if (depths[at] != expected.depth || stencils[at] != expected.stencil) {
          ++wrong;
          ADD_FAILURE() << c.what << ": pixel " << x << "," << y << " depth " << depths[at]
                        << " stencil " << int{stencils[at]};
        }
      }
  }
}

// The copy is kept while the surface keeps its size and format, and replaced (the old one to the
// slot's deferred releases) when another size comes; each creation is counted.
TEST_F(DepthRescale, CopyIsReusedAtTheSameSizeAndReplacedAtANewOne) {
  RescaleDevice& fixture = RescaleDevice::Get();
  TakeResourceCountsByKind();
  PatternSurface();
  RescaleSceneDepth(fixture.context, 0.5f);
  ID3D12Resource* first = DepthRescaleCopyTexture();
  ASSERT_NE(first, nullptr);
  const D3D12_RESOURCE_DESC desc = ResourceDesc(first);
  EXPECT_EQ(desc.Width, kSurfaceWidth);
  EXPECT_EQ(desc.Height, kSurfaceHeight);
  EXPECT_EQ(desc.Format, DXGI_FORMAT_R32G8X24_TYPELESS);
  EXPECT_EQ(desc.Flags, D3D12_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL);

  // Another surface of the same size and format: the same copy.
  fixture.Begin();
  PatternSurface(1);
  RescaleSceneDepth(fixture.context, 0.5f);
  EXPECT_EQ(DepthRescaleCopyTexture(), first);
  EXPECT_TRUE(Recorded(fixture.Calls(), "list DrawInstanced 3 1 0 0"));

  // A surface of another size: a new copy of that size.
  fixture.Begin();
  const size_t deferred = CurrentFrameSlot().deferredReleases.size();
  fixture.BindDepth(128, 64, 2);
  fixture.ClearDepth(0.5f, 7);
  fixture.Calls();
  RescaleSceneDepth(fixture.context, 0.5f);
  ID3D12Resource* second = DepthRescaleCopyTexture();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(ResourceDesc(second).Width, 128u);
  EXPECT_EQ(ResourceDesc(second).Height, 64u);
  ASSERT_EQ(CurrentFrameSlot().deferredReleases.size(), deferred + 1);
  ComPtr<ID3D12Resource> released;
  ASSERT_HRESULT_SUCCEEDED(CurrentFrameSlot().deferredReleases.back().As(&released));
  EXPECT_EQ(released.Get(), first);
  // The smaller surface's scaled area is all of it.
  EXPECT_TRUE(Recorded(fixture.Calls(), "list RSSetScissorRects 1 [0 0 128 64]"));

  const std::map<std::string, uint32_t> counts = TakeResourceCountsByKind();
  ASSERT_EQ(counts.count("depth rescale copy"), 1u);
  EXPECT_EQ(counts.at("depth rescale copy"), 2u);
}

// A copy that cannot be made ends this call's rescale silently; the next call makes it.
TEST_F(DepthRescale, FailedCopyCreationSkipsTheRescale) {
  RescaleDevice& fixture = RescaleDevice::Get();
  PatternSurface();
  int attempts = 0;
  fixture.forwarding.createCommittedResource = [&attempts](const D3D12_RESOURCE_DESC&,
                                                           D3D12_RESOURCE_STATES,
                                                           const D3D12_CLEAR_VALUE*, REFIID,
                                                           void** out) -> HRESULT {
    ++attempts;
    *out = nullptr;
    return E_OUTOFMEMORY;
  };
  const size_t mark = movratest::LogMark();
  RescaleSceneDepth(fixture.context, 0.5f);
  fixture.forwarding.createCommittedResource = nullptr;
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(DepthRescaleCopyTexture(), nullptr);
  EXPECT_TRUE(fixture.Calls().empty());
  EXPECT_EQ(CurrentFrameSlot().viewCount.load(), 0u);
  EXPECT_TRUE(movratest::LinesSince(mark, "renderer: scene depth and stencil").empty());

  RescaleSceneDepth(fixture.context, 0.5f);
  EXPECT_NE(DepthRescaleCopyTexture(), nullptr);
  EXPECT_TRUE(Recorded(fixture.Calls(), "list DrawInstanced 3 1 0 0"));
}

// The build runs once: "ready" and the scaled-up line the first time, nothing more later.
TEST_F(DepthRescale, BuildAndScaledLinesOnce) {
  RescaleDevice& fixture = RescaleDevice::Get();
  PatternSurface();
  const size_t mark = movratest::LogMark();
  RescaleSceneDepth(fixture.context, 0.5f);
  RescaleSceneDepth(fixture.context, 0.5f);
  EXPECT_EQ(movratest::LinesSince(mark, "renderer: scene depth"),
            (std::vector<std::string>{
                "renderer: scene depth rescale ready",
                "renderer: scene depth and stencil scaled up to 200x100 after the upscale (scene "
                "at 50%)"}));
}

// A pipeline that cannot be made leaves the step off for the process, built once: one line, and
// no later call tries again or records anything.
TEST_F(DepthRescale, FailedPipelineDisablesTheStepForTheProcess) {
  RescaleDevice& fixture = RescaleDevice::Get();
  PatternSurface();
  int pipelines = 0;
  fixture.forwarding.beforeGraphicsPipeline =
      [&pipelines](const D3D12_GRAPHICS_PIPELINE_STATE_DESC&) -> HRESULT {
    return ++pipelines == 4 ? E_INVALIDARG : S_OK;
  };
  const size_t mark = movratest::LogMark();
  RescaleSceneDepth(fixture.context, 0.5f);
  EXPECT_EQ(pipelines, 4);
  RescaleSceneDepth(fixture.context, 0.5f);
  EXPECT_EQ(pipelines, 4);
  EXPECT_EQ(movratest::LinesSince(mark, "renderer: scene depth"),
            (std::vector<std::string>{
                "renderer: scene depth rescale unavailable (shader or pipeline failed)"}));
  EXPECT_TRUE(fixture.Calls().empty());
  EXPECT_EQ(DepthRescaleCopyTexture(), nullptr);
  EXPECT_EQ(CurrentFrameSlot().viewCount.load(), 0u);
}

// The build on its own: all nine, or none at the first failure.
TEST_F(DepthRescale, PipelinesAreAllOrNothing) {
  RescaleDevice& fixture = RescaleDevice::Get();
  ID3D12PipelineState* made[kDepthRescalePipelineCount];
  ASSERT_TRUE(CreateDepthRescalePipelines(&fixture.forwarding, BlitRootSignature(), made));
  for (ID3D12PipelineState* pipeline : made) {
    ASSERT_NE(pipeline, nullptr);
    pipeline->Release();
  }
  for (int failing : {1, 2, 9}) {
    int count = 0;
    std::vector<D3D12_GRAPHICS_PIPELINE_STATE_DESC> descs;
    fixture.forwarding.beforeGraphicsPipeline =
        [&](const D3D12_GRAPHICS_PIPELINE_STATE_DESC& desc) -> HRESULT {
      descs.push_back(desc);
      return ++count == failing ? E_FAIL : S_OK;
    };
    EXPECT_FALSE(CreateDepthRescalePipelines(&fixture.forwarding, BlitRootSignature(), made))
        << failing;
    EXPECT_EQ(count, failing);
    for (ID3D12PipelineState* pipeline : made) EXPECT_EQ(pipeline, nullptr) << failing;
    if (failing != 9) continue;
    // The descriptions: the depth pipeline writes depth always; each stencil one only its bit.
    const D3D12_DEPTH_STENCIL_DESC& d = descs[0].DepthStencilState;
    EXPECT_TRUE(d.DepthEnable && d.StencilEnable);
    EXPECT_EQ(d.DepthWriteMask, D3D12_DEPTH_WRITE_MASK_ALL);
    EXPECT_EQ(d.DepthFunc, D3D12_COMPARISON_FUNC_ALWAYS);
    EXPECT_EQ(d.StencilWriteMask, 0xFF);
    for (int bit = 0; bit < 8; ++bit) {
      const D3D12_GRAPHICS_PIPELINE_STATE_DESC& s = descs[1 + bit];
      // Depth is only compared (EQUAL), never written.
      EXPECT_TRUE(s.DepthStencilState.DepthEnable) << bit;
      EXPECT_EQ(s.DepthStencilState.DepthFunc, D3D12_COMPARISON_FUNC_EQUAL) << bit;
      EXPECT_EQ(s.DepthStencilState.DepthWriteMask, D3D12_DEPTH_WRITE_MASK_ZERO) << bit;
      EXPECT_EQ(s.DepthStencilState.StencilWriteMask, 1 << bit) << bit;
      EXPECT_EQ(s.DepthStencilState.StencilReadMask, 0xFF) << bit;
      EXPECT_EQ(s.DepthStencilState.FrontFace.StencilPassOp, D3D12_STENCIL_OP_REPLACE) << bit;
      EXPECT_EQ(s.DepthStencilState.BackFace.StencilFunc, D3D12_COMPARISON_FUNC_ALWAYS) << bit;
      EXPECT_EQ(s.NumRenderTargets, 0u) << bit;
      EXPECT_EQ(s.DSVFormat, DXGI_FORMAT_D32_FLOAT_S8X24_UINT) << bit;
      EXPECT_EQ(s.pRootSignature, BlitRootSignature()) << bit;
    }
  }
  fixture.forwarding.beforeGraphicsPipeline = nullptr;
}

}  // namespace
