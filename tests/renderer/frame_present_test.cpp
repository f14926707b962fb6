// The frame end on Wine's device: a 1280 x 720 RGBA8 front image found in a stand-in resolved-image
// map is blitted into the presenter's back buffer and presented, and the back buffer holds its
// texels. Runs in a child with its own window, device and renderer.
#include <gtest/gtest.h>

#include <windows.h>

#include "d3d12/d3d12_extra.h"
#include <wrl/client.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "command_processor/draw_context.h"
#include "common/config.h"
#include "common/log.h"
#include "d3d12/d3d12_transition.h"
#include "d3d12/resource_desc.h"
#include "edram/resolved_images.h"
#include "presenter/device.h"
#include "presenter/presenter.h"
#include "presenter/swap_chain.h"
#include "renderer/frame_end.h"
#include "renderer/frame_slot.h"
#include "renderer/renderer.h"
#include "support/child_process.h"
#include "support/d3d12_readback.h"

namespace {

using namespace quab2gpu;
using Microsoft::WRL::ComPtr;

// The front image, the configured output and the read-back share this size, so the blit should map
// one texel to one pixel and texels can be compared exactly.
constexpr uint32_t kWidth = 1280;
constexpr uint32_t kHeight = 720;
// Below 0x20000000, so the mask in FindStandIn leaves it unchanged and the map key matches.
constexpr uint32_t kFrontAddress = 0x1F000000;

std::map<uint32_t, ResolvedImage>& StandInImages() {
  static std::map<uint32_t, ResolvedImage> images;
  return images;
}

const ResolvedImage* FindStandIn(uint32_t address) {
  // Only the low 29 bits select an image: 0xBF000000 and 0x1F000000 find the same entry. The
  // pointer stays good while the entry exists, since std::map does not move its nodes.
  auto found = StandInImages().find(address & 0x1FFFFFFF);
  return found != StandInImages().end() ? &found->second : nullptr;
}

// Red and green take the low bytes of x and y; blue takes x / 256 in its low nibble and y / 256 in
// its high one, so no two texels of the image are alike. Texel (1000, 600) has low bytes 0xE8 and
// 0x58 and blue 0x23, which gives 0xFF2358E8.
uint32_t Texel(uint32_t x, uint32_t y) {
  return (x & 255) | ((y & 255) << 8) | (((x >> 8) | ((y >> 8) << 4)) << 16) | 0xFF000000u;
}

// Runs `record` on a list of its own and waits for it.
template <typename Record>
bool RunOnQueue(Record record) {
  ID3D12Device* device = GetDevice();
  ComPtr<ID3D12CommandAllocator> allocator;
  ComPtr<ID3D12GraphicsCommandList> list;
  ComPtr<ID3D12Fence> fence;
  // A new command list is already open, so `record` can use it without a Reset.
  if (FAILED(device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT,
                                            IID_PPV_ARGS(&allocator))) ||
      FAILED(device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator.Get(), nullptr,
                                       IID_PPV_ARGS(&list))) ||
      FAILED(device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(&fence))))
    return false;
  record(list.Get());
  list->Close();
  ID3D12CommandList* lists[] = {list.Get()};
  GetCommandQueue()->ExecuteCommandLists(1, lists);
  // The signal is queued behind the list, so the fence goes from 0 to 1 only once the GPU has
  // finished the recorded work.
  GetCommandQueue()->Signal(fence.Get(), 1);
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  fence->SetEventOnCompletion(1, event);
  // The wait is bounded at ten seconds, so a hung queue gives false and not a test that never
  // ends.
  const bool done = WaitForSingleObject(event, 10000) == WAIT_OBJECT_0;
  CloseHandle(event);
  return done;
}

// Describes the whole image as rows in a buffer, from offset 0. D3D12 wants the row pitch to be a
// multiple of 256; 1280 texels of 4 bytes make 5120, which is 20 * 256. The upload and the
// read-back both use this layout.
D3D12_TEXTURE_COPY_LOCATION Footprint(ID3D12Resource* buffer, uint32_t rowPitch) {
  D3D12_TEXTURE_COPY_LOCATION location{};
  location.pResource = buffer;
  location.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
  location.PlacedFootprint.Footprint = {DXGI_FORMAT_R8G8B8A8_UNORM, kWidth, kHeight, 1, rowPitch};
  return location;
}

D3D12_TEXTURE_COPY_LOCATION Subresource0(ID3D12Resource* texture) {
  D3D12_TEXTURE_COPY_LOCATION location{};
  location.pResource = texture;
  location.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
  location.SubresourceIndex = 0;
  return location;
}

// The front image, filled with texels that name their position, left in the shader-resource
// state a resolve leaves it in.
ComPtr<ID3D12Resource> MakeFrontImage() {
  ID3D12Device* device = GetDevice();
  const D3D12_HEAP_PROPERTIES heap = HeapProperties(D3D12_HEAP_TYPE_DEFAULT);
  D3D12_RESOURCE_DESC desc = Texture2DDesc(kWidth, kHeight, DXGI_FORMAT_R8G8B8A8_UNORM);
  ComPtr<ID3D12Resource> image;
  // Created as a copy destination, so the upload copy below needs no barrier before it.
  if (FAILED(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc,
                                             D3D12_RESOURCE_STATE_COPY_DEST, nullptr,
                                             IID_PPV_ARGS(&image))))
    return nullptr;
  const uint32_t rowPitch = movratest::ReadbackRowPitch(kWidth);
  D3D12_HEAP_PROPERTIES uploadHeap{};
  uploadHeap.Type = D3D12_HEAP_TYPE_UPLOAD;
  D3D12_RESOURCE_DESC bufferDesc{};
  bufferDesc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
  // A buffer has no rows of its own: its size goes in Width and Height must be 1. At a pitch of
  // 5120 that is 3686400 bytes.
  bufferDesc.Width = uint64_t{rowPitch} * kHeight;
  bufferDesc.Height = 1;
  bufferDesc.DepthOrArraySize = 1;
  bufferDesc.MipLevels = 1;
  bufferDesc.SampleDesc.Count = 1;
  bufferDesc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
  ComPtr<ID3D12Resource> upload;
  if (FAILED(device->CreateCommittedResource(&uploadHeap, D3D12_HEAP_FLAG_NONE, &bufferDesc,
                                             D3D12_RESOURCE_STATE_GENERIC_READ, nullptr,
                                             IID_PPV_ARGS(&upload))))
    return nullptr;
  uint8_t* mapped = nullptr;
  if (FAILED(upload->Map(0, nullptr, reinterpret_cast<void**>(&mapped)))) return nullptr;
  for (uint32_t y = 0; y < kHeight; ++y)
    for (uint32_t x = 0; x < kWidth; ++x) {
      const uint32_t texel = Texel(x, y);
      std::memcpy(mapped + size_t{y} * rowPitch + size_t{x} * 4, &texel, 4);
    }
  upload->Unmap(0, nullptr);
  // RunOnQueue returns after the GPU is done, which lets the upload buffer be released when this
  // function ends. The lambda may capture by reference for the same reason.
  const bool done = RunOnQueue([&](ID3D12GraphicsCommandList* list) {
    D3D12_TEXTURE_COPY_LOCATION dst = Subresource0(image.Get());
    D3D12_TEXTURE_COPY_LOCATION src = Footprint(upload.Get(), rowPitch);
    list->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
    // 0xC0 joins the pixel (0x80) and non-pixel (0x40) shader-resource states.
    Transition(list, image.Get(), D3D12_RESOURCE_STATE_COPY_DEST,
               static_cast<D3D12_RESOURCE_STATES>(0xC0));
  });
  return done ? image : nullptr;
}

bool WaitForPresenter() {
  // Counts only the time asked of Sleep, so the limit is 4000 polls and the real wait can pass 20
  // seconds.
  for (int waited = 0; waited < 20000; waited += 5) {
    if (PresenterReady()) return true;
    Sleep(5);
  }
  return false;
}

// Prints "name=value" lines for the parent.
MOVRA_CHILD(present_front) {
  // Each step that can fail returns its own code, 3 to 8, so the parent's exit code check tells
  // where the child stopped. The settings are written before StartPresenter runs.
  Config& config = GetConfig();
  config.fullscreen = 0;
  config.outputWidth = kWidth;
  config.outputHeight = kHeight;
  config.windowTitle = L"Movra frame end test";
  StartPresenter();
  if (!WaitForPresenter()) return 3;
  DrawContext context;
  // No picture is expected from this draw with zero arguments; what counts is that the renderer
  // reports ready after it.
  RendererEntryTable().draw(context, 0, 0, 0);
  if (!RendererReady()) return 4;

  ComPtr<ID3D12Resource> front = MakeFrontImage();
  if (!front) return 5;
  StandInImages()[kFrontAddress] =
      ResolvedImage{.resource = front.Get(), .width = kWidth, .rows = kHeight,
                    .format = DXGI_FORMAT_R8G8B8A8_UNORM, .guestFormat = 6};
  // Only the image lookup is replaced; the other steps of the frame end stay the system's. `front`
  // lives until the child returns, past the frame that reads it.
  FrameEndSteps steps = SystemFrameEndSteps();
  steps.findResolvedImage = FindStandIn;
  InstallFrameEndSteps(steps);

  // Both indices are read before the swap, because it moves them on. Afterwards the current index
  // names the next back buffer, not the one that was just filled.
  const uint32_t backIndex = CurrentSwapChain()->GetCurrentBackBufferIndex();
  const uint32_t slot = CurrentSlotIndex();
  RendererEntryTable().swapFrame(context, 1, kFrontAddress);
  std::printf("presented=%d\n",
              CurrentSwapChain()->GetCurrentBackBufferIndex() != backIndex ? 1 : 0);
  std::printf("slot_moved=%d\n", CurrentSlotIndex() != slot ? 1 : 0);

  // The read-back runs on the same queue, behind the frame.
  const uint32_t rowPitch = movratest::ReadbackRowPitch(kWidth);
  ComPtr<ID3D12Resource> readback;
  if (FAILED(movratest::CreateReadbackBuffer(GetDevice(), uint64_t{rowPitch} * kHeight,
                                             &readback)))
    return 6;
  ID3D12Resource* back = BackBuffer(backIndex);
  const bool read = RunOnQueue([&](ID3D12GraphicsCommandList* list) {
    // A presented buffer is in the PRESENT state, so it must become a copy source first and go
    // back afterwards for its next use in the swap chain.
    Transition(list, back, D3D12_RESOURCE_STATE_PRESENT, D3D12_RESOURCE_STATE_COPY_SOURCE);
    D3D12_TEXTURE_COPY_LOCATION dst = Footprint(readback.Get(), rowPitch);
    D3D12_TEXTURE_COPY_LOCATION src = Subresource0(back);
    list->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
    Transition(list, back, D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_PRESENT);
  });
  if (!read) return 7;
  // The read-back was queued behind the frame and has completed, so the frame's own fence must
  // have reached the value stored in its slot.
  std::printf("fence_passed=%d\n", RendererState().frameFence->GetCompletedValue() >=
                                           FrameSlotAt(slot).fenceValue
                                       ? 1
                                       : 0);
  uint8_t* pixels = nullptr;
  if (FAILED(readback->Map(0, nullptr, reinterpret_cast<void**>(&pixels)))) return 8;
  uint32_t wrong = 0;
  for (uint32_t y = 0; y < kHeight; ++y)
    for (uint32_t x = 0; x < kWidth; ++x) {
      uint32_t texel = 0;
      std::memcpy(&texel, pixels + size_t{y} * rowPitch + size_t{x} * 4, 4);
      // An exact comparison, alpha included: any scaling, filtering or swapped channel in the blit
      // raises the count.
      if (texel != Texel(x, y)) ++wrong;
    }
  readback->Unmap(0, nullptr);
  std::printf("wrong_texels=%u\n", wrong);
  WaitLogDrained();
  return 0;
}

TEST(FramePresent, FrontImageIsBlittedIntoTheBackBufferAndPresented) {
  const movratest::ChildResult result =
      movratest::RunChild("present_front", {}, {{"MOVRA_HEADLESS", std::nullopt},
                                                {"MOVRA_NO_RENDER", std::nullopt},
                                                {"MOVRA_RING_MB", "16"}});
  // The exit code comes first, since the printed facts mean little if the child stopped early.
  ASSERT_EQ(result.exitCode, 0) << result.err;
  for (const char* fact : {"presented=1\n", "slot_moved=1\n", "fence_passed=1\n",
                           "wrong_texels=0\n"})
    EXPECT_NE(result.out.find(fact), std::string::npos) << fact << result.out << result.err;
}

}  // namespace
