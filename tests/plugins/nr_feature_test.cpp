// The neural-rendering plug-in's logic on its own sources, over a scripted entry layer and
// runtime: the start and its lines, the preset, the feature made for a size and preset and
// retired three evaluations after its replacement, the failed-size memo, the parameters handed
// over, the evaluation failures and the shutdown.
#include "nr_feature.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace quab2gpu;

// One list for the whole test program, reached through a function because Sink is a plain function
// with nowhere to keep state. It outlives each test, so SetUp empties it, and tests empty it again
// when they compare only the lines of a later step.
std::vector<std::string>& Lines() {
  static std::vector<std::string> lines;
  return lines;
}
void Sink(const char* line) { Lines().push_back(line); }

// What the scripted runtime answers and saw.
struct Script {
  // Every answer starts as success, so a test sets only the one it wants to fail. The start
  // answers must be in place before Start; evaluate is read afresh at each evaluation.
  uint32_t projectStart = kNgxSuccess;
  uint32_t allocate = kNgxSuccess;
  uint32_t initExt = kNgxSuccess;
  std::vector<uint32_t> creates;  // answers in order; success once used up
  uint32_t evaluate = kNgxSuccess;
  // Read once, when Runtime() builds the table, so a change after Start has no effect.
  bool shutdown1 = true;
  // Seen:
  std::string projectId, engineVersion;
  int32_t engineType = -1;
  uint32_t sdkVersion = 0;
  std::wstring searchPath, initExtPath;
  uint32_t searchPathCount = 0;
  int32_t loggingLevel = 0;
  NgxLogCallback logCallback = nullptr;
  unsigned long long applicationId = 0;
  std::vector<std::string> calls;  // "create WxH preset P", "evaluate N", "release N", ...
  // The first feature made gets id 1, so "evaluate 2" in calls means the second feature that was
  // successfully created.
  uint32_t nextHandle = 0;
  // Features created and not yet released; an empty map after Shutdown shows that none was left
  // behind.
  std::map<uint32_t, NgxFeatureHandle*> handles;
  int destroyed = 0;
};
// The runtime's lambdas capture nothing and find their state here. Assigning a new Script resets
// the answers, the record and the handle numbering together.
Script& S() {
  static Script script;
  return script;
}

// The entry layer's parameter blocks are the plug-in's own; only the start is scripted.
class ScriptedLayer final : public NgxEntryLayer {
 public:
  // Copies the strings out of the arguments so that a test can compare them after Start has
  // returned. It reads searchPaths[0] without looking at the count, so the plug-in must hand over
  // at least one path.
  uint32_t InitProjectId(const char* projectId, int32_t engineType, const char* engineVersion,
                         const wchar_t*, ID3D12Device*, const NgxFeatureInfo* info,
                         uint32_t sdkVersion) override {
    Script& s = S();
    s.projectId = projectId;
    s.engineType = engineType;
    s.engineVersion = engineVersion;
    s.sdkVersion = sdkVersion;
    s.searchPathCount = info->searchPathCount;
    s.searchPath = info->searchPaths[0];
    s.loggingLevel = info->minimumLoggingLevel;
    s.logCallback = info->logCallback;
    return s.projectStart;
  }
  // A scripted failure returns before the real layer is asked, so no block exists and *out stays
  // as the caller left it. On success the block is a real one, which lets the tests read back what
  // the plug-in stored.
  uint32_t AllocateParameters(NgxParameters** out) override {
    if (S().allocate != kNgxSuccess) return S().allocate;
    return OwnNgxEntryLayer().AllocateParameters(out);
  }
  // Counts the call and then really frees the block. Blocks that a test allocates from
  // OwnNgxEntryLayer() directly don't pass through here and don't count.
  uint32_t DestroyParameters(NgxParameters* p) override {
    ++S().destroyed;
    return OwnNgxEntryLayer().DestroyParameters(p);
  }
};

NgxRuntime Runtime() {
  NgxRuntime r;
  r.initExt = [](unsigned long long id, const wchar_t* path, ID3D12Device*, uint32_t,
                 const NgxFeatureInfo*) {
    S().applicationId = id;
    S().initExtPath = path;
    return S().initExt;
  };
  // Size and preset are read back from the parameter block, so an entry such as "create 18
  // 1920x1080 preset 2" proves what the plug-in wrote there before asking for the feature.
  r.createFeature = [](ID3D12GraphicsCommandList*, uint32_t feature, NgxParameters* p,
                       NgxFeatureHandle** out) {
    Script& s = S();
    // A getter leaves its target alone when the name is missing, so a value the plug-in forgot to
    // set would show up as 0 in the recorded line.
    uint32_t w = 0, h = 0;
    int32_t preset = 0;
    p->GetUnsigned("DLSSNR.Width", &w);
    p->GetUnsigned("DLSSNR.Height", &h);
    p->GetInt("DLSSNR.Hint.Render.Preset", &preset);
    s.calls.push_back("create " + std::to_string(feature) + " " + std::to_string(w) + "x" +
                      std::to_string(h) + " preset " + std::to_string(preset));
    uint32_t answer = kNgxSuccess;
    // Each creation uses up one answer. With two failures queued, the third creation finds the
    // list empty and succeeds.
    if (!s.creates.empty()) {
      answer = s.creates.front();
      s.creates.erase(s.creates.begin());
    }
    // A failed creation makes no handle and uses no id, so the first success after any number of
    // failures is still feature 1.
    if (NgxFailed(answer)) return answer;
    NgxFeatureHandle* handle = new NgxFeatureHandle{++s.nextHandle};
    s.handles[handle->id] = handle;
    *out = handle;
    return answer;
  };
  r.evaluateFeature = [](ID3D12GraphicsCommandList*, const NgxFeatureHandle* f, NgxParameters*,
                         void*) {
    S().calls.push_back("evaluate " + std::to_string(f->id));
    return S().evaluate;
  };
  // The id is noted and the map entry erased before the delete, since both need the handle's
  // memory.
  r.releaseFeature = [](NgxFeatureHandle* f) {
    S().calls.push_back("release " + std::to_string(f->id));
    S().handles.erase(f->id);
    delete f;
    return kNgxSuccess;
  };
  // With shutdown1 false the member keeps its default, and the plug-in is then expected to call
  // the plain shutdown instead.
  if (S().shutdown1)
    r.shutdown1 = [](ID3D12Device*) { return S().calls.push_back("shutdown1"), kNgxSuccess; };
  r.shutdown = [] { return S().calls.push_back("shutdown"), kNgxSuccess; };
  return r;
}

ScriptedLayer& Layer() {
  static ScriptedLayer layer;
  return layer;
}

// The device is only a non-null value: it points at a local that is gone once Desc returns. The
// scripted layer and runtime leave their device arguments unnamed and unused, and code added to
// them must not dereference it.
NrInitDesc Desc() {
  NrInitDesc desc{};
  desc.version = 1;
  desc.device = reinterpret_cast<ID3D12Device*>(&desc);  // never touched
  desc.log = &Sink;
  return desc;
}

// Depth is half the size on both axes, so the motion scales get a ratio of 2 unless a test changes
// it. The two scales differ, 3 and 5, so that swapped axes would be noticed.
NrInputs Inputs(uint32_t width, uint32_t height) {
  NrInputs in{};
  in.kind = 1;
  in.width = width;
  in.height = height;
  in.depthWidth = width / 2;
  in.depthHeight = height / 2;
  in.motionScaleX = 3.0f;
  in.motionScaleY = 5.0f;
  in.intensity = 0.5f;
  return in;
}

class NrFeatureTest : public testing::Test {
 protected:
  // The script, the lines and the environment are shared by the whole process, so each test begins
  // by resetting all three. Setting a variable to an empty string with _putenv_s removes it, which
  // leaves the fast model, preset 2, as the default.
  void SetUp() override {
    S() = Script{};
    Lines().clear();
    _putenv_s("MOVRA_NR_PRESET", "");
  }
  // Runs even when the test never started the fixture's own feature, so Shutdown has to accept an
  // unstarted one. The preset is removed again so that it can't reach tests outside this fixture.
  void TearDown() override {
    feature.Shutdown();
    _putenv_s("MOVRA_NR_PRESET", "");
  }
  // Runtime() is built at this call, so whatever it reads from the script must be set beforehand.
  bool Start() { return feature.Start(Desc(), L"C:\\game\\plugins", Layer(), Runtime()); }
  NrFeature feature;
};

// The value is read as a number, so "01" and "+1" count as 1, while trailing text as in "1x"
// spoils it. Length matters too: seven characters, "0000001", are still accepted, but eight,
// "00000001", give the fast model although the number is the same.
TEST(NrPreset, OneSelectsTheFullModelAnythingElseTheFastOne) {
  const struct {
    const char* value;
    int32_t preset;
  } cases[] = {{"1", 1},        {"01", 1},      {"+1", 1},  {"0000001", 1}, {"00000001", 2},
               {"2", 2},        {"0", 2},       {"", 2},    {nullptr, 2},   {"1x", 2},
               {"full", 2},     {"11", 2},      {"-1", 2}};
  for (const auto& c : cases)
    EXPECT_EQ(ParseNrPreset(c.value), c.preset) << (c.value ? c.value : "(unset)");
}

// Success is 1, not 0, so 0 gets the fallback name. The table also probes a gap between named
// codes (BAD00006) and the code just past NotImplemented (BAD00013).
TEST(NgxResultName, FailureCodesByNameOthersAsError) {
  const struct {
    uint32_t code;
    const char* name;
  } cases[] = {{1, "Success"},
               {0xBAD00001u, "FeatureNotSupported"},
               {0xBAD00002u, "PlatformError"},
               {0xBAD00006u, "error"},
               {0xBAD0000Bu, "UnableToInitializeFeature"},
               {0xBAD0000Du, "OutOfGPUMemory"},
               {0xBAD00011u, "Denied"},
               {0xBAD00012u, "NotImplemented"},
               {0xBAD00013u, "error"},
               {0xBAD00000u, "error"},
               {0, "error"}};
  for (const auto& c : cases) EXPECT_STREQ(NgxResultName(c.code), c.name) << std::hex << c.code;
}

TEST_F(NrFeatureTest, StartsWithTheIdentityTheFolderAndTheLogging) {
  ASSERT_TRUE(Start());
  EXPECT_TRUE(feature.ready());
  // Comparing the whole list also proves that a good start logs nothing else.
  EXPECT_EQ(Lines(), std::vector<std::string>{"dlss5: nvngx_dlssnr.dll loaded"});
  const Script& s = S();
  // Only the shape is checked: 36 characters with a dash after the first eight, as in the text
  // form of a GUID.
  EXPECT_EQ(s.projectId.size(), 36u);
  EXPECT_EQ(s.projectId[8], '-');
  EXPECT_EQ(s.engineType, 0);
  EXPECT_EQ(s.engineVersion, "1.0");
  EXPECT_EQ(s.sdkVersion, 0x15u);
  EXPECT_EQ(s.searchPathCount, 1u);
  EXPECT_EQ(s.searchPath, L"C:\\game\\plugins");
  EXPECT_EQ(s.loggingLevel, 1);
  EXPECT_EQ(s.initExtPath, L"C:\\game\\plugins");
  // The id has to have exactly nine digits; its value is left open.
  EXPECT_GE(s.applicationId, 100000000ull);
  EXPECT_LE(s.applicationId, 999999999ull);
  ASSERT_NE(s.logCallback, nullptr);
}

// Each case lets the steps before it succeed and fails one: the project start, the parameter
// blocks, then the runtime. The single expected line shows that the start stops there and doesn't
// go on to log a second failure.
TEST_F(NrFeatureTest, EachStartFailureIsOneLineAndLeavesThePluginUnusable) {
  const struct {
    const char* what;
    uint32_t projectStart, allocate, initExt;
    const char* line;
  } cases[] = {
      {"NGX", 0xBAD00002u, kNgxSuccess, kNgxSuccess,
       "dlss5: NGX could not start (PlatformError, BAD00002): not an NVIDIA RTX GPU / driver"},
      {"blocks", kNgxSuccess, 0xBAD0000Du, kNgxSuccess,
       "dlss5: NGX parameter blocks could not be allocated"},
      {"runtime", kNgxSuccess, kNgxSuccess, 0xBAD00007u,
       "dlss5: nvngx_dlssnr.dll could not start (NotInitialized, BAD00007)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // SetUp ran once for the whole test, so each case has to clear what the one before it left.
    S() = Script{};
    S().projectStart = c.projectStart;
    S().allocate = c.allocate;
    S().initExt = c.initExt;
    Lines().clear();
    NrFeature failed;
    EXPECT_FALSE(failed.Start(Desc(), L"C:\\p", Layer(), Runtime()));
    EXPECT_EQ(Lines(), std::vector<std::string>{c.line});
    EXPECT_FALSE(failed.ready());
    // After a failed start an evaluation answers false by itself; the empty call list shows that
    // it created and evaluated nothing.
    EXPECT_FALSE(failed.Evaluate(Inputs(64, 32)));
    EXPECT_TRUE(S().calls.empty());
    // Shutdown must also cope with a start that got only part of the way. It comes after the check
    // on calls because it may add entries of its own.
    failed.Shutdown();
  }
}

TEST_F(NrFeatureTest, AKindOtherThanOneFailsWithoutReachingTheRuntime) {
  ASSERT_TRUE(Start());
  NrInputs in = Inputs(64, 32);
  in.kind = 2;
  EXPECT_FALSE(feature.Evaluate(in));
  EXPECT_TRUE(S().calls.empty());
}

TEST_F(NrFeatureTest, CreationParametersForTheSizeAndPreset) {
  ASSERT_TRUE(Start());
  // Set after Start, which shows that the preset is read when evaluating and not fixed at the
  // start.
  _putenv_s("MOVRA_NR_PRESET", "01");
  ASSERT_TRUE(feature.Evaluate(Inputs(1920, 1080)));
  EXPECT_EQ(Lines().back(), "dlss5: running at 1920x1080 (full model)");
  NgxParameters* p = feature.creationParameters();
  const struct {
    const char* name;
    uint32_t value;
  } unsigneds[] = {{"CreationNodeMask", 1},       {"VisibilityNodeMask", 1},
                   {"Width", 1920},               {"Height", 1080},
                   {"DLSSNR.Width", 1920},        {"DLSSNR.InputWidth", 1920},
                   {"DLSSNR.OutputWidth", 1920},  {"DLSSNR.Output.Width", 1920},
                   {"DLSSNR.Height", 1080},       {"DLSSNR.InputHeight", 1080},
                   {"DLSSNR.OutputHeight", 1080}, {"DLSSNR.Output.Height", 1080},
                   {"DLSSNR.Upscaling", 0}};
  for (const auto& c : unsigneds) {
    // 99 is not an expected value, so even the 0 for DLSSNR.Upscaling must really have been
    // stored.
    uint32_t value = 99;
    EXPECT_TRUE(p->GetUnsigned(c.name, &value)) << c.name;
    EXPECT_EQ(value, c.value) << c.name;
  }
  float f = 0;
  EXPECT_TRUE(p->GetFloat("DLSSNR.Scale", &f));
  EXPECT_EQ(f, 1.0f);
  EXPECT_TRUE(p->GetFloat("DLSSNR.ScalingRatio", &f));
  EXPECT_EQ(f, 1.0f);
  int32_t i = 0;
  EXPECT_TRUE(p->GetInt("DLSSNR.Hint.Render.Preset", &i));
  EXPECT_EQ(i, 1);
  EXPECT_TRUE(p->GetInt("PerfQualityValue", &i));
  EXPECT_EQ(i, 1);
  // The ratio callback sets 1.0 on the block it is given and answers 1.
  void* callback = nullptr;
  ASSERT_TRUE(p->GetPointer("DLSSNRComputeScalingRatioCallback", &callback));
  // The callback gets a fresh block because the creation block already holds a ratio of 1.0 and
  // would prove nothing. A null block must be tolerated and still answer 1.
  NgxParameters* scratch = nullptr;
  ASSERT_EQ(OwnNgxEntryLayer().AllocateParameters(&scratch), kNgxSuccess);
  using Ratio = int32_t (*)(NgxParameters*);
  EXPECT_EQ(reinterpret_cast<Ratio>(callback)(scratch), 1);
  EXPECT_TRUE(scratch->GetFloat("DLSSNR.ScalingRatio", &f));
  EXPECT_EQ(f, 1.0f);
  EXPECT_EQ(reinterpret_cast<Ratio>(callback)(nullptr), 1);
  OwnNgxEntryLayer().DestroyParameters(scratch);
}

// The motion scale is the output size over the depth size, times the record's scale: 1920 / 960 *
// 3 = 6. A depth width of 0 gives 3, so the ratio falls back to 1 instead of dividing by zero.
// Intensity is held between 0 and 1, so -0.5 becomes 0 and 3.0 becomes 1.
TEST_F(NrFeatureTest, EvaluationParametersFromTheRecord) {
  ASSERT_TRUE(Start());
  const struct {
    const char* what;
    uint32_t depthWidth;
    float intensity;
    float scaleX, clamped;
  } cases[] = {{"half-size depth", 960, 0.5f, 2.0f * 3.0f, 0.5f},
               {"depth width 0", 0, -0.5f, 3.0f, 0.0f},
               {"strong", 1920, 3.0f, 3.0f, 1.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NrInputs in = Inputs(1920, 1080);
    in.depthWidth = c.depthWidth;
    in.depthHeight = 0;
    in.intensity = c.intensity;
    in.depthInverted = 1;
    in.reset = 1;
    // Made-up addresses, each different, so that a resource stored under the wrong name is caught.
    // They are only compared, never dereferenced.
    in.colour = reinterpret_cast<ID3D12Resource*>(0x100);
    in.output = reinterpret_cast<ID3D12Resource*>(0x200);
    in.depth = reinterpret_cast<ID3D12Resource*>(0x300);
    in.motionVectors = reinterpret_cast<ID3D12Resource*>(0x400);
    in.jitterX = 0.25f;
    ASSERT_TRUE(feature.Evaluate(in));
    NgxParameters* p = feature.evaluationParameters();
    float f = -1;
    EXPECT_TRUE(p->GetFloat("DLSSNR.MVecScaleX", &f));
    EXPECT_FLOAT_EQ(f, c.scaleX);
    EXPECT_TRUE(p->GetFloat("DLSSNR.MVecScaleY", &f));  // depth height 0 counts as 1
    EXPECT_FLOAT_EQ(f, 5.0f);
    EXPECT_TRUE(p->GetFloat("DLSSNR.Intensity", &f));
    EXPECT_EQ(f, c.clamped);
    EXPECT_TRUE(p->GetFloat("DLSSNR.JitterOffsetX", &f));
    // The record carries a jitter of 0.25, yet the block must hold 0: the jitter is not passed on.
    EXPECT_EQ(f, 0.0f);
    for (const char* name : {"DLSSNR.GlobalToneStrength", "DLSSNR.LocalToneStrength",
                             "DLSSNR.LocalStructureStrength", "DLSSNR.SkinStructureStrength",
                             "DLSSNR.ScalingRatio"}) {
      EXPECT_TRUE(p->GetFloat(name, &f)) << name;
      EXPECT_EQ(f, 1.0f) << name;
    }
    const struct {
      const char* name;
      int32_t value;
    } ints[] = {{"DLSSNR.DepthInverted", 1}, {"DLSSNR.Reset", 1},
                {"DLSSNR.Enabled", 1},       {"DLSSNR.UseAutoMask", 0},
                {"DLSSNR.MaskBlendMode", 0}, {"DLSSNR.UICorrection", 0}};
    for (const auto& i : ints) {
      int32_t value = 99;
      EXPECT_TRUE(p->GetInt(i.name, &value)) << i.name;
      EXPECT_EQ(value, i.value) << i.name;
    }
    // Colour and output use the full size, depth and motion vectors the depth size. A depth size
    // of 0 is handed over here as 0; only the motion scale replaces it.
    const struct {
      const char* name;
      uintptr_t resource;
      uint32_t width, height;
    } resources[] = {{"DLSSNR.Color", 0x100, 1920, 1080},
                     {"DLSSNR.Output", 0x200, 1920, 1080},
                     {"DLSSNR.Depth", 0x300, c.depthWidth, 0},
                     {"DLSSNR.MVec", 0x400, c.depthWidth, 0}};
    for (const auto& r : resources) {
      ID3D12Resource* resource = nullptr;
      EXPECT_TRUE(p->GetResource(r.name, &resource)) << r.name;
      EXPECT_EQ(reinterpret_cast<uintptr_t>(resource), r.resource) << r.name;
      // The rectangle names are the resource name with a suffix and no dot, for example
      // "DLSSNR.ColorSubrectWidth".
      const std::string base(r.name);
      uint32_t value = 99;
      EXPECT_TRUE(p->GetUnsigned((base + "SubrectBaseX").c_str(), &value));
      EXPECT_EQ(value, 0u);
      EXPECT_TRUE(p->GetUnsigned((base + "SubrectBaseY").c_str(), &value));
      EXPECT_EQ(value, 0u);
      EXPECT_TRUE(p->GetUnsigned((base + "SubrectWidth").c_str(), &value));
      EXPECT_EQ(value, r.width) << r.name;
      EXPECT_TRUE(p->GetUnsigned((base + "SubrectHeight").c_str(), &value));
      EXPECT_EQ(value, r.height) << r.name;
    }
    uint32_t style = 99;
    EXPECT_TRUE(p->GetUnsigned("DLSSNR.Style", &style));
    EXPECT_EQ(style, 0u);
  }
  // One feature served all three.
  EXPECT_EQ(S().calls, (std::vector<std::string>{"create 18 1920x1080 preset 2", "evaluate 1",
                                                  "evaluate 1", "evaluate 1"}));
}

// Work recorded in a D3D12 command list runs later on the GPU, so a replaced feature can't be
// released on the spot. Evaluations 10 to 13 use feature 2 while feature 1 waits; evaluation 14
// first releases feature 1 and then evaluates, which is why "release 1" stands before the last
// "evaluate 2".
TEST_F(NrFeatureTest, AReplacedFeatureIsReleasedFourEvaluationsAfterItsRetirement) {
  ASSERT_TRUE(Start());
  for (int n = 1; n <= 9; ++n) ASSERT_TRUE(feature.Evaluate(Inputs(1280, 720)));
  S().calls.clear();
  // Evaluation 10 has a new size: feature 1 is retired there and released at 14.
  ASSERT_TRUE(feature.Evaluate(Inputs(1920, 1080)));
  for (int n = 11; n <= 14; ++n) ASSERT_TRUE(feature.Evaluate(Inputs(1920, 1080)));
  EXPECT_EQ(S().calls, (std::vector<std::string>{"create 18 1920x1080 preset 2", "evaluate 2",
                                                  "evaluate 2", "evaluate 2", "evaluate 2",
                                                  "release 1", "evaluate 2"}));
  EXPECT_EQ(feature.retiredCount(), 0u);
}

TEST_F(NrFeatureTest, APresetChangeMakesTheFeatureAgainAtOnce) {
  ASSERT_TRUE(Start());
  ASSERT_TRUE(feature.Evaluate(Inputs(1280, 720)));
  _putenv_s("MOVRA_NR_PRESET", "1");
  ASSERT_TRUE(feature.Evaluate(Inputs(1280, 720)));
  ASSERT_TRUE(feature.Evaluate(Inputs(1280, 720)));
  EXPECT_EQ(S().calls, (std::vector<std::string>{"create 18 1280x720 preset 2", "evaluate 1",
                                                  "create 18 1280x720 preset 1", "evaluate 2",
                                                  "evaluate 2"}));
  EXPECT_EQ(Lines().back(), "dlss5: running at 1280x720 (full model)");
  // Only one evaluation has followed the replacement, so feature 1 is still waiting; the Shutdown
  // in TearDown releases it.
  EXPECT_EQ(feature.retiredCount(), 1u);
}

// The memo holds just the latest failure. The first call fails and is remembered, the second is
// answered from the memo, and the failure at 1280x720 takes its place, so 1920x1080 is free to be
// tried again. Four evaluations thus make three creations, and the third succeeds because both
// queued answers are used up.
TEST_F(NrFeatureTest, ASizeWhoseCreationFailedWaitsForAChange) {
  ASSERT_TRUE(Start());
  S().creates = {kNgxFeatureNotSupported, 0xBAD00005u};
  Lines().clear();
  EXPECT_FALSE(feature.Evaluate(Inputs(1920, 1080)));
  EXPECT_FALSE(feature.Evaluate(Inputs(1920, 1080)));  // not tried again
  EXPECT_FALSE(feature.Evaluate(Inputs(1280, 720)));   // another size is, and fails
  EXPECT_TRUE(feature.Evaluate(Inputs(1920, 1080)));   // the size changed since: tried again
  EXPECT_EQ(S().calls, (std::vector<std::string>{"create 18 1920x1080 preset 2",
                                                  "create 18 1280x720 preset 2",
                                                  "create 18 1920x1080 preset 2", "evaluate 1"}));
  EXPECT_EQ(Lines(),
            (std::vector<std::string>{
                "dlss5: could not start at 1920x1080: FeatureNotSupported (BAD00001) - this "
                "nvngx_dlssnr.dll may not support this GPU (NVIDIA's own build needs an RTX 50)",
                "dlss5: could not start at 1280x720: InvalidParameter (BAD00005)",
                "dlss5: running at 1920x1080 (fast model)"}));
  EXPECT_EQ(feature.liveFeature()->id, 1u);
}

// The memo covers the preset as well as the size, so changing either one allows a new attempt.
TEST_F(NrFeatureTest, AFailedSizeIsTriedAgainAtOnceForAnotherPreset) {
  ASSERT_TRUE(Start());
  S().creates = {kNgxUnableToInitializeFeature};
  EXPECT_FALSE(feature.Evaluate(Inputs(1920, 1080)));
  EXPECT_NE(Lines().back().find("UnableToInitializeFeature (BAD0000B) - this nvngx_dlssnr.dll"),
            std::string::npos);
  _putenv_s("MOVRA_NR_PRESET", "1");
  EXPECT_TRUE(feature.Evaluate(Inputs(1920, 1080)));
  EXPECT_EQ(S().calls, (std::vector<std::string>{"create 18 1920x1080 preset 2",
                                                  "create 18 1920x1080 preset 1", "evaluate 1"}));
}

TEST_F(NrFeatureTest, TheFirstThreeEvaluationFailuresAreLogged) {
  ASSERT_TRUE(Start());
  S().evaluate = 0xBAD00010u;
  Lines().clear();
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(feature.Evaluate(Inputs(64, 32)));
  // The list also holds the "running at" line from the creation, so the failure lines are counted
  // apart. Ten failures leave three lines, and the plug-in stays ready, so later evaluations are
  // still attempted.
  size_t failures = 0;
  for (const std::string& line : Lines())
    failures += line == "dlss5: evaluate failed: error (BAD00010)";
  EXPECT_EQ(failures, 3u);
  EXPECT_TRUE(feature.ready());
}

TEST_F(NrFeatureTest, ShutdownReleasesEveryFeatureAndTheBlocks) {
  for (const bool shutdown1 : {true, false}) {
    SCOPED_TRACE(shutdown1 ? "Shutdown1" : "Shutdown");
    // A new script restarts the ids at 1 and the count of destroyed blocks at 0, as both rounds
    // expect the same numbers.
    S() = Script{};
    S().shutdown1 = shutdown1;
    NrFeature plugin;
    ASSERT_TRUE(plugin.Start(Desc(), L"C:\\p", Layer(), Runtime()));
    ASSERT_TRUE(plugin.Evaluate(Inputs(64, 32)));
    // The second size retires feature 1, and Shutdown follows before its waiting time is over.
    // Shutdown therefore has to release the retired feature and the live one, both before it shuts
    // the runtime down.
    ASSERT_TRUE(plugin.Evaluate(Inputs(128, 64)));
    S().calls.clear();
    plugin.Shutdown();
    EXPECT_EQ(S().calls, (std::vector<std::string>{"release 1", "release 2",
                                                    shutdown1 ? "shutdown1" : "shutdown"}));
    EXPECT_TRUE(S().handles.empty());
    // The creation block and the evaluation block.
    EXPECT_EQ(S().destroyed, 2);
    EXPECT_FALSE(plugin.ready());
    EXPECT_FALSE(plugin.Evaluate(Inputs(64, 32)));
  }
}

TEST_F(NrFeatureTest, NgxLinesAreForwardedSixtyTimesWithoutTheirLineEnds) {
  ASSERT_TRUE(Start());
  Lines().clear();
  // This is the callback that InitProjectId kept. The first line and 59 of the 70 that follow make
  // up the 60 delivered; the other 11 are dropped. Both "\r\n" and a lone "\n" are cut off.
  S().logCallback("first line\r\n", 1, 0);
  for (int i = 0; i < 70; ++i) S().logCallback("more\n", 1, 0);
  ASSERT_EQ(Lines().size(), 60u);
  EXPECT_EQ(Lines()[0], "dlss5 ngx: first line");
  EXPECT_EQ(Lines()[59], "dlss5 ngx: more");
}

// A name holds one value together with its kind, and a getter succeeds only for the kind last
// stored. Nothing is converted: 7 stored as unsigned can't be read as a float, and after SetFloat
// on the same name the unsigned getter fails.
TEST(NgxParameterBlock, NamedValuesOfFiveKinds) {
  NgxParameters* p = nullptr;
  ASSERT_EQ(OwnNgxEntryLayer().AllocateParameters(&p), kNgxSuccess);
  p->SetUnsigned("a", 7);
  p->SetFloat("b", 0.5f);
  p->SetInt("c", -3);
  uint32_t u = 0;
  float f = 0;
  int32_t i = 0;
  EXPECT_TRUE(p->GetUnsigned("a", &u));
  EXPECT_EQ(u, 7u);
  EXPECT_TRUE(p->GetFloat("b", &f));
  EXPECT_EQ(f, 0.5f);
  EXPECT_TRUE(p->GetInt("c", &i));
  EXPECT_EQ(i, -3);
  // Another kind, or a name never set, answers false and leaves the value alone.
  EXPECT_FALSE(p->GetFloat("a", &f));
  EXPECT_EQ(f, 0.5f);
  EXPECT_FALSE(p->GetUnsigned("missing", &u));
  // A null name is answered like an unknown one.
  EXPECT_FALSE(p->GetUnsigned(nullptr, &u));
  // Setting a name again replaces its value and kind.
  p->SetFloat("a", 2.0f);
  EXPECT_FALSE(p->GetUnsigned("a", &u));
  EXPECT_TRUE(p->GetFloat("a", &f));
  EXPECT_EQ(f, 2.0f);
  OwnNgxEntryLayer().DestroyParameters(p);
}

}  // namespace
