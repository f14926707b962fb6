// Both write-back paths on Wine's device, from a resolve's record to guest memory: a resolved
// image's texture filled with known texels, the renderer's queue, frame fence, main list and
// pooled lists as the renderer has them (the main recorder immediate over a real list), the
// host's answer from a callback of the case, and a physical view of the real size. The
// synchronous path writes only its rectangle and takes a new baseline; a band copy on the
// fence-ordered path writes only the band's rows once its record runs; a synchronous wait that
// runs out writes nothing and leaves the image to a fence-ordered record.
#include <gtest/gtest.h>

#include <windows.h>
#include <wrl/client.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "command_processor/draw_context.h"
#include "command_processor/register_file.h"
#include "common/host_table.h"
#include "d3d12/d3d12_extra.h"
#include "d3d12/d3d12_transition.h"
#include "edram/resolve_call.h"
#include "edram/resolve_writeback.h"
#include "edram/resolved_images.h"
#include "presenter/device.h"
#include "renderer/command_recorder.h"
#include "renderer/frame_begin.h"
#include "renderer/frame_counters.h"
#include "renderer/frame_slot.h"
#include "renderer/renderer.h"
#include "renderer/renderer_globals.h"
#include "renderer/submission.h"
#include "renderer/writeback.h"
#include "support/d3d12_readback.h"
#include "support/d3d12_upload.h"
#include "support/log_text.h"
#include "xenos/texture_format.h"

namespace quab2gpu {
namespace {

using Microsoft::WRL::ComPtr;
using movratest::LinesSince;
using movratest::LogMark;

constexpr uint64_t kViewBytes = 0x20000000;
constexpr uint32_t kGuestBytes = 4u << 20;
constexpr uint8_t kUntouched = 0xEE;

uint8_t* View() {
  static uint8_t* view =
      static_cast<uint8_t*>(VirtualAlloc(nullptr, kViewBytes, MEM_RESERVE, PAGE_NOACCESS));
  return view;
}

// The host's answer for the case.
WritebackPolicy& Answer() {
  static WritebackPolicy answer;
  return answer;
}
void AnsweringHost(WritebackPolicy* out, const ResolveInfo*) { *out = Answer(); }

// A texel of the filled image: its coordinates in R and G, the row's half in B.
uint32_t Texel(uint32_t x, uint32_t y, uint32_t hostHeight) {
  return (x & 0xFF) | (y & 0xFF) << 8 | (y < hostHeight / 2 ? 0x10u : 0x20u) << 16 | 0xFFu << 24;
}

class WritebackDevice : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RendererObjects& objects = RendererState();
    objects.device = GetDevice();
    objects.queue = GetCommandQueue();
    ID3D12Device* device = objects.device;
    ASSERT_NE(device, nullptr);
    ASSERT_HRESULT_SUCCEEDED(
        device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(&objects.frameFence)));
    RendererGlobalValues().nextFenceValue.store(1);
    D3D12_DESCRIPTOR_HEAP_DESC views{D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 16,
                                     D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
    ASSERT_HRESULT_SUCCEEDED(device->CreateDescriptorHeap(&views, IID_PPV_ARGS(&objects.viewHeap)));
    D3D12_DESCRIPTOR_HEAP_DESC rtv{D3D12_DESCRIPTOR_HEAP_TYPE_RTV, 64,
                                   D3D12_DESCRIPTOR_HEAP_FLAG_NONE, 0};
    ASSERT_HRESULT_SUCCEEDED(device->CreateDescriptorHeap(&rtv, IID_PPV_ARGS(&objects.rtvHeap)));
    D3D12_DESCRIPTOR_HEAP_DESC dsv{D3D12_DESCRIPTOR_HEAP_TYPE_DSV, 64,
                                   D3D12_DESCRIPTOR_HEAP_FLAG_NONE, 0};
    ASSERT_HRESULT_SUCCEEDED(device->CreateDescriptorHeap(&dsv, IID_PPV_ARGS(&objects.dsvHeap)));
    D3D12_ROOT_SIGNATURE_DESC empty = {};
    ComPtr<ID3DBlob> blob, errors;
    ASSERT_HRESULT_SUCCEEDED(
        D3D12SerializeRootSignature(&empty, D3D_ROOT_SIGNATURE_VERSION_1, &blob, &errors));
    ASSERT_HRESULT_SUCCEEDED(device->CreateRootSignature(
        0, blob->GetBufferPointer(), blob->GetBufferSize(), IID_PPV_ARGS(&objects.rootSignature)));
    StoreOutputSize(1280, 720);
    CommandRecorder::Init(&MainRecorder(), AcquirePooledList(), true);
    OpenFrameForTest();
  }

  void SetUp() override {
    ASSERT_NE(VirtualAlloc(View() + kKey, kGuestBytes, MEM_COMMIT, PAGE_READWRITE), nullptr);
    std::memset(View() + kKey, kUntouched, kGuestBytes);
    InstallHost(Host{.guestBase = View() - 0xA0000000u, .resolveWriteback = AnsweringHost});
    registers_.assign(kRegisterCount, 0);
    context_.registerFile = registers_.data();
  }
  void TearDown() override {
    SetWritebackFenceWaitForTest(nullptr);
    VirtualFree(View() + kKey, kGuestBytes, MEM_DECOMMIT);
  }

  // The image at kKey, guest width x rows, with a host texture of hostWidth x hostHeight RGBA8
  // holding Texel(x, y) (left in 0xC0, as the resolve leaves it).
  void MakeImage(uint32_t width, uint32_t rows, uint32_t hostWidth, uint32_t hostHeight) {
    ComPtr<ID3D12Resource> texture;
    {
      std::lock_guard<std::mutex> hold(ResolvedImageLock);
      ResolvedImage& image = GetResolvedImage(kKey);
      CreateResolveTarget(image, width, rows, hostWidth, hostHeight, kResolveFormatRgba8);
      image.bytesPerPixel = 4;
      image.baselineFrame = -5;
      image.stale = 1;
      texture = image.resource;
    }
    std::vector<uint32_t> texels(size_t{hostWidth} * hostHeight);
    for (uint32_t y = 0; y < hostHeight; ++y)
      for (uint32_t x = 0; x < hostWidth; ++x)
        texels[size_t{y} * hostWidth + x] = Texel(x, y, hostHeight);
    ID3D12GraphicsCommandList* list = AcquirePooledList();
    const auto rest = static_cast<D3D12_RESOURCE_STATES>(0xC0);
    Transition(list, texture.Get(), rest, D3D12_RESOURCE_STATE_COPY_DEST);
    ComPtr<ID3D12Resource> upload;
    ASSERT_HRESULT_SUCCEEDED(movratest::RecordTextureUpload(
        RendererState().device, list, texture.Get(), DXGI_FORMAT_R8G8B8A8_UNORM, hostWidth,
        hostHeight, 4, texels.data(), &upload));
    Transition(list, texture.Get(), D3D12_RESOURCE_STATE_COPY_DEST, rest);
    ASSERT_HRESULT_SUCCEEDED(list->Close());
    ExecuteAndWait(list);
  }

  // Executes `list` (null: only the pending batch) and waits until the GPU has done it.
  static void ExecuteAndWait(ID3D12GraphicsCommandList* list) {
    ID3D12CommandList* lists[] = {list};
    ExecuteLists(list != nullptr ? 1 : 0, list != nullptr ? lists : nullptr);
    RendererObjects& objects = RendererState();
    const uint64_t value = RendererGlobalValues().nextFenceValue.fetch_add(1);
    objects.queue->Signal(objects.frameFence.Get(), value);
    WaitQueueFence(value, INFINITE);
  }

  // What the main recorder recorded so far, executed; the recorder goes on on a new list.
  static void RunMainList() {
    ID3D12GraphicsCommandList* list = MainRecorder().DirectList();
    ASSERT_HRESULT_SUCCEEDED(list->Close());
    ExecuteAndWait(list);
    MainRecorder().Bind(AcquirePooledList());
  }

  ResolveCall Call(uint32_t width, uint32_t rows, uint32_t destInfo, GuestRect rect,
                   uint32_t bandRow = 0) {
    ResolveCall call;
    call.destBase = kKey + bandRow * width * 4;
    call.destInfo = destInfo;
    call.destFormat = (destInfo >> 7) & 63;
    call.rect = rect;
    call.destination.key = kKey;
    call.destination.width = width;
    call.destination.rows = rows;
    call.destination.bandRow = bandRow;
    return call;
  }

  // The guest pixel (x, y) of a tiled 4-byte image `width` wide, as stored (endian 0).
  static uint32_t GuestPixel(uint32_t x, uint32_t y, uint32_t width) {
    uint32_t pixel;
    std::memcpy(&pixel, View() + kKey + TiledOffset2D(x, y, (width + 31) & ~31u, 2), 4);
    return pixel;
  }

  static constexpr uint32_t kKey = 0x00100000;
  std::vector<uint32_t> registers_;
  DrawContext context_;
};

TEST_F(WritebackDevice, TheSynchronousPathWritesItsRectangleAndTakesABaseline) {
  constexpr uint32_t kWidth = 64, kRows = 32;
  MakeImage(kWidth, kRows, kWidth, kRows);
  Answer() = {kWritebackNow, 8, 4, 40, 20};
  const size_t mark = LogMark();
  ResolveWriteback(context_, Call(kWidth, kRows, 6u << 7, {0, 0, kWidth, kRows}));
  for (uint32_t y = 0; y < kRows; ++y)
    for (uint32_t x = 0; x < kWidth; ++x) {
      const bool inside = x >= 8 && x < 40 && y >= 4 && y < 20;
      ASSERT_EQ(GuestPixel(x, y, kWidth), inside ? Texel(x, y, kRows) : 0xEEEEEEEEu)
          << x << "," << y;
    }
  EXPECT_EQ(LinesSince(mark, "resolve: wrote"),
            std::vector<std::string>{
                "resolve: wrote 64x32 back to guest memory at 00100000 (format 6, endian 0, swap 0)"});
  std::lock_guard<std::mutex> hold(ResolvedImageLock);
  const ResolvedImage& image = GetResolvedImage(kKey);
  EXPECT_EQ(image.baselineFrame, static_cast<int64_t>(FrameCounter()));
  EXPECT_EQ(image.stale, 0);
}

// A copy of rows 360-720 of a 1280 x 720 image (a band: its surface row 0 is image row 360)
// under the default rectangle.
TEST_F(WritebackDevice, AFenceOrderedBandCopyWritesOnlyItsRows) {
  constexpr uint32_t kWidth = 1280, kRows = 720, kHostWidth = 64, kHostHeight = 36;
  MakeImage(kWidth, kRows, kHostWidth, kHostHeight);
  Answer() = {kWritebackFenced, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF};
  const uint32_t slot = CurrentSlotIndex();
  const uint64_t armed = ArmedWritebackCount(slot);
  ResolveWriteback(context_, Call(kWidth, kRows, 6u << 7, {0, 0, kWidth, 360}, 360));
  ASSERT_EQ(ArmedWritebackCount(slot), armed + 1);
  EXPECT_EQ(GuestPixel(0, 360, kWidth), 0xEEEEEEEEu) << "nothing before the record runs";
  RunMainList();
  RunSlotWritebacks(slot);
  for (uint32_t y = 0; y < kRows; ++y)
    for (uint32_t x = 0; x < kWidth; x += 7) {
      // Host row y x 36 / 720 and column x x 64 / 1280, of the box copied from host row 18 on.
      const uint32_t expected =
          y < 360 ? 0xEEEEEEEEu : Texel(x * kHostWidth / kWidth, y * kHostHeight / kRows, kHostHeight);
      ASSERT_EQ(GuestPixel(x, y, kWidth), expected) << x << "," << y;
    }
}

// The synchronous path's wait for the read-back runs out: nothing is read or written, the
// buffer waits for the slot's fence, and a fence-ordered record writes the image later.
TEST_F(WritebackDevice, ASynchronousWaitThatRunsOutWritesNothing) {
  constexpr uint32_t kWidth = 64, kRows = 32;
  MakeImage(kWidth, kRows, kWidth, kRows);
  Answer() = {kWritebackNow, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF};
  SetWritebackFenceWaitForTest([](uint64_t, uint32_t) { return false; });
  const uint32_t slot = CurrentSlotIndex();
  const uint64_t armed = ArmedWritebackCount(slot);
  const size_t releases = CurrentFrameSlot().deferredReleases.size();
  const size_t mark = LogMark();
  ResolveWriteback(context_, Call(kWidth, kRows, 6u << 7, {0, 0, kWidth, kRows}));
  // The GPU has long finished: the stand-in wait only said it had not.
  WaitQueueFence(RendererGlobalValues().nextFenceValue.load() - 1, INFINITE);
  for (uint32_t y = 0; y < kRows; ++y)
    for (uint32_t x = 0; x < kWidth; ++x) ASSERT_EQ(GuestPixel(x, y, kWidth), 0xEEEEEEEEu);
  EXPECT_TRUE(LinesSince(mark, "resolve: wrote").empty());
  EXPECT_EQ(LinesSince(mark, "resolve: write-back of"),
            std::vector<std::string>{"resolve: write-back of 00100000 waits for the GPU: written "
                                     "behind the fence instead"});
  EXPECT_EQ(CurrentFrameSlot().deferredReleases.size(), releases + 1);
  ASSERT_EQ(ArmedWritebackCount(slot), armed + 1);

  RunMainList();
  RunSlotWritebacks(slot);
  for (uint32_t y = 0; y < kRows; ++y)
    for (uint32_t x = 0; x < kWidth; ++x)
      ASSERT_EQ(GuestPixel(x, y, kWidth), Texel(x, y, kRows)) << x << "," << y;
}

// A draw piece's list runs only after every piece recorded: its resolve asked to write back at
// once arms a fence-ordered record instead of waiting for a copy that was not submitted.
TEST_F(WritebackDevice, APieceWritesBackBehindTheFence) {
  constexpr uint32_t kWidth = 64, kRows = 32;
  MakeImage(kWidth, kRows, kWidth, kRows);
  Answer() = {kWritebackNow, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF};
  RecordingState piece;
  piece.recorder = &MainRecorder();
  piece.inPiece = true;
  context_.recordingState = &piece;
  const uint32_t slot = CurrentSlotIndex();
  const uint64_t armed = ArmedWritebackCount(slot);
  const size_t mark = LogMark();
  ResolveWriteback(context_, Call(kWidth, kRows, 6u << 7, {0, 0, kWidth, kRows}));
  context_.recordingState = nullptr;
  EXPECT_TRUE(LinesSince(mark, "resolve: wrote").empty());
  ASSERT_EQ(ArmedWritebackCount(slot), armed + 1);
  EXPECT_EQ(GuestPixel(0, 0, kWidth), 0xEEEEEEEEu);

  RunMainList();
  RunSlotWritebacks(slot);
  for (uint32_t y = 0; y < kRows; ++y)
    for (uint32_t x = 0; x < kWidth; ++x)
      ASSERT_EQ(GuestPixel(x, y, kWidth), Texel(x, y, kRows)) << x << "," << y;
}

}  // namespace
}  // namespace quab2gpu
