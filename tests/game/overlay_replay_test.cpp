// The overlay's replay on a back buffer in the present state: a recording of two textures and an
// untextured draw read back, the scissor scaling, the retire list across presents, and a present
// whose slot the GPU still holds, which draws nothing.
#include "game/overlay.h"

#include <gtest/gtest.h>

#include <wrl/client.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "d3d12/d3d12_extra.h"
#include "d3d12/d3d12_transition.h"
#include "d3d12/resource_desc.h"
#include "game/overlay_recording.h"
#include "jovruntime/standin.h"
#include "support/d3d12_readback.h"

namespace {

using Microsoft::WRL::ComPtr;
using namespace quab2gpu;
using jov::ui::ImmediateDraw;
using jov::ui::ImmediateDrawBatch;
using jov::ui::ImmediateDrawer;
using jov::ui::ImmediateTexture;
using jov::ui::ImmediateVertex;
using jov::ui::UIDrawContext;

constexpr uint32_t kWidth = 64;
constexpr uint32_t kHeight = 32;

struct Rgba {
  uint8_t r, g, b, a;
};

uint32_t Pack(Rgba c) { return c.r | (c.g << 8) | (c.b << 16) | (uint32_t(c.a) << 24); }

// A quad of two triangles over [x0, x1) x [y0, y1), four vertices.
std::vector<ImmediateVertex> Quad(float x0, float y0, float x1, float y1, uint32_t colour) {
  return {{x0, y0, 0, 0, colour}, {x1, y0, 1, 0, colour}, {x0, y1, 0, 1, colour},
          {x1, y1, 1, 1, colour}};
}
const std::vector<uint16_t> kQuadIndices = {0, 1, 2, 2, 1, 3};

// What the game's callback runs at each present: a capture with its drawer, or nothing.
struct Game {
  std::unique_ptr<ImmediateDrawer> drawer{tq5_movra_create_overlay_drawer()};
  std::function<void(ImmediateDrawer&, UIDrawContext&)> script;
  bool show = true;
  int presents = 0;
};

void CaptureScript(void* user, UIDrawContext* context, uint32_t) {
  auto* game = static_cast<Game*>(user);
  game->script(*game->drawer, *context);
}

bool OnPresent(void* user, uint32_t width, uint32_t height) {
  auto* game = static_cast<Game*>(user);
  ++game->presents;
  if (game->script)
    tq5_movra_overlay_capture(game->drawer.get(), width, height, CaptureScript, game);
  return game->show;
}

// One frame of quads: each {quad, texture (may be null)} in a batch of its own, in a 64 x 32 space.
struct QuadDraw {
  std::vector<ImmediateVertex> vertices;
  ImmediateTexture* texture;
};
void DrawQuads(ImmediateDrawer& drawer, UIDrawContext& context, const std::vector<QuadDraw>& quads) {
  drawer.Begin(context, float(kWidth), float(kHeight));
  for (const QuadDraw& quad : quads) {
    ImmediateDrawBatch batch;
    batch.vertices = quad.vertices.data();
    batch.vertex_count = 4;
    batch.indices = kQuadIndices.data();
    batch.index_count = 6;
    drawer.StartBatch(batch);
    ImmediateDraw draw;
    draw.count = 6;
    draw.texture = quad.texture;
    drawer.DrawElements(draw);
    drawer.FinishBatch();
  }
  drawer.End();
}

std::unique_ptr<ImmediateTexture> SolidTexture(ImmediateDrawer& drawer, Rgba colour) {
  std::vector<uint8_t> pixels;
  for (int i = 0; i < 4; ++i) pixels.insert(pixels.end(), {colour.r, colour.g, colour.b, colour.a});
  return drawer.MakeTexture(2, 2, jov::ui::ImmediateTextureFilter::kLinear, false, pixels.data());
}

class OverlayReplay : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The overlay keeps the device of the first back buffer it sees: one device for the suite.
    D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, IID_PPV_ARGS(&device_));
    if (!device_) return;
    D3D12_COMMAND_QUEUE_DESC desc{};
    desc.Type = D3D12_COMMAND_LIST_TYPE_DIRECT;
    device_->CreateCommandQueue(&desc, IID_PPV_ARGS(&queue_));
    device_->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(&idle_));
  }
  static void TearDownTestSuite() {
    idle_.Reset();
    queue_.Reset();
    // The overlay keeps its own reference of the device.
    device_.Reset();
  }

  void SetUp() override {
    ASSERT_TRUE(device_ && queue_ && idle_);
    const D3D12_HEAP_PROPERTIES heap = HeapProperties(D3D12_HEAP_TYPE_DEFAULT);
    const D3D12_RESOURCE_DESC desc = Texture2DDesc(kWidth, kHeight, DXGI_FORMAT_R8G8B8A8_UNORM, 1,
                                                   D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET);
    ASSERT_HRESULT_SUCCEEDED(device_->CreateCommittedResource(
        &heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_PRESENT, nullptr,
        IID_PPV_ARGS(&backBuffer_)));
    Clear({0, 0, 255, 255});
    tq5_movra_set_overlay_callback(OnPresent, &game_);
  }

  void TearDown() override {
    tq5_movra_set_overlay_callback(nullptr, nullptr);
    DropPublishedRecording();
    SetOverlayFenceWaitLimit(1000);
    WaitIdle();
  }

  void WaitIdle() {
    const uint64_t value = ++idleValue_;
    queue_->Signal(idle_.Get(), value);
    HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    idle_->SetEventOnCompletion(value, done);
    ASSERT_EQ(WaitForSingleObject(done, 10000), WAIT_OBJECT_0);
    CloseHandle(done);
  }

  void Clear(Rgba colour) {
    ComPtr<ID3D12CommandAllocator> allocator;
    ComPtr<ID3D12GraphicsCommandList> list;
    ComPtr<ID3D12DescriptorHeap> heap;
    ASSERT_HRESULT_SUCCEEDED(
        device_->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_PPV_ARGS(&allocator)));
    ASSERT_HRESULT_SUCCEEDED(device_->CreateCommandList(
        0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator.Get(), nullptr, IID_PPV_ARGS(&list)));
    D3D12_DESCRIPTOR_HEAP_DESC heapDesc{};
    heapDesc.Type = D3D12_DESCRIPTOR_HEAP_TYPE_RTV;
    heapDesc.NumDescriptors = 1;
    ASSERT_HRESULT_SUCCEEDED(device_->CreateDescriptorHeap(&heapDesc, IID_PPV_ARGS(&heap)));
    const D3D12_CPU_DESCRIPTOR_HANDLE rtv = CpuHeapStart(heap.Get());
    device_->CreateRenderTargetView(backBuffer_.Get(), nullptr, rtv);
    Transition(list.Get(), backBuffer_.Get(), D3D12_RESOURCE_STATE_PRESENT,
               D3D12_RESOURCE_STATE_RENDER_TARGET);
    const float value[4] = {colour.r / 255.0f, colour.g / 255.0f, colour.b / 255.0f,
                            colour.a / 255.0f};
    list->ClearRenderTargetView(rtv, value, 0, nullptr);
    Transition(list.Get(), backBuffer_.Get(), D3D12_RESOURCE_STATE_RENDER_TARGET,
               D3D12_RESOURCE_STATE_PRESENT);
    ASSERT_HRESULT_SUCCEEDED(list->Close());
    ID3D12CommandList* lists[] = {list.Get()};
    queue_->ExecuteCommandLists(1, lists);
    WaitIdle();
  }

  void Present() { DrawOverlay(queue_.Get(), backBuffer_.Get()); }

  std::vector<uint32_t> ReadBack() {
    WaitIdle();
    std::vector<uint8_t> bytes;
    EXPECT_HRESULT_SUCCEEDED(movratest::ReadSubresource(
        device_.Get(), queue_.Get(), backBuffer_.Get(), 0, DXGI_FORMAT_R8G8B8A8_UNORM, kWidth,
        kHeight, 1, 4, D3D12_RESOURCE_STATE_PRESENT, &bytes));
    std::vector<uint32_t> texels(kWidth * kHeight);
    std::memcpy(texels.data(), bytes.data(), std::min(bytes.size(), texels.size() * 4));
    return texels;
  }

  static uint32_t At(const std::vector<uint32_t>& texels, uint32_t x, uint32_t y) {
    return texels[size_t(y) * kWidth + x];
  }

  static inline ComPtr<ID3D12Device> device_;
  static inline ComPtr<ID3D12CommandQueue> queue_;
  static inline ComPtr<ID3D12Fence> idle_;
  static inline uint64_t idleValue_ = 0;
  ComPtr<ID3D12Resource> backBuffer_;
  Game game_;
};

// Channels within 2 of each other (blending rounds either way).
bool Near(uint32_t got, Rgba want) {
  for (int i = 0; i < 4; ++i) {
    const int a = int((got >> (8 * i)) & 0xFF);
    const int b = int((Pack(want) >> (8 * i)) & 0xFF);
    if (a - b > 2 || b - a > 2) return false;
  }
  return true;
}

TEST_F(OverlayReplay, TwoTexturesAndAnUntexturedDrawLandOnTheBackBuffer) {
  auto red = SolidTexture(*game_.drawer, {255, 0, 0, 255});
  auto green = SolidTexture(*game_.drawer, {0, 255, 0, 128});
  game_.script = [&](ImmediateDrawer& drawer, UIDrawContext& context) {
    DrawQuads(drawer, context,
              {{Quad(0, 0, 32, 32, 0xFFFFFFFFu), red.get()},
               {Quad(32, 0, 64, 32, 0xFFFFFFFFu), green.get()},
               {Quad(56, 24, 64, 32, Pack({255, 255, 0, 255})), nullptr}});
  };
  Present();
  const std::vector<uint32_t> texels = ReadBack();
  EXPECT_TRUE(Near(At(texels, 4, 4), {255, 0, 0, 255})) << std::hex << At(texels, 4, 4);
  EXPECT_TRUE(Near(At(texels, 31, 31), {255, 0, 0, 255})) << std::hex << At(texels, 31, 31);
  // Half-transparent green over blue: colour by source alpha, alpha 128 + 255 x (1 - 128/255).
  EXPECT_TRUE(Near(At(texels, 40, 4), {0, 128, 127, 255})) << std::hex << At(texels, 40, 4);
  EXPECT_TRUE(Near(At(texels, 60, 28), {255, 255, 0, 255})) << std::hex << At(texels, 60, 28);
  EXPECT_TRUE(Near(At(texels, 40, 28), {0, 128, 127, 255})) << std::hex << At(texels, 40, 28);
}

TEST_F(OverlayReplay, CallbackThatSaysNoDropsTheRecording) {
  auto red = SolidTexture(*game_.drawer, {255, 0, 0, 255});
  game_.script = [&](ImmediateDrawer& drawer, UIDrawContext& context) {
    DrawQuads(drawer, context, {{Quad(0, 0, 64, 32, 0xFFFFFFFFu), red.get()}});
  };
  game_.show = false;
  Present();
  EXPECT_EQ(PublishedRecording(), nullptr);
  // With no new capture, the next present that says yes draws nothing.
  game_.script = nullptr;
  game_.show = true;
  Present();
  EXPECT_EQ(At(ReadBack(), 10, 10), Pack({0, 0, 255, 255}));
}

TEST(OverlayScissor, ScalesFromCaptureToBackBuffer) {
  struct Case {
    uint32_t x, y, width, height;
    float sx, sy;
    uint32_t targetWidth, targetHeight;
    OverlayScissor want;
  };
  const Case cases[] = {
      {0, 0, 1280, 720, 1.0f, 1.0f, 1280, 720, {0, 0, 1280, 720}},
      {10, 20, 100, 50, 1.5f, 1.5f, 1920, 1080, {15, 30, 165, 105}},
      // Left and top truncate, right and bottom round.
      {1, 1, 1, 1, 1.3f, 1.7f, 1920, 1080, {1, 1, 3, 3}},
      {3, 3, 2, 2, 0.5f, 0.5f, 640, 360, {1, 1, 3, 3}},
      // Edges past the back buffer are held at its size.
      {1200, 700, 200, 100, 2.0f, 2.0f, 2560, 1440, {2400, 1400, 2560, 1440}},
      {0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, 4.0f, 4.0f, 100, 100, {0, 0, 100, 100}},
  };
  for (const Case& c : cases) {
    const OverlayScissor got =
        ScaleOverlayScissor(c.x, c.y, c.width, c.height, c.sx, c.sy, c.targetWidth, c.targetHeight);
    EXPECT_EQ(got.left, c.want.left) << c.x << "," << c.y;
    EXPECT_EQ(got.top, c.want.top) << c.x << "," << c.y;
    EXPECT_EQ(got.right, c.want.right) << c.x << "," << c.y;
    EXPECT_EQ(got.bottom, c.want.bottom) << c.x << "," << c.y;
  }
}

TEST_F(OverlayReplay, DroppedTexturesWaitForASubmissionAfterThem) {
  auto red = SolidTexture(*game_.drawer, {255, 0, 0, 255});
  auto blank = SolidTexture(*game_.drawer, {0, 0, 0, 0});
  game_.script = [&](ImmediateDrawer& drawer, UIDrawContext& context) {
    DrawQuads(drawer, context, {{Quad(0, 0, 32, 32, 0xFFFFFFFFu), red.get()}});
  };
  // Two presents: the second frees what earlier tests left for the first one's submission.
  Present();
  WaitIdle();
  Present();
  WaitIdle();
  const size_t freeWithRed = OverlayFreeTextureSlots();
  const size_t retiredBefore = OverlayRetiredTextures();
  EXPECT_EQ(retiredBefore, 0u);

  // The game drops its texture and stops the overlay: nothing is drawn, the texture waits.
  red.reset();
  game_.script = nullptr;
  game_.show = false;
  Present();
  EXPECT_EQ(OverlayRetiredTextures(), retiredBefore + 1);
  Present();
  WaitIdle();
  EXPECT_EQ(OverlayRetiredTextures(), retiredBefore + 1);
  EXPECT_EQ(OverlayFreeTextureSlots(), freeWithRed);

  // The next submission signals the value it was tagged with; the present after it frees it.
  game_.show = true;
  game_.script = [&](ImmediateDrawer& drawer, UIDrawContext& context) {
    DrawQuads(drawer, context, {{Quad(0, 0, 8, 8, 0xFFFFFFFFu), blank.get()}});
  };
  Present();
  WaitIdle();
  EXPECT_EQ(OverlayRetiredTextures(), retiredBefore + 1);
  Present();
  EXPECT_EQ(OverlayRetiredTextures(), retiredBefore);
  // The red slot came back; the blank texture took one.
  EXPECT_EQ(OverlayFreeTextureSlots(), freeWithRed);
}

TEST_F(OverlayReplay, PresentWhoseSlotTheGpuStillHoldsDrawsNothing) {
  ComPtr<ID3D12Fence> gate;
  ASSERT_HRESULT_SUCCEEDED(device_->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(&gate)));
  SetOverlayFenceWaitLimit(0);
  auto red = SolidTexture(*game_.drawer, {255, 0, 0, 255});
  game_.script = [&](ImmediateDrawer& drawer, UIDrawContext& context) {
    DrawQuads(drawer, context, {{Quad(0, 0, 16, 32, 0xFFFFFFFFu), red.get()}});
  };
  // The queue waits for the gate: the three slots' submissions stay pending.
  queue_->Wait(gate.Get(), 1);
  for (int i = 0; i < 3; ++i) Present();
  auto yellow = SolidTexture(*game_.drawer, {255, 255, 0, 255});
  game_.script = [&](ImmediateDrawer& drawer, UIDrawContext& context) {
    DrawQuads(drawer, context, {{Quad(48, 0, 64, 32, 0xFFFFFFFFu), yellow.get()}});
  };
  const size_t linesBefore = jovstandin::HostLogLines().size();
  Present();
  gate->Signal(1);
  const std::vector<uint32_t> texels = ReadBack();
  EXPECT_TRUE(Near(At(texels, 4, 4), {255, 0, 0, 255})) << std::hex << At(texels, 4, 4);
  EXPECT_EQ(At(texels, 56, 4), Pack({0, 0, 255, 255}));
  const std::vector<std::string> lines = jovstandin::HostLogLines();
  bool logged = false;
  for (size_t i = linesBefore; i < lines.size(); ++i)
    logged |= lines[i].find("overlay: submission") != std::string::npos;
  EXPECT_TRUE(logged);
  // Once the GPU has caught up, the same recording draws.
  Present();
  EXPECT_TRUE(Near(At(ReadBack(), 56, 4), {255, 255, 0, 255}));
}

}  // namespace
