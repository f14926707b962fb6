// DLSS super resolution over a scripted NGX layer: the start and its lines, the parameters of
// creation and evaluation by name and value, the quality map, when the feature is made again,
// and the failures of creation and evaluation.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dlss.h"
#include "dlss_identity.h"
#include "upscaler_log.h"

namespace {

using namespace quab2gpu;

// Holds the log lines of the running test. It is a static behind a function because the log sink
// is installed as a plain function pointer, so Capture has no object to write to. The vector
// outlives a single test, which is why SetUp empties it.
std::vector<std::string>& Lines() {
  static std::vector<std::string> lines;
  return lines;
}
// Copies the text into a string, so the pointer need only be valid during the call.
void Capture(const char* line) { Lines().push_back(line); }

// Invented addresses that serve as identities: the scripted layer compares them or turns them into
// words and does not read through them. They must stay distinct, or one resource passed in place
// of another would go unnoticed. Code under test that dereferenced one would most likely crash.
auto* const kList = reinterpret_cast<ID3D12GraphicsCommandList*>(0x1000);
auto* const kDevice = reinterpret_cast<ID3D12Device*>(0x2000);
auto* const kColour = reinterpret_cast<ID3D12Resource*>(0x3100);
auto* const kDepth = reinterpret_cast<ID3D12Resource*>(0x3200);
auto* const kMotion = reinterpret_cast<ID3D12Resource*>(0x3300);
auto* const kOutput = reinterpret_cast<ID3D12Resource*>(0x3400);

// Gives a resource the word used in the expected call texts. Null has its own word because many
// parameters are expected to be set to null explicitly, and an unknown pointer becomes "other",
// which matches no expected entry.
std::string ResourceName(ID3D12Resource* resource) {
  if (!resource) return "null";
  if (resource == kColour) return "colour";
  if (resource == kDepth) return "depth";
  if (resource == kMotion) return "motion";
  if (resource == kOutput) return "output";
  return "other";
}

// Answers as scripted and writes each call on the block as "kind name value".
class ScriptedNgx final : public NgxLayer {
 public:
  // The defaults of the script describe a working GPU: init and the capability query succeed and
  // super resolution is available. A test changes just the answer it is about.
  NgxResult init = kNgxSuccess;
  NgxResult capability = kNgxSuccess;
  // The integers GetInt can answer, by parameter name. Leaving a name out is how a test scripts a
  // failing query, which is different from a value of 0.
  std::map<std::string, int32_t> ints = {{"SuperSampling.Available", 1}};
  // Taken from the front, one per creation. Once the queue is empty creation succeeds, so a single
  // queued failure also shows whether the code tries again: a second try would succeed.
  std::deque<NgxResult> createResults;    // then success
  std::deque<NgxResult> evaluateResults;  // then success
  // One list for init, the setters, creation, evaluation and release, so that a test can check the
  // order between them. GetCapabilityParameters and GetInt leave no entry here.
  std::vector<std::string> calls;
  // A shallow copy of the init description, so the pointers in it are still those of the caller.
  // The start test follows projectId and featureInfo after StartDlss has returned, so what they
  // point to must still exist then. It starts zeroed, so a null projectId means that init was not
  // called.
  NgxInitDesc seen{};
  std::vector<std::wstring> searchPaths;
  std::wstring dataPath;
  int creates = 0, releases = 0;

  NgxResult InitProjectId(const NgxInitDesc& desc) override {
    seen = desc;
    // The data path and the search paths are copied as strings during the call, so checking them
    // later does not depend on how long the caller keeps its buffers.
    dataPath = desc.dataPath ? desc.dataPath : L"";
    for (uint32_t i = 0; i < desc.featureInfo->searchPathCount; ++i)
      searchPaths.push_back(desc.featureInfo->searchPaths[i]);
    calls.push_back("init");
    return init;
  }
  // A failed query hands out a null block together with its code, so a caller that went on to use
  // the block would be working with null.
  NgxResult GetCapabilityParameters(NgxParameters** block) override {
    *block = NgxFailed(capability) ? nullptr : Block();
    return capability;
  }
  // Hands out the handle 0x5000 plus the running count of creations: the first is 0x5001, the
  // second 0x5002. A failed creation uses up a number too, but yields null. The number written in
  // the "create" entry is the feature argument, not this handle.
  NgxResult CreateFeature(ID3D12GraphicsCommandList* list, int feature, NgxParameters* block,
                          NgxFeature** out) override {
    ++creates;
    // The entry reads "create 1 list" when the arguments are right. A wrong command list turns the
    // ending into " ?", and a block other than the one GetCapabilityParameters gave adds "
    // other-block", so either mistake breaks the text comparison.
    calls.push_back("create " + std::to_string(feature) + (list == kList ? " list" : " ?") +
                    (block == Block() ? "" : " other-block"));
    NgxResult result = kNgxSuccess;
    if (!createResults.empty()) {
      result = createResults.front();
      createResults.pop_front();
    }
    *out = NgxFailed(result) ? nullptr : reinterpret_cast<NgxFeature*>(0x5000 + creates);
    return result;
  }
  NgxResult EvaluateFeature(ID3D12GraphicsCommandList* list, NgxFeature* feature,
                            NgxParameters*) override {
    // Subtracting the base gives back the creation number: handle 0x5002 is written as "evaluate 2
    // list". This is how a test tells a new feature from the old one.
    calls.push_back("evaluate " + std::to_string(reinterpret_cast<uintptr_t>(feature) - 0x5000) +
                    (list == kList ? " list" : " ?"));
    NgxResult result = kNgxSuccess;
    if (!evaluateResults.empty()) {
      result = evaluateResults.front();
      evaluateResults.pop_front();
    }
    return result;
  }
  NgxResult ReleaseFeature(NgxFeature* feature) override {
    ++releases;
    calls.push_back("release " + std::to_string(reinterpret_cast<uintptr_t>(feature) - 0x5000));
    return kNgxSuccess;
  }
  void SetUnsigned(NgxParameters*, const char* name, uint32_t value) override {
    calls.push_back(std::string("u ") + name + " " + std::to_string(value));
  }
  void SetInt(NgxParameters*, const char* name, int32_t value) override {
    calls.push_back(std::string("i ") + name + " " + std::to_string(value));
  }
  // Written through a stream because std::to_string would give "0.250000" where the stream gives
  // "0.25", and "2.000000" where it gives "2". The expected texts rely on the short form.
  void SetFloat(NgxParameters*, const char* name, float value) override {
    std::ostringstream text;
    text << "f " << name << " " << value;
    calls.push_back(text.str());
  }
  void SetResource(NgxParameters*, const char* name, ID3D12Resource* value) override {
    calls.push_back(std::string("r ") + name + " " + ResourceName(value));
  }
  // A name that is not in the map fails and leaves the caller's value as it was, so the caller
  // must have set its own default beforehand.
  NgxResult GetInt(NgxParameters*, const char* name, int32_t* value) override {
    const auto found = ints.find(name);
    if (found == ints.end()) return kNgxFail;
    *value = found->second;
    return kNgxSuccess;
  }

  static NgxParameters* Block() { return reinterpret_cast<NgxParameters*>(0x4000); }
};

const std::wstring kFolder = L"C:\\game\\plugins";

// The sizes record most tests start from. It is zeroed first, so the unused bytes at its end have
// a known value too; one test compares the whole record with memcmp.
UpscaleSizes Sizes(uint32_t quality = 2, uint8_t hdr = 0, uint8_t depthInverted = 1) {
  UpscaleSizes sizes = {};
  sizes.renderWidth = 1280;
  sizes.renderHeight = 720;
  sizes.outputWidth = 1920;
  sizes.outputHeight = 1080;
  sizes.quality = quality;
  sizes.hdr = hdr;
  sizes.depthInverted = depthInverted;
  return sizes;
}

// The X and Y values of the jitter and of the motion scale differ, so swapped axes would show. The
// floats are exact in binary and print without rounding, and reset is 1 so that it can be told
// from a default of 0.
UpscaleInputs Inputs() {
  UpscaleInputs inputs = {};
  inputs.colour = kColour;
  inputs.depth = kDepth;
  inputs.motionVectors = kMotion;
  inputs.output = kOutput;
  inputs.jitterX = 0.25f;
  inputs.jitterY = -0.5f;
  inputs.motionScaleX = 2.0f;
  inputs.motionScaleY = 3.0f;
  inputs.frameTimeMs = 16.5f;
  inputs.reset = 1;
  return inputs;
}

class Dlss : public ::testing::Test {
 protected:
  // The sink is set for the whole process, so it is installed before each test and taken out again
  // in TearDown.
  void SetUp() override {
    Lines().clear();
    SetUpscalerLogSink(&Capture);
  }
  void TearDown() override { SetUpscalerLogSink(nullptr); }
  // A started state over ngx, its lines and calls cleared.
  void Start() {
    ASSERT_TRUE(StartDlss(state, ngx, kDevice, kFolder));
    Lines().clear();
    ngx.calls.clear();
  }
  // The calls from the first "kind name" entry of a kind set, up to the given call.
  std::vector<std::string> CallsBefore(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& call : ngx.calls) {
      if (call.rfind(prefix, 0) == 0) break;
      out.push_back(call);
    }
    return out;
  }
  // GoogleTest builds a new fixture object for each test, so the state and the script begin fresh
  // there. Tests that loop over cases make their own pair inside the loop instead, since a state
  // remembers how its start ended.
  DlssState state;
  ScriptedNgx ngx;
};

TEST_F(Dlss, StartHandsNgxTheIdentityTheFoldersAndTheLogCallback) {
  EXPECT_TRUE(StartDlss(state, ngx, kDevice, kFolder));
  EXPECT_STREQ(ngx.seen.projectId, kMovraProjectId);
  EXPECT_EQ(std::strlen(ngx.seen.projectId), 36u);
  EXPECT_EQ(ngx.seen.engineType, 0);
  EXPECT_STREQ(ngx.seen.engineVersion, "1.0");
  EXPECT_EQ(ngx.seen.device, kDevice);
  EXPECT_EQ(ngx.seen.sdkVersion, 0x15u);
  // Checks that some data path is given, not which one.
  EXPECT_FALSE(ngx.dataPath.empty());
  EXPECT_EQ(ngx.searchPaths, std::vector<std::wstring>{kFolder});
  EXPECT_EQ(ngx.seen.featureInfo->logCallback, &DlssNgxLogCallback);
  EXPECT_EQ(ngx.seen.featureInfo->minimumLogLevel, 1);
  EXPECT_EQ(Lines(), std::vector<std::string>{"dlss: ready"});
  EXPECT_EQ(state.device, kDevice);
}

// Each outcome of the start, and that a second call only answers.
TEST_F(Dlss, StartOutcomesAreDecidedOnce) {
  struct Case {
    const char* name;
    NgxResult init, capability;
    std::map<std::string, int32_t> ints;
    std::wstring folder;
    bool available;
    std::string line;
  };
  // The lines print results as eight hex digits. GetInt yields signed values, so -1160773626
  // appears as BAD00006, the same 32 bits. A successful capability query shows as 00000001, and a
  // feature init result missing from the map shows as 00000000. The "needs a driver" case has no
  // Available entry at all and still counts as not available.
  const Case cases[] = {
      {"ready", kNgxSuccess, kNgxSuccess, {{"SuperSampling.Available", 1}}, kFolder, true,
       "dlss: ready"},
      {"init failed", 0xBAD00001u, kNgxSuccess, {{"SuperSampling.Available", 1}}, kFolder, false,
       "dlss: NGX init failed (BAD00001): not an NVIDIA RTX GPU or driver, or nvngx_dlss.dll "
       "missing"},
      {"capability failed", kNgxSuccess, 0xBAD00002u, {}, kFolder, false,
       "dlss: not available on this GPU (capability BAD00002, feature init 00000000, dll folder "
       "C:\\game\\plugins)"},
      {"not available", kNgxSuccess, kNgxSuccess,
       {{"SuperSampling.Available", 0}, {"SuperSampling.FeatureInitResult", -1160773626}},
       kFolder, false,
       "dlss: not available on this GPU (capability 00000001, feature init BAD00006, dll folder "
       "C:\\game\\plugins)"},
      {"needs a driver", kNgxSuccess, kNgxSuccess,
       {{"SuperSampling.NeedsUpdatedDriver", 1}}, kFolder, false,
       "dlss: not available on this GPU (needs a newer driver) (capability 00000001, feature "
       "init 00000000, dll folder C:\\game\\plugins)"},
      {"cut folder", kNgxSuccess, kNgxSuccess, {{"SuperSampling.Available", 1}}, L"", false,
       "dlss: the path of this module cannot be had whole: NGX not started"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lines().clear();
    // A new state for every case is needed because the first StartDlss settles the answer for that
    // state.
    DlssState fresh;
    ScriptedNgx scripted;
    scripted.init = c.init;
    scripted.capability = c.capability;
    scripted.ints = c.ints;
    EXPECT_EQ(StartDlss(fresh, scripted, kDevice, c.folder), c.available);
    EXPECT_EQ(Lines(), std::vector<std::string>{c.line});
    // The second start must give the same answer without another log line or recorded call, so the
    // outcome has to come from the state. The line count is checked before the evaluation below,
    // which logs a line of its own when DLSS is available.
    const size_t calls = scripted.calls.size();
    EXPECT_EQ(StartDlss(fresh, scripted, kDevice, c.folder), c.available);
    EXPECT_EQ(Lines().size(), 1u);
    EXPECT_EQ(scripted.calls.size(), calls);
    // Unavailable: evaluation answers false and touches nothing.
    const UpscaleSizes sizes = Sizes();
    const UpscaleInputs inputs = Inputs();
    scripted.calls.clear();
    EXPECT_EQ(EvaluateDlss(fresh, scripted, kList, &sizes, &inputs), c.available);
    if (!c.available) {
      EXPECT_TRUE(scripted.calls.empty());
    }
    if (c.folder.empty()) {
      EXPECT_EQ(scripted.seen.projectId, nullptr);  // NGX never started
    }
  }
}

// Needs no fixture, as the mapping depends on the index alone. Indexes past the known ones fall
// back to 2: both 9 and 0xFFFFFFFF give 2, so an index from outside cannot produce a value beyond
// the mapped ones.
TEST(DlssQuality, MapsTheIndexToNgxQuality) {
  struct Case {
    uint32_t quality;
    int32_t ngx;
  };
  for (const Case& c : {Case{0, 5}, Case{1, 2}, Case{2, 1}, Case{3, 0}, Case{4, 3}, Case{5, 2},
                        Case{9, 2}, Case{0xFFFFFFFFu, 2}})
    EXPECT_EQ(NgxQualityFor(c.quality), c.ngx) << c.quality;
}

// The creation parameters, in order, with the flags of each HDR and depth direction; quality 9
// is created as 2.
TEST_F(Dlss, CreationParametersByNameAndValue) {
  struct Case {
    uint32_t quality;
    uint8_t hdr, depthInverted;
    int32_t perfQuality, flags;
    std::string line;
  };
  // The flags are a constant 66 plus 1 for HDR plus 8 for inverted depth: 66, 67, 74 and 75 for
  // the four combinations. The log line shows the quality index as the caller gave it, so the
  // third case logs 9 although NGX receives 2.
  const Case cases[] = {
      {2, 0, 0, 1, 66, "dlss: 1280x720 -> 1920x1080, quality 2"},
      {0, 1, 0, 5, 67, "dlss: 1280x720 -> 1920x1080, quality 0, HDR"},
      {9, 0, 1, 2, 74, "dlss: 1280x720 -> 1920x1080, quality 9"},
      {4, 1, 1, 3, 75, "dlss: 1280x720 -> 1920x1080, quality 4, HDR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    DlssState fresh;
    ScriptedNgx scripted;
    ASSERT_TRUE(StartDlss(fresh, scripted, kDevice, kFolder));
    // Drops the "init" entry of the start, so the list begins with the first creation parameter.
    scripted.calls.clear();
    Lines().clear();
    const UpscaleSizes sizes = Sizes(c.quality, c.hdr, c.depthInverted);
    const UpscaleInputs inputs = Inputs();
    ASSERT_TRUE(EvaluateDlss(fresh, scripted, kList, &sizes, &inputs));
    const std::vector<std::string> expected = {
        "u CreationNodeMask 1",
        "u VisibilityNodeMask 1",
        "u Width 1280",
        "u Height 720",
        "u OutWidth 1920",
        "u OutHeight 1080",
        "i PerfQualityValue " + std::to_string(c.perfQuality),
        "i DLSS.Feature.Create.Flags " + std::to_string(c.flags),
        "i DLSS.Enable.Output.Subrects 0",
        "create 1 list"};
    // This has to stop the test when there are too few calls, because the range built below would
    // otherwise run past the end of the vector. Only the beginning is compared, since the
    // evaluation parameters follow in the same list.
    ASSERT_GE(scripted.calls.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(scripted.calls.begin(),
                                       scripted.calls.begin() + expected.size()),
              expected);
    EXPECT_EQ(Lines(), std::vector<std::string>{c.line});
  }
}

// Everything set for one evaluation, in order, then the evaluation itself.
TEST_F(Dlss, EvaluationParametersByNameAndValue) {
  Start();
  const UpscaleSizes sizes = Sizes();
  UpscaleInputs inputs = Inputs();
  ASSERT_TRUE(EvaluateDlss(state, ngx, kList, &sizes, &inputs));
  // The first evaluation also created the feature. With its calls cleared, the second one, which
  // has the same sizes, shows the evaluation parameters alone.
  ngx.calls.clear();
  Lines().clear();
  ASSERT_TRUE(EvaluateDlss(state, ngx, kList, &sizes, &inputs));
  // Unused inputs are expected as explicit nulls and zeros, not left out. The subrect dimensions
  // are the render size, 1280x720, not the output size. The indexes 7 to 9 checked further down
  // are positions in this list, so a parameter added or moved near the top shifts them.
  const std::vector<std::string> expected = {
      "r Color colour",
      "r Output output",
      "r Depth depth",
      "r MotionVectors motion",
      "f Jitter.Offset.X 0.25",
      "f Jitter.Offset.Y -0.5",
      "f Sharpness 0",
      "i Reset 1",
      "f MV.Scale.X 2",
      "f MV.Scale.Y 3",
      "r TransparencyMask null",
      "r ExposureTexture null",
      "r DLSS.Input.Bias.Current.Color.Mask null",
      "r GBuffer.Albedo null",
      "r GBuffer.Roughness null",
      "r GBuffer.Metallic null",
      "r GBuffer.Specular null",
      "r GBuffer.Subsurface null",
      "r GBuffer.Normals null",
      "r GBuffer.ShadingModelId null",
      "r GBuffer.MaterialId null",
      "r GBuffer.Attrib.8 null",
      "r GBuffer.Attrib.9 null",
      "r GBuffer.Attrib.10 null",
      "r GBuffer.Attrib.11 null",
      "r GBuffer.Attrib.12 null",
      "r GBuffer.Attrib.13 null",
      "r GBuffer.Attrib.14 null",
      "r GBuffer.Attrib.15 null",
      "u TonemapperType 0",
      "r MotionVectors3D null",
      "r IsParticleMask null",
      "r AnimatedTextureMask null",
      "r DepthHighRes null",
      "r Position.ViewSpace null",
      "f FrameTimeDeltaInMsec 16.5",
      "r RayTracingHitDistance null",
      "r MotionVectorsReflection null",
      "u DLSS.Input.Color.Subrect.Base.X 0",
      "u DLSS.Input.Color.Subrect.Base.Y 0",
      "u DLSS.Input.Depth.Subrect.Base.X 0",
      "u DLSS.Input.Depth.Subrect.Base.Y 0",
      "u DLSS.Input.MV.Subrect.Base.X 0",
      "u DLSS.Input.MV.Subrect.Base.Y 0",
      "u DLSS.Input.Translucency.Subrect.Base.X 0",
      "u DLSS.Input.Translucency.Subrect.Base.Y 0",
      "u DLSS.Input.Bias.Current.Color.Subrect.Base.X 0",
      "u DLSS.Input.Bias.Current.Color.Subrect.Base.Y 0",
      "u DLSS.Output.Subrect.Base.X 0",
      "u DLSS.Output.Subrect.Base.Y 0",
      "u DLSS.Render.Subrect.Dimensions.Width 1280",
      "u DLSS.Render.Subrect.Dimensions.Height 720",
      "f DLSS.Pre.Exposure 1",
      "f DLSS.Exposure.Scale 1",
      "i DLSS.Indicator.Invert.X.Axis 0",
      "i DLSS.Indicator.Invert.Y.Axis 0",
      "evaluate 1 list"};
  // Comparing the whole list also proves that a second evaluation neither creates nor releases a
  // feature, and the empty log that it reports nothing on success.
  EXPECT_EQ(ngx.calls, expected);
  EXPECT_TRUE(Lines().empty());

  // A motion-vector scale of (0, 0) is passed as (1, 1); no reset is 0.
  inputs.motionScaleX = 0.0f;
  inputs.motionScaleY = 0.0f;
  inputs.reset = 0;
  ngx.calls.clear();
  ASSERT_TRUE(EvaluateDlss(state, ngx, kList, &sizes, &inputs));
  EXPECT_EQ(ngx.calls[7], "i Reset 0");
  EXPECT_EQ(ngx.calls[8], "f MV.Scale.X 1");
  EXPECT_EQ(ngx.calls[9], "f MV.Scale.Y 1");
}

// The feature is keyed on bytes 0 to 21: a change there releases it and makes a new one; byte
// 22, the reset byte and the jitter keep it.
TEST_F(Dlss, FeatureIsMadeAgainOnlyWhenTheKeyedBytesChange) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing. Each
    // one edits the records between the first and the second evaluation.
    void (*change)(UpscaleSizes&, UpscaleInputs&);
    bool remade;
  };
  // On a little-endian machine 0x00FF in the 16-bit unused22 changes byte 22 and 0xFF00 changes
  // byte 23, so the two cases cover both unkeyed bytes. The hdr and depth direction bytes lie just
  // before them and still belong to the key.
  const Case cases[] = {
      {"nothing", [](UpscaleSizes&, UpscaleInputs&) {}, false},
      {"byte 22", [](UpscaleSizes& s, UpscaleInputs&) { s.unused22 = 0x00FF; }, false},
      {"byte 23", [](UpscaleSizes& s, UpscaleInputs&) { s.unused22 = 0xFF00; }, false},
      {"reset", [](UpscaleSizes&, UpscaleInputs& i) { i.reset ^= 1; }, false},
      {"jitter", [](UpscaleSizes&, UpscaleInputs& i) { i.jitterX = -0.125f; }, false},
      {"render width", [](UpscaleSizes& s, UpscaleInputs&) { s.renderWidth = 960; }, true},
      {"render height", [](UpscaleSizes& s, UpscaleInputs&) { s.renderHeight = 540; }, true},
      {"output width", [](UpscaleSizes& s, UpscaleInputs&) { s.outputWidth = 2560; }, true},
      {"output height", [](UpscaleSizes& s, UpscaleInputs&) { s.outputHeight = 1440; }, true},
      {"quality", [](UpscaleSizes& s, UpscaleInputs&) { s.quality = 1; }, true},
      {"hdr", [](UpscaleSizes& s, UpscaleInputs&) { s.hdr = 1; }, true},
      {"depth direction", [](UpscaleSizes& s, UpscaleInputs&) { s.depthInverted = 0; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DlssState fresh;
    ScriptedNgx scripted;
    ASSERT_TRUE(StartDlss(fresh, scripted, kDevice, kFolder));
    UpscaleSizes sizes = Sizes();
    UpscaleInputs inputs = Inputs();
    ASSERT_TRUE(EvaluateDlss(fresh, scripted, kList, &sizes, &inputs));
    c.change(sizes, inputs);
    // Cleared so that the front entry is the first call of the second evaluation. For a changed
    // key that must be the release, ahead even of the creation parameters.
    scripted.calls.clear();
    ASSERT_TRUE(EvaluateDlss(fresh, scripted, kList, &sizes, &inputs));
    EXPECT_EQ(scripted.creates, c.remade ? 2 : 1);
    EXPECT_EQ(scripted.releases, c.remade ? 1 : 0);
    if (c.remade) {
      // The old feature goes before the new one is made, and the new one is evaluated.
      EXPECT_EQ(scripted.calls.front(), "release 1");
      EXPECT_EQ(scripted.calls.back(), "evaluate 2 list");
    } else {
      EXPECT_EQ(scripted.calls.back(), "evaluate 1 list");
    }
    // A new feature stores the whole record, byte 22 included.
    if (c.remade) {
      EXPECT_EQ(std::memcmp(&fresh.feature.sizes, &sizes, sizeof sizes), 0);
    }
  }
}

// A failed creation ends DLSS for the process.
TEST_F(Dlss, FailedCreationTurnsDlssOff) {
  Start();
  // Just one failure is queued, so another attempt at creation would succeed. The false answers
  // below therefore show that no further attempt is made.
  ngx.createResults = {0xBAD00003u};
  const UpscaleSizes sizes = Sizes();
  const UpscaleInputs inputs = Inputs();
  EXPECT_FALSE(EvaluateDlss(state, ngx, kList, &sizes, &inputs));
  EXPECT_EQ(Lines(),
            std::vector<std::string>{"dlss: create failed (BAD00003) for 1280x720 -> 1920x1080"});
  ngx.calls.clear();
  EXPECT_FALSE(EvaluateDlss(state, ngx, kList, &sizes, &inputs));
  // The same state answered true to StartDlss before; the failed creation must have changed that
  // answer, again without a call or a line.
  EXPECT_FALSE(StartDlss(state, ngx, kDevice, kFolder));
  EXPECT_TRUE(ngx.calls.empty());
  EXPECT_EQ(Lines().size(), 1u);
}

// A failed evaluation keeps the feature; the first three failures are logged.
TEST_F(Dlss, FailedEvaluationsKeepTheFeatureAndAreLoggedThrice) {
  Start();
  const UpscaleSizes sizes = Sizes();
  const UpscaleInputs inputs = Inputs();
  // One result for each of five evaluations. The fourth, BAD00013, must still answer false but
  // leaves no line, as three have been logged by then. The last has a value other than the usual
  // success code and must count as success.
  ngx.evaluateResults = {0xBAD00010u, 0xBAD00011u, 0xBAD00012u, 0xBAD00013u, 0x00000002u};
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(EvaluateDlss(state, ngx, kList, &sizes, &inputs)) << i;
  // A result without 0xBAD on top is no failure.
  EXPECT_TRUE(EvaluateDlss(state, ngx, kList, &sizes, &inputs));
  // One creation over all five evaluations shows that the failures did not make the feature again.
  EXPECT_EQ(ngx.creates, 1);
  const std::vector<std::string> expected = {"dlss: 1280x720 -> 1920x1080, quality 2",
                                             "dlss: evaluate failed (BAD00010)",
                                             "dlss: evaluate failed (BAD00011)",
                                             "dlss: evaluate failed (BAD00012)"};
  EXPECT_EQ(Lines(), expected);
}

// The state is started but has no feature yet, so an evaluation that got past the check for null
// records would show up as creation calls. Either record missing is enough to refuse.
TEST_F(Dlss, MissingRecordsAnswerFalseWithoutCalls) {
  Start();
  const UpscaleSizes sizes = Sizes();
  const UpscaleInputs inputs = Inputs();
  EXPECT_FALSE(EvaluateDlss(state, ngx, kList, nullptr, &inputs));
  EXPECT_FALSE(EvaluateDlss(state, ngx, kList, &sizes, nullptr));
  EXPECT_TRUE(ngx.calls.empty());
  EXPECT_TRUE(Lines().empty());
}

// NGX's own lines: the first 40 of the process are forwarded.
TEST_F(Dlss, NgxLogCallbackForwardsTheFirstForty) {
  // Messages 0 to 39 are forwarded and 40 to 44 dropped. The count belongs to the process, not to
  // a state, so this test needs it untouched: the scripted layer stores the callback without
  // calling it, and the other tests here do not call it either.
  for (int i = 0; i < 45; ++i) DlssNgxLogCallback(("message " + std::to_string(i)).c_str(), 1, 0);
  ASSERT_EQ(Lines().size(), 40u);
  EXPECT_EQ(Lines().front(), "ngx: message 0");
  EXPECT_EQ(Lines().back(), "ngx: message 39");
}

}  // namespace
