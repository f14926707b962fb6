/*
 * Checks what the renderer takes from environment variables when it loads, and the values its
 * global state starts with. Loading happens once in a process, so a test that needs a certain
 * environment starts a child with it; the child prints what it found and the parent searches that
 * text for an expected line. Cleared keeps variables set on the developer's machine out of the
 * child. The last test works in the test process itself, setting a live switch by name and putting
 * it back.
 */
#include "renderer/renderer_globals.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/switches.h"
#include "renderer/frame_counters.h"
#include "renderer/renderer.h"
#include "support/child_process.h"

namespace {

using movratest::ChildResult;
using movratest::EnvChanges;
using movratest::RunChild;

// What the load made of the environment the child was started with, one value a line.
MOVRA_CHILD(load_values) {
  // Taken before the variable changes below. The passes value is then printed from a second
  // LoadSwitches call, so reading the environment again would show passes 1 in cases that expect
  // 0.
  const quab2gpu::RendererLoadSwitches& load = quab2gpu::LoadSwitches();
  _putenv("MOVRA_GPU_PASSES=1");  // after load: no effect
  quab2gpu::RendererValues& values = quab2gpu::RendererGlobalValues();
  static quab2gpu::Switch perfReport("MOVRA_PERF");
  std::printf("shaders %d passes %d hlsl %d trace %llu perf %d debug %d optimise %d\n",
              load.gpuShaders, quab2gpu::LoadSwitches().gpuPasses, load.dumpHlsl,
              static_cast<unsigned long long>(load.traceDraws), load.perf, load.d3d12Debug,
              load.optimizeShaders);
  // Has to follow the load line directly: the two perf cases search for both lines as one string
  // with a newline between them.
  std::printf("perf report %d\n", perfReport.on ? 1 : 0);
  std::printf("fence %llu ready %d traced %llu unstable %lld changes %d saving %d\n",
              static_cast<unsigned long long>(values.nextFenceValue.load()), values.ready.load(),
              static_cast<unsigned long long>(quab2gpu::DrawTraceFrame()),
              static_cast<long long>(values.lastUnstableCheckFrame.load()),
              quab2gpu::RendererState().pipelineLibrary.libraryChanges.load(),
              quab2gpu::RendererState().pipelineLibrary.saving.load());
  std::printf("no render %d log skips %d no fetch bounds %d\n",
              quab2gpu::LiveSwitches().noRender.on ? 1 : 0,
              quab2gpu::LiveSwitches().logSkips.on ? 1 : 0,
              quab2gpu::LiveSwitches().noFetchBounds.on ? 1 : 0);
  return 0;
}

// Unsets each variable the child reports on, then appends the case's own. The tests count on the
// later entry for a name winning: MOVRA_GPU_SHADERS is first unset, then set to an empty string,
// and the child must see it as set.
EnvChanges Cleared(const EnvChanges& extra) {
  EnvChanges env;
  for (const char* name : {"MOVRA_GPU_SHADERS", "MOVRA_GPU_PASSES", "MOVRA_DUMP_HLSL",
                           "MOVRA_TRACE_DRAWS", "MOVRA_PERF", "MOVRA_D3D12_DEBUG",
                           "MOVRA_OPTIMIZE_SHADERS", "MOVRA_NO_RENDER", "MOVRA_LOG_SKIPS",
                           "MOVRA_NO_FETCH_BOUNDS"})
    env.emplace_back(name, std::nullopt);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

struct LoadCase {
  const char* name;
  // An empty string here means set but empty, which differs from unset: for the load switches,
  // being present is enough.
  EnvChanges env;
  const char* expected;  // a line of the child's output
};

TEST(RendererGlobals, SwitchesReadAtLoad) {
  const LoadCase cases[] = {
      {"nothing set", {}, "shaders 0 passes 0 hlsl 0 trace 0 perf 0 debug 0 optimise 0"},
      {"shaders imply passes", {{"MOVRA_GPU_SHADERS", ""}},
       "shaders 1 passes 1 hlsl 0 trace 0 perf 0 debug 0 optimise 0"},
      {"set means present, whatever the value",
       {{"MOVRA_GPU_PASSES", "0"}, {"MOVRA_DUMP_HLSL", ""}, {"MOVRA_D3D12_DEBUG", "0"},
        {"MOVRA_OPTIMIZE_SHADERS", ""}},
       "shaders 0 passes 1 hlsl 1 trace 0 perf 0 debug 1 optimise 1"},
      {"trace frame", {{"MOVRA_TRACE_DRAWS", "120"}},
       "shaders 0 passes 0 hlsl 0 trace 120 perf 0 debug 0 optimise 0"},
      {"trace frame not a number", {{"MOVRA_TRACE_DRAWS", "abc"}},
       "shaders 0 passes 0 hlsl 0 trace 0 perf 0 debug 0 optimise 0"},
      // An empty MOVRA_PERF turns the timers on but not the live report switch.
      {"empty perf", {{"MOVRA_PERF", ""}},
       "shaders 0 passes 0 hlsl 0 trace 0 perf 1 debug 0 optimise 0\nperf report 0"},
      {"perf", {{"MOVRA_PERF", "1"}},
       "shaders 0 passes 0 hlsl 0 trace 0 perf 1 debug 0 optimise 0\nperf report 1"},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own process, as the load switches are read once.
    const ChildResult result = RunChild("load_values", {}, Cleared(c.env));
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find(c.expected), std::string::npos) << result.out;
  }
}

TEST(RendererGlobals, InitialValues) {
  const ChildResult result = RunChild("load_values", {}, Cleared({}));
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // The next fence value starts at 1 because a new fence already stands at 0, and waiting for 0
  // would wait for nothing. The -1 lies outside the frame numbers, so it cannot be taken for a
  // check made in frame 0.
  EXPECT_NE(result.out.find("fence 1 ready 0 traced 0 unstable -1 changes 0 saving 0\n"),
            std::string::npos)
      << result.out;
}

TEST(RendererGlobals, LiveSwitchesStartFromTheEnvironmentAtLoad) {
  const ChildResult result = RunChild(
      "load_values", {}, Cleared({{"MOVRA_NO_RENDER", "1"}, {"MOVRA_LOG_SKIPS", ""}}));
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // A live switch needs a non-empty value.
  EXPECT_NE(result.out.find("no render 1 log skips 0 no fetch bounds 0\n"), std::string::npos)
      << result.out;
}

TEST(RendererGlobals, LiveSwitchesAreRegisteredAtLoad) {
  bool found = false;
  // The loop has no early exit; the or-assignment keeps a match found earlier.
  for (const auto& [name, on] : quab2gpu::ListSwitches()) found |= name == "MOVRA_WRITEBACK_8888_ONLY";
  EXPECT_TRUE(found);
  EXPECT_TRUE(quab2gpu::SetSwitch("MOVRA_NO_HUD_SQUEEZE", true));
  // Setting by name must reach the very object that LiveSwitches hands to the renderer, not a
  // copy.
  EXPECT_TRUE(quab2gpu::LiveSwitches().noHudSqueeze.on);
  // Put back because the switch belongs to the whole process and later tests would see it on.
  quab2gpu::SetSwitch("MOVRA_NO_HUD_SQUEEZE", false);
  EXPECT_FALSE(quab2gpu::LiveSwitches().noHudSqueeze.on);
}

}  // namespace
