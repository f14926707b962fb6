// The resolve's scene step over plain resolve records: which resolves become the frame's first
// full-screen resolve and which the pending scene (the 4X tiles among them), the scene step run
// at once with MOVRA_SCENE_FIRST_RESOLVE, the temporal counts, and the scene-depth copy, skipped
// without a target and recorded as one compute dispatch with one.
#include "edram/resolve_scene.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_processor/draw_context.h"
#include "edram/pass_placement.h"
#include "renderer/command_recorder.h"
#include "renderer/draw_path.h"
#include "renderer/renderer.h"
#include "renderer/upscaler_frame.h"
#include "support/counting_resource.h"
#include "support/live_switch.h"
#include "support/log_text.h"
#include "support/mock_command_list.h"

namespace quab2gpu {
namespace {

using movratest::CallLog;
using movratest::LiveSwitchOn;
using movratest::MockCommandList;
using movratest::P;
using movratest::Text;

// Values of the MSAA field, which Resolved shifts to bit 16 of the surface register above the
// pitch.
constexpr uint32_t k1X = 0;
constexpr uint32_t k4X = 2;
constexpr uint32_t kPitch = 1280;

// The replacement scene step is a lambda without captures and cannot reach the fixture, so it
// writes to this static list. The list outlives a test, which is why SetUp clears it.
std::vector<uint32_t>& SceneSteps() {
  static std::vector<uint32_t> steps;
  return steps;
}

// Needed for its address alone, which the logged call prints.
class RootStandIn final : public movratest::StandInChild<ID3D12RootSignature> {};

// One resolving thread: its registers (guest byte order), an immediate recorder over a logging
// list, and the draw path's scene step replaced by one that notes the addresses it gets.
class ResolveSceneTest : public ::testing::Test {
 protected:
  // Puts the process-wide state (placement, scale, output size, draw path steps) at known values
  // before wiring the context to the register array and the recorder. NewFrame comes last, since
  // it runs the real frame setup on that context.
  void SetUp() override {
    ResetPlacementStateForTest();
    SetRenderScaleFactor(1.0f);
    StoreOutputSize(1280, 720);
    context.registerFile = file_.data();
    Set(0x2000, kPitch);
    // Height in the high half and width in the low half, the 1280 x 720 screen the resolve
    // rectangles are measured against.
    Set(0x2082, (720u << 16) | 1280u);
    CommandRecorder::Init(&recorder, &list, true);
    state.recorder = &recorder;
    context.recordingState = &state;
    // Starts from the system steps and replaces one, so the rest of the draw path keeps its normal
    // functions.
    DrawPathSteps steps = SystemDrawPathSteps();
    steps.temporalUpscaleScene = [](DrawContext&, uint32_t address) {
      SceneSteps().push_back(address);
    };
    InstallDrawPathSteps(steps);
    SceneSteps().clear();
    NewFrame();
  }
  // The installed steps are process-wide, so the system ones go back before other tests run; the
  // frame and placement state are cleared for the same reason.
  void TearDown() override {
    InstallDrawPathSteps(SystemDrawPathSteps());
    NewFrame();
    ResetPlacementStateForTest();
  }

  // What the frame begin leaves: no first resolve, no pending scene, upscaling and temporal
  // upscaling off; the counts zeroed.
  void NewFrame() {
    // Runs first, so that the flags cleared below stay off whatever the setup chose. A test that
    // wants upscaling turns it on after this call.
    SetupUpscalerFrame(context);
    TemporalFrameState& temporal = TemporalFrame();
    temporal.upscalePending = 0;
    temporal.temporal = 0;
    temporal.sceneFromMsaaTiles = 0;
    ResolveSceneCounts& stats = ResolveSceneStats();
    // The tests compare absolute counts, so anything left from an earlier case would show up as a
    // failure.
    for (std::atomic<uint32_t>* counter : {&stats.colourResolves, &stats.fullWidth,
                                           &stats.depthCopies, &stats.skippedNoTarget,
                                           &stats.skippedEmpty})
      counter->store(0);
    TemporalDrawStats().scenesDone.store(0);
  }
  // The register file holds guest byte order, so the value is swapped on the way in; storing it
  // directly would make the reader see 1280 (0x500) as 0x00050000.
  void Set(uint32_t index, uint32_t value) { file_[index] = __builtin_bswap32(value); }

  // One resolve's scene step: a copy of `rect` into the image at `key`, `width` guest pixels
  // wide, from a surface of the given MSAA field.
  void Resolved(uint32_t key, GuestRect rect, uint32_t msaa = k1X, bool depth = false,
               uint32_t width = kPitch) {
    // A fresh call each time, so one resolve cannot leak fields into the next. The width goes in
    // twice, as the image's width and as the step's own argument, and both must agree.
    ResolveCall call;
    call.surfaceInfo = kPitch | (msaa << 16);
    call.rect = rect;
    call.depth = depth;
    call.destination.key = key;
    call.destination.width = width;
    ResolveSceneStep(context, call, width);
  }

  DrawContext context;
  CallLog log;
  MockCommandList list{log, "list"};
  CommandRecorder recorder;
  RecordingState state;

 private:
  // The context keeps a raw pointer to this storage, so the vector must not be resized after
  // SetUp.
  std::vector<uint32_t> file_ = std::vector<uint32_t>(0x8000, 0);
};

constexpr GuestRect kScreen{0, 0, 1280, 720};
constexpr GuestRect kLeftTile{0, 0, 640, 720};
constexpr GuestRect kRightTile{640, 0, 1280, 720};

struct SceneResolve {
  uint32_t key;
  GuestRect rect;
  uint32_t msaa = k1X;
  bool depth = false;
  uint32_t width = kPitch;
};

// The resolves of one frame in order, and the state they leave behind. Order matters: the first
// full resolve stays while the pending scene follows the latest one.
struct SceneCase {
  const char* what;
  bool upscaling;
  std::vector<SceneResolve> resolves;
  uint32_t first;    // FirstFullResolve afterwards
  uint32_t pending;  // the pending scene afterwards
  bool fromTiles;
};

// A whole colour copy from 0,0 of at least 1280 x 720 marks the first resolve, with or without
// upscaling. A pending scene needs upscaling as well, and may also come from a 4X tile that starts
// at the top and reaches the right edge: of the tiles 0x2000 and 0x3000 the second gives the scene
// its address, and the first resolve stays unset.
TEST_F(ResolveSceneTest, FullScreenColourResolvesMarkTheFirstResolveAndTheScene) {
  // Written as a number and used for both fields, so the table also pins the value that each uses
  // for nothing marked.
  constexpr uint32_t kNone = 0xFFFFFFFFu;
  const SceneCase cases[] = {
      {"1280 x 720 colour from 0,0 without upscaling: only the first resolve", false,
       {{0x1000, kScreen}}, 0x1000, kNone, false},
      {"the same with upscaling: also the scene", true, {{0x1000, kScreen}}, 0x1000, 0x1000,
       false},
      {"a 1280 x 720 depth resolve is never a scene", true, {{0x1000, kScreen, k1X, true}}, kNone,
       kNone, false},
      {"the first 4X tile alone marks nothing", true, {{0x2000, kLeftTile, k4X}}, kNone, kNone,
       false},
      {"4X in two tiles: the second marks the scene from tiles", true,
       {{0x2000, kLeftTile, k4X}, {0x3000, kRightTile, k4X}}, kNone, 0x3000, true},
      {"4X tiles without upscaling mark nothing", false,
       {{0x2000, kLeftTile, k4X}, {0x3000, kRightTile, k4X}}, kNone, kNone, false},
      {"1X: the second tile marks nothing", true,
       {{0x2000, kLeftTile}, {0x3000, kRightTile}}, kNone, kNone, false},
      {"4X resolved whole from 0,0 is a scene of its own, not of tiles", true,
       {{0x2000, kScreen, k4X}}, 0x2000, 0x2000, false},
      {"an image narrower than 1280", true, {{0x1000, {0, 0, 1024, 720}, k1X, false, 1024}},
       kNone, kNone, false},
      {"a copy narrower than 1280", true, {{0x1000, {0, 0, 1200, 720}}}, kNone, kNone, false},
      {"a copy shorter than 720", true, {{0x1000, {0, 0, 1280, 600}}}, kNone, kNone, false},
      {"a 4X tile that starts below the top", true, {{0x3000, {640, 8, 1280, 720}, k4X}}, kNone,
       kNone, false},
      {"a later scene replaces the pending one, not the first resolve", true,
       {{0x1000, kScreen}, {0x5000, kScreen}}, 0x1000, 0x5000, false},
      {"a full resolve after 4X tiles takes the scene back from them", true,
       {{0x3000, kRightTile, k4X}, {0x5000, kScreen}}, 0x5000, 0x5000, false},
  };
  for (const SceneCase& c : cases) {
    // The reset clears the upscaling flag, so it has to come before the flag is set for the case.
    NewFrame();
    TemporalFrame().upscalePending = c.upscaling ? 1 : 0;
    for (const SceneResolve& r : c.resolves) Resolved(r.key, r.rect, r.msaa, r.depth, r.width);
    EXPECT_EQ(FirstFullResolve().load(), c.first) << c.what;
    EXPECT_EQ(TemporalFrame().sceneAddress, c.pending) << c.what;
    EXPECT_EQ(TemporalFrame().sceneFromMsaaTiles != 0, c.fromTiles) << c.what;
    // Without MOVRA_SCENE_FIRST_RESOLVE a resolve just marks the scene and leaves the step itself
    // for later.
    EXPECT_TRUE(SceneSteps().empty()) << c.what;
  }
}

// Calls the frame setup directly instead of NewFrame, whose manual clearing could cover for it.
TEST_F(ResolveSceneTest, TheFrameBeginForgetsTheFirstResolveAndTheScene) {
  TemporalFrame().upscalePending = 1;
  Resolved(0x1000, kScreen);
  SetupUpscalerFrame(context);
  EXPECT_EQ(FirstFullResolve().load(), kNoFirstFullResolve);
  EXPECT_EQ(TemporalFrame().sceneAddress, kNoSceneAddress);
  Resolved(0x5000, kScreen);
  // Had the old mark of 0x1000 survived the frame begin, this resolve could not have replaced it,
  // because the first one wins within a frame.
  EXPECT_EQ(FirstFullResolve().load(), 0x5000u);
}

// The switch turns off the tile rule alone: the right-hand tile that would have marked 0x3000
// leaves the scene empty, and the whole resolve at 0x5000 is still accepted.
TEST_F(ResolveSceneTest, NoSceneTilesLeavesTheTilesAlone) {
  LiveSwitchOn noTiles("MOVRA_NO_SCENE_TILES");
  TemporalFrame().upscalePending = 1;
  Resolved(0x2000, kLeftTile, k4X);
  Resolved(0x3000, kRightTile, k4X);
  EXPECT_EQ(TemporalFrame().sceneAddress, kNoSceneAddress);
  // A scene resolved whole is still taken.
  Resolved(0x5000, kScreen);
  EXPECT_EQ(TemporalFrame().sceneAddress, 0x5000u);
}

// With the switch on, a whole-screen resolve runs the scene step at once with its own address and
// leaves nothing pending for a later draw. The state carries over from one part of the test to the
// next, so the counts and the list of steps add up.
TEST_F(ResolveSceneTest, SceneFirstResolveRunsTheSceneStepInsideTheResolve) {
  LiveSwitchOn first("MOVRA_SCENE_FIRST_RESOLVE");
  TemporalFrameState& temporal = TemporalFrame();
  temporal.upscalePending = 1;
  temporal.temporal = 1;
  Resolved(0x2000, kLeftTile, k4X);
  Resolved(0x3000, kRightTile, k4X);
  EXPECT_TRUE(SceneSteps().empty()) << "tiles wait for a scene step at a draw, not here";
  EXPECT_EQ(temporal.sceneAddress, kNoSceneAddress);

  // A scene a resolve left pending before the switch came on is superseded: one step a scene.
  temporal.sceneAddress = 0x7000;
  Resolved(0x1000, kScreen);
  EXPECT_EQ(SceneSteps(), std::vector<uint32_t>{0x1000});
  EXPECT_EQ(temporal.sceneAddress, kNoSceneAddress);
  EXPECT_EQ(TemporalDrawStats().scenesDone.load(), 1u);

  // Without temporal upscaling the step still runs, uncounted; without upscaling it does not.
  temporal.temporal = 0;
  Resolved(0x5000, kScreen);
  EXPECT_EQ(SceneSteps(), (std::vector<uint32_t>{0x1000, 0x5000}));
  EXPECT_EQ(TemporalDrawStats().scenesDone.load(), 1u);
  temporal.upscalePending = 0;
  Resolved(0x6000, kScreen);
  EXPECT_EQ(SceneSteps().size(), 2u);
  // Of the three whole resolves the first keeps the mark, even though the later two were handled
  // with other settings.
  EXPECT_EQ(FirstFullResolve().load(), 0x1000u);
}

// With both flags on, a colour resolve is counted, and one that spans the full 1280 pixels is also
// counted as full width and tries the depth copy. That is why the skipped count equals the
// full-width count in these rows. The right-hand tile ends at 1280 but starts at 640, so it counts
// as colour alone.
TEST_F(ResolveSceneTest, TemporalFramesCountColourResolvesAndTryTheDepthCopy) {
  struct Case {
    const char* what;
    bool temporal;
    bool upscaling;
    SceneResolve resolve;
    uint32_t colour, fullWidth, noTarget;
  };
  const Case cases[] = {
      {"a full-width colour resolve", true, true, {0x1000, kScreen}, 1, 1, 1},
      {"full width need not be full height", true, true, {0x1000, {0, 0, 1280, 360}}, 1, 1, 1},
      {"a tile is a colour resolve, not a full-width one", true, true,
       {0x3000, kRightTile, k4X}, 1, 0, 0},
      {"a depth resolve", true, true, {0x1000, kScreen, k1X, true}, 0, 0, 0},
      {"without temporal upscaling", false, true, {0x1000, kScreen}, 0, 0, 0},
      {"without upscaling", true, false, {0x1000, kScreen}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    NewFrame();
    TemporalFrame().temporal = c.temporal ? 1 : 0;
    TemporalFrame().upscalePending = c.upscaling ? 1 : 0;
    Resolved(c.resolve.key, c.resolve.rect, c.resolve.msaa, c.resolve.depth);
    const ResolveSceneCounts& stats = ResolveSceneStats();
    EXPECT_EQ(stats.colourResolves.load(), c.colour) << c.what;
    EXPECT_EQ(stats.fullWidth.load(), c.fullWidth) << c.what;
    // No upscaler depth texture exists yet: every copy is skipped for want of a target.
    EXPECT_EQ(stats.skippedNoTarget.load(), c.noTarget) << c.what;
    EXPECT_EQ(stats.depthCopies.load(), 0u) << c.what;
  }
  // Checked once after the loop: none of the cases may have put a call on the command list.
  EXPECT_EQ(log.Size(), 0u);
}

TEST_F(ResolveSceneTest, ADepthCopyWithoutADepthSurfaceIsSkippedAndRecordsNothing) {
  // The precondition of the test: with a depth surface bound, the skip would have to come from
  // something else.
  ASSERT_EQ(state.depthResource, nullptr);
  // A made-up address that is compared and not followed. It has to survive, because dropping the
  // cached pipeline is needed just when the copy has set another one on the list.
  context.cache.pipeline = reinterpret_cast<ID3D12PipelineState*>(0x70);
  CopySceneDepth(context, kScreen);
  EXPECT_EQ(ResolveSceneStats().skippedNoTarget.load(), 1u);
  EXPECT_EQ(ResolveSceneStats().skippedEmpty.load(), 0u);
  EXPECT_EQ(ResolveSceneStats().depthCopies.load(), 0u);
  EXPECT_EQ(log.Size(), 0u);
  EXPECT_EQ(context.cache.pipeline, reinterpret_cast<ID3D12PipelineState*>(0x70))
      << "nothing recorded, nothing to forget";
}

// Hands RecordSceneDepthCopy finished views and a rectangle, so the exact calls can be checked
// without a device. The rectangle has an odd origin and a height that is no multiple of 8, which
// makes a missing offset or a wrong rounding visible.
TEST_F(ResolveSceneTest, TheDepthCopyIsOneDispatchBetweenTwoTransitions) {
  movratest::CountingResource depth;
  RootStandIn root;
  // The recorder only passes the pipeline on.
  ID3D12PipelineState* const pipeline = reinterpret_cast<ID3D12PipelineState*>(0x7000);
  // The cache holds the very pipeline the copy will set. It must be dropped even so, since the
  // copy also changes the list behind the draw cache's back.
  context.cache.pipeline = pipeline;
  // Any value other than -1, so that the check at the end proves the cached scissor was reset.
  context.cache.scissor[0] = 5;
  RecordSceneDepthCopy(context, SceneDepthCopy{.depth = &depth,
                                               .rootSignature = &root,
                                               .pipeline = pipeline,
                                               .sourceView = 0x5000,
                                               .targetView = 0x5020,
                                               .host = {3, 5, 203, 106}});
  // The 24 constants are the origin 3 5, eighteen zeros, the size 203 - 3 = 200 by 106 - 5 = 101,
  // and two more zeros. The final 0 added in the expected line is the call's destination offset,
  // not a constant.
  std::string constants = " 3 5";
  for (int i = 2; i < 20; ++i) constants += " 0";
  constants += " 200 101 0 0";
  // The depth goes from depth write (10) to a compute shader's read state (40) and back, so later
  // draws can write it again. The group counts round up in steps of 8 pixels: 200 / 8 = 25 and 101
  // / 8 = 12.6, so 13; rounding down would lose the last 5 rows.
  const std::vector<std::string> expected = {
      Text("list ResourceBarrier 1 [T %llx ffffffff 10->40]", P(&depth)),
      Text("list SetComputeRootSignature %llx", P(&root)),
      "list SetComputeRoot32BitConstants 0 24" + constants + " 0",
      Text("list SetPipelineState %llx", P(pipeline)),
      "list SetComputeRootDescriptorTable 1 5000",
      "list SetComputeRootDescriptorTable 2 5020",
      "list Dispatch 25 13 1",
      Text("list ResourceBarrier 1 [T %llx ffffffff 40->10]", P(&depth)),
  };
  EXPECT_EQ(log.Lines(), expected);
  // The recorder's own note does keep the compute pipeline, since that is what the list has set;
  // just the draw cache above it is cleared.
  EXPECT_EQ(recorder.lastPipeline, pipeline);
  EXPECT_EQ(context.cache.pipeline, nullptr) << "the next draw sets its pipeline again";
  EXPECT_EQ(context.cache.scissor[0], -1);
}

}  // namespace
}  // namespace quab2gpu
