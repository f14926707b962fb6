// The set-up's effects on the settings record and the Host table, seen from inside the plug-in.
// Each set-up runs in a child process: Config, the environment and the switches are process-wide.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/config.h"
#include "common/host_table.h"
#include "jovruntime/standin.h"
#include "shell/live_settings.h"
#include "shell/movra_graphics_system.h"
#include "support/child_process.h"

namespace quab2gpu {
namespace {

using movratest::Lines;
using movratest::RunChild;

// Child: one set-up, then the settings it produced as "name=value" lines.
MOVRA_CHILD(core_setup) {
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("var=", 0) == 0) {
      size_t eq = arg.find('=', 4);
      jovstandin::SetHostVariable(arg.substr(4, eq - 4), arg.substr(eq + 1));
    }
  }
  MovraGraphicsSystem gpu;
  gpu.SetupGuestGpu(jovstandin::Dispatcher(), jovstandin::Kernel());
  const Config& config = GetConfig();
  std::printf("upscaler=%u\n", config.upscaler);
  std::printf("quality=%u\n", config.upscalerQuality);
  std::printf("vsync=%u\n", config.vsync);
  std::printf("cap=%u\n", config.frameRateCap);
  std::printf("msaa=%u\n", config.msaaSamples);
  std::printf("title=%ls\n", config.windowTitle.c_str());
  std::printf("filtering=%d\n", CurrentTextureFiltering());
  std::printf("running=%d\n", GpuRunning() ? 1 : 0);

  const Host& host = GetHost();
  const void* const* slots = reinterpret_cast<const void* const*>(&host);
  std::string filled;
  for (int i = 0; i < 26; ++i) filled += slots[i] ? '1' : '0';
  std::printf("slots=%s\n", filled.c_str());
  std::printf("guestbase=%d\n", host.guestBase == jovstandin::Dispatcher()->memory()->virtual_membase());
  gpu.Shutdown();
  std::printf("stopped=%d\n", GpuRunning() ? 0 : 1);
  return 0;
}

movratest::EnvChanges Env(movratest::EnvChanges extra = {}) {
  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  // Headless: the set-up is under test, not the presenter's window and device.
  movratest::EnvChanges env = {{"QUAB2GPU_UPSCALER", std::nullopt},
                               {"QUAB2GPU_RES", std::nullopt},
                               {"MOVRA_HEADLESS", "1"},
                               {"MOVRA_LOG_DIR", std::string(temp)}};
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::string Value(const std::string& out, const std::string& name) {
  for (const std::string& line : Lines(out))
    if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
  return "(missing)";
}

TEST(SetupGuestGpu, FillsEighteenHostSlotsAndStartsTheCore) {
  movratest::ChildResult child = RunChild("core_setup", {}, Env());
  ASSERT_EQ(child.exitCode, 0) << child.err;
  // guestBase, alloc to interruptLeave, the static-shader, seed, loading-screen and boot slots,
  // beforePresent, resolveWriteback, setFrameCounter and logThreadStacks; fileMapping is
  // written too, as null. The eight slots for other hosts stay empty.
  EXPECT_EQ(Value(child.out, "slots"), "10111111011111110100100100");
  EXPECT_EQ(Value(child.out, "guestbase"), "1");
  EXPECT_EQ(Value(child.out, "title"), "Brakkon Kasselt Edition (Movra)");
  EXPECT_EQ(Value(child.out, "running"), "1");
  EXPECT_EQ(Value(child.out, "stopped"), "1");
}

TEST(SetupGuestGpu, SettingsFromVariablesOverridesAndEnvironment) {
  const struct {
    std::vector<std::string> args;
    movratest::EnvChanges env;
    const char* name;
    const char* value;
  } cases[] = {
      {{}, {}, "upscaler", "0"},
      {{}, {{"QUAB2GPU_UPSCALER", "fsr1"}}, "upscaler", "1"},
      {{}, {{"QUAB2GPU_UPSCALER", "fsr3"}}, "upscaler", "0"},
      {{}, {{"QUAB2GPU_UPSCALER", "FSR1"}}, "upscaler", "0"},
      {{}, {}, "vsync", "1"},
      {{}, {}, "cap", "60"},
      {{"--vsync=false"}, {}, "vsync", "0"},
      {{"--vsync=false"}, {}, "cap", "1000"},
      {{}, {}, "filtering", "-1"},
      {{"--anisotropic_override=3"}, {}, "filtering", "4"},
      {{"--anisotropic_override=0"}, {}, "filtering", "0"},
      {{"--anisotropic_override=x"}, {}, "filtering", "-1"},  // refused: the default stays
      {{"var=vendra_msaa=8"}, {}, "msaa", "1"},               // under Wine
      {{"var=vendra_msaa=5"}, {}, "msaa", "1"},
  };
  for (const auto& c : cases) {
    movratest::ChildResult child = RunChild("core_setup", c.args, Env(c.env));
    ASSERT_EQ(child.exitCode, 0) << child.err;
    EXPECT_EQ(Value(child.out, c.name), c.value)
        << c.name << " with " << (c.args.empty() ? "" : c.args[0]);
  }
}

}  // namespace
}  // namespace quab2gpu
