// The clears of a resolve: the clear rectangle and values as tables, the operations recorded on
// a thread's recorder over a logging list (host-scaled rectangles, the bound views), the hand-over
// of the first predicated tile's clears to the tile merge, the aliased colour clear after a depth
// clear to zero, and one clear of a real host surface on Wine's device, read back.
#include "edram/resolve_clears.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <wrl/client.h>

#include <cstring>
#include <string>
#include <vector>

#include "edram/blit_pipelines.h"
#include "edram/pass_placement.h"
#include "edram/pass_surfaces.h"
#include "edram/surface_test_device.h"
#include "edram/tile_merge.h"
#include "presenter/device.h"
#include "renderer/command_recorder.h"
#include "renderer/renderer.h"
#include "support/d3d12_readback.h"
#include "support/live_switch.h"
#include "support/log_text.h"

namespace {

using movratest::DsvAt;
using movratest::RtvAt;
using movratest::Text;
using quab2gpu::GuestRect;
using quab2gpu::ResolveCall;
using quab2gpu::ResolveClearInputs;
using quab2gpu::ResolveClearPlan;

// Bits 8 and 9 of copyControl ask for the colour and the depth/stencil clear. A resolve with
// neither bit records no clear and writes no trace line, which a later test relies on.
constexpr uint32_t kColourClear = 1u << 8;
constexpr uint32_t kDepthClear = 1u << 9;

// Rectangles are edges, not sizes: left, top, right, bottom. The pass size stays at its default,
// which the expected rectangles below show to be 1280x720.
ResolveClearInputs Clear(uint32_t control, uint32_t pitch, GuestRect rect) {
  ResolveClearInputs in;
  in.copyControl = control;
  in.surfaceInfo = pitch;
  in.rect = rect;
  return in;
}

// Takes the inputs by value, so a shared base such as top or narrow can go through several cases
// unchanged. It replaces the switches instead of adding to them, so a case that needs two must
// pass them together.
ResolveClearInputs With(ResolveClearInputs in, uint32_t switches, bool firstTile = false) {
  in.switches = switches;
  in.firstTile = firstTile;
  return in;
}

// Needed just for cases whose pass is not the default size, as the pass height is how far down an
// extended clear reaches.
ResolveClearInputs Pass(ResolveClearInputs in, uint32_t width, uint32_t height) {
  in.passWidth = width;
  in.passHeight = height;
  return in;
}

// Rows grow when the rectangle starts at x 0 and spans the pitch: 0,0-1280,360 on a 1280 pitch
// becomes 0,0-1280,720. A width of 1280 is also enough on a 2560 pitch, while 1000 on a 1280 pitch
// is not. Pitch 0 leaves the rectangle as it is.
TEST(ResolveClears, TheClearRectangleGrowsWhereTheGuestClearsWholeRows) {
  struct Case {
    const char* what;
    ResolveClearInputs in;
    GuestRect rect;
    bool merged;
  };
  const ResolveClearInputs top = Clear(kColourClear, 1280, {0, 0, 1280, 360});
  const ResolveClearInputs narrow = Clear(kColourClear, 640, {0, 0, 640, 360});
  // The two extensions are separate. With extend columns, 64..704 is as wide as the 640 pitch, so
  // its right edge moves to 1280, but its rows stay at 360 because it does not start at x 0. The
  // first tile suppresses both and sets merged, and kNoClearExtend wins over kClearExtendColumns.
  // The last case shows that the rectangle is worked out even when no clear bit is set.
  const Case cases[] = {
      {"across a 1280 pitch: down to the pass height", top, {0, 0, 1280, 720}, false},
      {"the first predicated tile", With(top, 0, true), {0, 0, 1280, 360}, true},
      {"not from the left edge", Clear(kColourClear, 1280, {640, 0, 1280, 360}),
       {640, 0, 1280, 360}, false},
      {"narrower than the pitch", Clear(kColourClear, 1280, {0, 0, 1000, 360}),
       {0, 0, 1000, 360}, false},
      {"across a 640 pitch", narrow, {0, 0, 640, 720}, false},
      {"extend columns", With(narrow, quab2gpu::kClearExtendColumns), {0, 0, 1280, 720}, false},
      {"extend columns in the first tile", With(narrow, quab2gpu::kClearExtendColumns, true),
       {0, 0, 640, 360}, true},
      {"extend columns, narrower than the pitch",
       With(Clear(kColourClear, 640, {0, 0, 320, 360}), quab2gpu::kClearExtendColumns),
       {0, 0, 320, 360}, false},
      {"extend columns, not from the left edge",
       With(Clear(kColourClear, 640, {64, 0, 704, 360}), quab2gpu::kClearExtendColumns),
       {64, 0, 1280, 360}, false},
      {"MOVRA_NO_CLEAR_EXTEND",
       With(narrow, quab2gpu::kNoClearExtend | quab2gpu::kClearExtendColumns), {0, 0, 640, 360},
       false},
      {"pitch 0", Clear(kColourClear, 0, {0, 0, 1280, 360}), {0, 0, 1280, 360}, false},
      {"a big pass", Pass(Clear(kColourClear, 2560, {0, 0, 2560, 100}), 2560, 2560),
       {0, 0, 2560, 2560}, false},
      {"1280 wide on a 2560 pitch", Pass(Clear(kColourClear, 2560, {0, 0, 1280, 100}), 2560, 2560),
       {0, 0, 1280, 2560}, false},
      {"no clear asked for", Clear(0, 1280, {0, 0, 1280, 360}), {0, 0, 1280, 720}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ResolveClearPlan plan = quab2gpu::PlanResolveClears(c.in);
    EXPECT_EQ(plan.rect, c.rect);
    EXPECT_EQ(plan.merged, c.merged);
  }
}

// The colour format sits from bit 16 of colorInfo, and bit 16 of depthInfo selects float depth.
// The low bits hold the surface base and must not disturb the decoding, hence the case with bases
// 0x100 and 0x2A0.
TEST(ResolveClears, ColourAndDepthValuesComeFromTheirRegisters) {
  struct Case {
    const char* what;
    ResolveClearInputs in;
    float colour[4];
    float depth;
    uint8_t stencil;
  };
  // Both clear bits are set in each case, so the colour and the depth of a row are checked
  // together. The 64x64 rectangle plays no part in the values.
  auto values = [](uint32_t colorInfo, uint32_t colorClear, uint32_t depthInfo,
                   uint32_t depthClear, uint32_t switches = 0) {
    ResolveClearInputs in = Clear(kColourClear | kDepthClear, 1280, {0, 0, 64, 64});
    in.colorInfo = colorInfo;
    in.colorClear = colorClear;
    in.depthInfo = depthInfo;
    in.depthClear = depthClear;
    in.switches = switches;
    return in;
  };
  // In 8_8_8_8 red is the low byte: 0xFF00FF80 gives red 0x80, green 0xFF, blue 0, alpha 0xFF. The
  // old switch reads red from bits 16 to 23 and blue from the low byte instead. Depth is the top
  // 24 bits and stencil the low 8, so 0x80000012 is 0x800000 / 0xFFFFFF with stencil 0x12. Float
  // depth has a 4-bit exponent with bias 15, so 0xF00000 is 2^0 = 1. The 32-bit float format fills
  // red alone, with alpha 1.
  const Case cases[] = {
      {"8_8_8_8 and unorm depth 1", values(0, 0xFF00FF80, 0, 0xFFFFFF00),
       {128 / 255.0f, 1, 0, 1}, 1.0f, 0},
      {"unorm depth one half and a stencil", values(0x00000100, 0xFF00FF80, 0x2A0, 0x80000012),
       {128 / 255.0f, 1, 0, 1}, static_cast<float>(8388608.0 / 16777215.0), 0x12},
      {"float depth 1", values(0, 0, 1u << 16, 0xF0000000), {0, 0, 0, 0}, 1.0f, 0},
      {"float depth 0 with stencil", values(0, 0, 1u << 16, 0x000000FF), {0, 0, 0, 0}, 0.0f,
       0xFF},
      {"a 32-bit float surface", values(14u << 16, 0x3F800000, 0, 0), {1, 0, 0, 1}, 0.0f, 0},
      {"MOVRA_OLD_CLEAR_COLOR", values(0, 0x80FF4020, 0, 0, quab2gpu::kOldClearColor),
       {1, 0x40 / 255.0f, 0x20 / 255.0f, 0x80 / 255.0f}, 0.0f, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ResolveClearPlan plan = quab2gpu::PlanResolveClears(c.in);
    EXPECT_TRUE(plan.colour);
    EXPECT_TRUE(plan.depth);
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(plan.colourValue[i], c.colour[i]) << i;
    EXPECT_FLOAT_EQ(plan.depthValue, c.depth);
    EXPECT_EQ(plan.stencil, c.stencil);
  }
}

// Aliasing needs a depth clear whose rectangle, after extension, covers the pass from its top left
// corner, and a clear word that is zero in all 32 bits. A word of 1 is still depth 0 but carries
// stencil 1, so it does not count. The first tile fails because its rectangle is not extended.
TEST(ResolveClears, ADepthClearToZeroOverThePassClearsTheAliasedColourSurface) {
  struct Case {
    const char* what;
    ResolveClearInputs in;
    bool aliased;
  };
  auto depth = [](GuestRect rect, uint32_t word = 0) {
    ResolveClearInputs in = Clear(kDepthClear, 1280, rect);
    in.depthClear = word;
    return in;
  };
  // Keeps the zero depth word and the full rectangle, so the missing depth bit is the one thing
  // that can make this case false.
  ResolveClearInputs colourOnly = depth({0, 0, 1280, 720});
  colourOnly.copyControl = kColourClear;
  const Case cases[] = {
      {"the whole pass", depth({0, 0, 1280, 720}), true},
      {"the top rows, extended to the pass", depth({0, 0, 1280, 360}), true},
      {"the first predicated tile", With(depth({0, 0, 1280, 360}), 0, true), false},
      {"not from the left edge", depth({640, 0, 1280, 720}), false},
      {"not from the top", depth({0, 8, 1280, 720}), false},
      {"to a stencil of 1", depth({0, 0, 1280, 720}, 1), false},
      {"MOVRA_NO_ALIASED_DEPTH_CLEAR",
       With(depth({0, 0, 1280, 720}), quab2gpu::kNoAliasedDepthClear), false},
      {"a colour clear only", colourOnly, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(quab2gpu::PlanResolveClears(c.in).aliased, c.aliased);
  }
}

// The hand-over carries the raw register words plus the format, not decoded floats, so the clear
// can be decoded later. Bits below 16 differ from zero here to show that format 3 is taken out of
// 0x00030123 without the base 0x123.
TEST(ResolveClears, TheFirstTilesClearsAreHandedOverAsTheyAre) {
  ResolveClearInputs in = Clear(kColourClear | kDepthClear, 1280, {0, 0, 1280, 360});
  in.colorInfo = 0x00030123;  // 7e3 format 3
  in.colorClear = 0x00000200;
  in.colorClearLo = 0x12345678;
  in.depthInfo = 0x000102A0;  // float depth
  in.depthClear = 0xF0000000;
  in.firstTile = true;
  const ResolveClearPlan plan = quab2gpu::PlanResolveClears(in);
  EXPECT_TRUE(plan.handOver.colour);
  EXPECT_TRUE(plan.handOver.depth);
  EXPECT_EQ(plan.handOver.colourFormat, 3u);
  EXPECT_EQ(plan.handOver.colourHi, 0x00000200u);
  EXPECT_EQ(plan.handOver.colourLo, 0x12345678u);
  EXPECT_EQ(plan.handOver.depthWord, 0xF0000000u);
  EXPECT_TRUE(plan.handOver.floatDepth);
  // Red is the low ten bits, 0x200: exponent 4 above a zero 7-bit mantissa. With bias 3 that is
  // 2^(4-3) = 2, a value above 1 that a unorm decoding could not give.
  EXPECT_EQ(plan.colourValue[0], 2.0f);  // the first tile still clears its own rectangle
}

TEST(ResolveClears, TheTraceLineNamesTheClearsAndTheirRectangles) {
  ResolveCall call;
  call.destBase = 0xBFC00000;
  call.surfaceInfo = 0x00000500;
  call.rect = {0, 0, 1280, 360};
  // The call has no clear bits set in this test, so the clears named in the line must come from
  // the plan. The call supplies the destination, the copy rectangle and the pitch, 0x500 = 1280.
  ResolveClearInputs in = Clear(kColourClear | kDepthClear, 1280, call.rect);
  EXPECT_EQ(quab2gpu::ResolveClearTraceLine(call, quab2gpu::PlanResolveClears(in), 1280, 720),
            "column: resolve to BFC00000 clears colour depth/stencil rect 0,0-1280,720 (copy "
            "rect 0,0-1280,360, surface pitch 1280, pass 1280x720)");
  in.copyControl = kDepthClear;
  // As a first tile the clear keeps its 360 rows, so both rectangles in the line agree and the
  // line ends in merged.
  in.firstTile = true;
  EXPECT_EQ(quab2gpu::ResolveClearTraceLine(call, quab2gpu::PlanResolveClears(in), 1280, 720),
            "column: resolve to BFC00000 clears depth/stencil rect 0,0-1280,360 (copy rect "
            "0,0-1280,360, surface pitch 1280, pass 1280x720, merged)");
}

// The clears on a thread whose recorder holds its records until the test drains them into a
// logging list; the pass binds a 1280-pitch colour surface at 000 and depth at 2A0.
class ResolveClearRecords : public ::testing::Test {
 protected:
  // The output size, placement state, pending aliased clear and first-tile flag are reached
  // through free functions, so what another test left there would carry over. An output of
  // 1920x1080 over a 1280x720 guest gives a scale of 1.5, which makes an unscaled rectangle show
  // up. The last Drain discards the records of the binding itself, so each test starts with an
  // empty recorder.
  void SetUp() override {
    movratest::SurfaceTestDevice::Get().made.clear();
    quab2gpu::StoreOutputSize(1920, 1080);
    quab2gpu::SetAntiAliasingLevel(1);
    quab2gpu::ResetPlacementStateForTest();
    quab2gpu::ReleaseAllSurfaces(thread_.context);
    quab2gpu::PendingAliasedClear().store(-1);
    quab2gpu::TakeFirstTileResolve();
    thread_.Pass(1280, 0, 0x000, 0x2A0);
    quab2gpu::BindPassSurfaces(thread_.context, false);
    thread_.Drain();
  }
  // Runs before the fixture's members are destroyed, so the context is still valid for the
  // release.
  void TearDown() override { quab2gpu::ReleaseAllSurfaces(thread_.context); }

  // The pitch and both bases match the pass bound in SetUp. The clear words stay at their
  // defaults, which clear to zero.
  static ResolveCall Call(uint32_t control, GuestRect rect) {
    ResolveCall call;
    call.copyControl = control;
    call.surfaceInfo = 1280;
    call.colorInfo = 0x000;
    call.depthInfo = 0x2A0;
    call.rect = rect;
    call.destBase = 0x1FC00000;
    return call;
  }

  movratest::SurfaceTestThread thread_;
};

// The 1 before the rectangle is the rectangle count: the clear is limited to one rectangle, not
// the whole view.
std::string ClearRtv(uint32_t index, const char* colour, const char* rect) {
  return Text("list ClearRenderTargetView %llx %s 1 %s",
              static_cast<unsigned long long>(RtvAt(index)), colour, rect);
}
// The 3 is D3D12_CLEAR_FLAG_DEPTH | D3D12_CLEAR_FLAG_STENCIL, so depth and stencil are cleared in
// one call.
std::string ClearDsv(uint32_t index, const char* values, const char* rect) {
  return Text("list ClearDepthStencilView %llx 3 %s 1 %s",
              static_cast<unsigned long long>(DsvAt(index)), values, rect);
}

TEST_F(ResolveClearRecords, BothClearsGoToTheBoundViewsOverTheHostRectangle) {
  ResolveCall call = Call(kColourClear | kDepthClear, {0, 0, 1280, 360});
  call.colorClear = 0xFF0000FF;
  call.depthClear = 0xFFFFFF00;
  movratest::LiveSwitchOn traceClears("MOVRA_TRACE_CLEARS");
  const size_t mark = movratest::LogMark();
  quab2gpu::ResolveClears(thread_.context, call);
  EXPECT_EQ(thread_.Drain(),
            (std::vector<std::string>{ClearRtv(0, "1 0 0 1", "[0 0 1920 1080]"),
                                      ClearDsv(0, "1 0", "[0 0 1920 1080]")}));
  EXPECT_EQ(movratest::LinesSince(mark, "resolve clear: "),
            std::vector<std::string>{"resolve clear: FF0000FF rect 0,0-1280,720 host "
                                     "0,0-1920,1080 colour base 500000 surface 00000500 worker 0"});
  // The depth clear covers the whole pass but writes 1, not zero, so no aliased clear is left
  // pending.
  EXPECT_EQ(quab2gpu::PendingAliasedClear().load(), -1);

  // A narrower clear at an offset, depth as a 20e4 float with a stencil.
  call = Call(kDepthClear, {320, 120, 960, 480});
  // The same base 2A0 with bit 16 set, which switches the decoding to float depth without changing
  // the surface.
  call.depthInfo = 0x000102A0;
  call.depthClear = 0xF0000042;
  quab2gpu::ResolveClears(thread_.context, call);
  // Starting at x 320, the rectangle is not extended, just scaled by 1.5: 320,120,960,480 becomes
  // 480,180,1440,720. Stencil 0x42 is 66.
  EXPECT_EQ(thread_.Drain(),
            (std::vector<std::string>{ClearDsv(0, "1 66", "[480 180 1440 720]")}));
}

TEST_F(ResolveClearRecords, TheColourSurfaceMovesToRenderTargetFirst) {
  quab2gpu::RecordingState& list = quab2gpu::CurrentRecordingState(thread_.context);
  // Sets the tracked state by hand, as if the surface had last been sampled. D3D12 requires the
  // render target state for a colour clear, so the barrier has to come before it.
  list.colourState = D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE;
  quab2gpu::ResolveClears(thread_.context, Call(kColourClear, {0, 0, 640, 360}));
  const std::vector<std::string> lines = thread_.Drain();
  // Checked with ASSERT because the lines below index into the vector.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], Text("list ResourceBarrier 1 [T %llx ffffffff 80->4]",
                           movratest::P(list.colourResource.Get())));
  EXPECT_EQ(lines[1], ClearRtv(0, "0 0 0 0", "[0 0 960 540]"));
  // The tracked state must follow the barrier, or the next transition would name the wrong state
  // before it.
  EXPECT_EQ(list.colourState, static_cast<uint32_t>(D3D12_RESOURCE_STATE_RENDER_TARGET));
}

// This thread has a pass but no BindPassSurfaces, so there are no views to clear. The call is a
// full-pass depth clear to zero, which would otherwise leave base 2A0 pending; it must not when
// nothing was cleared.
TEST_F(ResolveClearRecords, ANothingBoundListRecordsNoClear) {
  movratest::SurfaceTestThread unbound;
  unbound.Pass(1280, 0, 0x000, 0x2A0);
  quab2gpu::ResolveClears(unbound.context,
                          Call(kColourClear | kDepthClear, {0, 0, 1280, 720}));
  EXPECT_EQ(unbound.Drain(), std::vector<std::string>{});
  EXPECT_EQ(quab2gpu::PendingAliasedClear().load(), -1);
}

// The pending value is the depth base itself, with -1 for none. The copy rectangle has 360 rows,
// so this also shows that coverage is judged after extension.
TEST_F(ResolveClearRecords, AFullPassDepthClearToZeroClearsTheColourSurfaceAtItsBase) {
  quab2gpu::ResolveClears(thread_.context, Call(kDepthClear, {0, 0, 1280, 360}));
  EXPECT_EQ(thread_.Drain(), (std::vector<std::string>{ClearDsv(0, "0 0", "[0 0 1920 1080]")}));
  EXPECT_EQ(quab2gpu::PendingAliasedClear().load(), 0x2A0);
  // The next pass with a colour surface at that base starts from zero.
  thread_.Pass(640, 0, 0x2A0, 0x000);
  quab2gpu::BindPassSurfaces(thread_.context, false);
  const std::vector<std::string> lines = thread_.Drain();
  ASSERT_FALSE(lines.empty());
  // The zero count and null rectangle clear the whole view. This must be the first record of the
  // binding, ahead of anything that draws to the surface.
  EXPECT_EQ(lines[0], Text("list ClearRenderTargetView %llx 0 0 0 0 0 null",
                           static_cast<unsigned long long>(RtvAt(1))));
  // Binding uses the pending clear up, so a later pass at the same base keeps its contents.
  EXPECT_EQ(quab2gpu::PendingAliasedClear().load(), -1);
}

// Follows one clear through both halves: the first tile's resolve clears its own rows at once, and
// the merger keeps the values for the remaining rows until the next frame's widened draw.
TEST_F(ResolveClearRecords, TheFirstTilesClearIsNotExtendedAndTheTileMergeClearsTheRest) {
  // A tiled pass on the process-wide merger: learned in frame 1, its first tile resolved in
  // frame 2.
  quab2gpu::TileMerger& merger = quab2gpu::ProcessTileMerger();
  constexpr uint32_t kSurface = 0x00000500;
  const GuestRect first{0, 0, 1280, 360};
  const GuestRect later{0, 360, 1280, 720};
  constexpr uint32_t kDraw = (3u << 16) | 4;
  merger.TileDrawFilter(thread_.context, kSurface, first, false, kDraw, false, 1, 64, 1, 0);
  merger.NoteTileRect(kSurface, first, later, 1, 0);
  merger.TileDrawFilter(thread_.context, kSurface, first, false, kDraw, false, 1, 64, 2, 0);
  // This call stands for the resolve of the first tile in frame 2. It has to precede
  // ResolveClears, which takes the first-tile mark it leaves.
  merger.TileDrawFilter(thread_.context, kSurface, first, true, kDraw, false, 0, 64, 2, 0);

  ResolveCall call = Call(kColourClear, first);
  call.colorClear = 0xFF00FF00;
  quab2gpu::ResolveClears(thread_.context, call);
  EXPECT_EQ(thread_.Drain(),
            (std::vector<std::string>{ClearRtv(0, "0 1 0 1", "[0 0 1920 540]")}));
  // The mark is good for one resolve. If it stayed set, the next resolve would also be treated as
  // a first tile and its clear would not be extended.
  EXPECT_FALSE(quab2gpu::TakeFirstTileResolve()) << "taken by the clears";

  // The later tile, then the next frame's first tile: its widened draw arms the clear below.
  merger.TileDrawFilter(thread_.context, kSurface, later, false, kDraw, true, 1, 64, 2, 0);
  merger.TileDrawFilter(thread_.context, kSurface, first, false, kDraw, false, 1, 64, 3, 0);
  GuestRect widened = first;
  bool armed = false;
  // Widening is what arms the later clear, so it has to come before TakeLaterClear.
  ASSERT_TRUE(merger.WidenToMergedSurface(kSurface, widened, 0, &armed));
  EXPECT_TRUE(armed);
  quab2gpu::LaterClear clear;
  ASSERT_TRUE(merger.TakeLaterClear(clear));
  // Rows 360 to 720 are exactly those the unextended clear left out. The colour arrives as the raw
  // register word, and depth is false because the call asked for colour alone.
  EXPECT_EQ(clear.rect, later);
  EXPECT_TRUE(clear.colour);
  EXPECT_FALSE(clear.depth);
  EXPECT_EQ(clear.colourHi, 0xFF00FF00u);
}

TEST_F(ResolveClearRecords, TheClearLineSharesTheDecisionLinesTrace) {
  movratest::LiveSwitchOn trace("MOVRA_TRACE_COLUMN_TILES");
  const size_t mark = movratest::LogMark();
  quab2gpu::ResolveClears(thread_.context, Call(kColourClear, {0, 0, 1280, 360}));
  // The whole vector is compared below, so a line from this second call would fail the test.
  quab2gpu::ResolveClears(thread_.context, Call(0, {0, 0, 1280, 360}));  // no clear, no line
  EXPECT_EQ(movratest::LinesSince(mark, "column: "),
            std::vector<std::string>{"column: resolve to 1FC00000 clears colour rect "
                                     "0,0-1280,720 (copy rect 0,0-1280,360, surface pitch "
                                     "1280, pass 1280x720)"});
}

// A clear of a real host surface, read back: inside the host rectangle the clear colour,
// elsewhere what was there.
TEST(ResolveClearsOnDevice, ColourIsClearedInTheRectangleOnly) {
  constexpr uint32_t kSize = 8;
  movratest::SurfaceTestDevice& test = movratest::SurfaceTestDevice::Get();
  test.madeWidth = kSize;
  test.madeHeight = kSize;
  ID3D12Device* device = test.forwarding.Inner();
  quab2gpu::StoreOutputSize(1280, 720);
  quab2gpu::SetAntiAliasingLevel(1);
  quab2gpu::ResetPlacementStateForTest();
  Microsoft::WRL::ComPtr<ID3D12CommandAllocator> allocator;
  Microsoft::WRL::ComPtr<ID3D12GraphicsCommandList> list;
  Microsoft::WRL::ComPtr<ID3D12Fence> fence;
  ASSERT_HRESULT_SUCCEEDED(
      device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_PPV_ARGS(&allocator)));
  ASSERT_HRESULT_SUCCEEDED(device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT,
                                                     allocator.Get(), nullptr,
                                                     IID_PPV_ARGS(&list)));
  ASSERT_HRESULT_SUCCEEDED(device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(&fence)));

  movratest::SurfaceTestThread thread;
  quab2gpu::ReleaseAllSurfaces(thread.context);
  // The recorder gets a plain pointer. The ComPtr is declared before the thread, so the list
  // outlives it.
  thread.recorder.commandList = list.Get();
  thread.Pass(1280, 0, 0x010, 0x2B0);
  quab2gpu::BindPassSurfaces(thread.context, false);
  quab2gpu::RecordingState& bound = quab2gpu::CurrentRecordingState(thread.context);
  ASSERT_NE(bound.colourResource, nullptr);
  // Gives the texels outside the rectangle a known value. Without it their contents would be
  // undefined and the check outside would mean nothing.
  thread.recorder.Append(quab2gpu::kOpClearRtv,
                         quab2gpu::rec::ClearRtv{bound.colourView, {0, 0, 0, 0}, 0});
  ResolveCall call;
  call.copyControl = kColourClear;
  call.surfaceInfo = 1280;
  call.colorInfo = 0x010;
  call.colorClear = 0xFF0000FF;  // red, opaque
  // Starts at x 2, so it is not extended. The right and bottom edges are exclusive, leaving 4 by 2
  // texels.
  call.rect = {2, 3, 6, 5};
  quab2gpu::ResolveClears(thread.context, call);
  // The recorded clears must reach the list before the barrier and copy are written to it
  // directly, or the copy would come ahead of them.
  thread.recorder.DirectList();
  quab2gpu::Transition(list.Get(), bound.colourResource.Get(),
                       D3D12_RESOURCE_STATE_RENDER_TARGET, D3D12_RESOURCE_STATE_COPY_SOURCE);
  std::vector<uint8_t> rows;
  ASSERT_HRESULT_SUCCEEDED(movratest::ReadTextureRows(
      device, quab2gpu::GetCommandQueue(), list.Get(), fence.Get(), bound.colourResource.Get(),
      DXGI_FORMAT_R16G16B16A16_FLOAT, kSize, kSize, 8, &rows,
      D3D12_RESOURCE_STATE_RENDER_TARGET));
  for (uint32_t y = 0; y < kSize; ++y) {
    for (uint32_t x = 0; x < kSize; ++x) {
      uint16_t texel[4];
      // Each texel is four 16-bit halves, 8 bytes, in tightly packed rows: x 2, y 3 starts at byte
      // (3 * 8 + 2) * 8 = 208.
      std::memcpy(texel, &rows[(y * kSize + x) * 8], sizeof texel);
      const bool inside = x >= 2 && x < 6 && y >= 3 && y < 5;
      // 1.0 as a half float. Both 0 and 1 are exact in this format, so the bits can be compared
      // without a tolerance.
      const uint16_t one = 0x3C00;
      EXPECT_EQ(texel[0], inside ? one : 0) << x << "," << y;
      EXPECT_EQ(texel[1], 0) << x << "," << y;
      EXPECT_EQ(texel[2], 0) << x << "," << y;
      EXPECT_EQ(texel[3], inside ? one : 0) << x << "," << y;
    }
  }
  quab2gpu::ReleaseAllSurfaces(thread.context);
}

}  // namespace
