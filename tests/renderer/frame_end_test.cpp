// The frame end: the seed-list pass and the warm-up slice on a fake clock, and the order of the
// frame end's steps as a trace of the calls it makes, on stand-ins for every other component.
#include "renderer/frame_end.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "command_processor/draw_context.h"
#include "common/config.h"
#include "diagnostics/debug_server.h"
#include "common/host_table.h"
#include "edram/pass_placement.h"
#include "edram/resolve_scene.h"
#include "edram/resolved_images.h"
#include "pipelines/compiled_shader.h"
#include "pipelines/pipeline_entry.h"
#include "pipelines/pipeline_work.h"
#include "renderer/command_recorder.h"
#include "renderer/frame_counters.h"
#include "renderer/frame_slot.h"
#include "renderer/renderer_globals.h"
#include "renderer/upscaler_frame.h"
#include "support/fake_clock.h"
#include "support/log_text.h"
#include "support/child_process.h"
#include "support/counting_resource.h"
#include "support/mock_command_list.h"
#include "support/text_lines.h"

namespace {

using namespace quab2gpu;
using movratest::CallLog;
using movratest::CountingResource;
using movratest::FakeClock;

// Distinct hashes for each n. vsHash has the parity of n, because 0x1000 is even, and OddKeysLeave
// relies on that. The other fields keep their defaults, so two keys differ by n alone.
PipelineKey Key(uint64_t n) {
  PipelineKey key;
  key.vsHash = 0x1000 + n;
  key.psHash = 0x2000 + n;
  return key;
}

// ---- Seed waiting list ----

// Seed keys whose shaders are all ready: a build starts for each while fewer than 48 started in
// this pass, as the seed service answers.
bool ReadySeed(uint32_t& built, const PipelineKey&) {
  // True takes the key off the list, false leaves it waiting. The count is kept here and not by
  // the caller: `built` grows by one for each build, and from 48 on the rest of the pass is
  // answered with false.
  if (built >= 48) return false;
  ++built;
  return true;
}

struct SeedStep {
  int64_t advanceMs;  // fake time since the previous pass
  uint32_t started;
  size_t left;
};

TEST(SeedWaitingList, PassesStartAtMost48AndSlowDownBelow49Keys) {
  FakeClock clock;
  // The system's steps with one replaced. The installed set is process-wide, so the test puts the
  // system's steps back at its end.
  FrameEndSteps steps = SystemFrameEndSteps();
  steps.seedListedPipeline = ReadySeed;
  InstallFrameEndSteps(steps);
  std::vector<PipelineKey> list;
  for (uint64_t i = 0; i < 100; ++i) list.push_back(Key(i));
  int64_t lastCheck = 0;
  // The wait runs from the last pass that walked the list, not from the last call. The pass at 100
  // ms leaves four keys, so the calls at 200 and 1099 ms do nothing and the one at 1100 ms, a full
  // second later, starts them. A call that comes too early must not move lastCheck, or the steps
  // of 100, 899 and 1 ms would not add up to that second.
  const SeedStep table[] = {
      {0, 48, 52},     // the first frame end checks at once
      {99, 0, 52},     // 52 waiting: every 100 ms
      {1, 48, 4},      //
      {100, 0, 4},     // 4 waiting: every second
      {899, 0, 4},     //
      {1, 4, 0},       //
      {5000, 0, 0},    // an empty list is not walked
  };
  for (const SeedStep& step : table) {
    FakeClock::Advance(step.advanceMs * 1'000'000);
    EXPECT_EQ(SeedListPass(list, lastCheck), step.started) << step.advanceMs;
    EXPECT_EQ(list.size(), step.left) << step.advanceMs;
  }
  InstallFrameEndSteps(SystemFrameEndSteps());
}

bool OddKeysLeave(uint32_t& built, const PipelineKey& key) {
  if ((key.vsHash & 1) == 0) return false;
  ++built;
  return true;
}

TEST(SeedWaitingList, KeysThatStayKeepTheirOrder) {
  FakeClock clock;
  FrameEndSteps steps = SystemFrameEndSteps();
  steps.seedListedPipeline = OddKeysLeave;
  InstallFrameEndSteps(steps);
  // Keys 1 and 3 leave from between the others, so the gaps have to close without swapping in a
  // key from the end: 0, 2 and 4 remain in that order.
  std::vector<PipelineKey> list = {Key(0), Key(1), Key(2), Key(3), Key(4)};
  int64_t lastCheck = 0;
  EXPECT_EQ(SeedListPass(list, lastCheck), 2u);
  EXPECT_EQ(list, (std::vector<PipelineKey>{Key(0), Key(2), Key(4)}));
  InstallFrameEndSteps(SystemFrameEndSteps());
}

// ---- Warm-up slice ----

struct WarmupWorld {
  std::map<uint64_t, int32_t> states;   // shader hash -> record state; absent: no microcode
  std::map<uint64_t, bool> known;       // vertex hash -> pipeline known
  int64_t nsPerRead = 0;                // fake time each microcode read takes
  std::vector<uint64_t> ensured;        // vertex hashes passed to EnsurePipeline
  // Owns the records that are handed out as raw pointers. Each sits behind a unique_ptr and is not
  // replaced, so a pointer the slice holds stays valid while the map grows.
  std::map<uint64_t, std::unique_ptr<CompiledShader>> records;
};
WarmupWorld* g_world = nullptr;

bool WorldKnown(const PipelineKey& key) { return g_world->known[key.vsHash]; }
bool WorldLoad(uint32_t, uint64_t hash, std::vector<uint32_t>& out) {
  // Time passes for a read that finds nothing too. Under the fake clock this is what brings the
  // slice to its time limit.
  FakeClock::Advance(g_world->nsPerRead);
  out.assign(4, 0);
  // count rather than operator[], which would add the hash with state 0 and turn missing microcode
  // into a shader that is still compiling.
  return g_world->states.count(hash) != 0;
}
CompiledShader* WorldShader(uint64_t hash, const std::vector<uint32_t>&, bool, bool) {
  std::unique_ptr<CompiledShader>& record = g_world->records[hash];
  if (!record) record = std::make_unique<CompiledShader>();
  // The state is stored anew at each lookup, so a compiling shader does not become ready within a
  // case and its key is deferred until the limit ends the slice.
  record->state.store(g_world->states[hash]);
  return record.get();
}
std::shared_ptr<PipelineEntry> WorldEnsure(CompiledShader*, CompiledShader*,
                                           const PipelineKey& key) {
  // The vertex hash is enough to tell the keys apart. PipelinesInFlight is left alone here, so the
  // number a case sets holds for the whole slice.
  g_world->ensured.push_back(key.vsHash);
  return std::make_shared<PipelineEntry>();
}

struct WarmupCase {
  const char* name;
  uint32_t keys;
  // In the cases below 0 is a shader still compiling, 1 a ready one and 2 one that failed.
  int32_t vertexState;  // every vertex shader; -1: no microcode
  int32_t pixelState;
  bool known;
  int32_t inFlight;
  int64_t nsPerRead;
  uint64_t position;   // after the slice
  size_t ensured;
  uint32_t progress;
  uint64_t firstKey;   // rebuild[0] afterwards, as n of Key(n)
};

class WarmupSliceCases : public ::testing::TestWithParam<WarmupCase> {};

// Keys the slice is done with, whether built, already known, without microcode or failed, advance
// both the position and the progress count. A key with a shader still compiling goes to the end of
// the list instead and advances neither. The pixel_compiling row shows the turning: 65 moves in a
// list of 3 are 21 full rounds and 2 more, so Key(2) ends up first.
TEST_P(WarmupSliceCases, HandlesKeysWithinItsLimits) {
  const WarmupCase& c = GetParam();
  FakeClock clock;
  WarmupWorld world;
  world.nsPerRead = c.nsPerRead;
  g_world = &world;
  std::vector<PipelineKey> rebuild;
  for (uint64_t i = 0; i < c.keys; ++i) {
    rebuild.push_back(Key(i));
    // -1 leaves the hash out of the map, which makes WorldLoad report that there is no microcode.
    if (c.vertexState >= 0) world.states[Key(i).vsHash] = c.vertexState;
    world.states[Key(i).psHash] = c.pixelState;
    world.known[Key(i).vsHash] = c.known;
  }
  FrameEndSteps steps = SystemFrameEndSteps();
  steps.knownPipeline = WorldKnown;
  steps.loadShaderMicrocode = WorldLoad;
  steps.getShaderCached = WorldShader;
  steps.ensurePipeline = WorldEnsure;
  InstallFrameEndSteps(steps);
  // The limit lies between the two in-flight rows: with 11 the slice handles all five keys, with
  // 12 it handles none.
  PipelinesInFlight().store(c.inFlight);
  // The count is process-wide and carries over from case to case, so its growth is compared and
  // not its value.
  const uint32_t progressBefore = WarmupProgressCount().load();

  uint64_t position = 0;
  quab2gpu::WarmupSlice(rebuild, position);

  EXPECT_EQ(position, c.position);
  EXPECT_EQ(world.ensured.size(), c.ensured);
  EXPECT_EQ(WarmupProgressCount().load() - progressBefore, c.progress);
  // No key is erased, not even one whose shader failed: finished keys are passed by moving the
  // position, and deferred ones change their place.
  ASSERT_EQ(rebuild.size(), c.keys);
  EXPECT_EQ(rebuild[0], Key(c.firstKey));
  PipelinesInFlight().store(0);
  InstallFrameEndSteps(SystemFrameEndSteps());
  g_world = nullptr;
}

// Each ready key takes two reads; at 1 ms a read the 4 ms check stops the slice after the third
// key (the check before it saw 4 ms, which is not more than 4).
INSTANTIATE_TEST_SUITE_P(
    FrameEnd, WarmupSliceCases,
    ::testing::Values(
        WarmupCase{"ready", 5, 1, 1, false, 0, 0, 5, 5, 5, 0},
        WarmupCase{"four_ms", 10, 1, 1, false, 0, 1'000'000, 3, 3, 3, 0},
        WarmupCase{"twelve_in_flight", 5, 1, 1, false, 12, 0, 0, 0, 0, 0},
        WarmupCase{"eleven_in_flight", 5, 1, 1, false, 11, 0, 5, 5, 5, 0},
        WarmupCase{"known", 5, 1, 1, true, 0, 0, 5, 0, 5, 0},
        WarmupCase{"no_microcode", 5, -1, 1, false, 0, 0, 5, 0, 5, 0},
        WarmupCase{"failed_shader_drops_the_key", 5, 2, 1, false, 0, 0, 5, 0, 5, 0},
        // 64 deferrals go on, the 65th key moved stops the slice: keys 0-64 went to the end.
        WarmupCase{"sixty_five_deferrals", 70, 0, 1, false, 0, 0, 0, 0, 0, 65},
        WarmupCase{"pixel_compiling", 3, 1, 0, false, 0, 0, 0, 0, 0, 2}),
    [](const ::testing::TestParamInfo<WarmupCase>& info) { return std::string(info.param.name); });

TEST(WarmupSliceOrder, DeferredKeyMovesBehindTheRest) {
  FakeClock clock;
  WarmupWorld world;
  g_world = &world;
  std::vector<PipelineKey> rebuild = {Key(0), Key(1), Key(2)};
  for (uint64_t i = 0; i < 3; ++i) {
    // Key 0 alone has a shader still compiling, its vertex shader, so the final order shows that
    // one key's move and nothing else.
    world.states[Key(i).vsHash] = i == 0 ? 0 : 1;
    world.states[Key(i).psHash] = 1;
  }
  FrameEndSteps steps = SystemFrameEndSteps();
  steps.knownPipeline = WorldKnown;
  steps.loadShaderMicrocode = WorldLoad;
  steps.getShaderCached = WorldShader;
  steps.ensurePipeline = WorldEnsure;
  InstallFrameEndSteps(steps);
  uint64_t position = 0;
  quab2gpu::WarmupSlice(rebuild, position);
  // Key 0 waits at the end; keys 1 and 2 are built; key 0, still compiling, is deferred again
  // until the deferrals run out.
  EXPECT_EQ(rebuild, (std::vector<PipelineKey>{Key(1), Key(2), Key(0)}));
  EXPECT_EQ(position, 2u);
  EXPECT_EQ(world.ensured, (std::vector<uint64_t>{Key(1).vsHash, Key(2).vsHash}));
  InstallFrameEndSteps(SystemFrameEndSteps());
  g_world = nullptr;
}

// ---- Step order ----

CallLog* g_trace = nullptr;
movratest::MockCommandList* g_list = nullptr;
ResolvedImage g_front;
bool g_found = true;
bool g_ready = true;

// Passed through "%s" so that the text is not itself read as a format.
void Trace(const char* text) { g_trace->Add("%s", text); }

FrameEndSteps TracingSteps() {
  return FrameEndSteps{
      .rendererReady = [] { Trace("rendererReady"); return g_ready; },
      .precompile = [] { Trace("Precompile"); },
      .compilePendingShaders =
          [](double budget, std::vector<CompiledShader*>* out) {
            // Logs whether a list was passed and not its address, which could differ from run to
            // run. The expected line ends in 0: no list.
            g_trace->Add("CompilePendingShaders %.1f %d", budget, out != nullptr);
          },
      .seedListedPipeline = [](uint32_t&, const PipelineKey&) { return false; },
      .knownPipeline = [](const PipelineKey&) { return false; },
      .loadShaderMicrocode = [](uint32_t, uint64_t, std::vector<uint32_t>&) { return false; },
      .getShaderCached = [](uint64_t, const std::vector<uint32_t>&, bool, bool) {
        return static_cast<CompiledShader*>(nullptr);
      },
      .ensurePipeline = [](CompiledShader*, CompiledShader*, const PipelineKey&) {
        return std::shared_ptr<PipelineEntry>();
      },
      .beginFrame = [](DrawContext&) { Trace("BeginFrame"); },
      .upscaleImageFsr1 = [](DrawContext&, uint32_t) { Trace("UpscaleImageFsr1"); },
      .findResolvedImage =
          [](uint32_t address) -> const ResolvedImage* {
            g_trace->Add("FindResolvedImage %08X", address);
            if (!g_found) return nullptr;
            return &g_front;
          },
      .gammaPass = [](DrawContext&, ID3D12Resource*, uint32_t) {
        Trace("GammaPass");
        return static_cast<ID3D12Resource*>(nullptr);
      },
      .prepareOverlay = [](ID3D12GraphicsCommandList*) {
        Trace("PrepareOverlay");
        return static_cast<ID3D12Resource*>(nullptr);
      },
      .debugViews = [](DrawContext&, ID3D12Resource* shown, uint32_t*) {
        Trace("DebugViews");
        return shown;
      },
      .hostPresents = [] { Trace("HostPresents"); return false; },
      .blitToBackBuffer = [](ID3D12GraphicsCommandList*, ID3D12Resource*, ID3D12Resource*) {
        Trace("BlitToBackBuffer");
        return true;
      },
      .captureTriggers = [](uint32_t) { Trace("CaptureTriggers"); },
      .startContentHashWorkers = [] { Trace("StartContentHashWorkers"); },
      .handOffTexturePrehash = [] { Trace("HandOffTexturePrehash"); },
      .debugOnFrame =
          [](uint64_t frame) {
            g_trace->Add("DebugOnFrame %llu", static_cast<unsigned long long>(frame));
          },
      .takePendingShot = [](std::string*) { Trace("TakePendingShot"); return false; },
      .timedDump = [](bool) { Trace("TimedDump"); },
      .readBackDecision = [](DrawContext&, ID3D12Resource*) {
        Trace("ReadBackDecision");
        return false;
      },
      .resolvedImageDumps = [](DrawContext&, bool) { Trace("ResolvedImageDumps"); },
      .recordIndexCopies = [](DrawContext&) { Trace("RecordIndexCopies"); },
      .endOcclusionQuery = [](DrawContext&) { Trace("EndOcclusionQuery"); },
      .resolveFrameQueries =
          [](DrawContext&, uint64_t frame) {
            g_trace->Add("ResolveFrameQueries %llu", static_cast<unsigned long long>(frame));
          },
      .directList = [](DrawContext&) {
        Trace("DirectList");
        // The mock list writes its own calls to the same log, which is what places "list Close"
        // and the barriers among the steps.
        return static_cast<ID3D12GraphicsCommandList*>(g_list);
      },
      .executeLists =
          [](uint32_t count, ID3D12CommandList* const* lists) {
            // The comparison gives 1 or 0: the list executed must be the one that was recorded,
            // and no address enters the trace.
            g_trace->Add("ExecuteLists %u %d", count, lists[0] == g_list);
          },
      .presentFrame = [] { Trace("PresentFrame"); },
      .signalFrameFence =
          [](uint64_t value) {
            g_trace->Add("SignalFrameFence %llu", static_cast<unsigned long long>(value));
          },
      .handOffUploadRanges =
          [](uint64_t fence, uint64_t frame) {
            g_trace->Add("HandOffUploadRanges %llu %llu", static_cast<unsigned long long>(fence),
                         static_cast<unsigned long long>(frame));
          },
      .clearFrameOpen = [] { Trace("ClearFrameOpen"); },
      .waitFrameFence = [](DrawContext&, uint64_t) { Trace("WaitFrameFence"); },
      .writeFrameDumps = [](uint64_t) { Trace("WriteFrameDumps"); },
  };
}

class FrameEndOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    g_trace = &log_;
    g_list = &list_;
    // With its size, its format and a resource this front image is one that gets blitted and
    // presented. The test of other front images breaks each of these in turn.
    g_front = ResolvedImage{
        .resource = &front_, .width = 1280, .rows = 720, .format = 28, .guestFormat = 6};
    // The recorder is bound to the mock list, so what the frame end records through the state
    // shows up in the log.
    CommandRecorder::Init(&recorder_, &list_, true);
    state_.recorder = &recorder_;
    context_.recordingState = &state_;
    InstallFrameEndSteps(TracingSteps());
    InstallHost(Host{.setFrameCounter = [](uint64_t frame) {
      g_trace->Add("setFrameCounter %llu", static_cast<unsigned long long>(frame));
    }});
  }
  void TearDown() override {
    // The tracing steps and the host's lambda use g_trace, so they are replaced before the pointer
    // is cleared.
    InstallFrameEndSteps(SystemFrameEndSteps());
    InstallHost(Host{});
    g_trace = nullptr;
    g_list = nullptr;
    g_found = true;
    g_ready = true;
  }

  // Process-wide: the frame end keeps its reference after the case.
  static inline CountingResource front_;
  // Declared before list_, which is constructed with this log and must not outlive it.
  CallLog log_;
  movratest::MockCommandList list_{log_, "list"};
  CommandRecorder recorder_;
  RecordingState state_;
  DrawContext context_;
};

TEST_F(FrameEndOrder, FoundFrontImageRunsEveryStepInOrder) {
  // The log text of one transition of the front image. The order below holds two, the second
  // undoing the first, so the image leaves the frame end in the state it came in with.
  auto Barrier = [&](unsigned before, unsigned after) {
    return movratest::Text("list ResourceBarrier 1 [T %llx 0 %x->%x]", movratest::P(&front_),
                           before, after);
  };
  // Counter, slot and fence value are process-wide and depend on the tests run before, so the
  // expected lines are built from the values just before the call.
  const uint64_t counter = FrameCounter();
  const uint32_t slot = CurrentSlotIndex();
  const uint64_t fence = RendererGlobalValues().nextFenceValue.load();
  SwapFrameImpl(context_, 7, 0x1F000000);
  const std::string c = std::to_string(counter);
  const std::string next = std::to_string(counter + 1);
  const std::string v = std::to_string(fence);
  // Two frame numbers are in play: the host and the occlusion queries get the counter before it
  // moves, the debug server and the upload ranges the one after. The end has a fixed order: the
  // list is closed before it is executed, and the fence is signalled after the lists, so reaching
  // its value means the frame's work on the queue is done. Only then is that value handed on with
  // the upload ranges.
  EXPECT_EQ(log_.Lines(),
            (std::vector<std::string>{
                "setFrameCounter " + c,
                "rendererReady",
                "Precompile",
                "CompilePendingShaders 3.0 0",
                "BeginFrame",
                "FindResolvedImage 1F000000",
                "HostPresents",
                "GammaPass",
                Barrier(0xC0, 0x800),
                "DirectList",
                "PrepareOverlay",
                "DebugViews",
                "DirectList",
                "BlitToBackBuffer",
                "CaptureTriggers",
                "StartContentHashWorkers",
                "HandOffTexturePrehash",
                "DebugOnFrame " + next,
                "TakePendingShot",
                "TimedDump",
                "ReadBackDecision",
                "ResolvedImageDumps",
                Barrier(0x800, 0xC0),
                "RecordIndexCopies",
                "EndOcclusionQuery",
                "ResolveFrameQueries " + c,
                "DirectList",
                "list Close",
                "ExecuteLists 1 1",
                "PresentFrame",
                "SignalFrameFence " + v,
                "HandOffUploadRanges " + v + " " + next,
                "ClearFrameOpen",
            }));
  EXPECT_EQ(FrameCounter(), counter + 1);
  // The record's own reference, and the one the frame end retains.
  EXPECT_EQ(front_.references, 3) << "the front image is retained";
  // The slot just used keeps the fence value signalled for its frame. The index then moves on,
  // back to 0 after the last slot, and the next frame end gets a fence value one higher.
  EXPECT_EQ(FrameSlotAt(slot).fenceValue, fence);
  EXPECT_EQ(CurrentSlotIndex(), (slot + 1) % kFrameSlotCount);
  EXPECT_EQ(RendererGlobalValues().nextFenceValue.load(), fence + 1);
}

TEST_F(FrameEndOrder, FrontImagesOtherThan1280x720Rgba8AreNeitherBlittedNorPresented) {
  // g_front.resource is read here, before the loop overwrites g_front. Each row breaks one
  // condition: the size, the format or the resource itself.
  const ResolvedImage others[] = {
      {.resource = g_front.resource, .width = 640, .rows = 480, .format = 28, .guestFormat = 6},
      {.resource = g_front.resource, .width = 1280, .rows = 720, .format = 10, .guestFormat = 6},
      {.resource = nullptr, .width = 1280, .rows = 720, .format = 28, .guestFormat = 6},
  };
  for (const ResolvedImage& other : others) {
    g_front = other;
    log_.Clear();
    SwapFrameImpl(context_, 8, 0x1F000000);
    const std::vector<std::string> lines = log_.Lines();
    // Looked for as parts of lines, so "list ResourceBarrier" matches whatever the barrier's
    // arguments are.
    for (const char* absent : {"GammaPass", "BlitToBackBuffer", "PresentFrame", "TakePendingShot",
                               "list ResourceBarrier"}) {
      for (const std::string& line : lines)
        EXPECT_EQ(line.find(absent), std::string::npos) << other.width << " " << other.format;
    }
    // With nothing to show, the frame's recorded commands must still be executed.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "ExecuteLists 1 1"), lines.end());
  }
}

TEST_F(FrameEndOrder, RendererNotStartedOnlyTellsTheHostTheCounter) {
  // The host hears the counter before the renderer is asked, and the frame end stops there.
  // Counter and slot stay put, so an unfinished start uses up no frame.
  g_ready = false;
  const uint64_t counter = FrameCounter();
  const uint32_t slot = CurrentSlotIndex();
  SwapFrameImpl(context_, 9, 0x1F000000);
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"setFrameCounter " + std::to_string(counter),
                                                    "rendererReady"}));
  EXPECT_EQ(FrameCounter(), counter);
  EXPECT_EQ(CurrentSlotIndex(), slot);
}

TEST_F(FrameEndOrder, DrawPairRequestCollectsForExactlyOneFrame) {
  // 1 asks for a collection, 2 marks the frame that collects and 0 is off. One frame end moves 1
  // to 2 and the next moves 2 to 0; the third call shows that it does not start again.
  DrawPairCollection().store(1);
  SwapFrameImpl(context_, 10, 0x1F000000);
  EXPECT_EQ(DrawPairCollection().load(), 2);
  SwapFrameImpl(context_, 11, 0x1F000000);
  EXPECT_EQ(DrawPairCollection().load(), 0);
  SwapFrameImpl(context_, 12, 0x1F000000);
  EXPECT_EQ(DrawPairCollection().load(), 0);
}

TEST_F(FrameEndOrder, EveryTemporalFlipResetsTheHistory) {
  GetConfig().upscaler = 3;
  TemporalFrameState& temporal = TemporalFrame();
  // The scene address decides: its own scene turns the upscaler on, the front buffer itself or
  // none turns it off.
  const struct {
    uint32_t scene;
    uint8_t on;
    uint8_t reset;
  } table[] = {{0x10000000, 1, 1}, {0x10000000, 1, 0}, {0x1F000000, 0, 1},
               {kNoSceneAddress, 0, 0}, {0x12000000, 1, 1}};
  // The rows build on each other, starting from off. Turning on resets the history and staying on
  // does not. The front buffer's own address, 0x1F000000, turns it off with a reset, having no
  // scene then keeps it off without one, and a new scene turns it on again with one.
  for (const auto& step : table) {
    temporal.sceneAddress = step.scene;
    // Cleared by hand, so a 1 afterwards comes from this frame end and not from an earlier flip.
    temporal.historyReset = 0;
    SwapFrameImpl(context_, 13, 0x1F000000);
    EXPECT_EQ(temporal.temporalOn, step.on) << std::hex << step.scene;
    EXPECT_EQ(temporal.historyReset, step.reset) << std::hex << step.scene;
  }
  // The configuration and the temporal state are process-wide, so they go back to their defaults
  // for the tests that follow.
  GetConfig().upscaler = 0;
  temporal = TemporalFrameState{};
}

// A frame that does not upscale leaves no pending scene, and the scene step uses the pending one
// up: the frame's first full-screen resolve decides then, so the upscaler turns on after a frame
// that found a scene and stays on while its scene step runs.
TEST_F(FrameEndOrder, FirstFullResolveTurnsTheUpscalerOnWithoutAPendingScene) {
  GetConfig().upscaler = 2;
  TemporalFrameState& temporal = TemporalFrame();
  const struct {
    uint32_t first;
    uint32_t pending;
    uint8_t on;
  } table[] = {{0x1E000000, kNoSceneAddress, 1}, {0x1E000000, kNoSceneAddress, 1},
               {0x1F000000, kNoSceneAddress, 0}, {0x1F000000, 0x1E000000, 1},
               {kNoFirstFullResolve, kNoSceneAddress, 0}};
  // A pending scene goes before the first full resolve: in the fourth row that resolve went to the
  // front buffer, yet 0x1E000000 is pending and the upscaler is on. With neither address, as in
  // the last row, it is off.
  for (const auto& step : table) {
    FirstFullResolve().store(step.first);
    temporal.sceneAddress = step.pending;
    SwapFrameImpl(context_, 15, 0x1F000000);
    EXPECT_EQ(temporal.temporalOn, step.on) << std::hex << step.first << " " << step.pending;
  }
  FirstFullResolve().store(kNoFirstFullResolve);
  GetConfig().upscaler = 0;
  temporal = TemporalFrameState{};
}

TEST_F(FrameEndOrder, Fsr1RunsWhenTheFrameWasScaledAndNoSceneStepRan) {
  TemporalFrameState& temporal = TemporalFrame();
  // Read before the frame end moves it. The hold-off reaches 120 past this value, which is 119
  // past the counter afterwards.
  const uint64_t counter = FrameCounter();
  temporal.upscalePending = 1;
  temporal.sceneStepRan = 0;
  SetRenderScaleFactor(0.5f);
  SwapFrameImpl(context_, 14, 0x1F000000);
  const std::vector<std::string> lines = log_.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "UpscaleImageFsr1"), lines.end());
  // The frame end uses the request up: the scale is back at full size, the pending flag is
  // cleared, and the history is reset because this frame did not go through the temporal path.
  EXPECT_EQ(RenderScaleFactor(), 1.0f);
  EXPECT_EQ(temporal.upscalePending, 0);
  EXPECT_EQ(temporal.fsr1HoldOffFrame, counter + 120);
  EXPECT_EQ(temporal.historyReset, 1);
  temporal = TemporalFrameState{};
}

// MOVRA_FRAME_END_TIMES, read at load: every frame end logs its time and its drains of the
// recorder (three with a front image: the overlay, the blit and the close; one without).
MOVRA_CHILD(frame_end_times) {
  // This runs in a process of its own, outside the fixture, so the set-up is repeated here.
  // Nothing is put back, as the process ends with it.
  CallLog log;
  g_trace = &log;
  movratest::MockCommandList list(log, "list");
  g_list = &list;
  // Static because the frame end keeps a reference to the front image after the call, so it must
  // outlive the locals.
  static CountingResource front;
  g_front = ResolvedImage{
      .resource = &front, .width = 1280, .rows = 720, .format = 28, .guestFormat = 6};
  CommandRecorder recorder;
  CommandRecorder::Init(&recorder, &list, true);
  RecordingState state;
  state.recorder = &recorder;
  DrawContext context;
  context.recordingState = &state;
  InstallFrameEndSteps(TracingSteps());
  SwapFrameImpl(context, 7, 0x1F000000);
  // The second frame end finds no front image, so it has no overlay and no blit to drain for and
  // is left with the drain before the close.
  g_found = false;
  SwapFrameImpl(context, 8, 0x1F000000);
  return 0;
}

TEST(FrameEndTimes, EachFrameEndLogsItsDrainsOnlyWhenAsked) {
  struct Case {
    const char* name;
    // An empty string still counts as set; nullopt stands for a variable that is not there at all.
    std::optional<std::string> value;
    std::vector<std::string> drains;  // the lines' text from ", of it" to the drains' time
  };
  const Case cases[] = {
      {"set", std::string(""), {", of it 3 drains of the recorder ", ", of it 1 drains of the recorder "}},
      {"unset", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The variable is read when the program loads, so each value needs a fresh process; setting it
    // in this one would come too late.
    movratest::ChildResult result =
        movratest::RunChild("frame_end_times", {}, {{"MOVRA_FRAME_END_TIMES", c.value}});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const std::vector<std::string> lines =
        movratest::MessagesWithPrefix(movratest::Lines(result.err), "perf: frame end ");
    // Ends the test on a wrong number of lines, because the loop below uses one index for both
    // lists.
    ASSERT_EQ(lines.size(), c.drains.size()) << result.err;
    for (size_t i = 0; i < lines.size(); ++i) {
      // The measured times differ from run to run, so the number of drains and the unit at the
      // line's end are checked and the figures are not.
      EXPECT_NE(lines[i].find(c.drains[i]), std::string::npos) << lines[i];
      EXPECT_EQ(lines[i].substr(lines[i].size() - 3), " ms") << lines[i];
    }
  }
}

}  // namespace
