// The neural pass as the scene step runs it with the build's movra-nr.dll: a child process,
// started from a folder that holds a link of this program, the plug-in and (or not) the runtime
// stand-in beside it, runs the scene step for a few frames on Wine's device over a fake temporal
// upscaler; the pass runs once after each successful upscale, and not at all without a runtime.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "common/config.h"
#include "renderer/upscaler_frame.h"
#include "support/case_files.h"
#include "support/child_process.h"
#include "upscaling/temporal_scene.h"
#include "upscaling/upscale_fixture.h"

namespace {

using namespace quab2gpu;

bool& UpscaleOk() {
  static bool ok = true;
  return ok;
}

// The scene step over a fake FSR 3 whose answer each argument gives ("ok" or "fail"), with the
// system's neural pass; prints "<argument> <MOVRA_ACTIVE>" after each frame.
struct SceneFrames : movratest::UpscaleFixture {
  void TestBody() override {}
  int RunFrames(int argc, char** argv) {
    SetUp();
    if (!fixture.failure.empty() || !CreateTemporalTargets(fixture.device, 64, 32)) return 2;
    SceneStepCalls calls = SystemSceneStepCalls();
    calls.fsr3Evaluate = [](ID3D12Device*, ID3D12GraphicsCommandList*, const UpscaleSizes*,
                            const UpscaleInputs*, float) { return UpscaleOk(); };
    calls.frameGenKind = [] { return 0u; };
    calls.upscaleImageFsr1 = [](DrawContext&, uint32_t) {};
    calls.rescaleSceneDepth = [](DrawContext&, float) {};
    InstallSceneStepCalls(calls);
    GetConfig().upscaler = kUpscalerFsr3;
    GetConfig().upscalerQuality = 1;
    GetConfig().neuralRendering = 1;
    const movratest::SmallImage image{0x1C000000, 64, 32, 32, 16};
    for (int i = 0; i < argc; ++i) {
      UpscaleOk() = std::string(argv[i]) == "ok";
      Make(image);
      Open();
      TemporalFrameState& temporal = TemporalFrame();
      temporal.temporal = 1;
      temporal.upscalePending = 1;
      temporal.sceneStepRan = 0;
      SetRenderScaleFactor(0.5f);
      TemporalUpscaleScene(fixture.context, image.address);
      const char* active = std::getenv("MOVRA_ACTIVE");
      std::printf("%s %s\n", argv[i], active ? active : "");
      std::fflush(stdout);
      fixture.FinishFrame();
      open_ = false;
    }
    ReleaseTemporalTargets();
    return 0;
  }
};

MOVRA_CHILD(nr_scene_frames) {
  SceneFrames frames;
  return frames.RunFrames(argc, argv);
}

using movratest::LinesOf;
using movratest::PlaceFileAt;
using movratest::TestProgram;

std::filesystem::path MakeCase(const std::string& name, bool runtime) {
  const std::filesystem::path folder = movratest::ProgramCase(MOVRA_TEST_CASES_DIR, name);
  // The Direct3D 12 proxy the device of the test tree comes through.
  PlaceFileAt(TestProgram().parent_path() / "d3d12.dll", folder / "d3d12.dll");
  PlaceFileAt(MOVRA_TEST_NR_PLUGIN, folder / "movra-nr.dll");
  if (runtime) PlaceFileAt(MOVRA_TEST_NR_STANDIN, folder / "nvngx_dlssnr.dll");
  return folder;
}


const movratest::EnvChanges kEnv = {{"MOVRA_NR_RUNTIME_TRACE", "1"},
                                    {"MOVRA_NR_RUNTIME_SCRIPT", std::nullopt},
                                    {"MOVRA_NR_PRESET", std::nullopt},
                                    {"MOVRA_ACTIVE", std::nullopt}};

TEST(NrSceneStep, OneNeuralPassAfterEachSuccessfulUpscale) {
  const auto folder = MakeCase("scene_with_runtime", true);
  const auto result = movratest::RunChildFrom((folder / TestProgram().filename()).wstring(),
                                              "nr_scene_frames", {"ok", "fail", "ok", "ok"}, kEnv);
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(LinesOf(result.out, "", false),
            (std::vector<std::string>{"ok FSR Quality + NR", "fail FSR 1", "ok FSR Quality + NR",
                                      "ok FSR Quality + NR"}));
  EXPECT_EQ(LinesOf(result.err, "nr: ", true),
            (std::vector<std::string>{"nr: dlss5: nvngx_dlssnr.dll loaded",
                                      "nr: movra-nr.dll ready",
                                      "nr: dlss5: running at 64x32 (fast model)"}))
      << result.err;
  EXPECT_EQ(LinesOf(result.err, "nvngx stand-in: ", false),
            (std::vector<std::string>{
                "nvngx stand-in: Init_Ext application 104857611 sdk 15 device set",
                "nvngx stand-in: CreateFeature 18 64x32 preset 2",
                "nvngx stand-in: EvaluateFeature 1", "nvngx stand-in: EvaluateFeature 1",
                "nvngx stand-in: EvaluateFeature 1"}))
      << result.err;
}

TEST(NrSceneStep, WithoutTheRuntimeThePassStaysOff) {
  const auto folder = MakeCase("scene_without_runtime", false);
  const auto result = movratest::RunChildFrom((folder / TestProgram().filename()).wstring(),
                                              "nr_scene_frames", {"ok", "ok"}, kEnv);
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(LinesOf(result.out, "", false),
            (std::vector<std::string>{"ok FSR Quality", "ok FSR Quality"}));
  EXPECT_EQ(LinesOf(result.err, "nr: ", true),
            (std::vector<std::string>{
                "nr: dlss5: nvngx_dlssnr.dll not found beside tq5.exe: DLSS 5 off (it comes with "
                "the game: reinstall or update)",
                "nr: movra-nr.dll could not start (see its lines above): neural rendering off"}))
      << result.err;
  EXPECT_EQ(LinesOf(result.err, "nvngx stand-in: ", false), std::vector<std::string>{});
}

}  // namespace
