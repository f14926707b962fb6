// The set-up's effects on the settings record and the Host table, seen from inside the plug-in.
// Each set-up runs in a child process: Config, the environment and the switches are process-wide.
#include <windows.h>

#include <gtest/gtest.h>

#include <wrl/client.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <fstream>
#include <string>
#include <vector>

#include "command_processor/draw_context.h"
#include "command_processor/pm4_executor.h"
#include "common/config.h"
#include "common/guest_memory.h"
#include "common/host_table.h"
#include "jovruntime/standin.h"
#include "pipelines/compiled_shader.h"
#include "pipelines/manifest.h"
#include "pipelines/pipeline_files.h"
#include "pipelines/shader_cache.h"
#include "pipelines/shader_debug_hooks.h"
#include "pipelines/shader_lookup.h"
#include "platform/clock.h"
#include "platform/wired_table.h"
#include "renderer/renderer.h"
#include "xenos/shader_hash.h"
#include "xenos/ucode_program.h"
#include "shell/live_settings.h"
#include "shell/movra_graphics_system.h"
#include "support/child_process.h"
#include "support/memory_pipeline_library.h"
#include "support/pm4_builder.h"
#include "support/read_only_folder.h"
#include "support/sample_shaders.h"
#include "support/shader_container_bytes.h"
#include "support/temp_files.h"

namespace quab2gpu {
namespace {

using movratest::Lines;
using movratest::RunChild;

// The cache folder's fixture: a compiled shader under this key, the microcode of this pixel
// shader, one manifest line.
constexpr uint64_t kCachedKey = 0xC0DEC0DE;
constexpr uint32_t kCachedShader = 0x61;
// The parent wraps this text in a container and writes it to disk; the child unwraps what it
// loaded, so the blob check compares these exact characters across two processes.
constexpr const char kCachedCode[] = "cached code";

// Parent and child both build these words: the parent to write the microcode file, the child to
// hash and look it up. The two processes agree only while the sample depends on nothing but its
// arguments.
std::vector<uint32_t> CachedMicrocode() {
  return movratest::SampleShader(kCachedShader, movratest::kSampleShaderLength);
}
// Hashes only the program's length as UcodeProgramLength finds it, not whatever may follow in the
// words. The last argument, 1, goes with the 1 given to LoadShaderMicrocode and with the ps_
// prefix of the fixture's file name.
uint64_t CachedShaderHash() {
  const std::vector<uint32_t> words = CachedMicrocode();
  const uint32_t count = static_cast<uint32_t>(words.size());
  return ShaderHash(words.data(), UcodeProgramLength(words.data(), count), 1);
}

// After the set-up: what the readers of the cache folder find there, as "name=value" lines,
// then one call of every writer into it.
void UseCacheFolder() {
  // The reads come first and the writes after them, so the printed values describe the folder as
  // the parent laid it out. A write moved up could change the counts the parent expects.
  const Config& config = GetConfig();
  std::printf("read_only=%d\n", config.cacheReadOnly ? 1 : 0);
  CompiledShader cached;
  cached.cacheKey = kCachedKey;
  cached.isPixel = true;
  cached.microcode = CachedMicrocode();
  // The blob pointer is touched only when the read succeeded. The unwrapped text is a temporary
  // that lives until printf returns, which is why its c_str can be passed directly.
  std::printf("blob=%s\n",
              ReadShaderBlob(cached)
                  ? movratest::TextInContainer(
                        std::string(static_cast<const char*>(cached.blob->GetBufferPointer()),
                                    cached.blob->GetBufferSize()))
                        .c_str()
                  : "(none)");
  std::vector<uint32_t> words;
  // The size is taken only after the load has filled the vector; a failed load prints 0, which the
  // parent cannot confuse with the fixture's word count.
  std::printf("ucode=%zu\n", LoadShaderMicrocode(1, CachedShaderHash(), words) ? words.size() : 0);
  Manifest manifest;
  std::vector<PipelineKey> rebuild;
  // Loads into a local Manifest, not the process-wide one used below, and counts the pipelines
  // handed back for rebuilding. The fixture's single P line gives 1.
  LoadManifest(PipelineManifestPath(), manifest, rebuild, false);
  std::printf("manifest=%zu\n", rebuild.size());
  std::filesystem::path library;
  PipelineLibraryPath(&library);
  // Compares direct parents, so a file one folder deeper would print 0. It must hold for a
  // read-only folder too, as the paths keep naming the place to read from.
  std::printf("files_inside=%d\n", library.parent_path() == config.cacheDir &&
                                       BadPipelinesPath().parent_path() == config.cacheDir);

  // The next key, 0xC0DEC0DF, gives a new file beside the fixture's instead of replacing one. The
  // 8 is the length of the text without its terminating null.
  WriteFileAtomic(ShaderBlobPath(kCachedKey + 1, false), "new code", 8);
  const std::vector<uint32_t> other = movratest::SampleShader(0x62);
  // Here 0x62 is simply the name the shader is recorded under, not a hash worked out from its
  // words. The pipeline recorded next refers to it by the same number and pairs it with the cached
  // pixel shader.
  ProcessManifest().RecordShader(false, 0x62, other);
  ProcessManifest().RecordPipeline(PipelineKey{.vsHash = 0x62, .psHash = CachedShaderHash()});
  // Gives the recorded entries up to ten seconds, in nanoseconds, to reach the disk. The result is
  // not looked at here: the parent judges by the files it finds afterwards.
  WaitManifestDrained(NowNs() + 10'000'000'000);
  Microsoft::WRL::ComPtr<movratest::MemoryPipelineLibrary> memory =
      movratest::MakeMemoryPipelineLibrary();
  Microsoft::WRL::ComPtr<ID3D12PipelineState> pipeline = movratest::MakeMemoryPipelineState();
  memory->StorePipeline(L"pipeline", pipeline.Get());
  PipelineLibraryState state;
  state.library = memory;
  // One pending change gives the save something to do. The parent expects the count back at 0 in
  // both cases: saved in a writable folder, dropped in a read-only one.
  state.libraryChanges.store(1);
  SavePipelineLibrary(state);
  std::printf("library_changes=%d\n", state.libraryChanges.load());
  state.library.Reset();
  DumpFailedMicrocode(cached);  // with MOVRA_DUMP_SHADERS
}

// Child: one set-up, then the settings it produced as "name=value" lines. "var=NAME=TEXT" sets
// a host variable, "window=WxH" gives the runtime a window of that client size, "cwd=FOLDER"
// makes FOLDER the working folder first, and "cache_io" reads and writes the cache folder after
// the set-up (UseCacheFolder).
MOVRA_CHILD(core_setup) {
  bool cacheIo = false;
  // What these arguments ask for has to be in place before the set-up runs, so they are applied
  // here, while cache_io is only remembered for later. Other arguments, such as --vsync=false,
  // match no form and are left alone by this loop.
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("var=", 0) == 0) {
      // The search starts at 4 to pass the equals sign of the prefix. For var=vendra_msaa=8 it
      // finds position 15, giving the name vendra_msaa (11 characters from 4) and the text 8. The
      // second equals sign is required; further ones stay in the text.
      size_t eq = arg.find('=', 4);
      jovstandin::SetHostVariable(arg.substr(4, eq - 4), arg.substr(eq + 1));
    }
    int width = 0, height = 0;
    // A result of 2 means both sides were read, so no window is started for a half-written size or
    // for another kind of argument.
    if (std::sscanf(arg.c_str(), "window=%dx%d", &width, &height) == 2) {
      jovstandin::StartRuntime(true, width, height);
    }
    // Has to come before the set-up, because a log without a folder of its own goes to the working
    // folder. A failure ends the child with 2, which the parent's exit code check reports.
    if (arg.rfind("cwd=", 0) == 0 && !SetCurrentDirectoryA(arg.c_str() + 4)) return 2;
    cacheIo = cacheIo || arg == "cache_io";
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
  // The picture is the 16:9 area within the output, so it can be smaller: an output of 1280x960
  // holds a picture of 1280x720.
  config.OutputSize(&pictureWidth, &pictureHeight);
  std::printf("picture=%ux%u\n", pictureWidth, pictureHeight);
  std::printf("cache=%ls\n", config.cacheDir.wstring().c_str());

  const Host& host = GetHost();
  // Reads the Host record as a row of pointers, one character for each of the first 26 slots in
  // the order of declaration. Moving, adding or removing a member of Host shifts the string that
  // the slots test expects.
  const void* const* slots = reinterpret_cast<const void* const*>(&host);
  std::string filled;
  for (int i = 0; i < 26; ++i) filled += slots[i] ? '1' : '0';
  std::printf("slots=%s\n", filled.c_str());
  std::printf("guestbase=%d\n", host.guestBase == jovstandin::Dispatcher()->memory()->virtual_membase());

  // The wiring: sealed, and a shader packet goes through the routes to the intake, which makes
  // it the current shader of the context the packet ran with.
  std::printf("sealed=%d\n", WiringSealed() ? 1 : 0);
  // The packet is a header, a zero, the word count and then the shader. The 2 added to the
  // shader's size in the header counts the two words between the header and the shader.
  const std::vector<uint32_t> shader = movratest::SampleShader(0x51);
  std::vector<uint32_t> packet = {movratest::pm4::Type3(0x2B, 2 + uint32_t(shader.size())), 0,
                                  uint32_t(shader.size())};
  // These words are swapped here and again by StoreBig, so they end up in guest memory with the
  // bytes they have in the vector, while the header, the zero and the count are stored big-endian.
  for (uint32_t word : shader) packet.push_back(__builtin_bswap32(word));  // as it lies in memory
  constexpr uint32_t kPacket = 0xA0100000;
  // ExecutePacket is given a guest address, not a host pointer, so the packet has to be placed in
  // guest memory first.
  movratest::pm4::StoreBig(GuestBase(), kPacket, packet);
  // A fresh context holds no shader, so a match below can only come from this packet.
  DrawContext context;
  ExecutePacket(context, kPacket);
  // The expected microcode is the first kSampleShaderLength words; anything the sample carries
  // after them is not part of the program and must not show up in the context.
  const std::vector<uint32_t> program(shader.begin(),
                                      shader.begin() + movratest::kSampleShaderLength);
  std::printf("current_shader=%d\n", context.vertexMicrocode == program ? 1 : 0);
  // Has to run while the core is still up: the cache writers are to be seen at work before
  // Shutdown.
  if (cacheIo) UseCacheFolder();
  gpu.Shutdown();
  std::printf("stopped=%d\n", GpuRunning() ? 0 : 1);
  return 0;
}

// The two empty values take the variables away, so that settings of the machine running the tests
// do not leak into a child. The extra entries go last in order to win over a default of the same
// name; the read-only test uses this to remove MOVRA_LOG_DIR again.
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

// Takes the first line whose name matches in full, since the equals sign is part of the
// comparison. A child that never printed the name yields (missing), so the comparison fails with a
// readable text instead of an empty one.
std::string Value(const std::string& out, const std::string& name) {
  for (const std::string& line : Lines(out))
    if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
  return "(missing)";
}

// The expected string has 17 ones; with fileMapping, written as null and so shown as 0, that makes
// the eighteen. The eight slots left empty bring the total to 26.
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
  // Each row checks one printed value. Upscaler names are matched by exact case, so FSR1 counts as
  // unknown and gives 0. Turning vsync off also moves the frame cap from 60 to 1000, hence the
  // paired rows. Filtering is printed as a degree, not a level: level 3 comes out as 4.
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
  // A child that fails ends the whole test, as its output means nothing; a wrong value is only
  // noted and the remaining rows still run.
  for (const auto& c : cases) {
    movratest::ChildResult child = RunChild("core_setup", c.args, Env(c.env));
    ASSERT_EQ(child.exitCode, 0) << child.err;
    EXPECT_EQ(Value(child.out, c.name), c.value)
        << c.name << " with " << (c.args.empty() ? "" : c.args[0]);
  }
}

// The host log's information lines in a child's standard error, without the echo's head.
std::vector<std::string> HostLog(const std::string& err) {
  // Lines of another level or source lack this head and drop out. A check for errors therefore has
  // to search the raw standard error, as the read-only test does.
  const std::string head = "[core] info: ";
  std::vector<std::string> lines;
  for (const std::string& line : Lines(err))
    if (line.rfind(head, 0) == 0) lines.push_back(line.substr(head.size()));
  return lines;
}

// Compares the whole line, so a message with something added at either end does not count.
bool Logged(const std::string& err, const std::string& line) {
  for (const std::string& logged : HostLog(err))
    if (logged == line) return true;
  return false;
}

TEST(SetupGuestGpu, OutputSidesStayWithinOneTo16384) {
  // Without QUAB2GPU_RES the output is 1280x720 times the scale, held to 1 to 3. A narrower window
  // raises the height: 1024x768 gives 1280*768/1024 = 960, while 60x1000 would give about 21333,
  // past 16384, and is refused. A half-read size keeps the good side: 1600xabc at scale 2 gives
  // 1600x1440, whose 16:9 picture is 1600x900.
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
  // No row here changes vsync or the cache root, so the closing log line can be built from the
  // output size alone. A row that changed either would need its own text there.
  for (const auto& c : cases) {
    std::string name = c.args.empty() ? std::string() : c.args[0];
    for (const auto& [variable, value] : c.env) name += " " + variable + "=" + value.value_or("");
    SCOPED_TRACE(name);
    movratest::ChildResult child = RunChild("core_setup", c.args, Env(c.env));
    ASSERT_EQ(child.exitCode, 0) << child.err;
    EXPECT_EQ(Value(child.out, "output"), c.output);
    EXPECT_EQ(Value(child.out, "picture"), c.picture);
    // A null log asks for nothing, but does not claim silence: the row with a window and
    // QUAB2GPU_RES=abc leaves out a line that an earlier row already checks.
    if (c.log != nullptr) {
      EXPECT_TRUE(Logged(child.err, c.log)) << child.err;
    }
    // Every set-up ends by naming the size it took.
    EXPECT_TRUE(Logged(child.err, std::string("quab2gpu: Movra ") + c.output + ", vsync true, cache ."))
        << child.err;
  }
}

TEST(SetupGuestGpu, SettingsThatFallBackSayWhatIsUsedInstead) {
  // The path from GetTempPathA ends in a backslash, so the file name can be joined on directly.
  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  // A file where the cache folder's parent should be: no folder can be made below it.
  const std::string blocker = std::string(temp) + "movra-setup-blocker";
  std::FILE* file = std::fopen(blocker.c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  // The fallbacks differ by kind: text that is no number keeps the default, a level past 5 is held
  // at 16x, but an unreadable vsync becomes false although the default is true. The cache row has
  // no log text because its line holds a variable reason and is checked after the loop.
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
    // Reads args[0] without looking, so a row added to this table must have at least one argument.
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
  // The reason in the brackets is left open and only the text before and after it is compared. The
  // set-up adds movra to the given root, which is why the refused folder ends in games\movra.
  bool said = false;
  for (const std::string& line : HostLog(child.err))
    said = said || (line.rfind("quab2gpu: cache folder " + blocker + "\\games\\movra cannot be "
                               "made or written (", 0) == 0 &&
                    line.ends_with("): cache . used instead"));
  EXPECT_TRUE(said) << child.err;
  std::remove(blocker.c_str());
}

// Every file and folder under `folder` with its bytes (a folder's are empty).
std::map<std::string, std::string> Tree(const std::filesystem::path& folder) {
  // Keys are relative paths with backslashes, such as movra\pipelines.bin, and the map sorts them,
  // so two trees compare equal whatever order the folder was walked in.
  std::map<std::string, std::string> tree;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    tree[entry.path().lexically_relative(folder).string()] =
        entry.is_directory() ? std::string() : movratest::FileBytes(entry.path());
  return tree;
}

// A cache folder that can be read but not written is still read and left as it is: the log
// goes to the working folder or to MOVRA_LOG_DIR, and one line says so and where. The same
// fixture made writable shows that every writer the child runs does reach the folder.
TEST(SetupGuestGpu, ReadOnlyCacheFolderIsReadAndNeverWritten) {
  const struct {
    const char* name;
    bool readOnly;
    bool logDir;
  } cases[] = {
      {"writable", false, false},
      {"read-only, log in the working folder", true, false},
      {"read-only, log in MOVRA_LOG_DIR", true, true},
  };
  const std::filesystem::path root = movratest::TempFolder("setup_read_only");
  int serial = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A numbered place for each case, because the writable run changes its fixture and must not
    // hand those changes on to the next.
    const std::filesystem::path place = root / std::to_string(serial++);
    const std::filesystem::path storage = place / "storage";
    // The child is given storage as its cache root and the set-up adds movra to it, so the fixture
    // has to lie one level below the root.
    const std::filesystem::path cache = storage / "movra";
    const std::filesystem::path work = place / "work";
    const std::filesystem::path logs = place / "logs";
    for (const auto& folder : {cache / "shadercache", work, logs})
      std::filesystem::create_directories(folder);
    // The same container goes under both endings, so the blob check does not depend on which of
    // them the child looks for. The first file is named 00000000c0dec0de.dxbc.
    for (const char* suffix : {".dxbc", ".dxil"}) {
      char name[40];
      std::snprintf(name, sizeof name, "%016llx%s", static_cast<unsigned long long>(kCachedKey),
                    suffix);
      // The stream is a temporary that is closed at the end of the statement, as are those below,
      // so the snapshot and the child both see complete files.
      std::ofstream(cache / "shadercache" / name, std::ios::binary)
          << movratest::ShaderContainerAround(kCachedCode);
    }
    char ucode[48];
    // The hash in the name is the one the child computes for its lookup; a different prefix or
    // width would leave the file unfound and print ucode=0.
    std::snprintf(ucode, sizeof ucode, "ps_%016llx.ucode",
                  static_cast<unsigned long long>(CachedShaderHash()));
    const std::vector<uint32_t> words = CachedMicrocode();
    std::ofstream(cache / "shadercache" / ucode, std::ios::binary)
        .write(reinterpret_cast<const char*>(words.data()), words.size() * 4);
    std::ofstream(cache / "pipelines.manifest") << "P 51 61 0 0 0 0 0 0\n";
    std::ofstream(cache / "pipelines.bin", std::ios::binary) << "older library";
    std::ofstream(cache / "movra-bad-pipelines.txt") << "0000000000000051 0000000000000061\n";
    // Taken after the last fixture file and before the lock. It covers storage, not just the cache
    // folder, so a file dropped beside movra would be noticed too.
    const std::map<std::string, std::string> before = Tree(storage);

    // An optional, so that the lock can begin only in the read-only cases and end at a chosen
    // point. If the folder cannot be locked the test is skipped; the writable case comes first in
    // the table and has been checked by then.
    std::optional<movratest::ReadOnlyFolder> locked;
    if (c.readOnly) {
      locked.emplace(cache);
      if (!locked->made()) GTEST_SKIP() << locked->why();
    }
    const std::string cacheText = cache.string();
    // Where a read-only case must send its log. The writable case has neither place: its log
    // belongs in the cache folder itself.
    const std::string logText = c.logDir ? logs.string() : work.string();
    movratest::ChildResult child = RunChild(
        "core_setup", {"var=cache_root=" + storage.string(), "cwd=" + work.string(), "cache_io"},
        Env({{"MOVRA_LOG_DIR", c.logDir ? std::optional(logText) : std::nullopt},
             {"MOVRA_DUMP_SHADERS", "1"}}));
    // The lock is needed only while the child runs, and the tree has to be removable at the end.
    locked.reset();
    ASSERT_EQ(child.exitCode, 0) << child.err;

    // Read where it lies, whether it can be written or not.
    EXPECT_EQ(Value(child.out, "cache"), cacheText);
    EXPECT_EQ(Value(child.out, "read_only"), c.readOnly ? "1" : "0");
    EXPECT_EQ(Value(child.out, "blob"), kCachedCode);
    EXPECT_EQ(Value(child.out, "ucode"), std::to_string(words.size()));
    EXPECT_EQ(Value(child.out, "manifest"), "1");
    EXPECT_EQ(Value(child.out, "files_inside"), "1");
    EXPECT_TRUE(Logged(child.err, "quab2gpu: Movra 1280x720, vsync true, cache " + cacheText))
        << child.err;

    std::vector<std::string> folderLines;
    for (const std::string& line : HostLog(child.err))
      if (line.rfind("quab2gpu: cache folder ", 0) == 0) folderLines.push_back(line);
    const std::filesystem::path logFile = (c.logDir ? logs : c.readOnly ? work : cache) / "movra.log";
    EXPECT_TRUE(std::filesystem::exists(logFile)) << logFile.string();
    // Finding the shutdown message shows that logging reached this file up to the end of the run,
    // not merely that the file was created.
    EXPECT_NE(movratest::FileBytes(logFile).find("gpu: shutting down"), std::string::npos);
    if (!c.readOnly) {
      EXPECT_TRUE(folderLines.empty()) << child.err;
      const std::map<std::string, std::string> after = Tree(storage);
      EXPECT_NE(after.at("movra\\pipelines.manifest"), before.at("movra\\pipelines.manifest"));
      EXPECT_NE(after.at("movra\\pipelines.bin"), before.at("movra\\pipelines.bin"));
      EXPECT_EQ(Value(child.out, "library_changes"), "0");
      size_t shaderCache = 0, dumps = 0;
      for (const auto& [path, bytes] : after) {
        // The trailing backslash in the prefix leaves out the entry for the folder itself. The
        // fixture put three files there, two containers and one microcode file, and the child's
        // two make 5.
        shaderCache += path.rfind("movra\\shadercache\\", 0) == 0;
        dumps += path.rfind("movra\\shaders\\", 0) == 0;
      }
      EXPECT_EQ(shaderCache, 5u) << "a compiled shader and a microcode file more";
      EXPECT_GE(dumps, 2u) << "the intake's dump and the failed shader's";
      continue;
    }
    // Stops here on any other count, because the checks below read the first element.
    ASSERT_EQ(folderLines.size(), 1u) << child.err;
    const std::string head = "quab2gpu: cache folder " + cacheText + " is read-only (";
    const std::string tail = "): it is read, nothing is written there; movra.log goes to " + logText;
    EXPECT_TRUE(folderLines[0].starts_with(head) && folderLines[0].ends_with(tail))
        << folderLines[0];
    EXPECT_EQ(Tree(storage), before) << "nothing new, nothing changed";
    EXPECT_EQ(Value(child.out, "library_changes"), "0") << "changes no run can save are dropped";
    // Searches the whole standard error, not just the information lines: a writer that tried and
    // failed would leave the tree unchanged, so only its message would give it away.
    for (const char* failure : {"not saved", "cannot make", "can't create", "cannot be written"})
      EXPECT_EQ(child.err.find(failure), std::string::npos) << failure << "\n" << child.err;
  }
  // With an error code the removal does not throw, so a file still held open cannot fail a test
  // whose checks have passed.
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
}

}  // namespace
}  // namespace quab2gpu
