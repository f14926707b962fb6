// The EDRAM host surfaces: keys, sizes and formats as tables; the surface maps and the binding of
// a pass over Wine's device through a forwarding device (surfaces made small), with the recorded
// operations issued to a logging list; the 64-surface limit; the release and its drain; the
// multisampled surfaces against stand-in views.
#include "edram/pass_surfaces.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <memory>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/switches.h"
#include "edram/blit_pipelines.h"
#include "edram/surface_keys.h"
#include "edram/surface_test_device.h"
#include "renderer/frame_slot.h"
#include "renderer/renderer.h"
#include "support/child_process.h"
#include "support/log_text.h"
#include "support/text_lines.h"

namespace {

using movratest::DsvAt;
using movratest::RtvAt;
using movratest::SurfaceTestDevice;
using movratest::SurfaceTestThread;
using movratest::Text;
using quab2gpu::kColourSurface;
using quab2gpu::kDepthSurface;

// ---- decisions on plain values ----

TEST(SurfaceKeys, ColourKeyDoublesThe4xPitchAndDepthKeyIsTheBase) {
  struct Case {
    const char* name;
    uint32_t surfaceInfo, colorInfo;
    bool byPitch, byBase;
    uint32_t key;
  };
  // The colour key is the pitch shifted left by 12 with the 12-bit base below it, so pitch 1280 at
  // base 0x2A0 gives 0x5002A0. Doubling a 4X pitch gives 4X at 640 and 1X at 1280 the same key. By
  // pitch skips the doubling, and by base drops the pitch altogether and wins when both are set.
  const Case cases[] = {
      {"1X pitch 1280 base 0", 1280, 0, false, false, 1280u << 12},
      {"1X pitch 1280 base 0x2A0", 1280, 0x2A0, false, false, (1280u << 12) | 0x2A0},
      {"4X pitch 640 doubled", 640 | (2u << 16), 0x10, false, false, (1280u << 12) | 0x10},
      {"2X pitch not doubled", 640 | (1u << 16), 0x10, false, false, (640u << 12) | 0x10},
      {"4X by pitch", 640 | (2u << 16), 0x10, true, false, (640u << 12) | 0x10},
      {"by base", 640 | (2u << 16), 0x10, false, true, 0x10},
      {"by base over by pitch", 1280, 0x7FF, true, true, 0x7FF},
      {"only the fields count", 0xFFFC0000u | 1280, 0xFFFFF000u | 0x123, false, false,
       (1280u << 12) | 0x123},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quab2gpu::ColourSurfaceKey(c.surfaceInfo, c.colorInfo, c.byPitch, c.byBase), c.key);
  }
  EXPECT_EQ(quab2gpu::DepthSurfaceKey(0x000), 0u);
  EXPECT_EQ(quab2gpu::DepthSurfaceKey(0xABCDE123u), 0x123u);
}

TEST(SurfaceKeys, RowsSettingIsClampedAsUnsigned) {
  struct Case {
    const char* text;
    uint32_t rows;
  };
  // The range is 720 to 2048, and an unset variable gives 1024. Comparing as unsigned turns -1
  // into a huge number, so it lands on the upper bound and not the lower one. Text without a
  // number, the empty string included, counts as 0 and is raised to 720.
  const Case cases[] = {{nullptr, 1024}, {"500", 720},   {"5000", 2048}, {"-1", 2048},
                        {"720", 720},    {"721", 721},   {"1440", 1440}, {"2047", 2047},
                        {"2048", 2048},  {"rows", 720}, {"", 720}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "unset");
    EXPECT_EQ(quab2gpu::SurfaceRowsFromText(c.text), c.rows);
  }
}

TEST(SurfaceKeys, HostSurfaceSizeFollowsTheOutput) {
  struct Case {
    uint32_t outputWidth, outputHeight, rows;
    uint32_t width, height;
  };
  // The output height over 720, rounded up and at least 1, is the factor for both sides. 1280x800
  // therefore already takes 2 and gives 2560x2048, and 2160 rows take 3, so 1024 rows become 3072.
  // The width is never less than the output's: 3440x1440 has factor 2, but 3440 exceeds 2560 and
  // is used.
  const Case cases[] = {
      {1280, 720, 1024, 1280, 1024},  {1920, 1080, 1024, 2560, 2048},
      {1920, 1080, 720, 2560, 1440},  {1920, 1080, 2048, 2560, 4096},
      {2560, 1440, 1024, 2560, 2048}, {3840, 2160, 1024, 3840, 3072},
      {1280, 800, 1024, 2560, 2048},  {1024, 576, 1024, 1280, 1024},
      {0, 0, 1024, 1280, 1024},       {3440, 1440, 1024, 3440, 2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Text("%ux%u rows %u", c.outputWidth, c.outputHeight, c.rows));
    EXPECT_EQ(quab2gpu::HostSurfaceWidth(c.outputWidth, c.outputHeight), c.width);
    EXPECT_EQ(quab2gpu::HostSurfaceHeight(c.rows, c.outputHeight), c.height);
  }
}

TEST(SurfaceKeys, FormatsAreTheSameForEveryGuestFormatAndTakeTheSampleCount) {
  for (uint32_t samples : {1u, 2u, 4u, 8u}) {
    SCOPED_TRACE(samples);
    quab2gpu::HostSurfaceFormat colour = quab2gpu::HostSurfaceFormatFor(kColourSurface, samples);
    EXPECT_EQ(colour.format, uint32_t{DXGI_FORMAT_R16G16B16A16_FLOAT});
    EXPECT_EQ(colour.flags, uint32_t{D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET});
    EXPECT_EQ(colour.initialState, uint32_t{D3D12_RESOURCE_STATE_RENDER_TARGET});
    EXPECT_EQ(colour.clearFormat, uint32_t{DXGI_FORMAT_R16G16B16A16_FLOAT});
    EXPECT_EQ(colour.samples, samples);
    quab2gpu::HostSurfaceFormat depth = quab2gpu::HostSurfaceFormatFor(kDepthSurface, samples);
    // The depth resource is typeless, so its clear value and its view have to name the typed depth
    // format; D3D12 accepts no typeless format for either.
    EXPECT_EQ(depth.format, uint32_t{DXGI_FORMAT_R32G8X24_TYPELESS});
    EXPECT_EQ(depth.flags, uint32_t{D3D12_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL});
    EXPECT_EQ(depth.initialState, uint32_t{D3D12_RESOURCE_STATE_DEPTH_WRITE});
    EXPECT_EQ(depth.clearFormat, uint32_t{DXGI_FORMAT_D32_FLOAT_S8X24_UINT});
    EXPECT_EQ(depth.clearDepth, 1.0f);
    EXPECT_EQ(depth.viewFormat, uint32_t{DXGI_FORMAT_D32_FLOAT_S8X24_UINT});
    // D3D12 needs the multisample view dimension for a resource with more than one sample, so the
    // dimension has to change together with the sample count.
    EXPECT_EQ(depth.viewDimension, uint32_t{samples > 1 ? D3D12_DSV_DIMENSION_TEXTURE2DMS
                                                        : D3D12_DSV_DIMENSION_TEXTURE2D});
    EXPECT_EQ(depth.samples, samples);
  }
}

// Below the limit an unknown key finds nothing and the caller inserts it. Once 64 entries exist,
// an unknown key finds the first entry inserted, marked as shared, so a caller always has a
// surface to draw to and the map stops growing.
TEST(SurfaceMap, KeepsCreationOrderAndGivesTheOldestPastTheLimit) {
  quab2gpu::SurfaceMap<int> map;
  for (uint32_t key = 0; key < quab2gpu::kSurfaceMapLimit; ++key) {
    ASSERT_EQ(map.Find(key * 7).entry, nullptr);
    map.Insert(key * 7) = static_cast<int>(key);
    EXPECT_EQ(map.Size(), key + 1);
  }
  const int* first = map.Find(0).entry;
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(map.Find(0).shared);
  EXPECT_EQ(*map.Find(63 * 7).entry, 63);
  // The stored keys are multiples of 7 up to 441, so none of these three is among them.
  for (uint32_t key : {1u, 9999u, 0xFFFFFFFFu}) {
    quab2gpu::SurfaceMap<int>::Found found = map.Find(key);
    EXPECT_EQ(found.entry, first) << key;  // the oldest, the same address
    EXPECT_TRUE(found.shared);
  }
  std::vector<int> order;
  map.ForEach([&](int& value) { order.push_back(value); });
  ASSERT_EQ(order.size(), 64u);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(order[i], i);
  map.Clear();
  EXPECT_EQ(map.Size(), 0u);
  // Key 1 was answered with the oldest entry while the map was full; after Clear it must be
  // unknown again.
  EXPECT_EQ(map.Find(1).entry, nullptr);
}

// ---- surfaces and binding over the device ----

class Surfaces : public ::testing::Test {
 protected:
  // The device and the surface maps outlive a single test, so each test starts from known settings
  // and empty maps. The release has to come before made is cleared and the recorder drained, so
  // that nothing it causes is counted as the test's own work. A pending clear of -1 means none.
  void SetUp() override {
    device_ = &SurfaceTestDevice::Get();
    quab2gpu::StoreOutputSize(1280, 720);
    quab2gpu::SetAntiAliasingLevel(1);
    quab2gpu::ReleaseAllSurfaces(thread_.context);
    quab2gpu::PendingAliasedClear().store(-1);
    device_->made.clear();
    thread_.Drain();
  }
  void TearDown() override { quab2gpu::ReleaseAllSurfaces(thread_.context); }

  SurfaceTestDevice* device_ = nullptr;
  SurfaceTestThread thread_;
};

// The log line expected when a pass binds one colour view and one depth view. The arguments are
// view numbers, counted from 0 for each kind in the order the surfaces are made, so Targets(1, 0)
// is the second colour surface with the first depth surface.
std::string Targets(uint32_t rtv, uint32_t dsv) {
  return Text("list OMSetRenderTargets 1 %llx 0 %llx", static_cast<unsigned long long>(RtvAt(rtv)),
              static_cast<unsigned long long>(DsvAt(dsv)));
}

// The state an entry holds for the next list that binds it.
uint32_t StateOf(uint8_t kind, uint32_t key) {
  // GetSurface makes a surface for a key it does not know, so ask only for keys already bound, or
  // the count and the view numbers shift. The lock is taken after the lookup and covers just the
  // read of the state.
  quab2gpu::EdramSurface& surface = quab2gpu::GetSurface(kind, key);
  std::lock_guard<std::mutex> hold(quab2gpu::SurfaceLock());
  return surface.state;
}

std::vector<std::string> SurfaceLines() {
  return movratest::MessagesWithPrefix(quab2gpu::RecentLogLines(2000), "renderer: EDRAM ");
}

TEST_F(Surfaces, FirstBindingMakesBothSurfacesAtTheOutputsSize) {
  struct Case {
    uint32_t outputWidth, outputHeight, width, height;
  };
  for (const Case& c : {Case{1280, 720, 1280, 1024}, Case{1920, 1080, 2560, 2048}}) {
    SCOPED_TRACE(Text("%ux%u", c.outputWidth, c.outputHeight));
    // The surfaces of the previous round have the same keys and would be reused at their old size,
    // so the maps are emptied again. SetUp also puts the output back to 1280x720, which is why the
    // size is stored after it.
    SetUp();
    quab2gpu::StoreOutputSize(c.outputWidth, c.outputHeight);
    thread_.Pass(1280, 0, 0x000, 0x2A0);
    quab2gpu::BindPassSurfaces(thread_.context, false);
    EXPECT_EQ(thread_.Drain(), std::vector<std::string>{Targets(0, 0)});
    ASSERT_EQ(device_->made.size(), 2u);
    const movratest::MadeResource& colour = device_->made[0];
    EXPECT_EQ(colour.desc.Width, c.width);
    EXPECT_EQ(colour.desc.Height, c.height);
    EXPECT_EQ(colour.desc.Format, DXGI_FORMAT_R16G16B16A16_FLOAT);
    EXPECT_EQ(colour.desc.SampleDesc.Count, 1u);
    EXPECT_EQ(colour.desc.MipLevels, 1u);
    EXPECT_EQ(colour.desc.DepthOrArraySize, 1u);
    EXPECT_EQ(colour.desc.Flags, D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET);
    EXPECT_EQ(colour.state, D3D12_RESOURCE_STATE_RENDER_TARGET);
    ASSERT_TRUE(colour.hasClear);
    EXPECT_EQ(colour.clear.Format, DXGI_FORMAT_R16G16B16A16_FLOAT);
    EXPECT_EQ(colour.clear.Color[3], 0.0f);
    const movratest::MadeResource& depth = device_->made[1];
    EXPECT_EQ(depth.desc.Width, c.width);
    EXPECT_EQ(depth.desc.Height, c.height);
    EXPECT_EQ(depth.desc.Format, DXGI_FORMAT_R32G8X24_TYPELESS);
    EXPECT_EQ(depth.desc.Flags, D3D12_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL);
    EXPECT_EQ(depth.state, D3D12_RESOURCE_STATE_DEPTH_WRITE);
    EXPECT_EQ(depth.clear.Format, DXGI_FORMAT_D32_FLOAT_S8X24_UINT);
    EXPECT_EQ(depth.clear.DepthStencil.Depth, 1.0f);
    EXPECT_EQ(depth.clear.DepthStencil.Stencil, 0u);
  }
  std::vector<std::string> lines = SurfaceLines();
  ASSERT_GE(lines.size(), 2u);
  // The number in the colour line is the whole key, 1280 << 12 = 0x500000, whereas the depth key
  // is the base itself.
  EXPECT_EQ(lines[lines.size() - 2], "renderer: EDRAM colour surface at base 500000");
  EXPECT_EQ(lines[lines.size() - 1], "renderer: EDRAM depth surface at base 2A0");
}

TEST_F(Surfaces, SameKeysRecordNothingUnlessForced) {
  thread_.Pass(1280, 0, 0, 0);
  quab2gpu::BindPassSurfaces(thread_.context, false);
  EXPECT_EQ(thread_.Drain(), std::vector<std::string>{Targets(0, 0)});
  quab2gpu::BindPassSurfaces(thread_.context, false);
  EXPECT_EQ(thread_.Drain(), std::vector<std::string>{});
  // Forcing repeats the binding with the same views and makes no new surface, which suits a list
  // that has lost its targets.
  quab2gpu::BindPassSurfaces(thread_.context, true);
  EXPECT_EQ(thread_.Drain(), std::vector<std::string>{Targets(0, 0)});
  EXPECT_EQ(device_->made.size(), 2u);
}

TEST_F(Surfaces, FourXAndOneXAtOneBaseShareTheDepthSurfaceOnly) {
  // The 4X pitch doubles to 1280 while the 1X pass keeps 640, so the colour keys differ at the
  // same base. The depth key ignores the pitch, so both passes use depth view 0.
  thread_.Pass(640, 2, 0x100, 0x300);
  quab2gpu::BindPassSurfaces(thread_.context, false);
  thread_.Pass(640, 0, 0x100, 0x300);
  quab2gpu::BindPassSurfaces(thread_.context, false);
  EXPECT_EQ(thread_.Drain(), (std::vector<std::string>{Targets(0, 0), Targets(1, 0)}));
  EXPECT_EQ(quab2gpu::SurfaceCount(kColourSurface), 2u);
  EXPECT_EQ(quab2gpu::SurfaceCount(kDepthSurface), 1u);
}

TEST_F(Surfaces, SurfaceByPitchAndByBaseChangeTheColourKeyLive) {
  // The colour keys in turn are (1280 << 12) | 0x100, then (640 << 12) | 0x100 twice, then 0x100
  // twice. A repeated key records nothing, so five bindings leave three lines. Both switches are
  // turned off again before the checks, or they would change the keys of later tests.
  thread_.Pass(640, 2, 0x100, 0);
  quab2gpu::BindPassSurfaces(thread_.context, false);
  thread_.Pass(640, 0, 0x100, 0);
  quab2gpu::SetSwitch("MOVRA_SURFACE_BY_PITCH", true);
  quab2gpu::BindPassSurfaces(thread_.context, false);  // 640 << 12: new
  thread_.Pass(640, 2, 0x100, 0);
  quab2gpu::BindPassSurfaces(thread_.context, false);  // by pitch: the key bound, nothing
  quab2gpu::SetSwitch("MOVRA_SURFACE_BY_PITCH", false);
  quab2gpu::SetSwitch("MOVRA_SURFACE_BY_BASE", true);
  thread_.Pass(2000, 0, 0x100, 0);
  quab2gpu::BindPassSurfaces(thread_.context, false);  // base 0x100: new
  thread_.Pass(320, 2, 0x100, 0);
  quab2gpu::BindPassSurfaces(thread_.context, false);  // the same base: bound already
  quab2gpu::SetSwitch("MOVRA_SURFACE_BY_BASE", false);
  EXPECT_EQ(thread_.Drain(),
            (std::vector<std::string>{Targets(0, 0), Targets(1, 0), Targets(2, 0)}));
  EXPECT_EQ(quab2gpu::SurfaceCount(kColourSurface), 3u);
}

TEST_F(Surfaces, LeavingASurfaceHandsItsStateBackAndTheNextBindingMovesItToRenderTarget) {
  thread_.Pass(1280, 0, 0, 0);
  quab2gpu::BindPassSurfaces(thread_.context, false);
  ID3D12Resource* first = thread_.state.colourResource.Get();
  // In the log, state 4 is render target and 80 is pixel shader resource, both in hex. The second
  // call asks for the state the surface is already in and adds no barrier.
  quab2gpu::TransitionBoundSurface(thread_.context, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
  quab2gpu::TransitionBoundSurface(thread_.context, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
  thread_.Pass(1280, 0, 0x200, 0);
  quab2gpu::BindPassSurfaces(thread_.context, false);
  // The list left the surface as a shader resource and handed that state to the map entry. Coming
  // back, it reads the entry and records the barrier from 80 to 4 ahead of the targets.
  thread_.Pass(1280, 0, 0, 0);
  quab2gpu::BindPassSurfaces(thread_.context, false);
  const std::string barrier = Text("list ResourceBarrier 1 [T %llx ffffffff 80->4]",
                                   movratest::P(first));
  EXPECT_EQ(thread_.Drain(),
            (std::vector<std::string>{
                Targets(0, 0), Text("list ResourceBarrier 1 [T %llx ffffffff 4->80]",
                                    movratest::P(first)),
                Targets(1, 0), barrier, Targets(0, 0)}));
  EXPECT_EQ(thread_.state.colourState, uint32_t{D3D12_RESOURCE_STATE_RENDER_TARGET});
  // The entry still says shader resource although the list has moved on: it is written when a list
  // leaves the surface, not when one binds it. Until then the current state is only in
  // thread_.state.
  EXPECT_EQ(StateOf(kColourSurface, 1280u << 12),
            uint32_t{D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE});
}

TEST_F(Surfaces, APieceListKeepsItsStateToItself) {
  // With this flag the list does not write its state back on leaving, so the entry keeps the
  // render target state it was created with and not the copy source state this list moved it to.
  thread_.state.keepSurfaceState = true;
  thread_.Pass(1280, 0, 0, 0);
  quab2gpu::BindPassSurfaces(thread_.context, false);
  quab2gpu::TransitionBoundSurface(thread_.context, D3D12_RESOURCE_STATE_COPY_SOURCE);
  thread_.Pass(1280, 0, 0x200, 0);
  quab2gpu::BindPassSurfaces(thread_.context, false);
  EXPECT_EQ(StateOf(kColourSurface, 1280u << 12), uint32_t{D3D12_RESOURCE_STATE_RENDER_TARGET});
}

TEST_F(Surfaces, APendingAliasedClearClearsTheColourSurfaceAtItsBaseOnce) {
  // The clear waits for a colour surface at base 0x2A0. The first pass has that base only as depth
  // and leaves it waiting. The second has it as colour, so the clear goes in before its targets
  // and the value returns to -1, which is why the forced binding after it does not clear again.
  quab2gpu::PendingAliasedClear().store(0x2A0);
  thread_.Pass(1280, 0, 0x100, 0x2A0);  // the depth base is not what counts
  quab2gpu::BindPassSurfaces(thread_.context, false);
  thread_.Pass(640, 0, 0x2A0, 0);
  quab2gpu::BindPassSurfaces(thread_.context, false);
  quab2gpu::BindPassSurfaces(thread_.context, true);
  const std::string clear = Text("list ClearRenderTargetView %llx 0 0 0 0 0 null",
                                 static_cast<unsigned long long>(RtvAt(1)));
  EXPECT_EQ(thread_.Drain(),
            (std::vector<std::string>{Targets(0, 0), clear, Targets(1, 1), Targets(1, 1)}));
  EXPECT_EQ(quab2gpu::PendingAliasedClear().load(), -1);
}

TEST_F(Surfaces, The65thKeyOfAKindSharesTheOldestSurfaceAndOneLineSaysSo) {
  // Bases 0 to 63 fill the map, and 64 and 65 both fall back to view 0. Each of those two still
  // records a binding, because its key differs from the one bound before. The message names key
  // 500040, which is pitch 1280 at base 64, the first that found no room, and base 65 adds no
  // second line.
  for (uint32_t base = 0; base < 66; ++base) {
    thread_.Pass(1280, 0, base, 0);
    quab2gpu::BindPassSurfaces(thread_.context, false);
  }
  EXPECT_EQ(quab2gpu::SurfaceCount(kColourSurface), 64u);
  std::vector<std::string> ops = thread_.Drain();
  ASSERT_EQ(ops.size(), 66u);
  for (uint32_t i = 0; i < 64; ++i) EXPECT_EQ(ops[i], Targets(i, 0)) << i;
  EXPECT_EQ(ops[64], Targets(0, 0));
  EXPECT_EQ(ops[65], Targets(0, 0));
  EXPECT_EQ(device_->made.size(), 65u);  // 64 colour, 1 depth
  const std::vector<std::string> full = movratest::MessagesWithPrefix(
      quab2gpu::RecentLogLines(2000), "renderer: EDRAM colour surfaces full");
  EXPECT_EQ(full, std::vector<std::string>{
                      "renderer: EDRAM colour surfaces full (64): key 500040 and later new keys "
                      "share the oldest surface"});
  // The shared surface takes back the state the list leaves it in.
  quab2gpu::TransitionBoundSurface(thread_.context, D3D12_RESOURCE_STATE_COPY_SOURCE);
  thread_.Pass(1280, 0, 5, 0);
  quab2gpu::BindPassSurfaces(thread_.context, false);
  EXPECT_EQ(StateOf(kColourSurface, 1280u << 12), uint32_t{D3D12_RESOURCE_STATE_COPY_SOURCE});
}

TEST_F(Surfaces, ReleaseDrainsTheRecorderDefersTheResourcesAndNumbersViewsAnew) {
  thread_.Pass(1280, 0, 0x10, 0x20);
  quab2gpu::BindPassSurfaces(thread_.context, false);
  thread_.Pass(1280, 0, 0x11, 0x21);
  quab2gpu::BindPassSurfaces(thread_.context, false);
  ID3D12Resource* colour = thread_.state.colourResource.Get();
  // Clearing the log now means that whatever it holds after the release was issued by the release.
  thread_.log.Clear();
  quab2gpu::FrameSlot& slot = quab2gpu::CurrentFrameSlot();
  const size_t deferred = slot.deferredReleases.size();
  quab2gpu::ReleaseAllSurfaces(thread_.context);
  // Both bindings were issued by the release itself, before the views were renumbered.
  EXPECT_EQ(thread_.log.Lines(), (std::vector<std::string>{Targets(0, 0), Targets(1, 1)}));
  // Two colour and two depth resources go to the frame slot and are not freed at once, because
  // D3D12 needs a resource to stay alive until the GPU has finished the lists that use it.
  EXPECT_EQ(slot.deferredReleases.size(), deferred + 4);
  EXPECT_EQ(slot.deferredReleases[deferred + 1].Get(), colour);  // colour first, in map order
  // The bound keys are reset too. With the old keys left in place, the next pass at the same bases
  // would look already bound and keep views of released surfaces.
  EXPECT_EQ(thread_.state.colourKey, quab2gpu::kNoSurfaceKey);
  EXPECT_EQ(thread_.state.depthKey, quab2gpu::kNoSurfaceKey);
  EXPECT_EQ(thread_.state.colourResource, nullptr);
  EXPECT_EQ(thread_.state.depthResource, nullptr);
  EXPECT_EQ(quab2gpu::SurfaceCount(kColourSurface), 0u);
  EXPECT_EQ(quab2gpu::SurfaceCount(kDepthSurface), 0u);
  quab2gpu::BindPassSurfaces(thread_.context, false);
  EXPECT_EQ(thread_.Drain(), std::vector<std::string>{Targets(0, 0)});
}

// The hooks take the place of view creation and only note the descriptions, so no real
// multisampled view is needed.
TEST_F(Surfaces, MultisampledSurfacesTakeTheLevelAndAMultisampledDepthView) {
  movratest::ForwardingDevice& forwarding = device_->forwarding;
  std::vector<D3D12_DEPTH_STENCIL_VIEW_DESC> depthViews;
  std::vector<bool> colourViewDescribed;
  forwarding.createDepthStencilView = [&](ID3D12Resource*, const D3D12_DEPTH_STENCIL_VIEW_DESC* d,
                                          D3D12_CPU_DESCRIPTOR_HANDLE) {
    depthViews.push_back(*d);
  };
  forwarding.createRenderTargetView = [&](ID3D12Resource*, const D3D12_RENDER_TARGET_VIEW_DESC* d,
                                          D3D12_CPU_DESCRIPTOR_HANDLE) {
    colourViewDescribed.push_back(d != nullptr);
  };
  for (uint32_t level : {4u, 1u}) {
    SCOPED_TRACE(level);
    // Surfaces already in the maps would keep their old sample count, so they are released before
    // the level changes.
    quab2gpu::ReleaseAllSurfaces(thread_.context);
    device_->made.clear();
    depthViews.clear();
    quab2gpu::SetAntiAliasingLevel(level);
    thread_.Pass(1280, 0, 0, 0);
    quab2gpu::BindPassSurfaces(thread_.context, false);
    ASSERT_EQ(device_->made.size(), 2u);
    EXPECT_EQ(device_->made[0].desc.SampleDesc.Count, level);
    EXPECT_EQ(device_->made[0].desc.SampleDesc.Quality, 0u);
    EXPECT_EQ(device_->made[1].desc.SampleDesc.Count, level);
    ASSERT_EQ(depthViews.size(), 1u);
    EXPECT_EQ(depthViews[0].Format, DXGI_FORMAT_D32_FLOAT_S8X24_UINT);
    EXPECT_EQ(depthViews[0].ViewDimension,
              level > 1 ? D3D12_DSV_DIMENSION_TEXTURE2DMS : D3D12_DSV_DIMENSION_TEXTURE2D);
    EXPECT_EQ(depthViews[0].Flags, D3D12_DSV_FLAG_NONE);
  }
  // One entry per level, neither with a description: the colour format is fully typed, so D3D12
  // can derive the view from the resource.
  EXPECT_EQ(colourViewDescribed, (std::vector<bool>{false, false}));
  // The hooks hold references to locals of this test on a device shared by all tests, so they have
  // to go before it returns.
  forwarding.createDepthStencilView = nullptr;
  forwarding.createRenderTargetView = nullptr;
  thread_.Drain();
}

TEST_F(Surfaces, ViewsAreMadeOnTheDeviceAtOnceNotThroughTheCreatorsRecorder) {
  movratest::ForwardingDevice& forwarding = device_->forwarding;
  std::atomic<int> views{0};
  // Unlike the hooks in the multisample test, these count the call and then pass it on, so the
  // views really exist.
  forwarding.createRenderTargetView = [&](ID3D12Resource* resource,
                                          const D3D12_RENDER_TARGET_VIEW_DESC* desc,
                                          D3D12_CPU_DESCRIPTOR_HANDLE at) {
    ++views;
    forwarding.Inner()->CreateRenderTargetView(resource, desc, at);
  };
  forwarding.createDepthStencilView = [&](ID3D12Resource* resource,
                                          const D3D12_DEPTH_STENCIL_VIEW_DESC* desc,
                                          D3D12_CPU_DESCRIPTOR_HANDLE at) {
    ++views;
    forwarding.Inner()->CreateDepthStencilView(resource, desc, at);
  };
  thread_.Pass(1280, 0, 0x40, 0x80);
  quab2gpu::BindPassSurfaces(thread_.context, false);
  // Nothing of the creator's is replayed yet, and another thread's list may already use them.
  EXPECT_EQ(views.load(), 2);
  // The second thread finds both surfaces in the maps and issues its list first, while the
  // creator's is still unissued. Views waiting in the creator's recorder would not exist yet at
  // that point.
  SurfaceTestThread other;
  other.Pass(1280, 0, 0x40, 0x80);
  quab2gpu::BindPassSurfaces(other.context, false);
  EXPECT_EQ(other.Drain(), std::vector<std::string>{Targets(0, 0)});
  EXPECT_EQ(views.load(), 2);
  EXPECT_EQ(thread_.Drain(), std::vector<std::string>{Targets(0, 0)});
  forwarding.createRenderTargetView = nullptr;
  forwarding.createDepthStencilView = nullptr;
}

TEST_F(Surfaces, ThreadsBindingAtOnceGetOneSurfacePerKey) {
  constexpr int kThreads = 4;
  constexpr uint32_t kKeys = 24;
  std::vector<std::unique_ptr<SurfaceTestThread>> threads;
  for (int t = 0; t < kThreads; ++t) threads.push_back(std::make_unique<SurfaceTestThread>());
  // Per thread, the colour resource and view each base was bound to.
  std::vector<std::vector<std::pair<ID3D12Resource*, uint64_t>>> bound(
      kThreads, std::vector<std::pair<ID3D12Resource*, uint64_t>>(kKeys));
  std::atomic<int> ready{0};
  std::vector<std::thread> running;
  for (int t = 0; t < kThreads; ++t) {
    running.emplace_back([&, t] {
      SurfaceTestThread& mine = *threads[t];
      // Every thread waits here until all four have started, so that their first bindings overlap.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (uint32_t i = 0; i < kKeys; ++i) {
        // 7 shares no factor with 24, so each thread visits every base exactly once, and the t * 5
        // shift makes them start apart: thread 0 goes 0, 7, 14 and thread 1 goes 5, 12, 19. Depth
        // bases are taken modulo 3, hence the three depth surfaces.
        const uint32_t base = (i * 7 + static_cast<uint32_t>(t) * 5) % kKeys;
        mine.Pass(1280, 0, base, base % 3);
        quab2gpu::BindPassSurfaces(mine.context, false);
        quab2gpu::TransitionBoundSurface(mine.context, D3D12_RESOURCE_STATE_COPY_SOURCE);
        // Each thread writes only its own row, and the rows are read after the joins, so they need
        // no lock.
        bound[t][base] = {mine.state.colourResource.Get(), mine.state.colourView};
      }
    });
  }
  for (std::thread& thread : running) thread.join();
  EXPECT_EQ(quab2gpu::SurfaceCount(kColourSurface), kKeys);
  EXPECT_EQ(quab2gpu::SurfaceCount(kDepthSurface), 3u);
  std::set<uint64_t> views;
  for (uint32_t key = 0; key < kKeys; ++key) {
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(bound[t][key], bound[0][key]) << key;
    views.insert(bound[0][key].second);
  }
  EXPECT_EQ(views.size(), kKeys);
  // The view numbers must be exactly 0 to 23. A gap would mean that two threads had each made a
  // surface for one key and one of them was dropped.
  for (uint32_t n = 0; n < kKeys; ++n) EXPECT_EQ(views.count(RtvAt(n)), 1u) << n;
  for (auto& thread : threads) thread->Drain();
}

// Runs in a child process so that the variable is in its environment from the start. At 1280x720
// the factor is 1, so the printed height is the clamped row count itself. Exit code 2 tells a
// binding that made nothing from a wrong size.
MOVRA_CHILD(SurfaceRowsOfTheSetting) {
  SurfaceTestThread thread;
  SurfaceTestDevice& device = SurfaceTestDevice::Get();
  quab2gpu::StoreOutputSize(1280, 720);
  thread.Pass(1280, 0, 0, 0);
  quab2gpu::BindPassSurfaces(thread.context, false);
  if (device.made.empty()) return 2;
  std::printf("%u %llu\n", device.made[0].desc.Height,
              static_cast<unsigned long long>(device.made[0].desc.Width));
  return 0;
}

TEST(SurfaceRows, TheRowsSwitchSetsTheSurfaceHeight) {
  struct Case {
    const char* rows;
    const char* out;
  };
  for (const Case& c : {Case{"500", "720 1280\n"}, Case{"5000", "2048 1280\n"},
                        Case{"1440", "1440 1280\n"}, Case{nullptr, "1024 1280\n"}}) {
    SCOPED_TRACE(c.rows != nullptr ? c.rows : "unset");
    movratest::ChildResult child = movratest::RunChild(
        "SurfaceRowsOfTheSetting", {},
        {{"MOVRA_SURFACE_ROWS",
          c.rows != nullptr ? std::optional<std::string>(c.rows) : std::nullopt}});
    EXPECT_EQ(child.exitCode, 0) << child.err;
    EXPECT_EQ(child.out, c.out);
  }
}

// The argument's first letter picks the kind. A return of 0 means the failed creation did not end
// the process, which the parent test reports because it expects 1.
MOVRA_CHILD(FailedSurfaceCreation) {
  SurfaceTestThread thread;
  SurfaceTestDevice& device = SurfaceTestDevice::Get();
  quab2gpu::StoreOutputSize(1280, 720);
  thread.Pass(1280, 0, 0, 0);
  if (argv[0][0] == 'd') {
    // The colour surface is made before the failure is armed, so that E_OUTOFMEMORY hits the depth
    // surface. In the other branch the binding makes its colour surface first, so the failure
    // lands there.
    quab2gpu::GetSurface(kColourSurface, 1);
    device.failNext = E_OUTOFMEMORY;
    quab2gpu::GetSurface(kDepthSurface, 1);
  } else {
    device.failNext = E_OUTOFMEMORY;
    quab2gpu::BindPassSurfaces(thread.context, false);
  }
  return 0;
}

TEST(SurfaceCreation, AFailedCreationIsFatalWithItsName) {
  struct Case {
    const char* kind;
    const char* fatal;
  };
  // 8007000E is the value of E_OUTOFMEMORY. Comparing the whole list of FATAL lines also checks
  // that the failure is reported once.
  for (const Case& c :
       {Case{"colour", "FATAL: renderer: CreateCommittedResource(colour surface) failed (8007000E)"},
        Case{"depth", "FATAL: renderer: CreateCommittedResource(depth surface) failed (8007000E)"}}) {
    SCOPED_TRACE(c.kind);
    movratest::ChildResult child = movratest::RunChild("FailedSurfaceCreation", {c.kind});
    EXPECT_EQ(child.exitCode, 1);
    EXPECT_EQ(movratest::MessagesWithPrefix(movratest::Lines(child.err), "FATAL: "),
              std::vector<std::string>{c.fatal});
  }
}

}  // namespace
