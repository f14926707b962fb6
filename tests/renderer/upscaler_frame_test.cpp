// The per-frame upscaling decision, the jitter sequence, the temporal targets made as a whole set
// or not at all, and a temporal frame's set-up on Wine's device (its two target clears).
#include "renderer/upscaler_frame.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/config.h"
#include "edram/pass_placement.h"
#include "renderer/draw_test_device.h"
#include "renderer/frame_counters.h"
#include "renderer/renderer.h"
#include "renderer/temporal_stats.h"
#include "support/forwarding_device.h"
#include "uploads/upload_ring.h"
#include "upscaling/active_upscaler.h"
#include "edram/blit_pipelines.h"
#include "common/log.h"
#include "support/log_text.h"

namespace {

using namespace quab2gpu;
using Microsoft::WRL::ComPtr;

// Answers the prerequisites as told and notes which were asked, in order.
class FakePrerequisites final : public TemporalPrerequisites {
 public:
  FakePrerequisites(bool fsr1, bool targets) : fsr1_(fsr1), targets_(targets) {}
  bool Fsr1Ready() override {
    asked += "fsr1 ";
    return fsr1_;
  }
  bool TargetsReady() override {
    asked += "targets ";
    return targets_;
  }
  // Each name is added with a trailing space, so asking both in turn reads "fsr1 targets ". The
  // text grows for the object's whole life, so a test that compares it per case needs a fresh
  // object per case.
  std::string asked;

 private:
  bool fsr1_;
  bool targets_;
};

constexpr float kTwoThirds = 0.6666667f;

TEST(UpscaleDecision, ConfigurationsGiveTheFramesFlags) {
  struct Case {
    const char* name;
    UpscaleFrameInputs in;
    bool fsr1, targets;  // what the prerequisites answer
    bool upscale, temporal, notice;
    float scale;
    // The exact text left in `asked`: empty means that the decision was reached without touching
    // the prerequisites, which matters because asking for the targets can create them.
    const char* asked;
  };
  // Rows come in near-pairs that differ in one input, so a failure points at one gate. The
  // hold-off frame itself may upscale (200 of 200) while the frame before may not (199). Scale 1
  // turns FSR 1 off, yet a temporal upscaler still runs at it. MSAA drops the temporal path, and
  // then the scale alone decides whether FSR 1 takes over.
  const Case cases[] = {
      {"off", {.upscaler = 0, .scale = 0.5f, .frame = 10}, true, true, false, false, false, 1.0f,
       ""},
      {"fsr1 at 2/3", {.upscaler = 1, .scale = kTwoThirds, .frame = 200, .fsr1HoldOffFrame = 200},
       true, true, true, false, false, kTwoThirds, ""},
      {"fsr1 before the hold-off frame",
       {.upscaler = 1, .scale = kTwoThirds, .frame = 199, .fsr1HoldOffFrame = 200}, true, true,
       false, false, false, 1.0f, ""},
      {"fsr1 native", {.upscaler = 1, .scale = 1.0f, .frame = 5}, true, true, false, false, false,
       1.0f, ""},
      {"dlss 2/3 with msaa 2: fsr 1 at the frame end",
       {.upscaler = 3, .scale = kTwoThirds, .samples = 2, .temporalOn = true}, true, true, true,
       false, true, kTwoThirds, ""},
      {"dlss native with msaa 2: full size",
       {.upscaler = 3, .scale = 1.0f, .samples = 2, .temporalOn = true}, true, true, false, false,
       true, 1.0f, ""},
      {"dlss without a 3d scene last frame",
       {.upscaler = 3, .scale = 0.5f, .samples = 1, .temporalOn = false}, true, true, false,
       false, false, 1.0f, ""},
      {"dlss any frame",
       {.upscaler = 3, .scale = 0.5f, .samples = 1, .temporalOn = false, .anyFrame = true}, true,
       true, true, true, false, 0.5f, "fsr1 targets "},
      {"dlss", {.upscaler = 3, .scale = 0.5f, .samples = 1, .temporalOn = true}, true, true, true,
       true, false, 0.5f, "fsr1 targets "},
      {"fsr3 native", {.upscaler = 2, .scale = 1.0f, .samples = 1, .temporalOn = true}, true, true,
       true, true, false, 1.0f, "fsr1 targets "},
      {"fsr4", {.upscaler = 4, .scale = kTwoThirds, .samples = 1, .temporalOn = true}, true, true,
       true, true, false, kTwoThirds, "fsr1 targets "},
      {"dlss without the fsr 1 set-up: no targets asked",
       {.upscaler = 3, .scale = 0.5f, .samples = 1, .temporalOn = true}, false, true, false,
       false, false, 1.0f, "fsr1 "},
      {"dlss whose targets fail",
       {.upscaler = 3, .scale = 0.5f, .samples = 1, .temporalOn = true}, true, false, false,
       false, false, 1.0f, "fsr1 targets "},
      {"dlss in the fsr 1 hold-off",
       {.upscaler = 3, .scale = 0.5f, .samples = 1, .frame = 3, .fsr1HoldOffFrame = 4,
        .temporalOn = true},
       true, true, false, false, false, 1.0f, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePrerequisites prerequisites(c.fsr1, c.targets);
    const UpscaleFrameDecision d = DecideUpscaleFrame(c.in, prerequisites);
    EXPECT_EQ(d.upscale, c.upscale);
    EXPECT_EQ(d.temporal, c.temporal);
    EXPECT_EQ(d.msaaNotice, c.notice);
    EXPECT_FLOAT_EQ(d.renderScale, c.scale);
    EXPECT_EQ(prerequisites.asked, c.asked);
  }
}

TEST(UpscaleJitter, RadicalInversesMirrorTheDigits) {
  struct Case {
    uint32_t index, base;
    double value;
  };
  // The index is written in the base and its digits are mirrored behind the point: 9 is 1001 in
  // base 2, giving 0.1001, or 1/2 + 1/16 = 0.5625; 4 is 11 in base 3, giving 1/3 + 1/9 = 4/9. Base
  // 1 has to be answered with 0 as a special case, since dividing an index by 1 never uses it up.
  const Case cases[] = {{1, 2, 0.5},       {2, 2, 0.25},      {3, 2, 0.75},     {4, 2, 0.125},
                        {9, 2, 0.5625},    {1, 3, 1.0 / 3},   {2, 3, 2.0 / 3},  {3, 3, 1.0 / 9},
                        {4, 3, 4.0 / 9},   {9, 3, 1.0 / 27},  {0, 2, 0.0},      {7, 1, 0.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.index << " in base " << c.base);
    EXPECT_DOUBLE_EQ(RadicalInverse(c.index, c.base), c.value);
  }
}

TEST(UpscaleJitter, PhasesGrowWithTheSquareOfTheRatioWithin8And64) {
  struct Case {
    uint32_t output, render, phases;
  };
  // The count is 8 times the squared ratio, rounded up and held within 8 and 64. 1920 over 1280 is
  // 1.5, so 8 * 2.25 = 18; 1280 over 853 is slightly more than 1.5, so about 18.01 becomes 19;
  // 1920 over 640 gives 72 and is cut to 64. A render width of 0 must still give a count within
  // the range.
  const Case cases[] = {{1920, 960, 32}, {1920, 640, 64}, {1920, 1920, 8},  {1920, 1280, 18},
                        {1920, 0, 64},   {0, 0, 8},       {1280, 853, 19}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.output << " over " << c.render);
    EXPECT_EQ(JitterPhases(c.output, c.render), c.phases);
  }
}

TEST(UpscaleJitter, FrameFortyOfThirtyTwoPhasesTakesTheNinthPoint) {
  // Frame 40 wraps to 8 in a cycle of 32, and one is added, so the point has index 9: 0.5625 in
  // base 2 and 1/27 in base 3, each less 0.5 to centre it on the pixel. Starting at 1 keeps out
  // index 0, whose inverse of 0 would put the offset on the pixel's edge at -0.5.
  const FrameJitter jitter = JitterForFrame(40, 32, 960, 540, false);
  EXPECT_FLOAT_EQ(jitter.pixel[0], 0.0625f);
  EXPECT_FLOAT_EQ(jitter.pixel[1], static_cast<float>(1.0 / 27 - 0.5));
  // A pixel is 2 / width of clip space, which spans -1 to 1. The vertical pair takes the opposite
  // sign because clip space points up while pixel rows run down.
  EXPECT_FLOAT_EQ(jitter.clip[0], 0.0625f * 2.0f / 960.0f);
  EXPECT_FLOAT_EQ(jitter.clip[1], static_cast<float>(1.0 / 27 - 0.5) * -2.0f / 540.0f);

  const FrameJitter off = JitterForFrame(40, 32, 960, 540, true);
  // With the last argument true the jitter must be exactly zero in both forms, so this compares
  // without a tolerance.
  for (float v : {off.pixel[0], off.pixel[1], off.clip[0], off.clip[1]}) EXPECT_EQ(v, 0.0f);
  // A render size of 0 counts as 1 in the clip-space pair.
  const FrameJitter empty = JitterForFrame(0, 8, 0, 0, false);
  // Frame 0 takes index 1, whose base 2 inverse of 0.5 centres to 0, so the horizontal value is 0
  // at whatever width. Only the vertical one shows the size in use: (1/3 - 0.5) * -2 / 1 is about
  // 0.333.
  EXPECT_FLOAT_EQ(empty.clip[0], 0.0f);
  EXPECT_FLOAT_EQ(empty.clip[1], static_cast<float>(1.0 / 3 - 0.5) * -2.0f);
}

TEST(UpscaleJitter, EveryOffsetOfACycleIsStrictlyInsideThePixelAndDistinct) {
  // The lowest and highest phase counts and one between them.
  for (uint32_t phases : {8u, 32u, 64u}) {
    std::vector<std::pair<float, float>> seen;
    for (uint64_t frame = 0; frame < phases; ++frame) {
      const FrameJitter j = JitterForFrame(frame, phases, 960, 540, false);
      EXPECT_GT(j.pixel[0], -0.5f);
      EXPECT_LT(j.pixel[0], 0.5f);
      EXPECT_GT(j.pixel[1], -0.5f);
      EXPECT_LT(j.pixel[1], 0.5f);
      seen.emplace_back(j.pixel[0], j.pixel[1]);
    }
    // `unique` compares neighbours only, so the sort must come first for it to find equal offsets
    // that lie frames apart.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end()) << phases;
    // The sequence repeats with the phase count.
    const FrameJitter first = JitterForFrame(0, phases, 960, 540, false);
    const FrameJitter again = JitterForFrame(phases, phases, 960, 540, false);
    EXPECT_EQ(first.pixel[0], again.pixel[0]);
    EXPECT_EQ(first.pixel[1], again.pixel[1]);
  }
}

// References held on an object besides the caller's own.
ULONG OtherReferences(IUnknown* object) {
  // COM gives the count only as the result of AddRef or Release. The pair leaves it unchanged, and
  // one is taken off for the reference the caller holds.
  object->AddRef();
  return object->Release() - 1;
}

TEST(TemporalTargets, AFailureAtAnyStepLeavesNoObjectOfTheSet) {
  movratest::DrawTestDevice& fixture = movratest::DrawTestDevice::Get();
  ASSERT_EQ(fixture.failure, "");
  // The targets are shared by the whole process, so a set left by another test has to go before
  // the checks for absence mean anything.
  ReleaseTemporalTargets();
  // Steps: 1 motion vectors, 2 the RTV heap, 3 the reactive mask, 4 the scene depth.
  for (int failing = 1; failing <= 4; ++failing) {
    SCOPED_TRACE(failing);
    movratest::ForwardingDevice device(fixture.device);
    int step = 0;
    std::vector<ComPtr<ID3D12Resource>> made;
    // Stands in for the device's own creation: it counts the step, fails the chosen one before
    // anything is made, and otherwise makes the resource on the inner device. The heap properties
    // are filled in here because the hook is not handed them.
    device.createCommittedResource = [&](const D3D12_RESOURCE_DESC& desc,
                                         D3D12_RESOURCE_STATES state,
                                         const D3D12_CLEAR_VALUE* clear, REFIID riid,
                                         void** out) -> HRESULT {
      if (++step == failing) return E_OUTOFMEMORY;
      D3D12_HEAP_PROPERTIES heap{};
      heap.Type = D3D12_HEAP_TYPE_DEFAULT;
      const HRESULT hr = device.Inner()->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE,
                                                                 &desc, state, clear, riid, out);
      // Building a ComPtr from the raw pointer adds a reference, so `made` owns one beside the one
      // returned through `out`. The object thus outlives the clean-up and its count can still be
      // read.
      if (SUCCEEDED(hr)) made.emplace_back(static_cast<ID3D12Resource*>(*out));
      return hr;
    };
    // Shares `step` with the resource hook, so the heap takes its place in the same numbering,
    // between the first and second resource.
    device.beforeDescriptorHeap = [&](const D3D12_DESCRIPTOR_HEAP_DESC&) -> HRESULT {
      return ++step == failing ? E_OUTOFMEMORY : S_OK;
    };
    EXPECT_FALSE(CreateTemporalTargets(&device, 64, 32));
    EXPECT_EQ(step, failing) << "the sequence stops at its first failure";
    EXPECT_FALSE(TemporalTargetsPresent());
    EXPECT_EQ(UpscalerDepth(), nullptr);
    EXPECT_EQ(UpscalerMotionVectors(), nullptr);
    EXPECT_EQ(UpscalerReactiveMask(), nullptr);
    EXPECT_EQ(UpscalerMotionVectorView(), 0u);
    // Whatever the sequence made before the failure is held by `made` alone.
    for (auto& object : made) EXPECT_EQ(OtherReferences(object.Get()), 0u);
  }
}

TEST(TemporalTargets, TheWholeSetIsMadeAtTheOutputSizeAndReleasedAtASizeChange) {
  movratest::DrawTestDevice& fixture = movratest::DrawTestDevice::Get();
  ASSERT_EQ(fixture.failure, "");
  ReleaseTemporalTargets();
  ASSERT_TRUE(CreateTemporalTargets(fixture.device, 96, 54));
  ASSERT_TRUE(TemporalTargetsPresent());
  struct Expect {
    ID3D12Resource* target;
    DXGI_FORMAT format;
    D3D12_RESOURCE_FLAGS flags;
  };
  // Flags are compared for equality, so an extra one fails as well. The two targets with render
  // target views carry the render target flag, and the depth carries the unordered access flag
  // instead.
  const Expect expects[] = {
      {UpscalerMotionVectors(), DXGI_FORMAT_R16G16_FLOAT, D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET},
      {UpscalerReactiveMask(), DXGI_FORMAT_R8_UNORM, D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET},
      {UpscalerDepth(), DXGI_FORMAT_R32_FLOAT, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS}};
  for (const Expect& e : expects) {
    ASSERT_NE(e.target, nullptr);
    const D3D12_RESOURCE_DESC desc = ResourceDesc(e.target);
    EXPECT_EQ(desc.Width, 96u);
    EXPECT_EQ(desc.Height, 54u);
    EXPECT_EQ(desc.Format, e.format);
    EXPECT_EQ(desc.Flags, e.flags);
    EXPECT_EQ(desc.MipLevels, 1u);
    EXPECT_EQ(desc.DepthOrArraySize, 1u);
  }
  EXPECT_NE(UpscalerMotionVectorView(), 0u);
  // Both views sit next to each other in one RTV heap, motion vectors first, so their handles
  // differ by one descriptor increment.
  EXPECT_EQ(UpscalerReactiveMaskView() - UpscalerMotionVectorView(),
            fixture.device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_RTV));
  // Set by hand, as making the targets alone need not fill it in: without a non-zero size here,
  // the zeros expected after the release could pass with nothing having been reset.
  TemporalFrame().renderSize[0] = 48;
  TemporalFrame().renderSize[1] = 27;
  ReleaseTemporalTargets();
  EXPECT_FALSE(TemporalTargetsPresent());
  EXPECT_EQ(UpscalerDepth(), nullptr);
  EXPECT_EQ(TemporalFrame().renderSize[0], 0u);
  EXPECT_EQ(TemporalFrame().renderSize[1], 0u);
}

// Makes the targets on the fixture's device, as the system's prerequisites do on the renderer's.
class DevicePrerequisites final : public TemporalPrerequisites {
 public:
  explicit DevicePrerequisites(ID3D12Device* device) : device_(device) {}
  bool Fsr1Ready() override { return true; }
  bool TargetsReady() override {
    // Counts the times this is asked, including those where the set is already present and nothing
    // is made.
    ++creations;
    // The presence check comes first, so a set made for an earlier frame is kept and creation runs
    // only when there is none.
    return TemporalTargetsPresent() ||
           CreateTemporalTargets(device_, OutputWidth(), OutputHeight());
  }
  int creations = 0;

 private:
  ID3D12Device* device_;
};

std::vector<std::string> ClearLines(const std::vector<std::string>& lines) {
  std::vector<std::string> clears;
  for (const std::string& line : lines)
    if (line.find("ClearRenderTargetView") != std::string::npos) clears.push_back(line);
  return clears;
}

std::string Hex(uint64_t value) {
  char text[32];
  // Lower-case digits without a prefix, to match how handles appear in the recorded commands.
  // Sixteen digits and the terminator fit well within the buffer.
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
  return text;
}

TEST(UpscalerFrameSetup, ATemporalFrameSetsItsStateAndClearsMotionAndReactiveTargets) {
  movratest::DrawTestDevice& fixture = movratest::DrawTestDevice::Get();
  ASSERT_EQ(fixture.failure, "");
  Config& config = GetConfig();
  const Config saved = config;
  config.upscaler = kUpscalerDlss;
  config.upscalerQuality = 3;  // half the output size
  ReleaseTemporalTargets();
  TemporalFrameState& temporal = TemporalFrame();
  // Puts the process in the state where only the configuration decides: the temporal switch is on,
  // and with a hold-off frame of 0 no frame number lies before it. The values after these are
  // deliberately not the reset ones, so that each reset can be seen.
  temporal.temporalOn = 1;
  temporal.fsr1HoldOffFrame = 0;
  temporal.sceneStepRan = 1;
  temporal.sceneAddress = 0x1F000000;
  temporal.cameraCutComparisons = 7;
  temporal.cameraCutChanges = 3;
  // Both counters run on across the tests of the process, so the checks below are made against
  // their values from before the set-up.
  const uint32_t constantFrame = temporal.constantFrame;
  const uint32_t temporalFrames = TemporalUpscalerStats().temporalFrames.load();

  const float clear[4] = {0.0f, 0.0f, 0.0f, 1.0f};
  fixture.OpenFrame(clear);
  DevicePrerequisites prerequisites(fixture.device);
  SetupUpscalerFrameWith(fixture.context, prerequisites);
  // Taken before the second set-up below, which records into the same open frame.
  const std::vector<std::string> clears = ClearLines(fixture.RecordedNow());

  EXPECT_EQ(temporal.temporal, 1);
  EXPECT_EQ(temporal.upscalePending, 1);
  EXPECT_EQ(temporal.sceneStepRan, 0);
  EXPECT_EQ(temporal.sceneAddress, kNoSceneAddress);
  EXPECT_EQ(temporal.cameraCutComparisons, 0u);
  EXPECT_EQ(temporal.cameraCutChanges, 0u);
  EXPECT_FLOAT_EQ(RenderScaleFactor(), 0.5f);
  // Half of an odd size rounds up: 1281 would give 641.
  EXPECT_EQ(temporal.renderSize[0], (OutputWidth() + 1) / 2);
  EXPECT_EQ(temporal.renderSize[1], (OutputHeight() + 1) / 2);
  EXPECT_EQ(temporal.constantFrame, constantFrame + 1);
  EXPECT_EQ(TemporalUpscalerStats().temporalFrames.load(), temporalFrames + 1);
  // Worked out again from the same frame number and the render size the set-up chose. Equal inputs
  // give equal floats, so the comparisons below are exact.
  const FrameJitter jitter =
      JitterForFrame(FrameCounter(), JitterPhases(OutputWidth(), temporal.renderSize[0]),
                     temporal.renderSize[0], temporal.renderSize[1], false);
  EXPECT_EQ(temporal.pixelJitter[0], jitter.pixel[0]);
  EXPECT_EQ(temporal.pixelJitter[1], jitter.pixel[1]);
  EXPECT_EQ(temporal.jitterPair[0], jitter.clip[0]);
  EXPECT_EQ(temporal.jitterPair[1], jitter.clip[1]);
  ASSERT_TRUE(TemporalTargetsPresent());
  // The targets have the output size although this frame renders at half of it.
  const D3D12_RESOURCE_DESC depth = ResourceDesc(UpscalerDepth());
  EXPECT_EQ(depth.Width, OutputWidth());
  EXPECT_EQ(depth.Height, OutputHeight());
  // The motion vectors first, then the reactive mask, each to zero over the whole target.
  ASSERT_EQ(clears.size(), 2u) << testing::PrintToString(fixture.RecordedNow());
  // After the handle come the four colour values and a rectangle count of 0, which in Direct3D 12
  // means the whole view.
  EXPECT_NE(clears[0].find("ClearRenderTargetView " + Hex(UpscalerMotionVectorView()) +
                           " 0 0 0 0 0 "),
            std::string::npos)
      << clears[0];
  EXPECT_NE(clears[1].find("ClearRenderTargetView " + Hex(UpscalerReactiveMaskView()) +
                           " 0 0 0 0 0 "),
            std::string::npos)
      << clears[1];

  // The next temporal frame keeps the set.
  ID3D12Resource* kept = UpscalerMotionVectors();
  SetupUpscalerFrameWith(fixture.context, prerequisites);
  EXPECT_EQ(UpscalerMotionVectors(), kept);
  EXPECT_EQ(temporal.constantFrame, constantFrame + 2);

  // Upscaler off: full size, no flags, MOVRA_ACTIVE taken away, nothing cleared.
  PublishActiveUpscaler("DLSS");
  // Confirms that the variable is really set, as its absence after the next set-up would otherwise
  // prove nothing.
  ASSERT_NE(std::getenv("MOVRA_ACTIVE"), nullptr);
  config.upscaler = kUpscalerOff;
  // A new frame is opened so that the clears recorded for the temporal frames are not among the
  // commands read below.
  fixture.FinishFrame();
  fixture.OpenFrame(clear);
  SetupUpscalerFrameWith(fixture.context, prerequisites);
  EXPECT_EQ(temporal.temporal, 0);
  EXPECT_EQ(temporal.upscalePending, 0);
  EXPECT_FLOAT_EQ(RenderScaleFactor(), 1.0f);
  // Still two: only temporal frames advance this count.
  EXPECT_EQ(temporal.constantFrame, constantFrame + 2);
  EXPECT_EQ(std::getenv("MOVRA_ACTIVE"), nullptr);
  EXPECT_TRUE(ClearLines(fixture.RecordedNow()).empty());
  fixture.FinishFrame();
  // Comes after the frame is finished, because a command list does not keep the resources it names
  // alive.
  ReleaseTemporalTargets();
  config = saved;
}

TEST(UpscalerFrameSetup, ConstantFrameSixHundredAgesOutReuseEntriesOfFrame597AndBefore) {
  movratest::DrawTestDevice& fixture = movratest::DrawTestDevice::Get();
  ASSERT_EQ(fixture.failure, "");
  Config& config = GetConfig();
  const Config saved = config;
  config.upscaler = kUpscalerFsr3;
  config.upscalerQuality = 0;  // native: the temporal path still runs
  TemporalFrameState& temporal = TemporalFrame();
  temporal.temporalOn = 1;
  temporal.fsr1HoldOffFrame = 0;
  const uint32_t savedFrame = temporal.constantFrame;
  // The set-up adds one before it ages the entries, so it works with 600. An entry stamped 597 is
  // three frames old and goes, while one stamped 598 is two frames old and stays.
  temporal.constantFrame = 599;
  const uint64_t keys[] = {0xA11CE0001ull, 0xA11CE0002ull, 0xA11CE0003ull};
  const uint32_t stamps[] = {597, 598, 599};
  for (int i = 0; i < 3; ++i) ConstantReuseSlot(keys[i]).frameStamp = stamps[i];
  // Read after the three slots are asked for, because asking for an unknown key adds an entry.
  const uint64_t held = ConstantReuseCount();

  const float clear[4] = {0.0f, 0.0f, 0.0f, 1.0f};
  fixture.OpenFrame(clear);
  DevicePrerequisites prerequisites(fixture.device);
  SetupUpscalerFrameWith(fixture.context, prerequisites);
  EXPECT_EQ(temporal.temporal, 1);
  EXPECT_FLOAT_EQ(RenderScaleFactor(), 1.0f);
  EXPECT_EQ(temporal.renderSize[0], OutputWidth());
  EXPECT_EQ(temporal.constantFrame, 600u);
  // Exactly one entry may go, which also relies on the table holding no other entry as old as
  // frame 597. The count is checked before the lookups below, since they can add entries again.
  EXPECT_EQ(ConstantReuseCount(), held - 1);
  // 598 and 599 are still there: asking again finds their stamps.
  EXPECT_EQ(ConstantReuseSlot(keys[1]).frameStamp, 598u);
  EXPECT_EQ(ConstantReuseSlot(keys[2]).frameStamp, 599u);
  // Asked last: the aged-out key gets a fresh entry, and its stamp of 0 rather than 597 shows that
  // the old one was gone.
  EXPECT_EQ(ConstantReuseSlot(keys[0]).frameStamp, 0u) << "a new entry after the ageing";
  fixture.FinishFrame();
  ReleaseTemporalTargets();
  temporal.constantFrame = savedFrame;
  config = saved;
}

TEST(UpscalerFrameSetup, ATemporalUpscalerWithMsaaFallsBackOnceNoticed) {
  movratest::DrawTestDevice& fixture = movratest::DrawTestDevice::Get();
  ASSERT_EQ(fixture.failure, "");
  Config& config = GetConfig();
  const Config saved = config;
  // The level is read and put back through its own calls, beside the copy of the configuration.
  const uint32_t level = AntiAliasingLevel();
  config.upscaler = kUpscalerDlss;
  config.upscalerQuality = 1;  // 2/3
  SetAntiAliasingLevel(2);
  TemporalFrameState& temporal = TemporalFrame();
  temporal.temporalOn = 1;
  temporal.fsr1HoldOffFrame = 0;
  const float clear[4] = {0.0f, 0.0f, 0.0f, 1.0f};
  fixture.OpenFrame(clear);
  // Both prerequisites would answer yes, so the fallback can only come from the MSAA level, and
  // `asked` staying empty shows that it is settled before either is consulted.
  FakePrerequisites prerequisites(true, true);
  // Several set-ups in a row, so that a notice written per frame would show up as three lines
  // instead of one.
  for (int frame = 0; frame < 3; ++frame) {
    SetupUpscalerFrameWith(fixture.context, prerequisites);
    EXPECT_EQ(temporal.temporal, 0);
    EXPECT_EQ(temporal.upscalePending, 1) << "FSR 1 upscales it at the frame end";
    EXPECT_FLOAT_EQ(RenderScaleFactor(), RenderScale(config));
  }
  EXPECT_EQ(prerequisites.asked, "");
  EXPECT_TRUE(ClearLines(fixture.RecordedNow()).empty());
  // Looks through recent lines of the whole process, so another test that causes this same notice
  // within that range would upset the count of one.
  const std::vector<std::string> notices =
      movratest::MessagesWithPrefix(RecentLogLines(200), "upscale: a temporal upscaler");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], "upscale: a temporal upscaler needs MSAA off (2x now): FSR 1 until the "
                        "anti-aliasing is set again");
  fixture.FinishFrame();
  SetAntiAliasingLevel(level);
  config = saved;
}

}  // namespace
