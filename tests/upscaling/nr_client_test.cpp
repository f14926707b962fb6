// The neural-rendering plug-in's client as a game process meets it: each case is a child
// process started from a folder that holds a link of this program and, as movra-nr.dll, one of
// the fake plug-ins of tests/standins/, the build's own movra-nr.dll (with or without the
// runtime stand-in beside it), a file that is no program, or nothing, since the plug-in is
// looked for once per process beside the module.
#include "upscaling/nr_client.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "support/case_files.h"
#include "support/child_process.h"

namespace {

using namespace quab2gpu;

// Arguments: "load", or "evaluate:N" (N passes); prints "<argument> <last result>" for each.
MOVRA_CHILD(nr_calls) {
  int stand = 0;
  // Both pointers only have to be non-null: the full fake's start line is expected to read "device
  // set queue set", and a null here would change it.
  ID3D12Device* device = reinterpret_cast<ID3D12Device*>(&stand);  // never touched
  ID3D12CommandQueue* queue = reinterpret_cast<ID3D12CommandQueue*>(&stand);
  for (int i = 0; i < argc; ++i) {
    const std::string call = argv[i];
    // Stays false for an argument that is neither form, and for an evaluate with a count of zero,
    // so both print 0.
    bool result = false;
    if (call == "load") {
      result = LoadNrPlugin(device, queue);
    } else if (call.rfind("evaluate:", 0) == 0) {
      // The rest stays zeroed. The 64 by 32 size comes back in the expected lines, such as
      // "running at 64x32" and "CreateFeature 18 64x32", so changing it here means changing the
      // table too.
      NrInputs inputs{};
      inputs.kind = 1;
      inputs.width = 64;
      inputs.height = 32;
      // Skips the nine characters of "evaluate:", so "evaluate:10" gives 10. atoi yields 0 when no
      // digits follow, and then no pass runs.
      const int n = std::atoi(call.c_str() + 9);
      // Each pass overwrites the result, so a failure followed by a success prints 1. Failures
      // along the way show only in the log lines.
      for (int k = 0; k < n; ++k) result = CallNrEvaluate(&inputs);
    }
    std::printf("%s %d\n", call.c_str(), result ? 1 : 0);
  }
  // A refused load or a failed pass still exits with 0; the parent reads those from the printed
  // lines and takes another exit code as the child itself having broken.
  return 0;
}

using movratest::LinesOf;
using movratest::PlaceFileAt;
using movratest::TestProgram;

// What lies beside the program as movra-nr.dll, and beside that as nvngx_dlssnr.dll.
enum class Beside { kNothing, kNoProgram, kFake, kBuilt };
// kNotARuntime puts the full fake plug-in under the runtime's name: a DLL that loads but lacks the
// export the built plug-in asks for, which is a different failure from having no file there.
enum class Runtime { kNone, kStandIn, kNotARuntime };

// Fills the case's folder and returns it. `fake` names a subfolder of the fakes and is read only
// for kFake, where it must not be null; the other cases pass nullptr.
std::filesystem::path MakeCase(const std::string& name, Beside beside, const char* fake,
                               Runtime runtime) {
  const std::filesystem::path folder = movratest::ProgramCase(MOVRA_TEST_CASES_DIR, name);
  const std::filesystem::path plugin = folder / "movra-nr.dll";
  // kNothing matches no branch, so no plug-in is placed.
  if (beside == Beside::kNoProgram) {
    movratest::WriteNoProgram(plugin);
  } else if (beside == Beside::kFake) {
    PlaceFileAt(std::filesystem::path(MOVRA_TEST_NR_FAKES_DIR) / fake / "movra-nr.dll", plugin);
  } else if (beside == Beside::kBuilt) {
    PlaceFileAt(MOVRA_TEST_NR_PLUGIN, plugin);
  }
  // Chosen apart from the plug-in, so the built plug-in can be tried with a runtime, without one,
  // or with a wrong one.
  if (runtime == Runtime::kStandIn)
    PlaceFileAt(MOVRA_TEST_NR_STANDIN, folder / "nvngx_dlssnr.dll");
  else if (runtime == Runtime::kNotARuntime)
    PlaceFileAt(std::filesystem::path(MOVRA_TEST_NR_FAKES_DIR) / "full" / "movra-nr.dll",
              folder / "nvngx_dlssnr.dll");
  return folder;
}


const char* kNotFound = "nr: movra-nr.dll not found beside the renderer: neural rendering off";
const char* kReady = "nr: movra-nr.dll ready";
const char* kCouldNotStart =
    "nr: movra-nr.dll could not start (see its lines above): neural rendering off";
// Expected once even where the child loads twice, which shows that the second load does not start
// the plug-in again.
const char* kFakeInit = "nr: fake: init version 1 device set queue set";
const char* kPassFailed = "nr: the plugin's pass failed this frame (frame kept as it was)";

// One row of the table: `calls` are the child's arguments and `results` its output, one line per
// call. Rows are filled by position, so one that sets `env` but expects no trace writes {} for
// `runtimeCalls`; that empty list is still compared.
struct ClientCase {
  const char* name;
  Beside beside;
  const char* fake;
  Runtime runtime;
  std::vector<std::string> calls;
  std::vector<std::string> results;
  std::vector<std::string> log = {};           // "nr: " lines
  std::vector<std::string> runtimeCalls = {};  // the stand-in's trace
  movratest::EnvChanges env = {};
};

std::vector<ClientCase> Cases() {
  // The second load and the pass after it check that the outcome is remembered: a refused plug-in
  // gives 0 three times, yet its log lines are expected only once.
  const std::vector<std::string> twice = {"load", "load", "evaluate:1"};
  const std::vector<std::string> refused = {"load 0", "load 0", "evaluate:1 0"};
  // The order within each log list counts. A plug-in's own lines come before the client's ready or
  // could-not-start line, while the size line follows it, because the feature is created at the
  // first pass. So with create=BAD0000D the load still gives 1 and the three passes give 0, with
  // the create error logged once and the pass failure three times. Likewise "evaluate:2" traces
  // one CreateFeature and two EvaluateFeature calls.
  return {
      {"nothing_beside", Beside::kNothing, nullptr, Runtime::kNone, twice, refused, {kNotFound}},
      {"no_program",
       Beside::kNoProgram,
       nullptr,
       Runtime::kNone,
       twice,
       refused,
       {"nr: movra-nr.dll could not be loaded (Windows error 193): neural rendering off"}},
      {"missing_import",
       Beside::kFake,
       "missing_import",
       Runtime::kNone,
       twice,
       refused,
       {"nr: movra-nr.dll could not be loaded (Windows error 126: a DLL it needs is missing): "
        "neural rendering off"}},
      {"version_2",
       Beside::kFake,
       "version2",
       Runtime::kNone,
       twice,
       refused,
       {"nr: movra-nr.dll is for plugin version 2, this renderer has 1: ignored"}},
      {"no_evaluate",
       Beside::kFake,
       "no_evaluate",
       Runtime::kNone,
       twice,
       refused,
       {"nr: movra-nr.dll does not export MovraNrVersion / MovraNrInit / MovraNrEvaluate: "
        "ignored"}},
      {"start_fails",
       Beside::kFake,
       "full",
       Runtime::kNone,
       twice,
       refused,
       {kFakeInit, kCouldNotStart},
       {},
       {{"FAKE_NR_INIT", "0"}}},
      {"ready", Beside::kFake, "full", Runtime::kNone, twice,
       {"load 1", "load 1", "evaluate:1 1"}, {kFakeInit, kReady}},
      // Ten failing passes: three lines, and the plug-in stays ready.
      {"passes_fail",
       Beside::kFake,
       "full",
       Runtime::kNone,
       {"load", "evaluate:10"},
       {"load 1", "evaluate:10 0"},
       {kFakeInit, kReady, kPassFailed, kPassFailed, kPassFailed},
       {},
       {{"FAKE_NR_EVALUATE", "0"}}},
      // The build's plug-in over the runtime stand-in.
      {"built_with_runtime",
       Beside::kBuilt,
       nullptr,
       Runtime::kStandIn,
       {"load", "evaluate:2"},
       {"load 1", "evaluate:2 1"},
       {"nr: dlss5: nvngx_dlssnr.dll loaded", kReady, "nr: dlss5: running at 64x32 (fast model)"},
       {"nvngx stand-in: Init_Ext application 104857611 sdk 15 device set",
        "nvngx stand-in: CreateFeature 18 64x32 preset 2", "nvngx stand-in: EvaluateFeature 1",
        "nvngx stand-in: EvaluateFeature 1"},
       {{"MOVRA_NR_RUNTIME_TRACE", "1"}}},
      {"built_full_preset",
       Beside::kBuilt,
       nullptr,
       Runtime::kStandIn,
       {"load", "evaluate:1"},
       {"load 1", "evaluate:1 1"},
       {"nr: dlss5: nvngx_dlssnr.dll loaded", kReady, "nr: dlss5: running at 64x32 (full model)"},
       {},
       {{"MOVRA_NR_PRESET", "1"}}},
      {"built_without_runtime",
       Beside::kBuilt,
       nullptr,
       Runtime::kNone,
       twice,
       refused,
       {"nr: dlss5: nvngx_dlssnr.dll not found beside tq5.exe: DLSS 5 off (it comes with the "
        "game: reinstall or update)",
        kCouldNotStart}},
      {"built_runtime_fails",
       Beside::kBuilt,
       nullptr,
       Runtime::kStandIn,
       twice,
       refused,
       {"nr: dlss5: nvngx_dlssnr.dll could not start (PlatformError, BAD00002)", kCouldNotStart},
       {},
       {{"MOVRA_NR_RUNTIME_SCRIPT", "init=BAD00002"}}},
      {"built_create_fails",
       Beside::kBuilt,
       nullptr,
       Runtime::kStandIn,
       {"load", "evaluate:3"},
       {"load 1", "evaluate:3 0"},
       {"nr: dlss5: nvngx_dlssnr.dll loaded", kReady,
        "nr: dlss5: could not start at 64x32: OutOfGPUMemory (BAD0000D)", kPassFailed,
        kPassFailed, kPassFailed},
       {},
       {{"MOVRA_NR_RUNTIME_SCRIPT", "create=BAD0000D"}}},
      {"built_not_a_runtime",
       Beside::kBuilt,
       nullptr,
       Runtime::kNotARuntime,
       twice,
       refused,
       {"nr: dlss5: nvngx_dlssnr.dll has no NVSDK_NGX_D3D12_Init_Ext export (not a DLSS 5 "
        "runtime?)",
        kCouldNotStart}},
  };
}

TEST(NrClient, LoadsStartsAndForwardsByWhatLiesBeside) {
  for (const ClientCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    const auto folder = MakeCase(c.name, c.beside, c.fake, c.runtime);
    // Starts the variables that steer the fakes and the built plug-in as unset, so that a value
    // left in the tester's own environment cannot change a case.
    movratest::EnvChanges env = {{"FAKE_NR_INIT", std::nullopt},
                                 {"FAKE_NR_EVALUATE", std::nullopt},
                                 {"MOVRA_NR_RUNTIME_SCRIPT", std::nullopt},
                                 {"MOVRA_NR_RUNTIME_TRACE", std::nullopt},
                                 {"MOVRA_NR_PRESET", std::nullopt}};
    // The row's values go after the unset entries, so that in order the row has the last word on a
    // variable named in both.
    env.insert(env.end(), c.env.begin(), c.env.end());
    // The path is that of the link inside the case folder, not of this running program, because
    // the plug-in is looked for beside the module.
    const auto result = movratest::RunChildFrom((folder / TestProgram().filename()).wstring(),
                                                "nr_calls", c.calls, env);
    // Ends the whole test, so the rows after a broken child do not run; the comparisons below let
    // the loop go on.
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(LinesOf(result.out, "", false), c.results);
    EXPECT_EQ(LinesOf(result.err, "nr: ", true), c.log) << result.err;
    EXPECT_EQ(LinesOf(result.err, "nvngx stand-in: ", false), c.runtimeCalls) << result.err;
  }
}

// Windows gives error 126 both when the DLL itself is absent and when one it imports is, so the
// second argument decides between the two texts: false gives the not-found line, true the
// missing-DLL one.
TEST(NrClient, LoadFailureLines) {
  EXPECT_EQ(NrLoadFailureLine(126, false), kNotFound);
  EXPECT_EQ(NrLoadFailureLine(126, true),
            "nr: movra-nr.dll could not be loaded (Windows error 126: a DLL it needs is "
            "missing): neural rendering off");
  EXPECT_EQ(NrLoadFailureLine(5, true),
            "nr: movra-nr.dll could not be loaded (Windows error 5): neural rendering off");
  // False matters only together with 126: error 2 keeps the general line with its number.
  EXPECT_EQ(NrLoadFailureLine(2, false),
            "nr: movra-nr.dll could not be loaded (Windows error 2): neural rendering off");
}

}  // namespace
