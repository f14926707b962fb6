// The rasteriser and output-merger state of a draw, over a register file in guest byte order and
// an immediate recorder in front of a logging command list: one table per constant-block field
// (vte x flags, multisample factors, pinfo x, pinfo z bits, pinfo w, pinfo2 w), the pass
// placement a full-pass draw inherits, the wide re-centring of the scissor, the pending clear
// and its depth decode, the aliased depth fill, the cache that keeps repeated state from being
// recorded again, and the recorded op sequences.
#include "renderer/draw_state.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "command_processor/draw_context.h"
#include "common/guest_memory.h"
#include "common/log.h"
#include "edram/pass_placement.h"
#include "edram/tile_merge.h"
#include "jovruntime/standin.h"
#include "pipelines/compiled_shader.h"
#include "renderer/command_recorder.h"
#include "renderer/draw_constants.h"
#include "renderer/draw_setup.h"
#include "renderer/renderer.h"
#include "support/counting_resource.h"
#include "support/live_switch.h"
#include "support/log_text.h"
#include "support/mock_command_list.h"
#include "xenos/clear_color.h"

namespace quab2gpu {
namespace {

using movratest::CallLog;
using movratest::LiveSwitchOn;
using movratest::MockCommandList;
using movratest::Text;

// Surface word for pitch 1280 with one sample per pixel. The sample mode sits from bit 16 up, and
// the tests OR it in: 1 there means two samples, 2 means four.
constexpr uint32_t kPitch1280 = 1280;

// Registers hold floats as raw 32-bit words, so this copies the bytes rather than converting the
// number: 1.0f gives 0x3F800000. Using memcpy avoids the undefined behaviour of reading a float
// through an integer pointer.
uint32_t Bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// Exists to have an address. The expected log lines compare root signatures by pointer, so the
// fixture keeps two separate objects to tell the main one from the motion one.
class RootStandIn final : public movratest::StandInChild<ID3D12RootSignature> {};

// One drawing thread: its registers, its recording state on an immediate recorder over a
// logging list, the draw's record and blocks, and two root signatures.
class DrawStateTest : public ::testing::Test {
 protected:
  // Builds the state for a plain colour draw that covers the whole 1280 x 720 output at scale 1.
  // It does not empty the call log or reset the draw cache, which matters to a test that calls it
  // again half way through.
  void SetUp() override {
    ResetPlacementStateForTest();
    SetRenderScaleFactor(1.0f);
    StoreOutputSize(1280, 720);
    context.registerFile = file_.data();
    CommandRecorder::Init(&recorder, &list, true);
    state.recorder = &recorder;
    // Made-up handle values. They are never real descriptors; they show up as c000 and d000 in the
    // logged clear lines, which is how a test sees which surface was cleared.
    state.colourView = 0xC000;
    state.depthView = 0xD000;
    context.recordingState = &state;
    std::memset(context.vsStaging, 0, sizeof context.vsStaging);
    std::memset(context.psStaging, 0, sizeof context.psStaging);
    setup.vs = context.vsStaging;
    setup.ps = context.psStaging;
    setup.vertex = &vertex;
    setup.pixel = &pixel;
    // A made-up address that is only compared and printed, as "SetPipelineState 70". Nothing here
    // may call through it.
    setup.pipeline = reinterpret_cast<ID3D12PipelineState*>(0x70);
    setup.primitive = kPrimTriangleList;
    setup.edramMode = 4;
    // The renderer state outlives the fixture, while the two root signatures are members of it.
    // TearDown therefore has to reset both pointers before the members are destroyed.
    RendererState().rootSignature = &mainRoot_;
    RendererState().motionRootSignature = &motionRoot_;
    Pass(kPitch1280, 0x100, 0x200);
    Set(0x2208, 4);
    Scissor(0, 0, 1280, 720);
    // These are the low bits of vte x that the flag tests expect: they compare against 0x43F with
    // the flags of bits 28-31 ORed in.
    Set(0x2206, 0x43F);
  }
  // Puts back what is shared by the whole process, so that a test which changed the output size or
  // recorded a sample mode does not change the result of the next one.
  void TearDown() override {
    RendererState().rootSignature.Reset();
    RendererState().motionRootSignature.Reset();
    StoreOutputSize(1280, 720);
    ResetPlacementStateForTest();
  }

  // The code under test reads the registers in guest byte order, so the value is swapped on the
  // way in: 4 is stored as 0x04000000. Writing a register this way does not invalidate values
  // already cached from it.
  void Set(uint32_t index, uint32_t value) { file_[index] = __builtin_bswap32(value); }
  // The width and scale caches hold results worked out for an earlier pass, so they are dropped
  // together with the register writes. A test that changes the pass with Set alone would still see
  // the old results.
  void Pass(uint32_t surfaceInfo, uint32_t colourInfo, uint32_t depthInfo) {
    Set(0x2000, surfaceInfo);
    Set(0x2001, colourInfo);
    Set(0x2002, depthInfo);
    context.bigPassWidthCache.valid = false;
    context.passScaleCache.valid = false;
  }
  // Packs y into the high half and x into the low half of each corner: (10, 20, 110, 220) becomes
  // 0x0014000A and 0x00DC006E. The left and right edges must not be negative, as their sign bits
  // would overwrite y.
  void Scissor(int32_t left, int32_t top, int32_t right, int32_t bottom) {
    Set(0x2081, (static_cast<uint32_t>(top) << 16) | static_cast<uint32_t>(left));
    Set(0x2082, (static_cast<uint32_t>(bottom) << 16) | static_cast<uint32_t>(right));
  }
  // Reading empties the log, so each call gives just what was recorded since the last one. Tests
  // also call it without using the result, to discard the lines of a preparing draw.
  std::vector<std::string> Lines() {
    std::vector<std::string> lines = log.Lines();
    log.Clear();
    return lines;
  }
  uint32_t Vte() { return VertexBlock(setup).vte[0]; }
  const PSConstants& Ps() { return PixelBlock(setup); }
  // The address differs from run to run, so the expected line is built from the live object
  // instead of being written out.
  std::string RootLine(bool motion) {
    return Text("list SetGraphicsRootSignature %llx",
                movratest::P(motion ? static_cast<void*>(&motionRoot_) : &mainRoot_));
  }

  DrawContext context;
  CallLog log;
  // Takes a reference to the log, so the log has to be declared before it: members are constructed
  // in declaration order and destroyed in reverse.
  MockCommandList list{log, "list"};
  CommandRecorder recorder;
  RecordingState state;
  DrawSetup setup;
  CompiledShader vertex;
  CompiledShader pixel;

 private:
  std::vector<uint32_t> file_ = std::vector<uint32_t>(0x8000, 0);
  RootStandIn mainRoot_;
  RootStandIn motionRoot_;
};

// --- vte x --------------------------------------------------------------------------------

TEST_F(DrawStateTest, VteFlagsFollowTheScalesTexturesAndSwitches) {
  struct Case {
    const char* what;
    uint32_t outputWidth, outputHeight;
    uint32_t textureMask;
    const char* liveSwitch;  // turned on for the case, or null
    uint32_t halfPixel;      // register 0x2302
    uint32_t flags;          // expected bits 28-31
  };
  // Bit 28 is the half pixel, 29 the old depth w, 30 the snap and 31 the old clear shift. Most
  // rows set bit 0 of register 0x2302, which drops bit 28 and leaves the flag under test alone. At
  // 2560 x 1440 without a texture that gives 0x43F | 1 << 30 = 0x4000043F.
  const Case cases[] = {
      {"native size: half pixel only", 1280, 720, 0, nullptr, 0, 1u << 28},
      {"0x2302 bit 0 drops the half pixel", 1280, 720, 0, nullptr, 1, 0},
      {"scaled, no texture: snap", 2560, 1440, 0, nullptr, 1, 1u << 30},
      {"scaled, textured: no snap", 2560, 1440, 1, nullptr, 1, 0},
      {"scaled with MOVRA_NO_RECT_SNAP", 2560, 1440, 0, "MOVRA_NO_RECT_SNAP", 1, 0},
      {"MOVRA_OLD_CLEAR_SHIFT", 1280, 720, 0, "MOVRA_OLD_CLEAR_SHIFT", 1, 1u << 31},
      {"MOVRA_OLD_DEPTH_W", 1280, 720, 0, "MOVRA_OLD_DEPTH_W", 1, 1u << 29},
      {"MOVRA_NO_3D_HALF_PIXEL", 1280, 720, 0, "MOVRA_NO_3D_HALF_PIXEL", 0, 0},
  };
  for (const Case& c : cases) {
    StoreOutputSize(c.outputWidth, c.outputHeight);
    // Storing a new output size does not touch the context's cached pass scale. Without this line
    // a row could be judged by the scale of the row before it.
    context.passScaleCache.valid = false;
    pixel.translated.textureSlotMask = c.textureMask;
    Set(0x2302, c.halfPixel);
    // The switch has to be on during the fill and off again before the next row. The optional is
    // destroyed at the end of each pass through the loop, which ends the switch even for rows that
    // differ only in having none.
    std::optional<LiveSwitchOn> on;
    if (c.liveSwitch != nullptr) on.emplace(c.liveSwitch);
    FillViewportFlags(context, setup);
    EXPECT_EQ(Vte(), 0x43Fu | c.flags) << c.what;
  }
}

// The factor on each axis is the draw's samples over the recorded samples, where one sample counts
// as 1 x 1, two as 1 x 2 and four as 2 x 2. The output stays at native size throughout, so a snap
// can come from the factor alone.
TEST_F(DrawStateTest, MultisampleFactorsOfAViewOfOtherModeSnapToo) {
  // A plain rectangle into a one-sample view of memory last drawn with four samples.
  Pass(640 | (2u << 16), 0x100, 0x200);
  RecordMsaaLocation(context);
  Pass(kPitch1280, 0x100, 0x200);
  // A non-zero colour mask makes this a plain rectangle, which looks up the recorded mode. With a
  // zero mask the factors would come from the draw's own sample mode instead.
  Set(0x2104, 0xF);
  Set(0x2302, 1);
  setup.primitive = kPrimRectangleList;
  FillViewportFlags(context, setup);
  EXPECT_FLOAT_EQ(VertexBlock(setup).vscale[3], 0.5f);
  EXPECT_EQ(Vte() & (1u << 30), 0u) << "a factor below 1 does not snap";

  // Forgets the four-sample entry of the first half. The second half records two samples and draws
  // with four, giving 2 / 1 = 2 across and 2 / 2 = 1 down, and a factor above 1 does snap.
  ResetPlacementStateForTest();
  Pass(kPitch1280 | (1u << 16), 0x100, 0x200);
  RecordMsaaLocation(context);
  Pass(640 | (2u << 16), 0x100, 0x200);
  FillViewportFlags(context, setup);
  EXPECT_FLOAT_EQ(VertexBlock(setup).vscale[3], 2.0f);
  EXPECT_FLOAT_EQ(VertexBlock(setup).voffset[3], 1.0f);
  EXPECT_NE(Vte() & (1u << 30), 0u);
}

// --- vscale w, voffset w ------------------------------------------------------------------

TEST_F(DrawStateTest, MultisampleFactorsByDrawAndRecordedMode) {
  // The registers of an earlier draw whose sample mode is recorded before the draw under test. It
  // is used when the row's prior flag is set.
  struct Prior {
    uint32_t surfaceInfo, colourInfo, depthInfo, depthControl;
  };
  struct Case {
    const char* what;
    uint32_t primitive;
    uint32_t colourMask;
    uint32_t textureMask;
    uint32_t surfaceInfo;
    uint32_t depthControl;
    bool prior;
    Prior before;
    const char* liveSwitch;
    float horizontal, vertical;
  };
  // A pair of zeros means no factor applies. Masked rectangles scale from one sample, so four
  // samples give 2 and 2. Plain ones need a recorded entry at the same base: the colour rows share
  // base 0x100 and keep depth apart at 0x300, while the depth rows share 0x200 and move colour to
  // 0x180. The depth match counts with depth control 7 and not with 0.
  const Case cases[] = {
      {"masked rectangle, 2 samples", kPrimRectangleList, 0, 0, 640 | 1u << 16, 0, false, {},
       nullptr, 1.0f, 2.0f},
      {"masked rectangle, 4 samples", kPrimRectangleList, 0, 0, 640 | 2u << 16, 0, false, {},
       nullptr, 2.0f, 2.0f},
      {"masked rectangle, 1 sample", kPrimRectangleList, 0, 0, 640, 0, false, {}, nullptr, 0, 0},
      {"plain rectangle, nothing recorded", kPrimRectangleList, 0xF, 0, 640 | 2u << 16, 0, false,
       {}, nullptr, 0, 0},
      {"plain rectangle over 4X memory", kPrimRectangleList, 0xF, 0, kPitch1280, 0, true,
       {640 | 2u << 16, 0x100, 0x300, 0}, nullptr, 0.5f, 0.5f},
      {"plain 4X rectangle over 2X memory", kPrimRectangleList, 0xF, 0, 640 | 2u << 16, 0, true,
       {kPitch1280 | 1u << 16, 0x100, 0x300, 0}, nullptr, 2.0f, 1.0f},
      {"plain 4X rectangle over 1X depth", kPrimRectangleList, 0xF, 0, 640 | 2u << 16, 7, true,
       {kPitch1280, 0x180, 0x200, 7}, nullptr, 2.0f, 2.0f},
      {"the same without depth", kPrimRectangleList, 0xF, 0, 640 | 2u << 16, 0, true,
       {kPitch1280, 0x180, 0x200, 7}, nullptr, 0, 0},
      {"the same with MOVRA_NO_DEPTH_VIEW_SCALE", kPrimRectangleList, 0xF, 0, 640 | 2u << 16, 7,
       true, {kPitch1280, 0x180, 0x200, 7}, "MOVRA_NO_DEPTH_VIEW_SCALE", 0, 0},
      {"MOVRA_NO_MSAA_SCALE", kPrimRectangleList, 0, 0, 640 | 2u << 16, 0, false, {},
       "MOVRA_NO_MSAA_SCALE", 0, 0},
      {"textured triangles", kPrimTriangleList, 0xF, 1, 640 | 2u << 16, 0, false, {}, nullptr, 0,
       0},
  };
  for (const Case& c : cases) {
    // Recorded modes live outside the context and would carry over from row to row, so a row with
    // no prior draw could find an entry left by another.
    ResetPlacementStateForTest();
    if (c.prior) {
      Pass(c.before.surfaceInfo, c.before.colourInfo, c.before.depthInfo);
      Set(0x2200, c.before.depthControl);
      RecordMsaaLocation(context);
    }
    Pass(c.surfaceInfo, 0x100, 0x200);
    Set(0x2200, c.depthControl);
    Set(0x2104, c.colourMask);
    setup.primitive = c.primitive;
    pixel.translated.textureSlotMask = c.textureMask;
    // No row expects 9, so a fill that forgets to write the horizontal factor fails even in the
    // rows that expect 0.
    VertexBlock(setup).vscale[3] = 9.0f;
    std::optional<LiveSwitchOn> on;
    if (c.liveSwitch != nullptr) on.emplace(c.liveSwitch);
    FillViewportFlags(context, setup);
    EXPECT_FLOAT_EQ(VertexBlock(setup).vscale[3], c.horizontal) << c.what;
    EXPECT_FLOAT_EQ(VertexBlock(setup).voffset[3], c.vertical) << c.what;
  }
}

// The fixture's triangle list is not a rectangle, so instead of being scaled it leaves its sample
// mode in the tables, where later rectangles look it up.
TEST_F(DrawStateTest, OtherDrawsRecordTheirLocationUnlessScalingIsOff) {
  const uint32_t surfaceInfo = 640 | 2u << 16;
  Pass(surfaceInfo, 0x100, 0x200);
  Set(0x2200, 7);
  const uint32_t colourSlot = MsaaSlotOf(surfaceInfo, 0x100);
  const uint32_t depthSlot = MsaaSlotOf(surfaceInfo, 0x200);
  {
    // With scaling off, the draw must leave the table alone. The inner block ends the switch
    // before the fills that are expected to record.
    LiveSwitchOn off("MOVRA_NO_MSAA_SCALE");
    FillViewportFlags(context, setup);
    EXPECT_NE(MsaaColourEntry(colourSlot), MsaaEntryOf(surfaceInfo, 0x100));
  }
  // Read after the switched-off fill, so the count covers just what follows. The next fill writes
  // both a colour and a depth entry but moves the generation by one, not two.
  const uint32_t generation = MsaaTableGeneration();
  FillViewportFlags(context, setup);
  EXPECT_EQ(MsaaColourEntry(colourSlot), MsaaEntryOf(surfaceInfo, 0x100));
  EXPECT_EQ(MsaaDepthEntry(depthSlot), MsaaEntryOf(surfaceInfo, 0x200));
  EXPECT_EQ(MsaaTableGeneration(), generation + 1);
  FillViewportFlags(context, setup);
  EXPECT_EQ(MsaaTableGeneration(), generation + 1) << "an unchanged entry is not counted";
}

// --- pinfo x ------------------------------------------------------------------------------

TEST_F(DrawStateTest, AlphaFunctionByModeFetchTypeAndSwitches) {
  struct Case {
    const char* what;
    uint32_t colourControl;
    uint32_t edramMode;
    uint32_t pixelMask, vertexMask;
    uint32_t fetchType;  // of texture fetch slot 0
    const char* liveSwitch;
    uint32_t function;
  };
  // Bit 3 of the colour control turns the alpha test on and bits 0-2 choose the function: 0x8 |
  // 0x3 gives 3, while 0x3 alone gives 7, the value for no test. In mode 5 (depth only) the
  // function survives by default when the pixel shader samples a slot that holds a texture fetch,
  // type 2; type 3 is a vertex fetch.
  const Case cases[] = {
      {"alpha test off", 0x3, 4, 0, 0, 2, nullptr, 7},
      {"colour drawing", 0x8 | 0x3, 4, 0, 0, 2, nullptr, 3},
      {"depth only, texture fetch", 0x8 | 0x3, 5, 1, 0, 2, nullptr, 3},
      {"depth only, vertex-type fetch", 0x8 | 0x3, 5, 1, 0, 3, nullptr, 7},
      {"... with MOVRA_DEPTH_ALPHATEST_EMPTY", 0x8 | 0x3, 5, 1, 0, 3,
       "MOVRA_DEPTH_ALPHATEST_EMPTY", 3},
      {"... with MOVRA_DEPTH_ALPHATEST_ALL", 0x8 | 0x3, 5, 0, 0, 3, "MOVRA_DEPTH_ALPHATEST_ALL",
       3},
      {"depth only, no texture", 0x8 | 0x5, 5, 0, 0, 2, nullptr, 7},
      {"vertex texture without MOVRA_DEPTH_ALPHATEST_VS", 0x8 | 0x5, 5, 0, 1, 2, nullptr, 7},
      {"vertex texture with MOVRA_DEPTH_ALPHATEST_VS", 0x8 | 0x5, 5, 0, 1, 2,
       "MOVRA_DEPTH_ALPHATEST_VS", 5},
      {"MOVRA_NO_DEPTH_ALPHATEST", 0x8 | 0x3, 5, 1, 0, 2, "MOVRA_NO_DEPTH_ALPHATEST", 7},
      {"MOVRA_NO_DEPTH_ALPHATEST in colour drawing", 0x8 | 0x3, 4, 1, 0, 2,
       "MOVRA_NO_DEPTH_ALPHATEST", 3},
  };
  for (const Case& c : cases) {
    Set(0x2202, c.colourControl);
    // Mask bit 0 stands for fetch slot 0, whose first word is register 0x4800. The low two bits of
    // that word are the type, which is all this test needs to fill in.
    Set(0x4800, c.fetchType);
    setup.edramMode = c.edramMode;
    pixel.translated.textureSlotMask = c.pixelMask;
    vertex.translated.textureSlotMask = c.vertexMask;
    std::optional<LiveSwitchOn> on;
    if (c.liveSwitch != nullptr) on.emplace(c.liveSwitch);
    FillPixelInfo(context, setup);
    EXPECT_EQ(Ps().pinfo[0], c.function) << c.what;
  }
}

// The reference is taken as a float from the register's bits. The scales are stored as
// reciprocals: a host scale of 2 becomes 0.5 and one of 4 becomes 0.25.
TEST_F(DrawStateTest, AlphaReferenceAndInverseScales) {
  Set(0x210E, Bits(0.25f));
  setup.hostScaleX = 2.0f;
  setup.hostScaleY = 4.0f;
  FillPixelInfo(context, setup);
  EXPECT_FLOAT_EQ(Ps().pinfo2[0], 0.25f);
  EXPECT_FLOAT_EQ(Ps().pinfo2[1], 0.5f);
  EXPECT_FLOAT_EQ(Ps().pinfo2[2], 0.25f);
}

// --- pinfo2 w and pinfo w -------------------------------------------------------------------

TEST_F(DrawStateTest, ColourCeilingByFormat) {
  struct Case {
    uint32_t format;
    float ceiling;
    float withoutClamp;
  };
  // A ceiling of -1 marks formats 0, 1, 2 and 10, and it is the one value the switch changes, to
  // 0. The 31.875 of formats 3 and 12 stays whether the clamp is on or off.
  const Case cases[] = {{0, -1.0f, 0.0f},     {1, -1.0f, 0.0f},     {2, -1.0f, 0.0f},
                        {10, -1.0f, 0.0f},    {3, 31.875f, 31.875f}, {12, 31.875f, 31.875f},
                        {4, 0.0f, 0.0f},      {6, 0.0f, 0.0f},      {14, 0.0f, 0.0f}};
  for (const Case& c : cases) {
    // The format starts at bit 16 of the colour word, so format 3 is written as 0x30000.
    Set(0x2001, c.format << 16);
    FillPixelInfo(context, setup);
    EXPECT_FLOAT_EQ(Ps().pinfo2[3], c.ceiling) << "format " << c.format;
    // Declared after the first fill, so each row is checked with the clamp and then without it.
    // The switch ends with the loop pass, before the next row's clamped fill.
    LiveSwitchOn noClamp("MOVRA_NO_UNORM_CLAMP");
    FillPixelInfo(context, setup);
    EXPECT_FLOAT_EQ(Ps().pinfo2[3], c.withoutClamp) << "format " << c.format << " unclamped";
  }
}

TEST_F(DrawStateTest, ExponentBiasIsSigned) {
  struct Case {
    uint32_t field;  // bits 20-25
    int32_t bias;
  };
  // The six-bit field is two's complement, so values from 32 up have 64 taken off: 32 becomes -32
  // and 0x3E, which is 62, becomes -2.
  const Case cases[] = {{0, 0}, {1, 1}, {31, 31}, {32, -32}, {63, -1}, {0x3E, -2}};
  for (const Case& c : cases) {
    // The low bits are filled with 0xABC to show that the surface base next to the field does not
    // leak into the bias.
    Set(0x2001, (c.field << 20) | 0xABC);
    FillPixelInfo(context, setup);
    EXPECT_EQ(static_cast<int32_t>(Ps().pinfo[3]), c.bias) << c.field;
    // The flag word belongs to FillPixelFlags. This fill has to leave it at the zero that SetUp
    // put there.
    EXPECT_EQ(Ps().pinfo[2], 0u);
  }
  // The last row left a field of 0x3E in the register, so without the switch the result would be
  // -2. That makes the zero below meaningful.
  LiveSwitchOn off("MOVRA_NO_COLOR_EXP_BIAS");
  FillPixelInfo(context, setup);
  EXPECT_EQ(Ps().pinfo[3], 0u);
}

// --- pinfo z --------------------------------------------------------------------------------

uint32_t Blend(uint32_t colourSrc, uint32_t colourOp, uint32_t colourDst, uint32_t alphaSrc,
               uint32_t alphaOp, uint32_t alphaDst) {
  // Packs colour into the low half and alpha into the high half, each as source factor, operation,
  // destination factor. Blend(6, 2, 1, 1, 0, 0) gives 0x00010146. The arguments are not masked, so
  // factors must stay below 32 and operations below 8.
  return colourSrc | colourOp << 5 | colourDst << 8 | alphaSrc << 16 | alphaOp << 21 |
         alphaDst << 24;
}

TEST_F(DrawStateTest, PixelFlagBits) {
  // Bit 16 is set in each row except the one with MOVRA_OLD_PIXEL_POS, so it is named once and
  // ORed with the flag that a row is about.
  constexpr uint32_t kPosition = 1u << 16;
  struct Case {
    const char* what;
    uint32_t format;
    uint32_t blend;
    uint32_t edramMode;
    uint32_t colourControl;
    uint32_t outputMask;
    const char* liveSwitch;
    uint32_t flags;
    bool blendTest;
  };
  // Source factor one, add, destination zero for both colour and alpha. It reads no source alpha
  // and uses no min or max, so rows built on it raise no blend flag, apart from bit 5 for format
  // 3, which is set because source alpha is not read.
  const uint32_t plain = Blend(1, 0, 0, 1, 0, 0);
  // Alpha to coverage shows how fields are moved: bit 4 of 0xA5000010 turns it on and the top byte
  // 0xA5 lands in bits 8-15, so the flags are 0x10000 | 0x40 | 0xA500 = 0x1A540. For min and max
  // (operations 2 and 3), bit 17 reports a colour source factor and bit 18 an alpha one. Bit 18
  // stays clear when an adding colour blend reads source alpha.
  const Case cases[] = {
      {"plain colour draw", 0, plain, 4, 0, 1, nullptr, kPosition, true},
      {"16-bit fixed point", 4, plain, 4, 0, 1, nullptr, kPosition | 1u << 3, true},
      {"four 16-bit fixed point", 5, plain, 4, 0, 1, nullptr, kPosition | 1u << 3, true},
      {"... with MOVRA_NO_COLOR_EXP_BIAS", 5, plain, 4, 0, 1, "MOVRA_NO_COLOR_EXP_BIAS",
       kPosition, true},
      {"7e3 without source alpha", 3, plain, 4, 0, 1, nullptr, kPosition | 1u << 5, true},
      {"7e3 blending by source alpha", 12, Blend(6, 0, 7, 1, 0, 0), 4, 0, 1, nullptr, kPosition,
       true},
      {"7e3 with MOVRA_NO_ALPHA2", 3, plain, 4, 0, 1, "MOVRA_NO_ALPHA2", kPosition, true},
      {"depth only, no exports", 0, plain, 5, 0, 0, nullptr, kPosition | 1u << 2, false},
      {"depth only, exports", 0, plain, 5, 0, 1, nullptr, kPosition, false},
      {"depth only with MOVRA_NO_KILL_SKIP", 0, plain, 5, 0, 0, "MOVRA_NO_KILL_SKIP", kPosition,
       false},
      {"colour min by source alpha", 0, Blend(6, 2, 1, 1, 0, 0), 4, 0, 1, nullptr,
       kPosition | 1u << 17, true},
      {"alpha max by source colour", 0, Blend(1, 0, 0, 4, 3, 1), 4, 0, 1, nullptr,
       kPosition | 1u << 18, true},
      {"alpha max while colour reads source alpha", 0, Blend(6, 0, 7, 6, 3, 1), 4, 0, 1, nullptr,
       kPosition, true},
      {"min / max in depth only", 0, Blend(6, 2, 1, 1, 0, 0), 5, 0, 1, nullptr, kPosition,
       false},
      {"min / max with MOVRA_NO_MINMAX_FACTORS", 0, Blend(6, 2, 1, 1, 0, 0), 4, 0, 1,
       "MOVRA_NO_MINMAX_FACTORS", kPosition, true},
      {"alpha to coverage", 0, plain, 4, 0xA5000010u, 1, nullptr,
       kPosition | 1u << 6 | 0xA5u << 8, true},
      {"alpha to coverage in depth only", 0, plain, 5, 0xA5000010u, 1, nullptr, kPosition,
       false},
      {"alpha to coverage with MOVRA_NO_ALPHA_DITHER", 0, plain, 4, 0xA5000010u, 1,
       "MOVRA_NO_ALPHA_DITHER", kPosition, true},
      {"MOVRA_OLD_PIXEL_POS", 0, plain, 4, 0, 1, "MOVRA_OLD_PIXEL_POS", 0, true},
  };
  for (const Case& c : cases) {
    Set(0x2001, c.format << 16);
    Set(0x2201, c.blend);
    Set(0x2202, c.colourControl);
    setup.edramMode = c.edramMode;
    // Starts from the opposite of the expected value, so the check fails if the fill leaves the
    // field as it was.
    setup.blendTest = !c.blendTest;
    vertex.translated.outputMask = c.outputMask;
    std::optional<LiveSwitchOn> on;
    if (c.liveSwitch != nullptr) on.emplace(c.liveSwitch);
    FillPixelFlags(context, setup);
    EXPECT_EQ(Ps().pinfo[2], c.flags) << c.what;
    EXPECT_EQ(setup.blendTest, c.blendTest) << c.what;
  }
}

// Matches only the start of the message, so a line counts whatever blend word it reports. Only the
// latest 2000 log lines are searched.
size_t MinMaxLines() {
  size_t count = 0;
  for (const std::string& line : RecentLogLines(2000))
    if (movratest::Message(line).rfind("renderer: min / max blending with factors", 0) == 0)
      ++count;
  return count;
}

TEST_F(DrawStateTest, UnemulatedMinMaxFactorsAreLoggedOncePerProcess) {
  const size_t before = MinMaxLines();
  // A source-alpha minimum with destination factor one is handled by the flag bits, so it must not
  // produce the message.
  Set(0x2201, Blend(6, 2, 1, 1, 0, 0));  // colour min, source alpha, destination one
  FillPixelFlags(context, setup);
  EXPECT_EQ(MinMaxLines(), before);
  const uint32_t blend = Blend(6, 2, 2, 1, 0, 0);  // destination factor 2
  Set(0x2201, blend);
  FillPixelFlags(context, setup);
  FillPixelFlags(context, setup);
  // A second unsupported combination, this time an alpha maximum with source factor 16. It still
  // must not add a line, since the limit is one per process and not one per blend word.
  Set(0x2201, Blend(1, 0, 0, 16, 3, 1));
  FillPixelFlags(context, setup);
  // Once per process: another case run in this process may have logged it already.
  ASSERT_EQ(MinMaxLines(), 1u);
  // If the line was there before this test, it carries the blend word of whichever draw logged it
  // first, so the exact text below can be compared only when this test caused it.
  if (before != 0) return;
  const std::string expected = Text(
      "renderer: min / max blending with factors that are not emulated (RB_BLENDCONTROL0 %08X): "
      "a SRC_ALPHA source factor is applied (SRC_COLOR too for alpha, unless a colour blend "
      "other than min / max reads the source alpha); other source factors and every destination "
      "factor but ONE are ignored (logged once)",
      blend);
  bool found = false;
  for (const std::string& line : RecentLogLines(2000))
    found = found || movratest::Message(line) == expected;
  EXPECT_TRUE(found);
}

// --- recorded state -------------------------------------------------------------------------

TEST_F(DrawStateTest, AFirstDrawRecordsItsStateAndARepeatRecordsNothing) {
  Set(0x210D, 0x1FF);  // only bits 0-7
  Set(0x2105, Bits(0.5f));
  Set(0x2108, Bits(1.0f));
  ASSERT_TRUE(RecordDrawState(context, setup));
  // The order is part of what is checked, since the vectors are compared whole. The blend factor
  // shows 0.5 and 1 at its ends because only its first and last registers, 0x2105 and 0x2108, were
  // set.
  const std::vector<std::string> first = {
      "list RSSetViewports 1 [0 0 1280 720 0 1]",
      "list RSSetScissorRects 1 [0 0 1280 720]",
      "list OMSetStencilRef 255",
      "list OMSetBlendFactor 0.5 0 0 1",
      RootLine(false),
      "list SetPipelineState 70",
  };
  EXPECT_EQ(Lines(), first);

  ASSERT_TRUE(RecordDrawState(context, setup));
  EXPECT_TRUE(Lines().empty());

  // The frame begin starts the cache over on the same recorder: all of it again but the root
  // signature, which the recorder still has.
  context.cache.Reset();
  ASSERT_TRUE(RecordDrawState(context, setup));
  std::vector<std::string> again = first;
  // Index 4 is the root signature line in the list above. If a line is added ahead of it there,
  // this index has to move too.
  again.erase(again.begin() + 4);
  EXPECT_EQ(Lines(), again);

  // A new binding epoch (a list switch) does the same.
  ++recorder.epoch;
  ASSERT_TRUE(RecordDrawState(context, setup));
  EXPECT_EQ(Lines(), again);

  // Only what changed.
  Set(0x210D, 3);
  // Viewport, scissor, blend factor and root signature are unchanged here, so exactly two lines
  // may appear. An extra line would mean that one changed value makes the cache record others
  // again.
  setup.pipeline = reinterpret_cast<ID3D12PipelineState*>(0x71);
  ASSERT_TRUE(RecordDrawState(context, setup));
  EXPECT_EQ(Lines(),
            (std::vector<std::string>{"list OMSetStencilRef 3", "list SetPipelineState 71"}));
}

TEST_F(DrawStateTest, AnEmptyScissorSkipsTheDrawAndRecordsNothing) {
  Scissor(0, 0, 0, 0);
  EXPECT_FALSE(RecordDrawState(context, setup));
  // The height is 350 but left and right are both 100, so the area is still empty. Returning false
  // tells the caller to skip the draw, and it must happen before anything reaches the list.
  Scissor(100, 50, 100, 400);
  EXPECT_FALSE(RecordDrawState(context, setup));
  EXPECT_TRUE(Lines().empty());
}

TEST_F(DrawStateTest, AMotionDrawWithoutMotionTargetsKeepsItsColourTarget) {
  ASSERT_TRUE(RecordDrawState(context, setup));
  Lines();
  setup.motion = true;
  // Setting a different root signature drops the bindings made under the old one. The two cached
  // tables start non-zero here so the test can see them cleared, which makes the next draw bind
  // them again.
  context.cache.viewTable = 0x1234;
  context.cache.sharedViewTable = 0x5678;
  ASSERT_TRUE(RecordDrawState(context, setup));
  EXPECT_EQ(Lines(), (std::vector<std::string>{RootLine(true)}));
  EXPECT_EQ(context.cache.viewTable, 0u);
  EXPECT_EQ(context.cache.sharedViewTable, 0u);
  EXPECT_TRUE(context.cache.motionRoot);
  EXPECT_FALSE(context.cache.motionTargets);
  EXPECT_EQ(context.cache.recorderEpoch, recorder.epoch);
  // Filled with ones so that the zero checked below must have been written by the call, even
  // though it returns false.
  uint64_t views[2] = {1, 1};
  EXPECT_FALSE(MotionTargetViews(views));
  EXPECT_EQ(views[0], 0u);

  // Going back to a normal draw has to record the main root signature again. The motion one is
  // still bound, and the cache must not take the earlier main one as current.
  setup.motion = false;
  ASSERT_TRUE(RecordDrawState(context, setup));
  EXPECT_EQ(Lines(), (std::vector<std::string>{RootLine(false)}));
}

TEST_F(DrawStateTest, TheHostsClearBeforeDrawCoversTheHostScissor) {
  Scissor(10, 20, 110, 220);
  setup.clearBeforeDraw = true;
  setup.clearColour[0] = 0.25f;
  setup.clearColour[3] = 1.0f;
  ASSERT_TRUE(RecordDrawState(context, setup));
  const std::vector<std::string> lines = Lines();
  // The six lines of a first draw plus the clear, which comes straight after the stencil
  // reference. The output is at native size, so the host scissor in the clear has the same numbers
  // as the guest one.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[2], "list OMSetStencilRef 0");
  EXPECT_EQ(lines[3], "list ClearRenderTargetView c000 0.25 0 0 1 1 [10 20 110 220]");
}

// --- pass placement and re-centring -------------------------------------------------------

TEST_F(DrawStateTest, AFullPassInheritsTheColumnTilesPlacement) {
  // Window offsets on; a tile of the top half drawn at window offset y -360.
  Set(0x2205, 1u << 16);
  // The offset is a 15-bit signed field in the high half: -360 & 0x7FFF is 0x7E98, so the register
  // holds 0x7E980000. The placement keeps it with the sign turned round, as 360.
  Set(0x2080, (static_cast<uint32_t>(-360) & 0x7FFF) << 16);
  Scissor(0, 0, 1280, 360);
  ASSERT_TRUE(RecordDrawState(context, setup));
  EXPECT_EQ(context.placement.negWindowOffsetY, 360);
  EXPECT_EQ(context.placement.passScissor, (GuestRect{0, 0, 1280, 360}));
  EXPECT_EQ(context.placement.surfaceInfo, kPitch1280);
  EXPECT_FLOAT_EQ(setup.viewport.TopLeftY, 0.0f);

  // A full-pass draw after it, at window offset 0: the tile's scissor and shifted by it.
  Set(0x2080, 0);
  Scissor(0, 0, 1280, 720);
  ASSERT_TRUE(RecordDrawState(context, setup));
  // The draw asked for 720 lines but is cut to the 360 of the tile, and its viewport moves down by
  // 360. The viewport keeps its full height, so the image is shifted and not squeezed.
  EXPECT_EQ(setup.guestScissor, (GuestRect{0, 0, 1280, 360}));
  EXPECT_FLOAT_EQ(setup.viewport.TopLeftY, 360.0f);
  EXPECT_FLOAT_EQ(setup.viewport.Height, 720.0f);

  // Another surface does not inherit it, unless it views the same memory in another mode.
  Pass(640, 0x100, 0x200);
  Scissor(0, 0, 1280, 720);
  ASSERT_TRUE(RecordDrawState(context, setup));
  EXPECT_FLOAT_EQ(setup.viewport.TopLeftY, 0.0f);
  EXPECT_EQ(setup.guestScissor, (GuestRect{0, 0, 1280, 720}));

  // The initial placement (no window offset) gives nothing to inherit.
  context.placement = PassPlacement{};
  // Returns to the surface that did inherit above, so the missing shift can be put down to the
  // placement and not to a different pitch.
  Pass(kPitch1280, 0x100, 0x200);
  ASSERT_TRUE(RecordDrawState(context, setup));
  EXPECT_FLOAT_EQ(setup.viewport.TopLeftY, 0.0f);
}

TEST_F(DrawStateTest, APartWidthDrawOnAWideOutputKeepsItsPlaceAboutTheCentre) {
  StoreOutputSize(2560, 1080);  // host scale x 2 for a 1280 pitch, y 1.5; pass host scale 2
  context.passScaleCache.valid = false;
  Scissor(0, 0, 640, 720);
  ASSERT_TRUE(RecordDrawState(context, setup));
  EXPECT_EQ(setup.hostScissor.left, 320);  // (0 - 640) x 1.5 + 2 x 640
  // The right edge follows the same rule: (640 - 640) x 1.5 + 1280 = 1280. The viewport still
  // spans all 2560, since only the scissor is checked here for its place about the centre.
  EXPECT_EQ(setup.hostScissor.right, 1280);
  EXPECT_EQ(setup.hostScissor.bottom, 1080);
  EXPECT_FLOAT_EQ(setup.viewport.Width, 2560.0f);
  EXPECT_FLOAT_EQ(setup.viewport.Height, 1080.0f);

  Scissor(101, 0, 1280, 720);  // (101 - 640) x 1.5 + 1280 = 471.5: away from zero
  ASSERT_TRUE(RecordDrawState(context, setup));
  EXPECT_EQ(setup.hostScissor.left, 472);
  // (1280 - 640) x 1.5 + 1280 = 2240, which leaves the same 320 pixels on the right as the first
  // draw left on the left.
  EXPECT_EQ(setup.hostScissor.right, 2240);

  // Not while it samples a full-width image of this frame, nor for a full-width draw.
  context.sampledResolvedScene = true;
  Scissor(0, 0, 640, 720);
  ASSERT_TRUE(RecordDrawState(context, setup));
  // Without re-centring the edges are just multiplied by the horizontal scale of 2, so 0 and 640
  // become 0 and 1280.
  EXPECT_EQ(setup.hostScissor.left, 0);
  EXPECT_EQ(setup.hostScissor.right, 1280);
  context.sampledResolvedScene = false;
  Scissor(0, 0, 1280, 720);
  ASSERT_TRUE(RecordDrawState(context, setup));
  EXPECT_EQ(setup.hostScissor.right, 2560);
}

// --- pending clear --------------------------------------------------------------------------

TEST(DepthClearWord, DecodesTwentyEFourAndUnorm) {
  struct Case {
    uint32_t word;  // depth in bits 8-31
    bool floatDepth;
    double depth;
  };
  // The float form has a 4-bit exponent in bits 28-31 and a 20-bit mantissa in bits 8-27. For
  // 0xE8000000 the exponent is 14 and the mantissa 0x80000 / 0x100000 = 1/2, so the depth is 1.5 x
  // 2^(14 - 15) = 0.75. The other form divides the 24 bits by 16777215.
  const Case cases[] = {
      {0x00000000, true, 0.0},
      {0xF0000000, true, 1.0},                         // exponent 15, mantissa 0
      {0xE0000000, true, 0.5},                         // exponent 14
      {0xE8000000, true, 0.75},                        // exponent 14, mantissa 1/2
      {0x08000000, true, 0.5 * 1.0 / 16384.0},         // exponent 0: mantissa x 2^-34
      {0x10000000, true, 1.0 / 16384.0},               // exponent 1
      {0xFFFFFF00, true, 1.0},                         // above 1: clamped
      {0x000000FF, true, 0.0},                         // the stencil byte is not depth
      {0xFFFFFF00, false, 1.0},
      {0x80000000, false, 8388608.0 / 16777215.0},
      {0x00000100, false, 1.0 / 16777215.0},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(DecodeDepthClear(c.word, c.floatDepth), c.depth, 1e-7)
        << std::hex << c.word << " float " << c.floatDepth;
}

TEST(DepthClearWord, EncodesWhatItDecodes) {
  struct Case {
    float z;
    bool floatDepth;
    uint32_t word;
  };
  // The encoder returns 24 bits without a stencil byte. 1/32768 is below the smallest normal
  // value, so its exponent is 0 and its mantissa 2^-15 x 2^34 = 0x80000. For the integer form 0.5
  // x 16777215 = 8388607.5 rounds up to 0x800000, and 2.0 is clamped to the largest word.
  const Case cases[] = {{1.0f, true, 0xF00000},  {0.5f, true, 0xE00000}, {0.75f, true, 0xE80000},
                        {0.0f, true, 0},         {1.0f / 32768.0f, true, 0x80000},
                        {1.0f, false, 0xFFFFFF}, {0.5f, false, 0x800000}, {0.0f, false, 0},
                        {2.0f, false, 0xFFFFFF}};
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeDepthWord(c.z, c.floatDepth), c.word) << c.z << " float " << c.floatDepth;
    // An input above 1 is clamped and cannot come back as itself, so it is left out of the round
    // trip. The shift by 8 puts the word where the decoder expects depth, above the stencil byte.
    if (c.z <= 1.0f) {
      EXPECT_NEAR(DecodeDepthClear(c.word << 8, c.floatDepth), c.z, 1e-6) << c.z;
    }
  }
}

TEST_F(DrawStateTest, APendingClearClearsBothSurfacesOverItsHostRectangle) {
  movratest::CountingResource colour;
  state.colourResource = &colour;
  // Starts in a state that does not allow a clear, so a transition must be recorded first. It is
  // logged as 800->4, copy source to render target.
  state.colourState = D3D12_RESOURCE_STATE_COPY_SOURCE;
  StoreOutputSize(2560, 1440);
  context.passScaleCache.valid = false;
  LaterClear clear;
  clear.colour = true;
  clear.depth = true;
  clear.colourFormat = 0;
  clear.colourHi = 0x80FF0000u;
  clear.depthWord = 0xE0000007u;  // 0.5, stencil 7
  clear.floatDepth = true;
  clear.rect = GuestRect{0, 360, 1280, 720};
  RecordPendingClear(context, clear);
  float rgba[4];
  DecodeClearColor(0, 0, 0x80FF0000u, rgba);
  const std::vector<std::string> expected = {
      Text("list ResourceBarrier 1 [T %llx ffffffff 800->4]", movratest::P(&colour)),
      Text("list ClearRenderTargetView c000 %g %g %g %g 1 [0 720 2560 1440]", rgba[0], rgba[1],
           rgba[2], rgba[3]),
      "list ClearDepthStencilView d000 3 0.5 7 1 [0 720 2560 1440]",
  };
  EXPECT_EQ(Lines(), expected);
  // The tracked state has to follow the recorded barrier, because the next transition takes its
  // "before" state from it.
  EXPECT_EQ(state.colourState, static_cast<uint32_t>(D3D12_RESOURCE_STATE_RENDER_TARGET));

  // An empty rectangle, or requests whose surface is not bound, record nothing.
  clear.rect = GuestRect{0, 360, 1280, 360};
  RecordPendingClear(context, clear);
  clear.rect = GuestRect{0, 0, 1280, 720};
  state.colourView = 0;
  state.depthView = 0;
  RecordPendingClear(context, clear);
  EXPECT_TRUE(Lines().empty());
  // The resource is a local of this test while the recording state belongs to the fixture, so the
  // reference is dropped before the local goes out of scope.
  state.colourResource.Reset();
}

// --- aliased depth fill -------------------------------------------------------------------

class AliasedDepthFillTest : public DrawStateTest {
 protected:
  // Sets up the one draw that triggers the fill: a depth-only rectangle with colour and depth at
  // the same base 0x100, depth control 0x77 and stencil reference 0xFF. The tests then change
  // conditions one by one.
  void SetUp() override {
    DrawStateTest::SetUp();
    // VertexData writes through guest pointers and the fill reads the vertex back from guest
    // memory, so the base has to be set before either is used.
    SetGuestBase(jovstandin::Dispatcher()->memory()->virtual_membase());
    setup.edramMode = 5;
    setup.primitive = kPrimRectangleList;
    Set(0x2208, 5);
    Pass(kPitch1280, 0x100, 0x100);
    Set(0x2200, 0x77);
    Set(0x210D, 0xFF);
    vertex.translated.vertexFetchConstants = {0};
  }
  // Vertex fetch slot 0 at `address` with `dwords`, 8-in-32 endian, holding (x, y, z).
  void VertexData(uint32_t address, uint32_t dwords, float z) {
    Set(0x4800, address | 3);
    // The dword count starts at bit 2 and the low bits hold the endian mode, 2 for 8-in-32. Three
    // dwords, just enough for x, y and z, give 14.
    Set(0x4801, dwords << 2 | 2);
    uint8_t* at = GuestPointer(PhysicalOffset(address));
    // The physical view ends at 0x20000000, and a vertex that would cross it is not written. The
    // fetch registers are already set by then, so the fill still sees the bad address: 0x1FFFFFF8
    // + 12 = 0x20000004.
    if (address + 12 > 0x20000000) return;
    const uint32_t words[3] = {__builtin_bswap32(Bits(1.0f)), __builtin_bswap32(Bits(2.0f)),
                               __builtin_bswap32(Bits(z))};
    std::memcpy(at, words, sizeof words);
  }
  // Gives the first colour clear since the log was last read, or an empty string if there was
  // none. It empties the log through Lines, so it can be asked once per draw.
  std::string ClearLine() {
    for (const std::string& line : Lines())
      if (line.rfind("list ClearRenderTargetView", 0) == 0) return line;
    return "";
  }
};

TEST_F(AliasedDepthFillTest, ADepthOnlyFullScreenRectangleFillsTheAliasedColourWithWhite) {
  ASSERT_TRUE(RecordDrawState(context, setup));
  EXPECT_EQ(ClearLine(), "list ClearRenderTargetView c000 1 1 1 1 1 [0 0 1280 720]");

  struct Case {
    const char* what;
    uint32_t register_;
    uint32_t value;
  };
  // Each row breaks one condition of the fill. Bits 4-6 of the depth control hold the depth
  // function, so 0x77 has 7 and 0x17 has 1, with the other bits the same.
  const Case misses[] = {{"another base", 0x2002, 0x180},
                         {"stencil reference 0xFE", 0x210D, 0xFE},
                         {"depth function less", 0x2200, 0x17}};
  for (const Case& c : misses) {
    Set(c.register_, c.value);
    context.cache.Reset();
    ASSERT_TRUE(RecordDrawState(context, setup));
    EXPECT_EQ(ClearLine(), "") << c.what;
    // Restores the register this row changed, so that the next row again differs from the filling
    // draw in a single condition.
    SetUp();
  }
  // Only the setup's mode changes while register 0x2208 still holds 5, so the decision has to
  // follow the setup.
  setup.edramMode = 4;
  ASSERT_TRUE(RecordDrawState(context, setup));
  EXPECT_EQ(ClearLine(), "") << "colour drawing";
  setup.edramMode = 5;
  LiveSwitchOn off("MOVRA_NO_ALIASED_DEPTH_FILL");
  ASSERT_TRUE(RecordDrawState(context, setup));
  EXPECT_EQ(ClearLine(), "");
}

TEST_F(AliasedDepthFillTest, TheExactFillTakesTheFirstVertexDepth) {
  LiveSwitchOn exact("MOVRA_ALIASED_DEPTH_FILL_EXACT");
  VertexData(0x00400000, 3, 0.5f);
  ASSERT_TRUE(RecordDrawState(context, setup));
  float rgba[4];
  // The fill must leave in the colour surface what the same memory would hold as depth: 24 depth
  // bits above a stencil byte of 0xFF. That word, 0x800000FF, is then decoded as a colour of
  // format 0.
  DecodeClearColor(0, 0, (0x800000u << 8) | 0xFF, rgba);  // unorm depth: 0.5 x 16777215
  EXPECT_EQ(ClearLine(), Text("list ClearRenderTargetView c000 %g %g %g %g 1 [0 0 1280 720]",
                              rgba[0], rgba[1], rgba[2], rgba[3]));

  // Bit 16 of the depth word selects the float form. The base stays 0x100, so the surfaces still
  // share memory, but the same 0.5 now has a different bit pattern and so a different colour.
  Pass(kPitch1280, 0x100, 0x100 | 1u << 16);  // float depth: 0.5 is 0xE00000
  VertexData(0x00400000, 3, 0.5f);
  ASSERT_TRUE(RecordDrawState(context, setup));
  DecodeClearColor(0, 0, (0xE00000u << 8) | 0xFF, rgba);
  EXPECT_EQ(ClearLine(), Text("list ClearRenderTargetView c000 %g %g %g %g 1 [0 0 1280 720]",
                              rgba[0], rgba[1], rgba[2], rgba[3]));

  // A slot too small, or data past the physical view's end: white.
  VertexData(0x00400000, 2, 0.5f);
  ASSERT_TRUE(RecordDrawState(context, setup));
  EXPECT_EQ(ClearLine(), "list ClearRenderTargetView c000 1 1 1 1 1 [0 0 1280 720]");
  // The count is large enough this time, so it is the address check alone that has to turn the
  // exact value down.
  VertexData(0x1FFFFFF8, 3, 0.5f);
  ASSERT_TRUE(RecordDrawState(context, setup));
  EXPECT_EQ(ClearLine(), "list ClearRenderTargetView c000 1 1 1 1 1 [0 0 1280 720]");
}

TEST_F(AliasedDepthFillTest, TheAliasedClearNeedsAZeroDepthRectangle) {
  Set(0x2200, 0x8077);  // stencil pass "replace"
  Set(0x210D, 0);
  // With the reference at 0 and a depth of 0 the shared word is all zero bits, so the expected
  // colour is 0 in all four channels, not the white of the other fill.
  VertexData(0x00400000, 3, 0.0f);
  ASSERT_TRUE(RecordDrawState(context, setup));
  EXPECT_EQ(ClearLine(), "list ClearRenderTargetView c000 0 0 0 0 1 [0 0 1280 720]");
  // A non-zero depth gives no clear at all here. It does not fall back to white, as the exact fill
  // does when it cannot read the vertex.
  VertexData(0x00400000, 3, 0.25f);
  ASSERT_TRUE(RecordDrawState(context, setup));
  EXPECT_EQ(ClearLine(), "");
  VertexData(0x00400000, 3, -0.0000001f);
  Set(0x2001, 0x100 | 2u << 16);  // colour format 2
  ASSERT_TRUE(RecordDrawState(context, setup));
  EXPECT_EQ(ClearLine(), "");
}

}  // namespace
}  // namespace quab2gpu
