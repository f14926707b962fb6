// The texture descriptor table: views of real textures written through Wine's device into a
// real shader-visible heap, and, for the table's bookkeeping (indices, reuse, ageing,
// exhaustion, the caches), stand-in textures whose views the recording device keeps to itself.
#include "uploads/texture_descriptors.h"

#include <gtest/gtest.h>

#include <wrl/client.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "command_processor/draw_context.h"
#include "d3d12/resource_desc.h"
#include "renderer/frame_begin.h"
#include "renderer/frame_counters.h"
#include "renderer/frame_slot.h"
#include "renderer/renderer.h"
#include "renderer/renderer_globals.h"
#include "renderer/command_recorder.h"
#include "support/child_process.h"
#include "support/counting_resource.h"
#include "support/fake_fence.h"
#include "support/view_recording_device.h"
#include "uploads/texture_lock.h"

namespace {

using Microsoft::WRL::ComPtr;
using namespace quab2gpu;
using movratest::CountingResource;
using movratest::ViewRecordingDevice;

using Releases = std::vector<ComPtr<IUnknown>>;

constexpr int32_t kRgba8 = DXGI_FORMAT_R8G8B8A8_UNORM;  // 28
constexpr int32_t kBc1 = DXGI_FORMAT_BC1_UNORM;          // 71

ComPtr<ID3D12Device> WineDevice() {
  ComPtr<ID3D12Device> device;
  if (FAILED(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, IID_PPV_ARGS(&device))))
    return nullptr;
  return device;
}

ULONG References(IUnknown* object) {
  object->AddRef();
  return object->Release();
}

TEST(TextureDescriptorKey, MixesPointerFormatAndKind) {
  const void* texture = reinterpret_cast<const void*>(uintptr_t{0x12345670});
  EXPECT_EQ(TextureDescriptorKey(texture, 28, 0), (0x12345670ull << 8) ^ (28ull << 2));
  EXPECT_EQ(TextureDescriptorKey(texture, 80, 2), ((0x12345670ull << 8) ^ (80ull << 2)) | 2);
  // A negative format is widened with its sign, as the key's definition has it.
  EXPECT_EQ(TextureDescriptorKey(texture, -1, 1), ((0x12345670ull << 8) ^ ~3ull) | 1);
}

TEST(TextureViewDesc, KindGivesTheDimensionAndBc4ItsRedEverywhere) {
  struct Case {
    int32_t format;
    uint32_t kind;
    D3D12_SRV_DIMENSION dimension;
    UINT mapping;
  } cases[] = {
      {kRgba8, kViewKind2D, D3D12_SRV_DIMENSION_TEXTURE2D, 0x1688},
      {kRgba8, kViewKindCube, D3D12_SRV_DIMENSION_TEXTURECUBE, 0x1688},
      {kRgba8, kViewKind3D, D3D12_SRV_DIMENSION_TEXTURE3D, 0x1688},
      {DXGI_FORMAT_BC4_UNORM, kViewKind2D, D3D12_SRV_DIMENSION_TEXTURE2D, 0x1000},
      {DXGI_FORMAT_BC4_SNORM, kViewKind2D, D3D12_SRV_DIMENSION_TEXTURE2D, 0x1688},
      {DXGI_FORMAT_BC5_UNORM, kViewKindCube, D3D12_SRV_DIMENSION_TEXTURECUBE, 0x1688},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "format " << c.format << " kind " << c.kind);
    const D3D12_SHADER_RESOURCE_VIEW_DESC view = TextureViewDesc(c.format, c.kind);
    D3D12_SHADER_RESOURCE_VIEW_DESC expected = {};
    expected.Format = static_cast<DXGI_FORMAT>(c.format);
    expected.ViewDimension = c.dimension;
    expected.Shader4ComponentMapping = c.mapping;
    expected.Texture2D.MipLevels = ~0u;  // the same place in the cube and 3D forms
    EXPECT_EQ(std::memcmp(&view, &expected, sizeof view), 0);
  }
}

// Real textures on Wine's device, their views in a heap laid out as the renderer's.
class RealViews : public ::testing::Test {
 protected:
  void SetUp() override {
    real_ = WineDevice();
    ASSERT_NE(real_, nullptr);
    device_ = std::make_unique<ViewRecordingDevice>(real_.Get());
    D3D12_DESCRIPTOR_HEAP_DESC desc = {};
    desc.Type = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
    desc.NumDescriptors = kViewHeapDescriptors;
    desc.Flags = D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE;
    ASSERT_TRUE(SUCCEEDED(real_->CreateDescriptorHeap(&desc, IID_PPV_ARGS(&heap_))));
    increment_ =
        real_->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
    first_ = CpuHeapStart(heap_.Get());
    first_.ptr += SIZE_T{kTextureAreaBase} * increment_;
    table_ = std::make_unique<TextureDescriptorTable>();
    table_->SetTarget(device_.get(), first_, increment_);
  }
  void TearDown() override { table_.reset(); }  // before the device it writes through

  ComPtr<ID3D12Resource> Texture(D3D12_RESOURCE_DIMENSION dimension, DXGI_FORMAT format,
                                 uint16_t depthOrArray) {
    D3D12_HEAP_PROPERTIES heap = {};
    heap.Type = D3D12_HEAP_TYPE_DEFAULT;
    D3D12_RESOURCE_DESC desc = {};
    desc.Dimension = dimension;
    desc.Width = 8;
    desc.Height = 8;
    desc.DepthOrArraySize = depthOrArray;
    desc.MipLevels = 2;
    desc.Format = format;
    desc.SampleDesc.Count = 1;
    ComPtr<ID3D12Resource> texture;
    EXPECT_TRUE(SUCCEEDED(real_->CreateCommittedResource(
        &heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE, nullptr,
        IID_PPV_ARGS(&texture))));
    textures_.push_back(texture);
    return texture;
  }

  ComPtr<ID3D12Device> real_;
  std::unique_ptr<ViewRecordingDevice> device_;
  ComPtr<ID3D12DescriptorHeap> heap_;
  uint32_t increment_ = 0;
  D3D12_CPU_DESCRIPTOR_HANDLE first_ = {};
  std::vector<ComPtr<ID3D12Resource>> textures_;  // outlive the table
  std::unique_ptr<TextureDescriptorTable> table_;
  DescriptorCache own_;
};

TEST_F(RealViews, EachTextureFormatAndKindGetsItsViewFromIndexThree) {
  const ComPtr<ID3D12Resource> flat =
      Texture(D3D12_RESOURCE_DIMENSION_TEXTURE2D, DXGI_FORMAT_R8G8B8A8_TYPELESS, 1);
  const ComPtr<ID3D12Resource> cube =
      Texture(D3D12_RESOURCE_DIMENSION_TEXTURE2D, DXGI_FORMAT_R8G8B8A8_UNORM, 6);
  const ComPtr<ID3D12Resource> volume =
      Texture(D3D12_RESOURCE_DIMENSION_TEXTURE3D, DXGI_FORMAT_R8G8B8A8_UNORM, 4);
  const ComPtr<ID3D12Resource> bc4 =
      Texture(D3D12_RESOURCE_DIMENSION_TEXTURE2D, DXGI_FORMAT_BC4_UNORM, 1);
  ASSERT_TRUE(flat && cube && volume && bc4);
  const ULONG flatBefore = References(flat.Get());  // the test's and the fixture's
  struct Request {
    ID3D12Resource* texture;
    int32_t format;
    uint32_t kind;
    uint32_t index;
  } requests[] = {
      {flat.Get(), DXGI_FORMAT_R8G8B8A8_UNORM, kViewKind2D, 3},
      {flat.Get(), DXGI_FORMAT_R8G8B8A8_UNORM_SRGB, kViewKind2D, 4},
      {cube.Get(), DXGI_FORMAT_R8G8B8A8_UNORM, kViewKindCube, 5},
      {volume.Get(), DXGI_FORMAT_R8G8B8A8_UNORM, kViewKind3D, 6},
      {bc4.Get(), DXGI_FORMAT_BC4_UNORM, kViewKind2D, 7},
  };
  for (const Request& r : requests)
    EXPECT_EQ(table_->Get(own_, r.texture, r.format, r.kind, 1, false, false), r.index);
  ASSERT_EQ(device_->views.size(), std::size(requests));
  for (size_t i = 0; i < std::size(requests); ++i) {
    SCOPED_TRACE(i);
    const ViewRecordingDevice::View& view = device_->views[i];
    const D3D12_SHADER_RESOURCE_VIEW_DESC expected =
        TextureViewDesc(requests[i].format, requests[i].kind);
    EXPECT_EQ(view.resource, requests[i].texture);
    EXPECT_EQ(std::memcmp(&view.desc, &expected, sizeof expected), 0);
    EXPECT_EQ(view.at, first_.ptr + SIZE_T{requests[i].index} * increment_);
  }
  EXPECT_EQ(device_->views[4].desc.Shader4ComponentMapping, 0x1000u);
  // Each view holds its texture.
  EXPECT_EQ(References(flat.Get()), flatBefore + 2);
  // Asked again, in this frame and the next, nothing new is written.
  for (uint64_t frame : {1, 2})
    for (const Request& r : requests)
      EXPECT_EQ(table_->Get(own_, r.texture, r.format, r.kind, frame, false, false), r.index);
  EXPECT_EQ(device_->views.size(), std::size(requests));
  table_.reset();
  EXPECT_EQ(References(flat.Get()), flatBefore);
}

// Stand-in textures: the table's bookkeeping at any size.
class Table : public ::testing::Test {
 protected:
  void SetUp() override {
    real_ = WineDevice();
    ASSERT_NE(real_, nullptr);
    device_ = std::make_unique<ViewRecordingDevice>(real_.Get());
    device_->forwardViews = false;
    table_ = std::make_unique<TextureDescriptorTable>();
    table_->SetTarget(device_.get(), D3D12_CPU_DESCRIPTOR_HANDLE{kFirst}, kIncrement);
  }
  // The table goes first: it releases the textures its views hold.
  void TearDown() override { table_.reset(); }

  // A texture that outlives the table.
  CountingResource& NewTexture() { return textures_.emplace_back(); }

  uint32_t Get(CountingResource& texture, uint64_t frame, int32_t format = kRgba8,
               uint32_t kind = kViewKind2D) {
    return table_->Get(own_, &texture, format, kind, frame, false, false);
  }

  static constexpr SIZE_T kFirst = 0x100000;
  static constexpr uint32_t kIncrement = 32;
  ComPtr<ID3D12Device> real_;
  std::unique_ptr<ViewRecordingDevice> device_;
  std::deque<CountingResource> textures_;
  std::unique_ptr<TextureDescriptorTable> table_;
  DescriptorCache own_;
};

TEST_F(Table, FormatAndKindEachMakeTheirOwnView) {
  CountingResource& texture = NewTexture();
  EXPECT_EQ(Get(texture, 1, kRgba8), 3u);
  EXPECT_EQ(Get(texture, 1, kBc1), 4u);
  EXPECT_EQ(Get(texture, 1, kRgba8, kViewKindCube), 5u);
  EXPECT_EQ(Get(texture, 1, kRgba8), 3u);
  EXPECT_EQ(device_->views.size(), 3u);
  EXPECT_EQ(texture.references, 4);
  EXPECT_EQ(device_->views[2].desc.ViewDimension, D3D12_SRV_DIMENSION_TEXTURECUBE);
  EXPECT_EQ(device_->views[2].at, kFirst + 5 * kIncrement);
}

TEST_F(Table, NullTextureAndBadRequestsGetNullViews) {
  CountingResource& texture = NewTexture();
  EXPECT_EQ(table_->Get(own_, nullptr, kRgba8, kViewKind3D, 1, false, false), 2u);
  EXPECT_EQ(Get(texture, 1, kRgba8, 3), 0u);   // no such kind
  EXPECT_EQ(Get(texture, 1, 256), 0u);         // a format the key cannot hold
  EXPECT_EQ(Get(texture, 1, -1, kViewKindCube), 0u);
  EXPECT_TRUE(device_->views.empty());
  EXPECT_EQ(texture.references, 1);
  EXPECT_EQ(table_->NextIndex(), 3u);
}

// Ageing looks at every frame begin but retires only at multiples of 16, views last used more
// than 5 frames before.
TEST_F(Table, AgeingRetiresIdleViewsAtMultiplesOfSixteen) {
  CountingResource& tenth = NewTexture();
  CountingResource& eleventh = NewTexture();
  CountingResource& always = NewTexture();
  struct Retired {
    uint64_t frame;
    size_t views;
  };
  std::vector<Retired> retired;
  Releases releases;
  for (uint64_t frame = 1; frame <= 48; ++frame) {
    if (const size_t count = table_->Age(frame, releases)) retired.push_back({frame, count});
    if (frame <= 10) Get(tenth, frame);
    if (frame <= 11) Get(eleventh, frame);
    Get(always, frame);
  }
  // 10 + 5 < 16 retires at 16; 11 + 5 = 16 waits for 32.
  ASSERT_EQ(retired.size(), 2u);
  EXPECT_EQ(retired[0].frame, 16u);
  EXPECT_EQ(retired[0].views, 1u);
  EXPECT_EQ(retired[1].frame, 32u);
  EXPECT_EQ(retired[1].views, 1u);
  // The references went to the releases, in retirement order; the one still used keeps its own.
  ASSERT_EQ(releases.size(), 2u);
  EXPECT_EQ(releases[0].Get(), static_cast<IUnknown*>(&tenth));
  EXPECT_EQ(releases[1].Get(), static_cast<IUnknown*>(&eleventh));
  EXPECT_EQ(tenth.references, 2);
  releases.clear();  // the slot's fence passed
  EXPECT_EQ(tenth.references, 1);
  EXPECT_EQ(eleventh.references, 1);
  EXPECT_EQ(always.references, 2);
  EXPECT_EQ(table_->ViewCount(), 1u);
  // The next new view takes the index given back last.
  CountingResource& next = NewTexture();
  EXPECT_EQ(table_->FreeIndices(), (std::vector<uint32_t>{3, 4}));
  EXPECT_EQ(Get(next, 48), 4u);
}

TEST_F(Table, FreedIndicesAreReusedLastInFirstOut) {
  CountingResource* t[4];
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(Get(*(t[i] = &NewTexture()), 1), 3 + i);
  Releases releases;
  for (uint64_t frame = 2; frame <= 32; ++frame) {
    table_->Age(frame, releases);
    Get(*t[0], frame);
    Get(*t[2], frame);
    if (frame <= 20) Get(*t[3], frame);
  }
  // t[1] (index 4) retired at 16, t[3] (index 6) at 32.
  EXPECT_EQ(table_->FreeIndices(), (std::vector<uint32_t>{4, 6}));
  EXPECT_EQ(Get(NewTexture(), 33), 6u);
  EXPECT_EQ(Get(NewTexture(), 33), 4u);
  EXPECT_EQ(Get(NewTexture(), 33), 7u);
  // The reused indices were written again, at their places.
  ASSERT_GE(device_->views.size(), 3u);
  EXPECT_EQ(device_->views[device_->views.size() - 3].at, kFirst + 6 * kIncrement);
  EXPECT_EQ(device_->views[device_->views.size() - 2].at, kFirst + 4 * kIncrement);
}

TEST_F(Table, RetirementsOfOneFrameGiveTheLowestIndexFirst) {
  for (int i = 0; i < 5; ++i) Get(NewTexture(), 1);
  Releases releases;
  EXPECT_EQ(table_->Age(16, releases), 5u);
  EXPECT_EQ(table_->FreeIndices(), (std::vector<uint32_t>{7, 6, 5, 4, 3}));
  EXPECT_EQ(Get(NewTexture(), 16), 3u);
}

TEST_F(Table, ExhaustionGivesTheNullViewOfTheKindUntilViewsRetire) {
  constexpr uint32_t kReal = kTextureDescriptorCount - kFirstTextureDescriptor;  // 65533
  for (uint32_t i = 0; i < kReal; ++i) ASSERT_EQ(Get(NewTexture(), 1), 3 + i);
  EXPECT_EQ(table_->NextIndex(), kTextureDescriptorCount);
  const size_t views = device_->views.size();
  CountingResource& late = NewTexture();
  for (uint32_t kind : {kViewKind2D, kViewKindCube, kViewKind3D}) {
    EXPECT_EQ(Get(late, 2, kRgba8, kind), kind);
    EXPECT_EQ(Get(late, 2, kRgba8, kind), kind);  // the frame's cache keeps the answer
  }
  EXPECT_EQ(device_->views.size(), views);
  EXPECT_EQ(late.references, 1);
  EXPECT_EQ(table_->ViewCount(), kReal);
  // At frame 16 every view idle since frame 1 retires; the late texture then gets a real one.
  Releases releases;
  EXPECT_EQ(table_->Age(16, releases), kReal);
  EXPECT_EQ(Get(late, 16), 3u);
  EXPECT_EQ(late.references, 2);
}

// A view found in the thread's own cache or, on a piece thread, in the shared cache is handed
// out without the table's lock; the shared cache is filled only with draw workers.
TEST_F(Table, OwnAndSharedCacheHitsTakeNoLock) {
  CountingResource& texture = NewTexture();
  CountingResource& solo = NewTexture();
  EXPECT_EQ(table_->Get(own_, &texture, kRgba8, kViewKind2D, 7, false, true), 3u);
  EXPECT_EQ(table_->Get(own_, &solo, kRgba8, kViewKind2D, 7, false, false), 4u);
  DescriptorCache pieceCache;
  uint32_t ownHit = 0;
  uint32_t sharedHit = 0;
  {
    std::lock_guard<std::mutex> held(TextureLock);
    // Were either lookup to need the table, it would wait here for the lock.
    std::thread([&] {
      ownHit = table_->Get(own_, &texture, kRgba8, kViewKind2D, 7, false, false);
      sharedHit = table_->Get(pieceCache, &texture, kRgba8, kViewKind2D, 7, true, false);
    }).join();
  }
  EXPECT_EQ(ownHit, 3u);
  EXPECT_EQ(sharedHit, 3u);
  // The shared hit was copied into the piece thread's own cache.
  uint32_t index = 0;
  EXPECT_TRUE(FindThreadDescriptor(&pieceCache, TextureDescriptorKey(&texture, kRgba8, 0), 7,
                                   &index));
  EXPECT_EQ(index, 3u);
  // A view made without draw workers is not in the shared cache: the piece thread goes to the
  // table, which still has the view. The next frame's lookups all go to the table.
  EXPECT_EQ(table_->Get(pieceCache, &solo, kRgba8, kViewKind2D, 7, true, false), 4u);
  EXPECT_FALSE(FindThreadDescriptor(&pieceCache, TextureDescriptorKey(&texture, kRgba8, 0), 8,
                                    &index));
  EXPECT_EQ(table_->Get(pieceCache, &texture, kRgba8, kViewKind2D, 8, true, true), 3u);
  EXPECT_EQ(device_->views.size(), 2u);
}

// Drawing threads asking for the same textures at once: one view a texture, the same index for
// every thread.
TEST_F(Table, ConcurrentLookupsAgreeOnOneViewATexture) {
  constexpr int kThreads = 8;
  constexpr int kTextures = 64;
  std::vector<CountingResource*> textures;
  for (int i = 0; i < kTextures; ++i) textures.push_back(&NewTexture());
  std::vector<std::vector<uint32_t>> seen(kThreads, std::vector<uint32_t>(kTextures));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      DescriptorCache own;
      for (uint64_t frame = 1; frame <= 3; ++frame)
        for (int i = 0; i < kTextures; ++i) {
          const int which = (i * 7 + t * 13) % kTextures;
          const uint32_t index = table_->Get(own, textures[which], kRgba8, kViewKind2D, frame,
                                             t % 2 == 1, true);
          if (frame == 1) seen[t][which] = index;
          else if (seen[t][which] != index) seen[t][which] = 0;  // an index moved
        }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(device_->views.size(), static_cast<size_t>(kTextures));
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t], seen[0]);
  for (uint32_t index : seen[0]) EXPECT_GE(index, 3u);
  for (const CountingResource* texture : textures) EXPECT_EQ(texture->references, 2);
}

// The renderer's table through the draw path's call and its frame begins: a texture drawn in
// frames 0 to 10 keeps its view until frame 16, whose begin hands the reference to the slot's
// releases, which let it go when that slot begins again at frame 19.
MOVRA_CHILD(renderer_ageing) {
  static movratest::FakeFence* fence = new movratest::FakeFence;
  InitRenderer();
  RendererState().frameFence = fence;
  const D3D12_HEAP_PROPERTIES heap = HeapProperties(D3D12_HEAP_TYPE_DEFAULT);
  const D3D12_RESOURCE_DESC desc = Texture2DDesc(4, 4, DXGI_FORMAT_R8G8B8A8_UNORM);
  ComPtr<ID3D12Resource> texture;
  if (FAILED(RendererState().device->CreateCommittedResource(
          &heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE, nullptr,
          IID_PPV_ARGS(&texture))))
    return 2;
  DrawContext context;
  ULONG last = References(texture.Get());
  for (uint64_t frame = 0; frame < 21; ++frame) {
    fence->Complete(~0ull >> 1);
    BeginFrame(context);
    const ULONG now = References(texture.Get());
    if (now != last) std::printf("frame %llu references %+ld\n",
                                 static_cast<unsigned long long>(FrameCounter()),
                                 static_cast<long>(now) - static_cast<long>(last));
    last = now;
    if (frame <= 10) {
      const uint32_t index = GetTextureDescriptor(context, texture.Get(), 28, kViewKind2D);
      const uint32_t again = GetTextureDescriptor(context, texture.Get(), 28, kViewKind2D);
      if (frame == 0 || frame == 10) std::printf("frame %llu index %u %u\n",
                                                 static_cast<unsigned long long>(frame), index,
                                                 again);
      last = References(texture.Get());
    }
    MainRecorder().DirectList()->Close();
    CurrentFrameSlot().fenceValue = RendererGlobalValues().nextFenceValue.fetch_add(1);
    AdvanceFrameSlot();
    ClearFrameOpen();
    AdvanceFrameCounter();
  }
  std::printf("views %zu free %zu\n", TextureDescriptors().ViewCount(),
              TextureDescriptors().FreeIndices().size());
  return 0;
}

TEST(RendererTextureDescriptors, FrameBeginRetiresIdleViewsIntoTheSlotsReleases) {
  const movratest::ChildResult result = movratest::RunChild("renderer_ageing");
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out,
            "frame 0 index 3 3\n"
            "frame 10 index 3 3\n"
            "frame 19 references -1\n"
            "views 0 free 1\n");
}

}  // namespace
