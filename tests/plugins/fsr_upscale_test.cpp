// FSR 3 / FSR 4 upscaling of movra-upscalers.dll over the scripted FidelityFX loader stand-in.
// The plug-in's FSR state lives for the process, so each case is a child process that loads the
// build's plug-in from a folder holding it and the stand-in (test-bin/fsr-plugin/), runs a
// sequence of evaluations and prints, in order, each call's result, the plug-in's log lines and
// the stand-in's trace of that call.
#include <windows.h>

#include <d3d12.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "ffx_api.h"
#include "fsr_resource.h"
#include "jovgpu/upscaler_plugin.h"
#include "support/child_process.h"
#include "plugins/described_resource.h"
#include "plugins/fsr_plugin_child.h"

namespace {

// A resource that answers only GetDesc (and its reference count); the plug-in must take none.
using FakeResource = movratest::DescribedResource;

// Plugin, Standin, Export, PrintNewTrace, PrintLine, Texture.
using namespace movratest::fsr_child;

// One evaluation: "fsr3" or "fsr4", then '/'-separated items: RWxRH, >OWxOH, qN, hN, dN, bN
// (byte 22), r (reset), sN (sharpness in hundredths). Defaults 1280x720 -> 1920x1080, quality 2,
// hdr 0, depth inverted 1.
bool Evaluate(const std::string& call, ID3D12Resource* const* resources) {
  // The initialiser is positional: render width and height, output width and height, quality, hdr,
  // depthInverted, unused22. The items parsed below only overwrite these, so every call starts
  // from the defaults and nothing carries over from the call before.
  UpscaleSizes sizes = {1280, 720, 1920, 1080, 2, 0, 1, 0};
  UpscaleInputs inputs = {};
  float sharpness = 0.0f;
  // A bare "fsr3" has no slash, so start is npos, the loop is skipped and the defaults stand.
  size_t start = call.find('/');
  while (start != std::string::npos) {
    const size_t end = call.find('/', start + 1);
    // The item runs from after this slash to the next one. In "fsr3/h1/r" start is 4 and end is 7,
    // so three less one gives the two characters "h1". For the last item end is npos, and passing
    // npos as the count takes the rest of the string.
    const std::string item = call.substr(start + 1, end == std::string::npos ? end : end - start - 1);
    // An empty item, as in "fsr3//r", yields the terminating null character here, which matches no
    // branch and is passed over.
    const char kind = item[0];
    // The first character picks the branch. A leading digit means the render size, which is why
    // the output size needs its own '>' mark. A size that does not parse leaves its default in
    // place.
    if (kind == '>') std::sscanf(item.c_str() + 1, "%ux%u", &sizes.outputWidth, &sizes.outputHeight);
    else if (kind >= '0' && kind <= '9')
      std::sscanf(item.c_str(), "%ux%u", &sizes.renderWidth, &sizes.renderHeight);
    else if (kind == 'q') sizes.quality = std::atoi(item.c_str() + 1);
    else if (kind == 'h') sizes.hdr = static_cast<uint8_t>(std::atoi(item.c_str() + 1));
    else if (kind == 'd') sizes.depthInverted = static_cast<uint8_t>(std::atoi(item.c_str() + 1));
    else if (kind == 'b') sizes.unused22 = static_cast<uint16_t>(std::atoi(item.c_str() + 1));
    else if (kind == 'r') inputs.reset = 1;
    else if (kind == 's') sharpness = std::atoi(item.c_str() + 1) / 100.0f;
    // After the last item start becomes npos, which ends the loop.
    start = end;
  }
  // With a null array the resource pointers stay null from the value-initialisation above. A
  // caller that passes an array must give five entries in exactly this order; only the reactive
  // one is passed as null in this file.
  if (resources) {
    inputs.colour = resources[0];
    inputs.depth = resources[1];
    inputs.motionVectors = resources[2];
    inputs.output = resources[3];
    inputs.reactive = resources[4];
  }
  // The jitter and the frame time are exact in binary floating point, so the child that prints
  // them with %g gives back 0.25, -0.5 and 16.5 without rounding noise.
  inputs.jitterX = 0.25f;
  inputs.jitterY = -0.5f;
  // The motion scale follows the parsed render size, so it has to be set after the loop. With the
  // defaults it is 1280 by 720, which the dispatch test expects to find at the loader.
  inputs.motionScaleX = static_cast<float>(sizes.renderWidth);
  inputs.motionScaleY = static_cast<float>(sizes.renderHeight);
  inputs.frameTimeMs = 16.5f;
  // rfind with position 0 can match only at the start, so it is a prefix test. A call that does
  // not begin with "fsr4" goes to the FSR 3 entry point.
  const char* name = call.rfind("fsr4", 0) == 0 ? "MovraFsr4Evaluate" : "MovraFsr3Evaluate";
  // The stand-in touches neither the device nor the list: any pointer stands for them.
  auto* device = reinterpret_cast<ID3D12Device*>(&sizes);
  // As with the device, this is only the address of a local, good as a non-null marker until
  // Evaluate returns and not to be dereferenced.
  auto* list = reinterpret_cast<ID3D12GraphicsCommandList*>(&inputs);
  // The device is null whenever no resources are given, so the fsr_calls cases run without one,
  // while the dispatch description case passes a non-null device and sees it arrive in the backend
  // record.
  return Export<MovraFsrEvaluateFn>(Plugin(), name)(nullptr == resources ? nullptr : device, list,
                                                   &sizes, &inputs, sharpness);
}

// Each argument is one evaluation, or "xN" to repeat the previous one N more times.
MOVRA_CHILD(fsr_calls) {
  if (!Plugin() || !Standin()) {
    std::printf("plugin not loaded (%lu)\n", GetLastError());
    return 1;
  }
  // The sink is set before the first evaluation so that the lines about the FSR 4 decision and the
  // first context are caught. PrintLine writes while a call is still running, which puts a call's
  // log lines ahead of its result.
  Export<MovraUpscalersSetLogFn>(Plugin(), "MovraUpscalersSetLog")(&PrintLine);
  std::string last;
  for (int i = 0; i < argc; ++i) {
    std::string call = argv[i];
    int times = 1;
    // A repeat takes the text of the previous call. Since that text is then stored as last again,
    // repeats can follow each other: "x6", "x1", "x3" run the same call ten more times.
    if (call[0] == 'x') {
      times = std::atoi(call.c_str() + 1);
      call = last;
    }
    for (int t = 0; t < times; ++t) {
      // No resources are passed, so these cases look only at versions, contexts and results.
      const bool ok = Evaluate(call, nullptr);
      // The result line repeats the call text, so "fsr3/>2560x1440" prints as "fsr3/>2560x1440 1"
      // on success. The tests match on that exact text.
      std::printf("%s %d\n", call.c_str(), ok ? 1 : 0);
      // Printing the trace after every single call, not once at the end, is what ties each "ffx: "
      // line to the evaluation that caused it. It therefore comes after the result line.
      PrintNewTrace();
    }
    last = call;
  }
  // Output to a pipe is block buffered, so the lines may still sit in the buffer at this point.
  std::fflush(stdout);
  return 0;
}

// Runs the calls in a fresh child and returns its output as lines. The FSR state starts anew for
// each RunCase, while the calls within one share it. A null fsr4 or version leaves that variable
// unset.
std::vector<std::string> RunCase(const std::vector<std::string>& calls, const std::string& script,
                             const char* fsr4 = nullptr, const char* version = nullptr) {
  // All four variables are given for each run, those not wanted as nullopt, so that a value set in
  // the shell that runs the tests does not change which version is picked.
  movratest::EnvChanges env = {{"MOVRA_FFX_SCRIPT", script},
                               {"MOVRA_FFX_TRACE", std::nullopt},
                               {"MOVRA_FSR4", fsr4 ? std::optional<std::string>(fsr4) : std::nullopt},
                               {"MOVRA_FSR_VERSION",
                                version ? std::optional<std::string>(version) : std::nullopt}};
  // The calls become the child's argv one to one. The exit code is only an EXPECT, so the lines
  // are still returned and the caller's comparison shows how far the child got.
  const movratest::ChildResult child = movratest::RunChild("fsr_calls", calls, env);
  EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
  return movratest::Lines(child.out);
}

// Each entry is an id and a name, split by a colon. The ids come back in the "version 3" or
// "version 7" part of the create trace, and the names in the plug-in's log.
const char* kTwoVersions = "versions=3:FSR 3.1.4|7:FSR 4.0.2";

// One scripted run. The expected list is the child's whole output, so an extra, missing or moved
// line fails the case.
struct PickCase {
  const char* name;
  std::string script;
  const char* fsr4;
  const char* version;
  std::vector<std::string> calls;
  std::vector<std::string> expected;
};

// The version query and pick, the FSR 4 decision and the context-ready line.
TEST(FsrUpscale, PicksTheVersionByNameWishAndOverride) {
  // Within a call the order is log lines, result, trace. Some points lie in the data: an entry
  // without a name is logged as "?"; "4.0.2" and "FSR4 beta" both count as FSR 4; the override
  // "3.1" matches part of "FSR 3.1.4"; and a wish for FSR 4 that the list cannot meet queries the
  // versions twice for each new context, though the list is logged just once.
  const std::vector<PickCase> cases = {
      {"fsr3 takes the first non-ML version",
       kTwoVersions, nullptr, nullptr, {"fsr3"},
       {"log: fsr3: new context (first context): 1280x720 -> 1920x1080",
        "log: fsr: upscaler version 3: FSR 3.1.4", "log: fsr: upscaler version 7: FSR 4.0.2",
        "log: fsr: using FSR 3.1.4", "log: fsr3: context ready",
        "fsr3 1",
        "ffx: query versions of 0x10000: 2",
        "ffx: create upscale #1 flags 0x28 1280x720 -> 1920x1080 version 3",
        "ffx: dispatch upscale #1 1280x720 -> 1920x1080 reset 0: 0"}},
      {"fsr4 wished and listed",
       "versions=3:FSR 3.1.4|9:|7:4.0.2", "1", nullptr, {"fsr4"},
       {"log: fsr: FSR 4 enabled (MOVRA_FSR4=1)",
        "log: fsr4: new context (first context): 1280x720 -> 1920x1080",
        "log: fsr: upscaler version 3: FSR 3.1.4", "log: fsr: upscaler version 9: ?",
        "log: fsr: upscaler version 7: 4.0.2", "log: fsr: using 4.0.2",
        "log: fsr4: context ready", "fsr4 1", "ffx: query versions of 0x10000: 3",
        "ffx: create upscale #1 flags 0x28 1280x720 -> 1920x1080 version 7",
        "ffx: dispatch upscale #1 1280x720 -> 1920x1080 reset 0: 0"}},
      {"fsr4 wished but not listed runs FSR 3",
       "versions=3:FSR 3.1.4", "1", nullptr, {"fsr4", "fsr4/>2560x1440"},
       {"log: fsr: FSR 4 enabled (MOVRA_FSR4=1)",
        "log: fsr4: new context (first context): 1280x720 -> 1920x1080",
        "log: fsr: upscaler version 3: FSR 3.1.4",
        "log: fsr4: this GPU and driver list no FSR 4 version; using FSR 3",
        "log: fsr: using FSR 3.1.4", "log: fsr4: context ready (running FSR 3)", "fsr4 1",
        "ffx: query versions of 0x10000: 1", "ffx: query versions of 0x10000: 1",
        "ffx: create upscale #1 flags 0x28 1280x720 -> 1920x1080 version 3",
        "ffx: dispatch upscale #1 1280x720 -> 1920x1080 reset 0: 0",
        // The missing line once; the version list once.
        "log: fsr4: new context (output size changed): 1280x720 -> 2560x1440",
        "log: fsr: using FSR 3.1.4", "log: fsr4: context ready (running FSR 3)",
        "fsr4/>2560x1440 1", "ffx: query versions of 0x10000: 1",
        "ffx: query versions of 0x10000: 1",
        "ffx: create upscale #2 flags 0x28 1280x720 -> 2560x1440 version 3",
        "ffx: dispatch upscale #2 1280x720 -> 2560x1440 reset 0: 0"}},
      {"the override picks by name, also for fsr4",
       kTwoVersions, "1", "3.1", {"fsr4"},
       {"log: fsr: FSR 4 enabled (MOVRA_FSR4=1)",
        "log: fsr4: new context (first context): 1280x720 -> 1920x1080",
        "log: fsr: upscaler version 3: FSR 3.1.4", "log: fsr: upscaler version 7: FSR 4.0.2",
        "log: fsr: using FSR 3.1.4", "log: fsr4: context ready", "fsr4 1",
        "ffx: query versions of 0x10000: 2",
        "ffx: create upscale #1 flags 0x28 1280x720 -> 1920x1080 version 3",
        "ffx: dispatch upscale #1 1280x720 -> 1920x1080 reset 0: 0"}},
      {"only ML versions: the SDK default",
       "versions=7:FSR4 beta", nullptr, nullptr, {"fsr3"},
       {"log: fsr3: new context (first context): 1280x720 -> 1920x1080",
        "log: fsr: upscaler version 7: FSR4 beta",
        "log: fsr: no non-ML upscaler version listed; the SDK default may be FSR 4",
        "log: fsr3: context ready", "fsr3 1", "ffx: query versions of 0x10000: 1",
        "ffx: create upscale #1 flags 0x28 1280x720 -> 1920x1080 default version",
        "ffx: dispatch upscale #1 1280x720 -> 1920x1080 reset 0: 0"}},
      {"an override that matches nothing, and no line for it",
       kTwoVersions, nullptr, "FSR 5", {"fsr3"},
       {"log: fsr3: new context (first context): 1280x720 -> 1920x1080",
        "log: fsr: upscaler version 3: FSR 3.1.4", "log: fsr: upscaler version 7: FSR 4.0.2",
        "log: fsr3: context ready", "fsr3 1", "ffx: query versions of 0x10000: 2",
        "ffx: create upscale #1 flags 0x28 1280x720 -> 1920x1080 default version",
        "ffx: dispatch upscale #1 1280x720 -> 1920x1080 reset 0: 0"}},
      {"a failed query: the default version, no list",
       "query=5", nullptr, nullptr, {"fsr3/h1"},
       {"log: fsr3: new context (first context): 1280x720 -> 1920x1080",
        "log: fsr3: context ready, HDR", "fsr3/h1 1",
        "ffx: create upscale #1 flags 0x29 1280x720 -> 1920x1080 default version",
        "ffx: dispatch upscale #1 1280x720 -> 1920x1080 reset 0: 0"}},
      {"MOVRA_FSR4 unset: fsr4 is fsr3 but for its line",
       kTwoVersions, nullptr, nullptr, {"fsr4"},
       {"log: fsr: FSR 4 off by default, using FSR 3 (MOVRA_FSR4=1 to try it)",
        "log: fsr3: new context (first context): 1280x720 -> 1920x1080",
        "log: fsr: upscaler version 3: FSR 3.1.4", "log: fsr: upscaler version 7: FSR 4.0.2",
        "log: fsr: using FSR 3.1.4", "log: fsr3: context ready", "fsr4 1",
        "ffx: query versions of 0x10000: 2",
        "ffx: create upscale #1 flags 0x28 1280x720 -> 1920x1080 version 3",
        "ffx: dispatch upscale #1 1280x720 -> 1920x1080 reset 0: 0"}},
  };
  // The case name is added to the message because all cases share this one comparison.
  for (const PickCase& c : cases)
    EXPECT_EQ(RunCase(c.calls, c.script, c.fsr4, c.version), c.expected) << c.name;
}

// Lines of the child that start with `prefix`.
std::vector<std::string> Only(const std::vector<std::string>& lines, const std::string& prefix) {
  // The order is kept and the prefix must stand at the very start. "fsr3" therefore selects result
  // lines such as "fsr3 1" but not "log: fsr3: ..." lines.
  std::vector<std::string> kept;
  for (const std::string& line : lines)
    if (line.rfind(prefix, 0) == 0) kept.push_back(line);
  return kept;
}

// The key and each reason for a new context, in the order they are tested; byte 22 and a scene
// that turns back to RGBA8 keep the context.
TEST(FsrUpscale, RecreatesOnEachKeyChangeWithItsReason) {
  // Every call spells out all its items, since each starts from the defaults again. Nine calls
  // make seven contexts: "b7" and the return from h1 to h0 make none. The script lists a version
  // but also sets query=1, so the query fails and the default version is used throughout.
  const std::vector<std::string> lines =
      RunCase({"fsr3", "fsr3/b7", "fsr3/960x540", "fsr3/960x540/>2560x1440", "fsr3/960x540/>2560x1440/q3",
           "fsr3/960x540/>2560x1440/q3/d0", "fsr3/960x540/>2560x1440/q3/d0/h1",
           "fsr3/960x540/>2560x1440/q3/d0/h0", "fsr3/640x360/h0/>2560x1440/q3/d1"},
          "versions=3:FSR 3.1.4;query=1", "1");
  // The last call changes both the render size and the depth flag, yet only the render size is
  // named, because that reason is tested first. The flags in the create lines follow the same
  // steps: 0x28 at the start, 0x20 once depth is not inverted, 0x21 when HDR is added, and 0x29
  // when inverted depth returns.
  EXPECT_EQ(Only(lines, "log: fsr3: new"),
            (std::vector<std::string>{
                "log: fsr3: new context (first context): 1280x720 -> 1920x1080",
                "log: fsr3: new context (render size changed): 960x540 -> 1920x1080",
                "log: fsr3: new context (output size changed): 960x540 -> 2560x1440",
                "log: fsr3: new context (quality or depth flags changed): 960x540 -> 2560x1440",
                "log: fsr3: new context (quality or depth flags changed): 960x540 -> 2560x1440",
                "log: fsr3: new context (scene became HDR): 960x540 -> 2560x1440",
                "log: fsr3: new context (render size changed): 640x360 -> 2560x1440"}));
  // HDR stays once seen: the last context is HDR although that frame was RGBA8.
  EXPECT_EQ(Only(lines, "ffx: create"),
            (std::vector<std::string>{
                "ffx: create upscale #1 flags 0x28 1280x720 -> 1920x1080 default version",
                "ffx: create upscale #2 flags 0x28 960x540 -> 1920x1080 default version",
                "ffx: create upscale #3 flags 0x28 960x540 -> 2560x1440 default version",
                "ffx: create upscale #4 flags 0x28 960x540 -> 2560x1440 default version",
                "ffx: create upscale #5 flags 0x20 960x540 -> 2560x1440 default version",
                "ffx: create upscale #6 flags 0x21 960x540 -> 2560x1440 default version",
                "ffx: create upscale #7 flags 0x29 640x360 -> 2560x1440 default version"}));
  // These are the result lines. The count shows that all nine calls reported, and the last
  // character of each is the success digit, so changing context costs no frame.
  EXPECT_EQ(Only(lines, "fsr3").size(), 9u);
  for (const std::string& line : Only(lines, "fsr3")) EXPECT_EQ(line.back(), '1') << line;

  // A switch between FSR 3 and FSR 4 is a key change of its own.
  const std::vector<std::string> switched =
      RunCase({"fsr3", "fsr4", "fsr4", "fsr3"}, "versions=3:FSR 3.1.4|7:FSR 4.0.2", "1");
  // The prefix has no colon, so it takes the "fsr:", "fsr3:" and "fsr4:" lines together. The
  // second fsr4 call adds no line because its key is unchanged, and the version list is not
  // repeated after a switch, although a version is picked again for each new context.
  EXPECT_EQ(Only(switched, "log: fsr"),
            (std::vector<std::string>{
                "log: fsr3: new context (first context): 1280x720 -> 1920x1080",
                "log: fsr: upscaler version 3: FSR 3.1.4",
                "log: fsr: upscaler version 7: FSR 4.0.2", "log: fsr: using FSR 3.1.4",
                "log: fsr3: context ready", "log: fsr: FSR 4 enabled (MOVRA_FSR4=1)",
                "log: fsr4: new context (FSR 3/4 switched): 1280x720 -> 1920x1080",
                "log: fsr: using FSR 4.0.2", "log: fsr4: context ready",
                "log: fsr3: new context (FSR 3/4 switched): 1280x720 -> 1920x1080",
                "log: fsr: using FSR 3.1.4", "log: fsr3: context ready"}));
}

// A replaced context survives its next seven evaluations and is destroyed by the eighth, also
// when the output size changes every frame.
TEST(FsrUpscale, RetiredContextsLiveEightEvaluations) {
  // Twelve evaluations in all: the first context is replaced at the second, x6 covers 3 to 8, x1
  // is the ninth and x3 covers 10 to 12. The eighth after the replacement is the tenth, so the
  // destroy line must follow the tenth result.
  const std::vector<std::string> steady =
      RunCase({"fsr3", "fsr3/>2560x1440", "x6", "x1", "x3"}, "query=1");
  // Create lines are cut to 24 characters, which keeps the number and one letter of what follows,
  // as in "ffx: create upscale #1 f". Sizes and flags are left to the other tests.
  std::vector<std::string> events;
  for (const std::string& line : steady)
    if (line.rfind("ffx: create", 0) == 0 || line.rfind("ffx: destroy", 0) == 0 ||
        line.rfind("fsr3", 0) == 0)
      events.push_back(line.rfind("ffx: create", 0) == 0 ? line.substr(0, 24) : line);
  // Each call's result comes before the stand-in's trace of it.
  const std::string same = "fsr3/>2560x1440 1";
  // The seven results between the second create and the destroy's own evaluation are the frames
  // the retired context outlives. Changing the retirement period would move the destroy line
  // within this list.
  EXPECT_EQ(events, (std::vector<std::string>{"fsr3 1", "ffx: create upscale #1 f", same,
                                              "ffx: create upscale #2 f", same, same, same, same,
                                              same, same, same,
                                              // the eighth evaluation after the replacement
                                              same, "ffx: destroy #1", same, same}));

  // The output widths run from 1920 to 1931, so each call differs from the one before and needs a
  // new context.
  std::vector<std::string> calls;
  for (int i = 0; i < 12; ++i) calls.push_back("fsr3/>" + std::to_string(1920 + i) + "x1080");
  const std::vector<std::string> churn = RunCase(calls, "query=1");
  const std::vector<std::string> destroys = Only(churn, "ffx: destroy");
  // Contexts 1..12 made at evaluations 1..12; context k (retired at evaluation k + 1) goes at
  // evaluation k + 9, so by the twelfth contexts 1 to 3 are gone, in order.
  EXPECT_EQ(destroys, (std::vector<std::string>{"ffx: destroy #1", "ffx: destroy #2",
                                                "ffx: destroy #3"}));
  // Zero doubles as "not found", which works because the child's output starts with a log line and
  // never with a destroy.
  size_t position = 0;
  for (size_t i = 0; i < churn.size(); ++i)
    if (churn[i] == "ffx: destroy #1") position = i;
  // An ASSERT rather than an EXPECT, since the lines below index position - 1, which would wrap
  // round at zero.
  ASSERT_GT(position, 0u);
  // Destroyed at the start of the tenth evaluation (its trace follows the call's result), before
  // that evaluation's own new context.
  EXPECT_EQ(churn[position - 1], "fsr3/>1929x1080 1");
  // The 24 characters take in the space after the number, so the whole of "#10" is compared.
  EXPECT_EQ(churn[position + 1].substr(0, 24), "ffx: create upscale #10 ");
}

// A failed creation ends FSR for the process after one line; so does an exception out of the
// runtime. Dispatch failures are logged three times and fail their frame only.
TEST(FsrUpscale, FailuresDisableOrFailTheFrame) {
  EXPECT_EQ(RunCase({"fsr3", "fsr3", "fsr4/>2560x1440"}, "query=1;create=-2147483645"),
            (std::vector<std::string>{
                "log: fsr3: new context (first context): 1280x720 -> 1920x1080",
                "log: fsr3: create failed (-2147483645): amd_fidelityfx_*_dx12.dll missing?",
                "fsr3 0", "ffx: create upscale failed 2147483651", "fsr3 0",
                "log: fsr: FSR 4 off by default, using FSR 3 (MOVRA_FSR4=1 to try it)",
                "fsr4/>2560x1440 0"}));
  EXPECT_EQ(RunCase({"fsr3", "fsr3"}, "query=1;create=throw"),
            (std::vector<std::string>{
                "log: fsr3: new context (first context): 1280x720 -> 1920x1080",
                "log: fsr3: ffxCreateContext threw; the device is probably lost",
                "log: fsr3: create failed (1): amd_fidelityfx_*_dx12.dll missing?", "fsr3 0",
                "fsr3 0"}));
  // The second context's creation fails after a working first one.
  const std::vector<std::string> second =
      RunCase({"fsr3", "fsr3/>2560x1440", "fsr3"}, "query=1;create=0,7");
  // The creation results are used up in turn, 0 and then 7. The third call goes back to the size
  // that had worked and still fails, so the end of FSR does not depend on the size asked for.
  EXPECT_EQ(Only(second, "fsr3"),
            (std::vector<std::string>{"fsr3 1", "fsr3/>2560x1440 0", "fsr3 0"}));
  // The whole list is compared, so this also checks that the third call does not log the failure
  // again.
  EXPECT_EQ(Only(second, "log: fsr3: create failed"),
            std::vector<std::string>{
                "log: fsr3: create failed (7): amd_fidelityfx_*_dx12.dll missing?"});

  // Six results are scripted for the first call and its five repeats. The seventh call comes after
  // the list has run out, and it succeeds too.
  const std::vector<std::string> dispatch =
      RunCase({"fsr3", "x5", "fsr3/r"}, "query=1;dispatch=4,5,6,7,8,0");
  // Codes 7 and 8 fail as well but are past the limit of three lines.
  EXPECT_EQ(Only(dispatch, "log: fsr3: dispatch"),
            (std::vector<std::string>{"log: fsr3: dispatch failed (4)",
                                      "log: fsr3: dispatch failed (5)",
                                      "log: fsr3: dispatch failed (6)"}));
  // Five failed frames are followed by two good ones, which shows that a dispatch error, unlike a
  // creation error, does not end FSR.
  EXPECT_EQ(Only(dispatch, "fsr3"),
            (std::vector<std::string>{"fsr3 0", "fsr3 0", "fsr3 0", "fsr3 0", "fsr3 0", "fsr3 1",
                                      "fsr3/r 1"}));
  // The one context is kept through all the failures; a second create line would mean that a
  // failed dispatch had thrown it away.
  EXPECT_EQ(Only(dispatch, "ffx: create").size(), 1u);

  // An exception in a dispatch is harsher than an error code: the third call returns 0 with no log
  // line and no trace, so FSR has ended for the process.
  EXPECT_EQ(RunCase({"fsr3", "fsr3", "fsr3"}, "query=1;dispatch=0,throw"),
            (std::vector<std::string>{
                "log: fsr3: new context (first context): 1280x720 -> 1920x1080",
                "log: fsr3: context ready", "fsr3 1",
                "ffx: create upscale #1 flags 0x28 1280x720 -> 1920x1080 default version",
                "ffx: dispatch upscale #1 1280x720 -> 1920x1080 reset 0: 0",
                "log: fsr3: ffxDispatch threw; the device is probably lost",
                "log: fsr3: dispatch failed (1)", "fsr3 0", "fsr3 0"}));
}

// What reaches the loader: the creation chain, and the dispatch with its resources described.
MOVRA_CHILD(fsr_dispatch_description) {
  // No sink is set here; the expected output holds only the lines this child prints itself.
  Export<MovraUpscalersSetLogFn>(Plugin(), "MovraUpscalersSetLog")(nullptr);
  // The fakes are locals of the child and must outlive the evaluation and the printing below,
  // which compares their addresses and reads their counts. Depth and output allow unordered access
  // and the rest do not, so that the usage field has both cases to show.
  FakeResource colour(Texture(1280, 720, DXGI_FORMAT_R16G16B16A16_FLOAT));
  FakeResource depth(Texture(1280, 720, DXGI_FORMAT_R32_FLOAT,
                             D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS));
  FakeResource motion(Texture(1280, 720, DXGI_FORMAT_R16G16_FLOAT));
  FakeResource output(Texture(1920, 1080, DXGI_FORMAT_R16G16B16A16_FLOAT,
                              D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS));
  FakeResource reactive(Texture(1280, 720, DXGI_FORMAT_R8_UNORM));
  const bool withReactive = argc > 0 && std::strcmp(argv[0], "reactive") == 0;
  // The order is the one Evaluate reads: colour, depth, motion vectors, output, reactive.
  ID3D12Resource* resources[5] = {&colour, &depth, &motion, &output,
                                  withReactive ? &reactive : nullptr};
  // One call sets HDR, reset and a sharpness of 40 hundredths, which must arrive as flag 0x1 in
  // the creation, reset 1, and sharpening on at 0.4.
  const bool ok = Evaluate("fsr3/h1/r/s40", resources);
  FfxUpscaleCreateDesc create;
  FfxBackendDx12Desc backend;
  uint64_t version = 0;
  FfxUpscaleDispatchDesc d;
  Export<void (*)(FfxUpscaleCreateDesc*, FfxBackendDx12Desc*, uint64_t*, FfxUpscaleDispatchDesc*)>(
      Standin(), "MovraFfxStandinLastUpscale")(&create, &backend, &version, &d);
  std::printf("ok %d\n", ok ? 1 : 0);
  // Pointers are printed as 0 or 1 because addresses change from run to run. The 64-bit values are
  // cast to match %llx and %llu. Types and flags are in hex, so "flags 29" in the expected text is
  // 0x29.
  std::printf("create %llx flags %x %ux%u %ux%u message %d backend %llx device %d version %llu\n",
              static_cast<unsigned long long>(create.header.type), create.flags,
              create.maxRenderSize.width, create.maxRenderSize.height, create.maxUpscaleSize.width,
              create.maxUpscaleSize.height, create.message != nullptr,
              static_cast<unsigned long long>(backend.header.type), backend.device != nullptr,
              static_cast<unsigned long long>(version));
  // The pointer is compared in the child, as it means nothing to the parent. An absent resource is
  // expected as null, so it too prints "same", followed by zeros.
  auto resource = [](const char* name, const FfxResource& r, const FakeResource* expected) {
    std::printf("%s %s type %u format %u %ux%ux%u mips %u usage %u state %u\n", name,
                r.resource == expected ? "same" : "other", r.description.type,
                r.description.format, r.description.width, r.description.height,
                r.description.depth, r.description.mipCount, r.description.usage, r.state);
  };
  resource("colour", d.colour, &colour);
  resource("depth", d.depth, &depth);
  resource("motion", d.motionVectors, &motion);
  // Evaluate has no input for exposure or for transparency, so both must reach the loader as empty
  // records.
  resource("exposure", d.exposure, nullptr);
  resource("reactive", d.reactive, withReactive ? &reactive : nullptr);
  resource("transparency", d.transparencyAndComposition, nullptr);
  resource("output", d.output, &output);
  std::printf("dispatch %llx list %d jitter %g %g scale %g %g render %ux%u upscale %ux%u\n",
              static_cast<unsigned long long>(d.header.type), d.commandList != nullptr,
              d.jitterOffset.x, d.jitterOffset.y, d.motionVectorScale.x, d.motionVectorScale.y,
              d.renderSize.width, d.renderSize.height, d.upscaleSize.width, d.upscaleSize.height);
  std::printf("sharpen %u %g frame %g exposure %g reset %u camera %g %g %g %g flags %u\n",
              d.enableSharpening, d.sharpness, d.frameTimeDeltaMs, d.preExposure, d.reset,
              d.cameraNear, d.cameraFar, d.cameraFovAngleVertical, d.viewSpaceToMetersFactor,
              d.flags);
  // Each fake should be back at a count of 1, which shows that the plug-in holds no reference
  // after the call. The reactive one is printed even when it was not passed in.
  std::printf("references %lu %lu %lu %lu %lu\n", colour.references(), depth.references(),
              motion.references(), output.references(), reactive.references());
  return 0;
}

TEST(FsrUpscale, DispatchDescribesItsResources) {
  // The two runs differ in the reactive mask alone, so every other expected line is shared.
  for (const bool withReactive : {false, true}) {
    const movratest::ChildResult child = movratest::RunChild(
        "fsr_dispatch_description", {withReactive ? "reactive" : "none"},
        {{"MOVRA_FFX_SCRIPT", "versions=5:FSR 3.1.4"}, {"MOVRA_FSR4", std::nullopt},
         {"MOVRA_FSR_VERSION", std::nullopt}});
    // An ASSERT ends the test at once, since the output of a child that failed is not worth
    // comparing.
    ASSERT_EQ(child.exitCode, 0) << child.out << child.err;
    // Inputs are described with state 4 and the output with state 2. Usage is 2 for the two
    // textures that allow unordered access. A missing reactive mask has state 0 as well, not the 4
    // of a present one.
    const std::vector<std::string> expected = {
        "ok 1",
        "create 10000 flags 29 1280x720 1920x1080 message 0 backend 2 device 1 version 5",
        "colour same type 2 format 4 1280x720x1 mips 1 usage 0 state 4",
        "depth same type 2 format 28 1280x720x1 mips 1 usage 2 state 4",
        "motion same type 2 format 18 1280x720x1 mips 1 usage 0 state 4",
        "exposure same type 0 format 0 0x0x0 mips 0 usage 0 state 0",
        withReactive ? "reactive same type 2 format 25 1280x720x1 mips 1 usage 0 state 4"
                     : "reactive same type 0 format 0 0x0x0 mips 0 usage 0 state 0",
        "transparency same type 0 format 0 0x0x0 mips 0 usage 0 state 0",
        "output same type 2 format 4 1920x1080x1 mips 1 usage 2 state 2",
        "dispatch 10001 list 1 jitter 0.25 -0.5 scale 1280 720 render 1280x720 upscale 1920x1080",
        "sharpen 1 0.4 frame 16.5 exposure 1 reset 1 camera 0.1 10000 1 1 flags 0",
        "references 1 1 1 1 1"};
    EXPECT_EQ(movratest::Lines(child.out), expected) << withReactive;
  }
}

// The resource record on its own: types, formats and usage.
TEST(FsrResource, DescribesTypeFormatAndUsage) {
  // Only what can differ from the D3D12 description is listed. Height and mip count are compared
  // with the description itself.
  struct Case {
    D3D12_RESOURCE_DESC desc;
    uint32_t type, format, width, depth, usage;
  };
  // A 2D array of six slices becomes type 3, but one of five stays type 2 with its depth kept. The
  // buffer of 2^33 bytes is capped at UINT32_MAX rather than cut to its low 32 bits, which would
  // be 0. Usage adds up: 2 for unordered access, 4 for a depth format, 32 more with stencil, so
  // D16 with unordered access is 6 and D24S8 is 36. R32_FLOAT shares format 28 with D32_FLOAT but
  // has usage 0. Formats without a counterpart give 0.
  const Case cases[] = {
      {Texture(1280, 720, DXGI_FORMAT_R8G8B8A8_UNORM), 2, 10, 1280, 1, 0},
      {Texture(64, 64, DXGI_FORMAT_R32G32B32A32_FLOAT, D3D12_RESOURCE_FLAG_NONE,
               D3D12_RESOURCE_DIMENSION_TEXTURE2D, 6),
       3, 3, 64, 6, 0},
      {Texture(64, 64, DXGI_FORMAT_R16G16B16A16_FLOAT, D3D12_RESOURCE_FLAG_NONE,
               D3D12_RESOURCE_DIMENSION_TEXTURE2D, 5),
       2, 4, 64, 5, 0},
      {Texture(256, 1, DXGI_FORMAT_R8_UNORM, D3D12_RESOURCE_FLAG_NONE,
               D3D12_RESOURCE_DIMENSION_TEXTURE1D),
       1, 25, 256, 1, 0},
      {Texture(32, 32, DXGI_FORMAT_R11G11B10_FLOAT, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS,
               D3D12_RESOURCE_DIMENSION_TEXTURE3D, 8),
       4, 16, 32, 8, 2},
      {Texture(1ull << 33, 1, DXGI_FORMAT_UNKNOWN, D3D12_RESOURCE_FLAG_NONE,
               D3D12_RESOURCE_DIMENSION_BUFFER),
       0, 0, UINT32_MAX, 1, 0},
      {Texture(1280, 720, DXGI_FORMAT_D32_FLOAT_S8X24_UINT), 2, 28, 1280, 1, 36},
      {Texture(1280, 720, DXGI_FORMAT_D24_UNORM_S8_UINT), 2, 0, 1280, 1, 36},
      {Texture(1280, 720, DXGI_FORMAT_D32_FLOAT), 2, 28, 1280, 1, 4},
      {Texture(1280, 720, DXGI_FORMAT_D16_UNORM, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS), 2,
       23, 1280, 1, 6},
      {Texture(1280, 720, DXGI_FORMAT_R32_FLOAT), 2, 28, 1280, 1, 0},
      {Texture(1280, 720, DXGI_FORMAT_B8G8R8A8_UNORM), 2, 14, 1280, 1, 0},
      {Texture(1280, 720, DXGI_FORMAT_BC1_UNORM), 2, 0, 1280, 1, 0},
      {Texture(1280, 720, static_cast<DXGI_FORMAT>(130)), 2, 0, 1280, 1, 0},
  };
  for (const Case& c : cases) {
    FakeResource resource(c.desc);
    // The state is the caller's choice and is handed through unchanged, which the check for 2
    // below confirms.
    const FfxResource r = quab2gpu::DescribeFfxResource(&resource, 2);
    EXPECT_EQ(r.resource, &resource);
    EXPECT_EQ(r.description.type, c.type) << c.desc.Format;
    EXPECT_EQ(r.description.format, c.format) << c.desc.Format;
    EXPECT_EQ(r.description.width, c.width) << c.desc.Format;
    EXPECT_EQ(r.description.height, c.desc.Height) << c.desc.Format;
    EXPECT_EQ(r.description.depth, c.depth) << c.desc.Format;
    EXPECT_EQ(r.description.mipCount, c.desc.MipLevels) << c.desc.Format;
    EXPECT_EQ(r.description.usage, c.usage) << c.desc.Format;
    EXPECT_EQ(r.state, 2u);
    // Describing a resource must not leave a reference behind.
    EXPECT_EQ(resource.references(), 1u);
  }
  // A null resource is allowed: type and width are zero, but the state passed in is still kept.
  const FfxResource none = quab2gpu::DescribeFfxResource(nullptr, 4);
  EXPECT_EQ(none.resource, nullptr);
  EXPECT_EQ(none.description.type, 0u);
  EXPECT_EQ(none.description.width, 0u);
  EXPECT_EQ(none.state, 4u);
  // The published examples of the DXGI correspondence.
  const std::pair<int, int> examples[] = {{2, 3},   {10, 4}, {28, 10}, {41, 28},
                                          {20, 28}, {40, 28}, {0, 0},   {92, 0}};
  // This calls the format mapping directly, without a resource. Several inputs may share one
  // result: 20, 40 and 41 all give 28. Both 0 and 92 give 0.
  for (const auto& [dxgi, ffx] : examples)
    EXPECT_EQ(quab2gpu::FfxSurfaceFormat(static_cast<DXGI_FORMAT>(dxgi)),
              static_cast<uint32_t>(ffx))
        << dxgi;
}

}  // namespace
