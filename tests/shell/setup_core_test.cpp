// The set-up's effects on the settings record and the Host table, seen from inside the plug-in.
// Each set-up runs in a child process: Config, the environment and the switches are process-wide.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "command_processor/draw_context.h"
#include "command_processor/pm4_executor.h"
#include "common/config.h"
#include "common/guest_memory.h"
#include "common/host_table.h"
#include "jovruntime/standin.h"
#include "platform/wired_table.h"
#include "shell/live_settings.h"
#include "shell/movra_graphics_system.h"
#include "support/child_process.h"
#include "support/pm4_builder.h"
#include "support/sample_shaders.h"

namespace quab2gpu {
namespace {

using movratest::Lines;
using movratest::RunChild;

// Child: one set-up, then the settings it produced as "name=value" lines. "var=NAME=TEXT" sets
// a host variable, "window=WxH" gives the runtime a window of that client size.
MOVRA_CHILD(core_setup) {
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("var=", 0) == 0) {
      size_t eq = arg.find('=', 4);
      jovstandin::SetHostVariable(arg.substr(4, eq - 4), arg.substr(eq + 1));
    }
    int width = 0, height = 0;
    if (std::sscanf(arg.c_str(), "window=%dx%d", &width, &height) == 2) {
      jovstandin::StartRuntime(true, width, height);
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
  std::printf("output=%ux%u\n", config.outputWidth, config.outputHeight);
  uint32_t pictureWidth = 0, pictureHeight = 0;
  config.OutputSize(&pictureWidth, &pictureHeight);
  std::printf("picture=%ux%u\n", pictureWidth, pictureHeight);
  std::printf("cache=%ls\n", config.cacheDir.wstring().c_str());

  const Host& host = GetHost();
  const void* const* slots = reinterpret_cast<const void* const*>(&host);
  std::string filled;
  for (int i = 0; i < 26; ++i) filled += slots[i] ? '1' : '0';
  std::printf("slots=%s\n", filled.c_str());
  std::printf("guestbase=%d\n", host.guestBase == jovstandin::Dispatcher()->memory()->virtual_membase());

  // The wiring: sealed, and a shader packet goes through the routes to the intake, which makes
  // it the current shader of the context the packet ran with.
  std::printf("sealed=%d\n", WiringSealed() ? 1 : 0);
  const std::vector<uint32_t> shader = movratest::SampleShader(0x51);
  std::vector<uint32_t> packet = {movratest::pm4::Type3(0x2B, 2 + uint32_t(shader.size())), 0,
                                  uint32_t(shader.size())};
  for (uint32_t word : shader) packet.push_back(__builtin_bswap32(word));  // as it lies in memory
  constexpr uint32_t kPacket = 0xA0100000;
  movratest::pm4::StoreBig(GuestBase(), kPacket, packet);
  DrawContext context;
  ExecutePacket(context, kPacket);
  const std::vector<uint32_t> program(shader.begin(),
                                      shader.begin() + movratest::kSampleShaderLength);
  std::printf("current_shader=%d\n", context.vertexMicrocode == program ? 1 : 0);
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

TEST(SetupGuestGpu, WiresTheCommandProcessorsStagesAndSealsTheTables) {
  movratest::ChildResult child = RunChild("core_setup", {}, Env());
  ASSERT_EQ(child.exitCode, 0) << child.err;
  EXPECT_EQ(Value(child.out, "sealed"), "1");
  EXPECT_EQ(Value(child.out, "current_shader"), "1")
      << "the shell installs the routes and the intake; the defaults do nothing";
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

// The host log's information lines in a child's standard error, without the echo's head.
std::vector<std::string> HostLog(const std::string& err) {
  const std::string head = "[core] info: ";
  std::vector<std::string> lines;
  for (const std::string& line : Lines(err))
    if (line.rfind(head, 0) == 0) lines.push_back(line.substr(head.size()));
  return lines;
}

bool Logged(const std::string& err, const std::string& line) {
  for (const std::string& logged : HostLog(err))
    if (logged == line) return true;
  return false;
}

TEST(SetupGuestGpu, OutputSidesStayWithinOneTo16384) {
  const struct {
    std::vector<std::string> args;
    movratest::EnvChanges env;
    const char* output;
    const char* picture;
    const char* log;  // a host log line the case must give, or null
  } cases[] = {
      {{}, {{"QUAB2GPU_RES", "1920x1080"}}, "1920x1080", "1920x1080", nullptr},
      {{}, {{"QUAB2GPU_RES", "1x1"}}, "1x1", "1x1", nullptr},
      {{}, {{"QUAB2GPU_RES", "16384x16384"}}, "16384x16384", "16384x9216", nullptr},
      {{}, {{"QUAB2GPU_RES", "0x0"}}, "1280x720", "1280x720",
       "quab2gpu: QUAB2GPU_RES=0x0 ignored (WIDTHxHEIGHT, each side 1 to 16384): output 1280x720"},
      {{}, {{"QUAB2GPU_RES", "-1x-1"}}, "1280x720", "1280x720",
       "quab2gpu: QUAB2GPU_RES=-1x-1 ignored (WIDTHxHEIGHT, each side 1 to 16384): output "
       "1280x720"},
      {{"--resolution_scale=2"}, {{"QUAB2GPU_RES", "100000x100000"}}, "2560x1440", "2560x1440",
       "quab2gpu: QUAB2GPU_RES=100000x100000 ignored (WIDTHxHEIGHT, each side 1 to 16384): "
       "output 2560x1440"},
      {{}, {{"QUAB2GPU_RES", "abc"}}, "1280x720", "1280x720",
       "quab2gpu: QUAB2GPU_RES=abc ignored (WIDTHxHEIGHT, each side 1 to 16384): output 1280x720"},
      {{"--resolution_scale=2"}, {{"QUAB2GPU_RES", "1600xabc"}}, "1600x1440", "1600x900",
       "quab2gpu: QUAB2GPU_RES=1600xabc read in part (WIDTHxHEIGHT, each side 1 to 16384): "
       "output 1600x1440"},
      {{"--resolution_scale=2"}, {{"QUAB2GPU_RES", "1600x0"}}, "2560x1440", "2560x1440",
       "quab2gpu: QUAB2GPU_RES=1600x0 ignored (WIDTHxHEIGHT, each side 1 to 16384): output "
       "2560x1440"},
      // QUAB2GPU_RES set, even to nothing usable, keeps the window's shape out.
      {{"window=1024x768"}, {{"QUAB2GPU_RES", "abc"}}, "1280x720", "1280x720", nullptr},
      {{"window=1024x768"}, {}, "1280x960", "1280x720",
       "quab2gpu: the window is 1024x768 (narrower than 16:9): output 1280x960, the 16:9 picture "
       "between bars"},
      {{"window=100x1000"}, {}, "1280x12800", "1280x720", nullptr},
      {{"window=60x1000"}, {}, "1280x720", "1280x720",
       "quab2gpu: the window is 60x1000 (narrower than 16:9): output 1280x21332 would pass 16384, "
       "1280x720 kept"},
      {{"--resolution_scale=7"}, {}, "3840x2160", "3840x2160",
       "quab2gpu: resolution_scale 7 is outside 1 to 3: 3 used"},
      {{"--resolution_scale=0"}, {}, "1280x720", "1280x720",
       "quab2gpu: resolution_scale 0 is outside 1 to 3: 1 used"},
      {{"--resolution_scale=big"}, {}, "1280x720", "1280x720",
       "quab2gpu: --resolution_scale=big ignored: resolution_scale stays 1"},
  };
  for (const auto& c : cases) {
    std::string name = c.args.empty() ? std::string() : c.args[0];
    for (const auto& [variable, value] : c.env) name += " " + variable + "=" + value.value_or("");
    SCOPED_TRACE(name);
    movratest::ChildResult child = RunChild("core_setup", c.args, Env(c.env));
    ASSERT_EQ(child.exitCode, 0) << child.err;
    EXPECT_EQ(Value(child.out, "output"), c.output);
    EXPECT_EQ(Value(child.out, "picture"), c.picture);
    if (c.log != nullptr) {
      EXPECT_TRUE(Logged(child.err, c.log)) << child.err;
    }
    // Every set-up ends by naming the size it took.
    EXPECT_TRUE(Logged(child.err, std::string("quab2gpu: Movra ") + c.output + ", vsync true, cache ."))
        << child.err;
  }
}

TEST(SetupGuestGpu, SettingsThatFallBackSayWhatIsUsedInstead) {
  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  // A file where the cache folder's parent should be: no folder can be made below it.
  const std::string blocker = std::string(temp) + "movra-setup-blocker";
  std::FILE* file = std::fopen(blocker.c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  const struct {
    std::vector<std::string> args;
    const char* name;
    const char* value;
    const char* log;
  } cases[] = {
      {{"--vsync=maybe"}, "vsync", "0",
       "quab2gpu: --vsync=maybe is not true, false, 1, 0, yes or no: vsync false"},
      {{"--anisotropic_override=6"}, "filtering", "16",
       "quab2gpu: texture filtering 6 is past 5 (16x): 16x used"},
      {{"--anisotropic_override=32"}, "filtering", "16",
       "quab2gpu: texture filtering 32 is past 5 (16x): 16x used"},
      {{"--anisotropic_override=x"}, "filtering", "-1",
       "quab2gpu: --anisotropic_override=x ignored: anisotropic_override stays -1"},
      {{"var=cache_root=" + blocker + "\\games"}, "cache", ".", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    movratest::ChildResult child = RunChild("core_setup", c.args, Env());
    ASSERT_EQ(child.exitCode, 0) << child.err;
    EXPECT_EQ(Value(child.out, c.name), c.value);
    if (c.log != nullptr) {
      EXPECT_TRUE(Logged(child.err, c.log)) << child.err;
    }
  }
  // The cache folder's line names the folder and the reason, then the one used instead.
  movratest::ChildResult child =
      RunChild("core_setup", {"var=cache_root=" + blocker + "\\games"}, Env());
  bool said = false;
  for (const std::string& line : HostLog(child.err))
    said = said || (line.rfind("quab2gpu: cache folder " + blocker + "\\games\\movra cannot be "
                               "made or written (", 0) == 0 &&
                    line.ends_with("): cache . used instead"));
  EXPECT_TRUE(said) << child.err;
  std::remove(blocker.c_str());
}

}  // namespace
}  // namespace quab2gpu
