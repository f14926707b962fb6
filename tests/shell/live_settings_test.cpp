// The settings the game changes while it runs, present by present. Each script runs in a child
// process: Config, the environment and the remembered texts are process-wide.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/config.h"
#include "jov/jovruntime.h"
#include "jovruntime/standin.h"
#include "shell/live_settings.h"
#include "support/child_process.h"

namespace quab2gpu {
namespace {

using movratest::RunChild;

// Child: runs a script. "var=NAME=TEXT" sets a host variable, "msaa=N" sets Config's sample
// count (as the renderer does once it took an anti-aliasing change), "present" applies the
// settings and prints one line of what they are now, then the host's new log lines.
MOVRA_CHILD(live_script) {
  jovstandin::SetHostLogger(true, 2);
  // Index of the first host line not yet looked at. It carries over between presents, so a line is
  // printed once, below the present that caused it, and the tests can rely on that placement.
  size_t logged = 0;
  int present = 0;
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("var=", 0) == 0) {
      // Variables the plug-in registers take the text through their own parse.
      size_t eq = arg.find('=', 4);
      if (!jov::cvar::SetFlagByName(arg.substr(4, eq - 4), arg.substr(eq + 1)))
        jovstandin::SetHostVariable(arg.substr(4, eq - 4), arg.substr(eq + 1));
    } else if (arg.rfind("msaa=", 0) == 0) {
      GetConfig().msaaSamples = static_cast<uint32_t>(std::atoi(arg.c_str() + 5));
    } else if (arg == "present" || arg == "present-wine") {
      // Whether Wine is present is passed in, so a script can test either behaviour on whatever
      // system runs it.
      ApplyLiveSettingsAs(nullptr, nullptr, arg == "present-wine");
      const Config& config = GetConfig();
      uint32_t width = 0, height = 0;
      // Taking a posted value also clears it, so a line reports what this present posted and not
      // what an earlier one left. A dash stands for no size.
      const bool sized = TakeOutputSize(&width, &height);
      // Read after the settings were applied, because applying them is what writes the variable.
      const char* preset = std::getenv("MOVRA_NR_PRESET");
      // The temporary string behind the size text lives until the end of this full statement, so
      // its c_str pointer is still good while printf runs.
      std::printf("%d: up=%u/%u nr=%u fg=%u cap=%u vsync=%u filter=%d aa=%d size=%s preset=%s\n",
                  ++present, config.upscaler, config.upscalerQuality, config.neuralRendering,
                  config.frameGeneration, config.frameRateCap, config.vsync,
                  CurrentTextureFiltering(), TakeAntiAliasing(),
                  sized ? (std::to_string(width) + "x" + std::to_string(height)).c_str() : "-",
                  preset ? preset : "unset");
      std::vector<std::string> lines = jovstandin::HostLogLines();
      // Lines of other origin are skipped but still counted as seen. The level prefix is cut off,
      // so the tests match from "quab2gpu: " on.
      for (; logged < lines.size(); ++logged)
        if (lines[logged].find("quab2gpu: ") != std::string::npos)
          std::printf("log: %s\n", lines[logged].substr(lines[logged].find("quab2gpu: ")).c_str());
    }
  }
  std::fflush(stdout);
  return 0;
}

// Starts a fresh child on each call, so scripts cannot see each other's settings. A bad exit code
// is recorded without stopping, and the output is still returned for the caller's own checks.
std::string Script(const std::vector<std::string>& steps, const movratest::EnvChanges& env = {}) {
  movratest::ChildResult child = RunChild("live_script", steps, env);
  EXPECT_EQ(child.exitCode, 0) << child.err;
  return child.out;
}

TEST(ApplyLiveSettings, UpscalerNamesFrameGenerationAndNeuralRendering) {
  const struct {
    std::vector<std::string> vars;
    // The state reads upscaler/quality, neural rendering, frame generation. Frame generation
    // without a chosen upscaler brings in dlaa, shown as 3/0, even when the upscaler is set to
    // off. With nothing on, the quality stays at 1. Names are case-sensitive, so "FSR_quality"
    // leaves upscaling off.
    const char* state;
    const char* line;
  } cases[] = {
      {{"var=vendra_upscaler=\"dlss_quality\""}, "up=3/1 nr=0 fg=0", "quab2gpu: upscaling dlss_quality\n"},
      {{"var=vendra_upscaler=off", "var=vendra_framegen=dlss"}, "up=3/0 nr=0 fg=2",
       "quab2gpu: upscaling dlaa, DLSS frame generation\n"},
      {{"var=vendra_framegen=on"}, "up=3/0 nr=0 fg=1", "quab2gpu: upscaling dlaa, FSR frame generation\n"},
      {{"var=vendra_upscaler=fsr_performance", "var=vendra_neural=full"}, "up=2/3 nr=1 fg=0",
       "quab2gpu: upscaling fsr_performance, neural rendering on\n"},
      {{"var=vendra_upscaler=FSR_quality"}, "up=0/1 nr=0 fg=0", "quab2gpu: upscaling off\n"},
      {{}, "up=0/1 nr=0 fg=0", "quab2gpu: upscaling off\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> steps = c.vars;
    steps.push_back("present");
    std::string out = Script(steps);
    SCOPED_TRACE(out);
    EXPECT_NE(out.find(c.state), std::string::npos);
    // The expected line includes its line break, so a message with something appended, such as a
    // second feature, does not match.
    EXPECT_NE(out.find("log: " + std::string(c.line)), std::string::npos);
  }
}

TEST(ApplyLiveSettings, UpscalerWaitsForAntiAliasingToTurnOff) {
  // The msaa steps play the renderer's part. The request made while 4 samples are active is
  // remembered: once the count drops to 1, the third present applies it without the variable being
  // set again.
  std::string out = Script({"msaa=4", "var=vendra_upscaler=fsr_quality", "present", "present",
                            "msaa=1", "present"});
  EXPECT_NE(out.find("1: up=0/1 "), std::string::npos) << out;
  // The start of the second present directly after the message shows that waiting is logged once
  // and not at each present.
  EXPECT_NE(out.find("log: quab2gpu: upscaling fsr_quality waits for anti-aliasing to turn off "
                     "(MSAA 4x is on)\n2: "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("2: up=0/1 "), std::string::npos) << out;
  EXPECT_NE(out.find("3: up=2/1 "), std::string::npos) << out;
  EXPECT_NE(out.find("log: quab2gpu: upscaling fsr_quality\n"), std::string::npos) << out;
}

TEST(ApplyLiveSettings, NeuralPresetIsWrittenAtEveryPresentUnlessTheUpscalerIsFixed) {
  // The preset is 1 for full and 2 for both on and off, so it is written even while neural
  // rendering is off.
  EXPECT_NE(Script({"var=vendra_neural=on", "present"}).find("preset=2"), std::string::npos);
  EXPECT_NE(Script({"var=vendra_neural=full", "present"}).find("preset=1"), std::string::npos);
  EXPECT_NE(Script({"var=vendra_neural=off", "present"}).find("preset=2"), std::string::npos);
  // The variable is removed from the child's environment, so "unset" in the output can only mean
  // that nothing wrote it. With the upscaler fixed from outside, the requests for dlaa and neural
  // rendering have no effect either.
  std::string fixed = Script({"var=vendra_neural=full", "var=vendra_upscaler=dlaa", "present"},
                             {{"QUAB2GPU_UPSCALER", "fsr1"}, {"MOVRA_NR_PRESET", std::nullopt}});
  EXPECT_NE(fixed.find("up=0/1 nr=0 fg=0"), std::string::npos) << fixed;
  EXPECT_NE(fixed.find("preset=unset"), std::string::npos) << fixed;
}

TEST(ApplyLiveSettings, FrameRateIsClampedAndActsOnlyOnAChange) {
  // The cap is held between 30 and 240. Text that is no number ends at the lower bound, as a rate
  // of 0 would.
  const struct {
    const char* rate;
    const char* vsync;
    const char* state;
  } cases[] = {
      {"500", "true", "cap=240 vsync=1"}, {"10", "true", "cap=30 vsync=1"},
      {"abc", "true", "cap=30 vsync=1"},  {"75", "false", "cap=75 vsync=0"},
  };
  for (const auto& c : cases) {
    std::string out = Script({std::string("var=vendra_frame_rate=") + c.rate,
                              std::string("var=vsync=") + c.vsync, "present"});
    EXPECT_NE(out.find(c.state), std::string::npos) << c.rate << "\n" << out;
  }
  // An empty rate changes nothing, even when vsync changes; the same texts log once.
  std::string out = Script({"var=vendra_frame_rate=72", "var=vsync=true", "present", "present",
                            "var=vendra_frame_rate=", "var=vsync=false", "present"});
  // Log lines are printed below their present, so "2: " right after the message proves that the
  // second present stayed silent.
  EXPECT_NE(out.find("log: quab2gpu: frame rate 72 (vsync true)\n2: "), std::string::npos) << out;
  // The empty rate holds back the vsync change made with it: the text now says false, yet vsync
  // stays 1 and the cap 72.
  EXPECT_NE(out.find("3: up=0/1 nr=0 fg=0 cap=72 vsync=1"), std::string::npos) << out;
  // Searching from the second present on leaves out the one legitimate message of the first.
  EXPECT_EQ(out.find("frame rate 72", out.find("2: ")), std::string::npos) << out;
}

TEST(ApplyLiveSettings, TextureFilteringFromTheOverride) {
  const struct {
    const char* text;
    // The trailing space ends the number, so "filter=1 " cannot match the 1 at the start of 16.
    const char* posted;
  } cases[] = {{"3", "filter=4 "}, {"0", "filter=0 "}, {"-1", "filter=-1 "},
               {"6", "filter=16 "}, {"1", "filter=1 "}};
  for (const auto& c : cases) {
    // The first present posts without a line; a later change posts and logs.
    std::string out = Script({"var=anisotropic_override=9", "present",
                              std::string("var=anisotropic_override=") + c.text, "present"});
    SCOPED_TRACE(out);
    EXPECT_NE(out.find("1: up=0/1 nr=0 fg=0 cap="), std::string::npos);
    EXPECT_NE(out.find(std::string("2: up=0/1 nr=0 fg=0")), std::string::npos);
    // The first present prints a filter field of its own, so the search begins at the second. In
    // the row with 6 both presents give 16, since 9 is past the top level too, and the change is
    // logged all the same.
    EXPECT_NE(out.substr(out.find("2: ")).find(c.posted), std::string::npos);
    EXPECT_NE(out.find("log: quab2gpu: texture filtering " + std::string(c.text) + " (live)"),
              std::string::npos);
    // Nothing about filtering may appear before the second present: the first one sets the
    // starting point.
    EXPECT_EQ(out.substr(0, out.find("2: ")).find("texture filtering"), std::string::npos);
  }
}

TEST(ApplyLiveSettings, AntiAliasingAndRenderSizePostOnlyAfterTheFirstPresent) {
  // The first present takes 4 samples and 1080p as the starting point and posts neither. The
  // second posts 8 and 1280x720, with the quotes around 8 accepted.
  std::string out = Script({"var=vendra_msaa=4", "var=vendra_render=1080p", "present",
                            "var=vendra_msaa=\"8\"", "var=vendra_render=720p", "present",
                            "var=vendra_msaa=3", "var=vendra_render=4K", "present", "present"});
  EXPECT_NE(out.find("1: up=0/1 nr=0 fg=0 cap=60"), std::string::npos) << out;
  EXPECT_NE(out.find("aa=0 size=- preset=2\nlog: quab2gpu: upscaling off\n2: "), std::string::npos)
      << out;
  EXPECT_NE(out.find("aa=8 size=1280x720"), std::string::npos) << out;
  EXPECT_NE(out.find("log: quab2gpu: anti-aliasing 8 (live)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("log: quab2gpu: resolution 720p (1280x720, live)\n"), std::string::npos) << out;
  // 3 is not a sample count: 1 is posted; "4K" names no size.
  EXPECT_NE(out.find("aa=1 size=- "), std::string::npos) << out;
  // Nothing changed before the fourth present, so aa falls back to 0: the posted 1 was taken by
  // the third and is not posted again.
  EXPECT_NE(out.find("4: up=0/1 nr=0 fg=0 cap=60 vsync=1 filter=-1 aa=0 size=- "), std::string::npos)
      << out;
}

TEST(ApplyLiveSettings, UnderWineAntiAliasingStaysOff) {
  // Two presents with different counts are needed, because the first posts nothing on any system.
  // The same kind of change from 4 to 8 does post when the Wine flag is off.
  std::string out = Script({"var=vendra_msaa=4", "present-wine", "var=vendra_msaa=8",
                            "present-wine"});
  EXPECT_EQ(out.find("anti-aliasing"), std::string::npos) << out;
  EXPECT_NE(out.find("2: up=0/1 nr=0 fg=0 cap=60 vsync=1 filter=-1 aa=0"), std::string::npos) << out;
}

}  // namespace
}  // namespace quab2gpu
