// The temporal scene step over a fake plug-in on Wine's device: the in-place and native paths,
// the records the upscaler is handed, the camera cut, frame generation's inputs, the status text
// and the fallback to FSR 1 with the rendered texture restored.
#include "upscaling/temporal_scene.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "common/config.h"
#include "common/log.h"
#include "common/switches.h"
#include "renderer/upscaler_frame.h"
#include "support/log_text.h"
#include "upscaling/upscale_fixture.h"

namespace {

using namespace quab2gpu;
using Microsoft::WRL::ComPtr;
using movratest::kLeft;
using movratest::kRight;
using movratest::SmallImage;

// Differs from kLeft and kRight in each colour byte, so an image full of this value shows that the
// evaluation's copy reached it, not FSR 1's enlargement of the rendered halves.
constexpr uint32_t kPainted = 0xFF10E080u;  // what the fake upscaler writes into its output

// What the fake plug-in and the other calls saw, and what they answer.
struct Fake {
  // The answer of dlssInit, which leaves no entry in calls: with false, a DLSS request shows up
  // there as "fsr1" with no "dlss" before it.
  bool dlssReady = true;
  bool evaluateOk = true;
  uint32_t frameGenKind = 0;
  uint32_t display[2] = {0, 0};
  bool frameGenOk = true;
  // Seen:
  std::vector<std::string> calls;
  // Copied by value during the call, because the step hands over pointers that a test would
  // otherwise read after TemporalUpscaleScene has returned.
  UpscaleSizes sizes{};
  UpscaleInputs inputs{};
  FrameGenInputs frameGen{};
  float rescaleScale = 0.0f;
  ID3D12Resource* paint = nullptr;  // copied into the output by the evaluation when set
};

Fake& TheFake() {
  static Fake fake;
  return fake;
}

bool Evaluate(const char* name, ID3D12GraphicsCommandList* list, const UpscaleSizes* sizes,
              const UpscaleInputs* inputs) {
  Fake& fake = TheFake();
  fake.calls.push_back(name);
  fake.sizes = *sizes;
  fake.inputs = *inputs;
  if (fake.paint != nullptr && fake.evaluateOk) {
    // The output is taken to arrive in the unordered-access state and is put back into it, so the
    // step's own barriers after the evaluation still match.
    Transition(list, inputs->output, D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
               D3D12_RESOURCE_STATE_COPY_DEST);
    // CopyResource needs both textures to have the same dimensions, which is why the tests paint
    // 64 x 32, the output size, and not the 32 x 16 render size.
    list->CopyResource(inputs->output, fake.paint);
    Transition(list, inputs->output, D3D12_RESOURCE_STATE_COPY_DEST,
               D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  }
  return fake.evaluateOk;
}

// Most entries only record and answer. The FSR 1 entry also runs the real pass, so its texels can
// be checked, and the neural entry answers " + NR" without recording, so that suffix appears in
// the status text but not in calls.
SceneStepCalls FakeCalls() {
  return SceneStepCalls{
      .dlssInit = [](ID3D12Device*) { return TheFake().dlssReady; },
      .dlssEvaluate = [](ID3D12GraphicsCommandList* list, const UpscaleSizes* s,
                         const UpscaleInputs* i) { return Evaluate("dlss", list, s, i); },
      .fsr3Evaluate = [](ID3D12Device*, ID3D12GraphicsCommandList* list, const UpscaleSizes* s,
                         const UpscaleInputs* i, float) { return Evaluate("fsr3", list, s, i); },
      .fsr4Evaluate = [](ID3D12Device*, ID3D12GraphicsCommandList* list, const UpscaleSizes* s,
                         const UpscaleInputs* i, float) { return Evaluate("fsr4", list, s, i); },
      .frameGenKind = [] { return TheFake().frameGenKind; },
      .swapChainSize =
          [](uint32_t* w, uint32_t* h) {
            *w = TheFake().display[0];
            *h = TheFake().display[1];
          },
      .fgPrepare =
          [](ID3D12Device*, const FrameGenInputs* in) {
            // This call and dlssgSetFrameInputs write the same frameGen record; the name pushed
            // here is what tells which of the two the step chose.
            TheFake().calls.push_back("fgPrepare");
            TheFake().frameGen = *in;
            return TheFake().frameGenOk;
          },
      .dlssgSetFrameInputs =
          [](const FrameGenInputs* in) {
            TheFake().calls.push_back("dlssg");
            TheFake().frameGen = *in;
            return TheFake().frameGenOk;
          },
      .upscaleImageFsr1 =
          [](DrawContext& context, uint32_t address) {
            TheFake().calls.push_back("fsr1");
            UpscaleImageFsr1(context, address);
          },
      .neuralPass = [](DrawContext&, ID3D12Resource*, uint32_t, uint32_t, const UpscaleSizes&,
                       const UpscaleInputs&) { return " + NR"; },
      .rescaleSceneDepth =
          [](DrawContext&, float scale) {
            TheFake().calls.push_back("rescale");
            TheFake().rescaleScale = scale;
          },
  };
}

// The step's status text is read back from the process environment. An unset variable becomes an
// empty string, so EXPECT_STREQ reports a text difference and not a null pointer.
const char* Active() {
  const char* text = std::getenv("MOVRA_ACTIVE");
  return text != nullptr ? text : "";
}

class TemporalScene : public movratest::UpscaleFixture {
 protected:
  void SetUp() override {
    UpscaleFixture::SetUp();
    // Cleared before the calls are installed, so a test sees only its own entries. A test that
    // runs the step several times has to clear calls itself.
    TheFake() = Fake{};
    InstallSceneStepCalls(FakeCalls());
    // The same 64 x 32 as the guest size of the images the tests make, which at host scale 1 is
    // also the output size.
    ASSERT_TRUE(CreateTemporalTargets(fixture.device, 64, 32));
    TemporalFrameState& temporal = TemporalFrame();
    temporal.temporal = 1;
    temporal.upscalePending = 1;
    temporal.sceneStepRan = 0;
    // Stands for a first frame: the first evaluation must be told to reset, and the step must then
    // clear the flag.
    temporal.historyReset = 1;
    temporal.cameraCutComparisons = 0;
    temporal.cameraCutChanges = 0;
    // Both values are exact in binary floating point, so EXPECT_EQ can compare them, and they
    // differ in size and sign, so swapped axes or a lost sign would show.
    temporal.pixelJitter[0] = 0.25f;
    temporal.pixelJitter[1] = -0.125f;
    GetConfig().upscaler = kUpscalerFsr3;
    GetConfig().upscalerQuality = 1;
    SetRenderScaleFactor(0.5f);
  }
  // The base class finishes an open frame first, since its list may still refer to the temporal
  // targets released below. The calls, the configuration and the frame state outlive the fixture,
  // so they are put back for later tests.
  void TearDown() override {
    UpscaleFixture::TearDown();
    InstallSceneStepCalls(SystemSceneStepCalls());
    ReleaseTemporalTargets();
    GetConfig().upscaler = kUpscalerOff;
    TemporalFrame().temporal = 0;
  }

  // A texture of the image's size filled with kPainted, for the fake upscaler to copy.
  ID3D12Resource* Paint(uint32_t width, uint32_t height) {
    ComPtr<ID3D12Resource> texture;
    const D3D12_HEAP_PROPERTIES heap = HeapProperties(D3D12_HEAP_TYPE_DEFAULT);
    const D3D12_RESOURCE_DESC desc = Texture2DDesc(width, height, DXGI_FORMAT_R8G8B8A8_UNORM, 1,
                                                   D3D12_RESOURCE_FLAG_NONE);
    EXPECT_HRESULT_SUCCEEDED(fixture.device->CreateCommittedResource(
        &heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COPY_DEST, nullptr,
        IID_PPV_ARGS(&texture)));
    std::vector<uint32_t> texels(size_t{width} * height, kPainted);
    EXPECT_HRESULT_SUCCEEDED(fixture.allocator->Reset());
    EXPECT_HRESULT_SUCCEEDED(fixture.list->Reset(fixture.allocator.Get(), nullptr));
    // Has to live until Run has waited for the queue, because the recorded copy reads from it on
    // the GPU.
    ComPtr<ID3D12Resource> upload;
    EXPECT_HRESULT_SUCCEEDED(movratest::RecordTextureUpload(
        fixture.device, fixture.list.Get(), texture.Get(), DXGI_FORMAT_R8G8B8A8_UNORM, width,
        height, 4, texels.data(), &upload));
    // Left as a copy source because Evaluate copies from it without a barrier of its own.
    Transition(fixture.list.Get(), texture.Get(), D3D12_RESOURCE_STATE_COPY_DEST,
               D3D12_RESOURCE_STATE_COPY_SOURCE);
    EXPECT_HRESULT_SUCCEEDED(fixture.list->Close());
    Run();
    // The fixture's reference keeps the texture alive after the local one goes, so the raw pointer
    // returned here and stored in Fake::paint stays valid.
    fixture.textures.push_back(texture);
    return texture.Get();
  }

  std::vector<uint32_t> ReadImage(ResolvedImage& image) {
    ComPtr<ID3D12Resource> texture;
    {
      // The lock covers only the pointer copy. The reference taken keeps the texture alive while
      // ReadBack, outside the lock, runs the frame's list and opens a new frame.
      std::lock_guard<std::mutex> hold(ResolvedImageLock);
      texture = image.resource;
    }
    return ReadBack(texture.Get(), static_cast<D3D12_RESOURCE_STATES>(0xC0));
  }

  // The step's closing state, whatever path it took.
  void ExpectClosed(float renderScale) {
    TemporalFrameState& temporal = TemporalFrame();
    EXPECT_EQ(temporal.sceneStepRan, 1);
    EXPECT_EQ(temporal.upscalePending, 0);
    // The factor is back at 1 while the depth rescale below received the old one, so the step must
    // read the factor before it resets it.
    EXPECT_EQ(RenderScaleFactor(), 1.0f);
    EXPECT_EQ(TheFake().calls.back(), "rescale");
    EXPECT_EQ(TheFake().rescaleScale, renderScale);
  }
};

// The rows with frameGen false but a kind of 1 or 2 show that the kind alone adds no suffix. FSR 3
// and FSR 4 share the name "FSR", and a native row names its mode in place of the quality.
TEST(SceneStatusText, NamesThePathTheQualityAndWhatRanWithIt) {
  struct Case {
    uint32_t kind;
    bool native;
    uint32_t quality;
    const char* neural;
    bool frameGen;
    uint32_t frameGenKind;
    const char* text;
  };
  const Case cases[] = {
      {kUpscalerDlss, false, 2, " + NR", true, 1, "DLSS Balanced + NR + FSR FG"},
      {kUpscalerDlss, true, 0, "", false, 0, "DLAA"},
      {kUpscalerDlss, false, 3, "", true, 2, "DLSS Performance + DLSS FG"},
      {kUpscalerFsr3, true, 0, "", false, 1, "FSR Native AA"},
      {kUpscalerFsr4, false, 7, "", false, 0, "FSR Ultra Performance"},
      {kUpscalerFsr3, false, 1, " + NR", false, 2, "FSR Quality + NR"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SceneStatusText(c.kind, c.native, c.quality, c.neural, c.frameGen, c.frameGenKind),
              c.text);
}

// Both limits are probed from each side: 7 of 7 has too few samples, 4 of 8 is exactly half and no
// cut, 25 of 48 is just over the half of 24.
TEST(CameraCut, MoreThanHalfOfAtLeastEightSampledDraws) {
  EXPECT_TRUE(IsCameraCut(8, 5));
  EXPECT_FALSE(IsCameraCut(7, 7));
  EXPECT_FALSE(IsCameraCut(8, 4));
  EXPECT_TRUE(IsCameraCut(48, 25));
  EXPECT_FALSE(IsCameraCut(0, 0));
}

TEST_F(TemporalScene, UpscalesInPlaceWithTheRecordsThePluginTakes) {
  // Guest size 64 x 32 and host size 32 x 16, which matches the render scale factor of 0.5 from
  // SetUp.
  const SmallImage s{0x1B000000, 64, 32, 32, 16};
  ResolvedImage& image = Make(s);
  ID3D12Resource* paint = Paint(64, 32);
  TheFake().paint = paint;
  TheFake().frameGenKind = 1;
  TheFake().display[0] = 1920;
  TheFake().display[1] = 1080;
  Open();
  TemporalUpscaleScene(fixture.context, s.address);

  Fake& fake = TheFake();
  ASSERT_EQ(fake.calls, (std::vector<std::string>{"fsr3", "fgPrepare", "rescale"}));
  EXPECT_EQ(fake.sizes.renderWidth, 32u);
  EXPECT_EQ(fake.sizes.renderHeight, 16u);
  EXPECT_EQ(fake.sizes.outputWidth, 64u);
  EXPECT_EQ(fake.sizes.outputHeight, 32u);
  EXPECT_EQ(fake.sizes.quality, 1u);
  EXPECT_EQ(fake.sizes.hdr, 0);
  EXPECT_EQ(fake.sizes.depthInverted, 1);
  EXPECT_EQ(fake.inputs.depth, UpscalerDepth());
  EXPECT_EQ(fake.inputs.motionVectors, UpscalerMotionVectors());
  EXPECT_EQ(fake.inputs.reactive, UpscalerReactiveMask());
  EXPECT_EQ(fake.inputs.jitterX, 0.25f);
  EXPECT_EQ(fake.inputs.jitterY, -0.125f);
  EXPECT_EQ(fake.inputs.motionScaleX, 32.0f);
  EXPECT_EQ(fake.inputs.motionScaleY, 16.0f);
  EXPECT_EQ(fake.inputs.reset, 1) << "the first frame has no history";
  // The upscaler reads one texture and writes another; the image is then switched to the output,
  // as the check on its resource below shows.
  EXPECT_NE(fake.inputs.colour, fake.inputs.output);
  // Frame generation: the output centred in the display.
  EXPECT_EQ(fake.frameGen.rectWidth, 64u);
  EXPECT_EQ(fake.frameGen.rectHeight, 32u);
  // With these sizes the rectangle starts at (1920 - 64) / 2 = 928 and (1080 - 32) / 2 = 524.
  EXPECT_EQ(fake.frameGen.rectLeft, (1920u - 64u) / 2);
  EXPECT_EQ(fake.frameGen.rectTop, (1080u - 32u) / 2);
  EXPECT_EQ(fake.frameGen.displayWidth, 1920u);
  EXPECT_EQ(fake.frameGen.depthInverted, 1);
  EXPECT_STREQ(Active(), "FSR Quality + NR + FSR FG");
  ExpectClosed(0.5f);
  EXPECT_EQ(TemporalFrame().historyReset, 0);
  EXPECT_EQ(TemporalFrame().evaluated, 1);
  EXPECT_EQ(TemporalFrame().sceneWidth, 32u);
  {
    std::lock_guard<std::mutex> hold(ResolvedImageLock);
    EXPECT_EQ(image.resource.Get(), fake.inputs.output);
    EXPECT_EQ(image.hostWidth, 64u);
    EXPECT_EQ(image.hostHeight, 32u);
    // Make set this and swapRedBlue; both must survive the change of texture and host size.
    EXPECT_EQ(image.lastResolvedFrame, 7);
    EXPECT_EQ(image.swapRedBlue, 1);
  }
  for (uint32_t texel : ReadImage(image)) ASSERT_EQ(texel, kPainted);
}

TEST_F(TemporalScene, NativeModesEvaluateIntoTheirOwnTextureAndCopyBack) {
  const SmallImage s{0x1B100000, 64, 32, 64, 32};
  GetConfig().upscalerQuality = 0;
  ResolvedImage& image = Make(s);
  // Holding a reference keeps this address from being reused, so the pointer comparisons below
  // really mean the same texture.
  ComPtr<ID3D12Resource> scene = image.resource;
  TheFake().paint = Paint(64, 32);
  Open();
  TemporalUpscaleScene(fixture.context, s.address);
  EXPECT_EQ(TheFake().inputs.colour, scene.Get());
  EXPECT_NE(TheFake().inputs.output, scene.Get());
  EXPECT_STREQ(Active(), "FSR Native AA + NR");
  // Still 0.5 although the image is full size: the step passes on the factor that was set, not one
  // worked out from the image.
  ExpectClosed(0.5f);
  {
    std::lock_guard<std::mutex> hold(ResolvedImageLock);
    EXPECT_EQ(image.resource.Get(), scene.Get());
  }
  for (uint32_t texel : ReadImage(image)) ASSERT_EQ(texel, kPainted);
}

TEST_F(TemporalScene, AFailedEvaluationRestoresTheRenderedTextureAndFsr1EnlargesIt) {
  const SmallImage s{0x1B200000, 64, 32, 32, 16};
  ResolvedImage& image = Make(s);
  ComPtr<ID3D12Resource> rendered = image.resource;
  TheFake().evaluateOk = false;
  Open();
  TemporalUpscaleScene(fixture.context, s.address);
  EXPECT_EQ(TheFake().calls, (std::vector<std::string>{"fsr3", "fsr1", "rescale"}));
  EXPECT_STREQ(Active(), "FSR 1");
  EXPECT_EQ(TemporalFrame().evaluated, 0);
  // The reset request is used up even though the evaluation failed.
  EXPECT_EQ(TemporalFrame().historyReset, 0);
  ExpectClosed(0.5f);
  std::vector<uint32_t> texels;
  {
    std::lock_guard<std::mutex> hold(ResolvedImageLock);
    // FSR 1 took the rendered texture as its source: the image holds its enlarged one, and the
    // rendered one is kept once among its earlier targets.
    EXPECT_EQ(image.hostWidth, 64u);
    size_t held = 0;
    for (const ResolvedImage& entry : image.previousTargets)
      held += entry.resource.Get() == rendered.Get() ? 1 : 0;
    EXPECT_EQ(held, 1u);
  }
  texels = ReadImage(image);
  // Row 5, columns 4 and 60 lie well inside the two halves, away from the edge at column 32 where
  // the filter blends the colours. The tolerance of 1 per channel allows for rounding.
  EXPECT_TRUE(movratest::Near(texels[5 * 64 + 4], kLeft, 1));
  EXPECT_TRUE(movratest::Near(texels[5 * 64 + 60], kRight, 1));
}

// The last two rows are the counterpart: FSR 4 and a ready DLSS each run their own evaluation with
// no FSR 1. Each row has its own address and so its own image.
TEST_F(TemporalScene, WhatKeepsTheTemporalPathFromRunningFallsBackToFsr1) {
  struct Case {
    const char* what;
    uint32_t upscaler;
    bool dlssReady;
    SmallImage image;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"DLSS unavailable", kUpscalerDlss, false, {0x1B300000, 64, 32, 32, 16},
       {"fsr1", "rescale"}},
      {"a depth image", kUpscalerFsr3, true, {0x1B400000, 64, 32, 32, 16, kResolveFormatDepth},
       {"fsr1", "rescale"}},
      {"larger than the output", kUpscalerFsr3, true, {0x1B500000, 64, 32, 128, 16},
       {"fsr1", "rescale"}},
      {"FSR 4", kUpscalerFsr4, true, {0x1B600000, 64, 32, 32, 16}, {"fsr4", "rescale"}},
      {"DLSS", kUpscalerDlss, true, {0x1B700000, 64, 32, 32, 16}, {"dlss", "rescale"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Make(c.image);
    Open();
    TheFake().calls.clear();
    TheFake().dlssReady = c.dlssReady;
    GetConfig().upscaler = c.upscaler;
    // The step before cleared this flag and set the factor to 1, so both are set again for each
    // case.
    TemporalFrame().upscalePending = 1;
    SetRenderScaleFactor(0.5f);
    TemporalUpscaleScene(fixture.context, c.image.address);
    EXPECT_EQ(TheFake().calls, c.calls);
    ExpectClosed(0.5f);
    fixture.FinishFrame();
    // FinishFrame has closed the frame; clearing the flag keeps TearDown from finishing it twice
    // if the loop ends here or a check stops the test.
    open_ = false;
  }
  EXPECT_EQ(movratest::MessagesWithPrefix(RecentLogLines(400),
                                          "upscale: the scene image's format 41 is not one the "
                                          "temporal upscalers take (FSR 1 instead)")
                .size(),
            1u);
  // Not a temporal frame: FSR 1 alone, and the history reset waits for a temporal one.
  Open();
  TheFake().calls.clear();
  TemporalFrame().temporal = 0;
  TemporalFrame().historyReset = 1;
  SetRenderScaleFactor(0.5f);
  TemporalUpscaleScene(fixture.context, 0x1BF00000);
  EXPECT_EQ(TheFake().calls, (std::vector<std::string>{"fsr1", "rescale"}));
  EXPECT_EQ(TemporalFrame().historyReset, 1);
  ExpectClosed(0.5f);
}

TEST_F(TemporalScene, ACameraCutDropsTheHistoryUnlessTheSwitchKeepsIt) {
  struct Case {
    uint32_t sampled, changed;
    bool keep;
    uint8_t reset;
    const char* line;
  };
  const Case cases[] = {
      {8, 5, false, 1, "(5 of 8 sampled draws): upscaler history dropped"},
      {8, 5, true, 0, "(5 of 8 sampled draws), history kept (MOVRA_NO_CUT_RESET)"},
      {8, 4, false, 0, nullptr},
  };
  uint32_t address = 0x1B800000;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sampled << " " << c.changed << " " << c.keep);
    Make({address, 64, 32, 32, 16});
    Open();
    SetNamedSwitch("MOVRA_NO_CUT_RESET", c.keep);
    TemporalFrameState& temporal = TemporalFrame();
    // With no reset pending beforehand, a reset in the recorded inputs can only come from the
    // camera cut.
    temporal.historyReset = 0;
    temporal.cameraCutComparisons = c.sampled;
    temporal.cameraCutChanges = c.changed;
    // The log keeps the lines of earlier cases, so each case is judged by how many it adds.
    const size_t before =
        movratest::MessagesWithPrefix(RecentLogLines(400), "temporal: camera cut").size();
    TemporalUpscaleScene(fixture.context, address);
    EXPECT_EQ(TheFake().inputs.reset, c.reset);
    const std::vector<std::string> lines =
        movratest::MessagesWithPrefix(RecentLogLines(400), "temporal: camera cut");
    ASSERT_EQ(lines.size(), before + (c.line != nullptr ? 1 : 0));
    if (c.line != nullptr) EXPECT_NE(lines.back().find(c.line), std::string::npos) << lines.back();
    SetNamedSwitch("MOVRA_NO_CUT_RESET", false);
    fixture.FinishFrame();
    open_ = false;
    address += 0x100000;
  }
}

}  // namespace
