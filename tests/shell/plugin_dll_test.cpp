// The plug-in as the host sees it: jovgpu-movra.dll loaded by name, driven through its exports
// and its graphics-system object on the stand-in runtime. Set-ups run in child processes, since
// settings, switches and the environment are process-wide.
#include <windows.h>

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "jovgpu/plugin_abi.h"
#include "jovruntime/standin.h"
#include "support/child_process.h"
#include "support/pm4_builder.h"

namespace {

using movratest::EnvChanges;
using movratest::Lines;
using movratest::RunChild;

// Entry points found by name in the DLL. A null member means that the DLL did not load or lacks
// that export, so users test a pointer before calling it.
struct Plugin {
  JovGpuAbiVersionFn abiVersion = nullptr;
  JovGpuCreateFn create = nullptr;
};

Plugin LoadPlugin() {
  Plugin plugin;
  // The handle is dropped without FreeLibrary, so the DLL stays loaded and the function pointers
  // stay valid for the rest of the process.
  HMODULE module = LoadLibraryW(L"jovgpu-movra.dll");
  if (!module) return plugin;
  // The detour through void* avoids the compiler's warning about casting between unrelated
  // function types.
  plugin.abiVersion = reinterpret_cast<JovGpuAbiVersionFn>(
      reinterpret_cast<void*>(GetProcAddress(module, "jov_gpu_abi_version")));
  plugin.create = reinterpret_cast<JovGpuCreateFn>(
      reinterpret_cast<void*>(GetProcAddress(module, "jov_gpu_create")));
  return plugin;
}

// The caller owns the returned object and releases it with delete. The plug-in's create pointer
// must not be null here.
jov::system::IGraphicsSystem* Create(const Plugin& plugin, const char* backend = "d3d12") {
  // The first field is the record's own size, by which the plug-in judges whether the caller's
  // record is large enough.
  GpuCreateDesc desc{sizeof(GpuCreateDesc), 0, backend};
  return static_cast<jov::system::IGraphicsSystem*>(plugin.create(1, &desc));
}

// Child: sets the plug-in up as the host does. Arguments: window=WxH, var=NAME=VALUE,
// root=DIR, nologger, shutdowns=N, delete; others (overrides) are read by the plug-in itself.
// Prints the host's log lines and the switches' environment afterwards.
MOVRA_CHILD(dll_setup) {
  int shutdowns = 0;
  bool remove = false;
  std::string root;
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    int w = 0, h = 0;
    // Two converted numbers are required; any other argument fails at the literal text and falls
    // through to the branches below.
    if (std::sscanf(arg.c_str(), "window=%dx%d", &w, &h) == 2) {
      jovstandin::StartRuntime(true, w, h);
    } else if (arg.rfind("var=", 0) == 0) {
      size_t eq = arg.find('=', 4);
      jovstandin::SetHostVariable(arg.substr(4, eq - 4), arg.substr(eq + 1));
    } else if (arg.rfind("root=", 0) == 0) {
      root = arg.substr(5);
    } else if (arg == "nologger") {
      jovstandin::SetHostLogger(false, 2);
    } else if (arg.rfind("shutdowns=", 0) == 0) {
      shutdowns = std::atoi(arg.c_str() + 10);
    } else if (arg == "delete") {
      remove = true;
    }
  }
  // Loaded only after the loop, so the window, host variables and logger are already in place when
  // the plug-in first runs, whatever the order of the arguments.
  Plugin plugin = LoadPlugin();
  // The exit codes 3, 4 and 5 tell a failed load, a refused create and a failed set-up apart in
  // the parent's assertion.
  if (!plugin.create) return 3;
  jov::system::IGraphicsSystem* gpu = Create(plugin);
  if (!gpu) return 4;
  // Has to come before the set-up, which settles the cache folder and logs it.
  if (!root.empty()) gpu->SetStorageRoot(root);
  if (gpu->SetupGuestGpu(jovstandin::Dispatcher(), jovstandin::Kernel()) != 0) return 5;
  // Repeated calls and a delete after them are deliberate inputs: the parent counts how often the
  // core really stops.
  for (int i = 0; i < shutdowns; ++i) gpu->Shutdown();
  if (remove) delete gpu;

  // Read at the very end, so lines logged during shutdown and delete are included.
  for (const std::string& line : jovstandin::HostLogLines()) std::printf("host: %s\n", line.c_str());
  for (const char* name :
       {"MOVRA_RESOLVE_IMAGE_BASE", "MOVRA_TEXTURE_GAMMA", "MOVRA_RESOLVE_GAMMA",
        "MOVRA_EARLY_FENCES", "MOVRA_DRAW_WORKERS", "MOVRA_DRAW_THREAD", "MOVRA_LEAN_FETCH",
        "MOVRA_NO_TILE_MERGE", "MOVRA_NO_SETTLED_SKIP"}) {
    const char* value = std::getenv(name);
    // The marker keeps an unset variable apart from one set to the empty text.
    std::printf("env: %s=%s\n", name, value ? value : "<unset>");
  }
  return 0;
}

constexpr uint32_t kRegisterWindow = 0x7FC80000;
// An index of 4-byte registers, not a byte offset: 4 times 0x1C5 is 0x714, so the write pointer
// sits at 0x7FC80714.
constexpr uint32_t kWritePointerRegister = 0x1C5;
constexpr uint32_t kInterruptRoutine = 0x82000100;

// Returns 0 both when there is no such heap and when the heap refuses the range, so callers have a
// single value to test.
uint32_t AllocPhysical(uint32_t size) {
  jov::memory::BaseHeap* heap = jovstandin::Dispatcher()->memory()->LookupHeapByType(true, 65536);
  uint32_t address = 0;
  if (!heap || !heap->AllocRange(heap->heap_base(), heap->heap_base() + heap->heap_size() - 1,
                                 size, 65536, 3, 3, true, &address))
    return 0;
  return address;
}

// Every name the plug-in gives its threads.
constexpr const char* kPluginThreadNames[] = {
    "gpu vblank rate", "gpu vblank",       "gpu draw worker", "gpu draw worker stats",
    "gpu fence writer", "gpu hang watchdog", "gpu log writer",  "gpu perf",
    "gpu texture viewer", "presenter",
};

// The plug-in's live threads by name, sorted and joined by commas.
std::string PluginThreads() {
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  // Looked up at run time because older Windows versions lack this function. If it is missing, no
  // names are collected and the result is empty.
  auto get = reinterpret_cast<GetDescription>(reinterpret_cast<void (*)()>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  std::vector<std::string> names;
  // A thread snapshot covers the whole system whatever process id is passed, which is why the loop
  // filters by owner.
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  THREADENTRY32 entry{};
  // Thread32First fails unless the size is filled in first.
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID != GetCurrentProcessId()) continue;
    // A thread may have ended since the snapshot; opening it then fails and the entry is skipped.
    HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID);
    PWSTR name = nullptr;
    if (thread && get && SUCCEEDED(get(thread, &name)) && name) {
      char utf8[256];
      WideCharToMultiByte(CP_UTF8, 0, name, -1, utf8, sizeof utf8, nullptr, nullptr);
      // Only the listed names count, which keeps out the main thread and the runtime's own. A new
      // plug-in thread stays invisible to the exit tests until its name is added to the list.
      for (const char* known : kPluginThreadNames)
        if (std::strcmp(utf8, known) == 0) names.emplace_back(utf8);
    }
    // The description is allocated for the caller, who has to release it with LocalFree.
    if (name) LocalFree(name);
    if (thread) CloseHandle(thread);
  }
  CloseHandle(snapshot);
  // Snapshot order is not fixed, and the parent compares the text exactly. Two threads of one name
  // stay in the list as two entries.
  std::sort(names.begin(), names.end());
  std::string joined;
  for (const std::string& name : names) joined += (joined.empty() ? "" : ",") + name;
  return joined;
}

// Guest memory is big-endian, so the bytes are swapped for the host. Copying them avoids an
// unaligned or wrongly typed read.
uint32_t LoadBig(uint32_t address) {
  uint32_t big;
  std::memcpy(&big, jovstandin::GuestPointer(address), 4);
  return __builtin_bswap32(big);
}

// Child: a host's whole run with no pause anywhere: set-up, the driver's interrupt, ring and
// read-pointer slots, frames of draws and swaps with fenced memory writes and a command
// interrupt, then Shutdown, delete and the return from main while the plug-in's threads are
// where the stop left them; it prints the plug-in's threads left then. Argument "window": the host
// lends a window and the plug-in presents into it.
MOVRA_CHILD(exit_after_shutdown) {
  const bool window = argc > 0 && std::string(argv[0]) == "window";
  jovstandin::StartRuntime(window, 640, 360);
  // Atomic because the routine below can run on another thread while this one polls the count.
  std::atomic<int> commandInterrupts{0};
  jovstandin::SetGuestRoutine(kInterruptRoutine,
                              [&](jov::runtime::PPCContext&, const uint64_t* args, size_t count) {
                                // Only interrupts whose first argument is 1 count; others may
                                // arrive during the run and must not end the wait early.
                                if (count > 0 && args[0] == 1) commandInterrupts.fetch_add(1);
                              });
  Plugin plugin = LoadPlugin();
  if (!plugin.create) return 3;
  jov::system::IGraphicsSystem* gpu = Create(plugin);
  if (!gpu || gpu->SetupGuestGpu(jovstandin::Dispatcher(), jovstandin::Kernel()) != 0) return 4;
  gpu->SetInterruptCallback(kInterruptRoutine, 0x1234);
  const uint32_t ring = AllocPhysical(65536), words = AllocPhysical(65536);
  if (!ring || !words) return 5;
  // The plug-in is given the addresses as allocated, while this function's own reads and writes go
  // through the range at 0xA0000000.
  const uint32_t ringPhysical = ring | 0xA0000000, wordsPhysical = words | 0xA0000000;
  // 8192 dwords are 32 KiB, which fits in the 65536 bytes allocated.
  gpu->SetRingBuffer(ring, 12);  // 2^13 dwords
  // The plug-in reports here how far it has read, and the wait below compares this slot with the
  // stream's length.
  gpu->SetRptrWriteback(words, 2);
  movratest::pm4::Stream stream;
  // The frames write 1 to 4 into the same slots, so a 4 at offset 0x200 means that the last
  // frame's write has landed.
  for (uint32_t frame = 0; frame < 4; ++frame) {
    stream.Command(0x36, {0x00040004})                        // a draw
        .Command(0x3D, {(words + 0x100) | 2, frame + 1})       // a fenced memory write
        .Command(0x58, {0, (words + 0x200) | 2, frame + 1})    // an event write
        .Command(0x64, {0x53574150, 0x1F000000});              // the swap
  }
  stream.Command(0x54, {0x00000001});  // a command interrupt after everything before it
  // The commands must be in memory before the write pointer moves, since the next store is what
  // tells the plug-in that there is something to read.
  movratest::pm4::StoreBig(jovstandin::GuestPointer(0), ringPhysical, stream.words);
  jovstandin::GuestWrite32(kRegisterWindow + 4 * kWritePointerRegister, stream.size());
  // Polls a condition (it does not prove an absence); CTest's time limit is the backstop.
  while (LoadBig(wordsPhysical) != stream.size() || commandInterrupts.load() == 0 ||
         LoadBig(wordsPhysical + 0x200) != 4)
    Sleep(1);
  // Reached once all three have happened: the read pointer caught up, the command interrupt ran
  // and the last event write arrived. The shutdown then follows at once, without a pause for the
  // threads to settle.
  std::printf("played\n");
  gpu->Shutdown();
  delete gpu;
  // Listed after the delete, so what shows up are threads that neither Shutdown nor the destructor
  // ended.
  std::printf("threads: %s\n", PluginThreads().c_str());
  std::printf("exiting\n");
  // Flushed before returning, so the parent still gets these lines if the process fails on its way
  // out.
  std::fflush(stdout);
  return 0;
}

// Environment of a set-up child: no switch of this system is inherited from the test's own.
EnvChanges CleanEnv(EnvChanges extra = {}) {
  // Entries without a value remove the variable from the child's environment, so a developer's own
  // settings cannot change the outcome.
  EnvChanges env;
  for (const char* name :
       {"MOVRA_RESOLVE_IMAGE_BASE", "MOVRA_TEXTURE_GAMMA", "MOVRA_RESOLVE_GAMMA",
        "MOVRA_NO_FETCH_BOUNDS", "MOVRA_ANISO_FROM_FETCH", "MOVRA_EARLY_FENCES",
        "MOVRA_DRAW_WORKERS", "MOVRA_DRAW_THREAD", "MOVRA_LEAN_FETCH", "MOVRA_ASYNC_SHADERS",
        "MOVRA_ASYNC_PIPELINES", "MOVRA_NO_SETTLED_SKIP", "MOVRA_NO_TILE_MERGE", "VENDRA_PIECES",
        "QUAB2GPU_DRAW_THREAD", "QUAB2GPU_NO_DRAW_THREAD", "QUAB2GPU_RES", "QUAB2GPU_UPSCALER",
        "QUAB2GPU_OWN_WINDOW", "MOVRA_LOG_ASYNC", "MOVRA_PERF", "MOVRA_DEBUG"})
    env.emplace_back(name, std::nullopt);
  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  env.emplace_back("MOVRA_LOG_DIR", std::string(temp));
  // Headless: the set-up is under test, not the presenter's window and device.
  env.emplace_back("MOVRA_HEADLESS", "1");
  // The caller's changes come last so that they override the defaults above; the window test
  // depends on this to take MOVRA_HEADLESS away again.
  for (auto& change : extra) env.push_back(change);
  return env;
}

bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Finds the line with the output size, vsync and cache folder, and drops the 6 characters of
// "host: ". The fallback text makes a missing line readable in the failed comparison.
std::string MovraLine(const std::vector<std::string>& lines) {
  for (const std::string& line : lines)
    if (line.rfind("host: info: quab2gpu: Movra ", 0) == 0) return line.substr(6);
  return "(no set-up line)";
}

TEST(PluginEntry, AbiVersionIsOne) {
  Plugin plugin = LoadPlugin();
  ASSERT_NE(plugin.abiVersion, nullptr);
  ASSERT_NE(plugin.create, nullptr);
  EXPECT_EQ(plugin.abiVersion(), 1);
}

TEST(PluginEntry, CreateChecksVersionRecordSizeAndBackendName) {
  Plugin plugin = LoadPlugin();
  ASSERT_NE(plugin.create, nullptr);
  // The record is 16 bytes in a 64-bit build: two 4-byte fields and a pointer. A larger size is
  // accepted, so a newer host with a longer record still works; 15 is refused. A null backend name
  // counts as no preference, but an empty one is refused like an unknown name.
  const struct {
    int version;
    uint32_t size;
    const char* backend;
    bool created;
  } cases[] = {
      {1, 16, "d3d12", true},   {1, 16, "any", true},      {1, 16, nullptr, true},
      {1, 0xFFFFFFFF, "any", true}, {1, 15, "d3d12", false}, {1, 16, "D3D12", false},
      {1, 16, "d3d12 ", false}, {1, 16, "", false},        {1, 16, "vulkan", false},
      {2, 16, "d3d12", false},  {0, 16, "d3d12", false},   {-1, 16, "any", false},
  };
  for (const auto& c : cases) {
    // The second field holds junk in every row, and valid rows still create the object, so its
    // content does not matter here.
    GpuCreateDesc desc{c.size, 0xDEADBEEF, c.backend};
    auto* gpu = static_cast<jov::system::IGraphicsSystem*>(plugin.create(c.version, &desc));
    EXPECT_EQ(gpu != nullptr, c.created)
        << "version " << c.version << " size " << c.size << " backend "
        << (c.backend ? c.backend : "(null)");
    // Deleting null does nothing, so the refused rows need no branch of their own.
    delete gpu;
  }
  EXPECT_EQ(plugin.create(1, nullptr), nullptr);
}

TEST(PluginEntry, ReadinessSlots) {
  Plugin plugin = LoadPlugin();
  ASSERT_NE(plugin.create, nullptr);
  // Readiness is a plain flag that starts false and works on an object that was never set up.
  jov::system::IGraphicsSystem* gpu = Create(plugin);
  ASSERT_NE(gpu, nullptr);
  EXPECT_FALSE(gpu->IsReady());
  EXPECT_EQ(gpu->MarkReady(), 0);
  EXPECT_TRUE(gpu->IsReady());
  EXPECT_EQ(gpu->Reserved4(), 0);
  EXPECT_EQ(gpu->Reserved5(), 0);
  gpu->Shutdown();  // never set up: nothing to stop
  delete gpu;
}

TEST(PluginSetup, OutputSizeVsyncAndCacheFolder) {
  const struct {
    // The output starts from 1280x720 times the scale, which is held between 1 and 3: 7 gives
    // 3840x2160. A window of another shape keeps the width of 1280 and changes the height: for
    // 1024x768 it is 1280 * 768 / 1024 = 960.
    std::vector<std::string> args;
    // QUAB2GPU_RES replaces the scaled size number by number: "1600xabc" with scale 2 gives a
    // width of 1600 and keeps the height of 1440. Even when unreadable it turns off the fit to the
    // window, so "abc" with a 1024x768 window gives 1280x720.
    EnvChanges env;
    // For the cache folder a storage root set by the host wins, then cache_root, then
    // user_data_root with an added "cache" level; with none of them it is the current folder.
    const char* line;
  } cases[] = {
      {{"var=user_data_root=C:\\data"}, {}, "info: quab2gpu: Movra 1280x720, vsync true, cache C:\\data\\cache\\movra"},
      {{"--resolution_scale=2"}, {}, "info: quab2gpu: Movra 2560x1440, vsync true, cache ."},
      {{"--resolution_scale=0"}, {}, "info: quab2gpu: Movra 1280x720, vsync true, cache ."},
      {{"--resolution_scale=-2"}, {}, "info: quab2gpu: Movra 1280x720, vsync true, cache ."},
      {{"--resolution_scale=7"}, {}, "info: quab2gpu: Movra 3840x2160, vsync true, cache ."},
      {{"-resolution_scale=2"}, {}, "info: quab2gpu: Movra 1280x720, vsync true, cache ."},
      {{"--resolution_scale"}, {}, "info: quab2gpu: Movra 1280x720, vsync true, cache ."},
      {{"--vsync=false"}, {}, "info: quab2gpu: Movra 1280x720, vsync false, cache ."},
      {{"--vsync=0"}, {}, "info: quab2gpu: Movra 1280x720, vsync false, cache ."},
      {{"--vsync=yes"}, {}, "info: quab2gpu: Movra 1280x720, vsync true, cache ."},
      {{"--resolution_scale=2"}, {{"QUAB2GPU_RES", "1920x1080"}}, "info: quab2gpu: Movra 1920x1080, vsync true, cache ."},
      {{"--resolution_scale=2"}, {{"QUAB2GPU_RES", "abc"}}, "info: quab2gpu: Movra 2560x1440, vsync true, cache ."},
      {{"--resolution_scale=2"}, {{"QUAB2GPU_RES", "1600xabc"}}, "info: quab2gpu: Movra 1600x1440, vsync true, cache ."},
      {{"window=1024x768"}, {}, "info: quab2gpu: Movra 1280x960, vsync true, cache ."},
      {{"window=1920x1080"}, {}, "info: quab2gpu: Movra 1280x720, vsync true, cache ."},
      {{"window=1000x1000"}, {}, "info: quab2gpu: Movra 1280x1280, vsync true, cache ."},
      {{"window=1024x768"}, {{"QUAB2GPU_RES", "abc"}}, "info: quab2gpu: Movra 1280x720, vsync true, cache ."},
      {{"window=1024x768"}, {{"QUAB2GPU_OWN_WINDOW", "1"}}, "info: quab2gpu: Movra 1280x720, vsync true, cache ."},
      {{"root=Z:\\store", "var=cache_root=C:\\c"}, {}, "info: quab2gpu: Movra 1280x720, vsync true, cache Z:\\store\\movra"},
      {{"var=cache_root=C:\\c", "var=user_data_root=C:\\u"}, {}, "info: quab2gpu: Movra 1280x720, vsync true, cache C:\\c\\movra"},
      {{"var=cache_root=\"C:\\q\""}, {}, "info: quab2gpu: Movra 1280x720, vsync true, cache C:\\q\\movra"},
  };
  for (const auto& c : cases) {
    movratest::ChildResult child = RunChild("dll_setup", c.args, CleanEnv(c.env));
    ASSERT_EQ(child.exitCode, 0) << child.err;
    std::string args;
    // Collected only for the failure message, since many rows expect the same line and could not
    // be told apart by it.
    for (const std::string& arg : c.args) args += arg + " ";
    EXPECT_EQ(MovraLine(Lines(child.out)), c.line) << args;
  }
}

TEST(PluginSetup, WindowLinesDescribeTheHostWindowAndTheFit) {
  // 1024 by 768 is 4:3, narrower than 16:9. At a width of 1280 the picture takes 720 of the 960
  // rows, which leaves 240 for the bars.
  movratest::ChildResult child = RunChild("dll_setup", {"window=1024x768"}, CleanEnv());
  ASSERT_EQ(child.exitCode, 0) << child.err;
  std::vector<std::string> lines = Lines(child.out);
  EXPECT_TRUE(Has(lines, "host: info: quab2gpu: the game window is 1024x768")) << child.out;
  EXPECT_TRUE(Has(lines, "host: info: quab2gpu: the window is 1024x768 (narrower than 16:9): "
                         "output 1280x960, the 16:9 picture between bars"))
      << child.out;
}

TEST(PluginSetup, AntiAliasingStaysOffUnderWine) {
  movratest::ChildResult child = RunChild("dll_setup", {"var=vendra_msaa=4"}, CleanEnv());
  ASSERT_EQ(child.exitCode, 0) << child.err;
  // Expects the message that Wine produces, so this test has to run there; the setting is quoted
  // to show what was overruled.
  EXPECT_TRUE(Has(Lines(child.out), "host: info: quab2gpu: anti-aliasing off under Wine (setting 4)"))
      << child.out;
  // 3 is not a sample count and asks for no anti-aliasing, so there is nothing to announce as
  // turned off.
  child = RunChild("dll_setup", {"var=vendra_msaa=3"}, CleanEnv());
  EXPECT_EQ(child.out.find("anti-aliasing off"), std::string::npos) << child.out;
}

TEST(PluginSetup, DefaultSwitchesReachTheEnvironmentAndTheLog) {
  // An empty environment takes the draw-thread route, so MOVRA_DRAW_WORKERS stays unset. Switches
  // whose planned default has no environment value, such as MOVRA_RESOLVE_GAMMA, read back as 1 as
  // well.
  movratest::ChildResult child = RunChild("dll_setup", {}, CleanEnv());
  ASSERT_EQ(child.exitCode, 0) << child.err;
  std::vector<std::string> out = Lines(child.out);
  for (const char* line :
       {"env: MOVRA_RESOLVE_IMAGE_BASE=1", "env: MOVRA_TEXTURE_GAMMA=1", "env: MOVRA_RESOLVE_GAMMA=1",
        "env: MOVRA_EARLY_FENCES=1", "env: MOVRA_DRAW_WORKERS=<unset>", "env: MOVRA_DRAW_THREAD=1",
        "env: MOVRA_LEAN_FETCH=1", "env: MOVRA_NO_TILE_MERGE=1", "env: MOVRA_NO_SETTLED_SKIP=1"})
    EXPECT_TRUE(Has(out, line)) << line << "\n" << child.out;
  // No code has reached these switches yet: their values wait in the registry.
  EXPECT_NE(child.err.find("switch: MOVRA_RESOLVE_GAMMA on (not reached yet: kept for when it is)"),
            std::string::npos)
      << child.err;
}

TEST(PluginSetup, SwitchesTheEnvironmentSetStayAsTheyAre) {
  movratest::ChildResult child = RunChild(
      "dll_setup", {}, CleanEnv({{"MOVRA_DRAW_THREAD", "0"}, {"MOVRA_TEXTURE_GAMMA", "7"}}));
  ASSERT_EQ(child.exitCode, 0) << child.err;
  std::vector<std::string> out = Lines(child.out);
  EXPECT_TRUE(Has(out, "env: MOVRA_DRAW_THREAD=0")) << child.out;
  EXPECT_TRUE(Has(out, "env: MOVRA_TEXTURE_GAMMA=7")) << child.out;
  EXPECT_EQ(child.err.find("switch: MOVRA_TEXTURE_GAMMA"), std::string::npos) << child.err;
}

TEST(PluginSetup, DrawPiecesOnMachinesWithEightThreads) {
  // With fewer threads the plan falls back to the draw thread, and the lines expected below would
  // not appear.
  if (std::thread::hardware_concurrency() < 8) GTEST_SKIP() << "fewer than 8 hardware threads";
  movratest::ChildResult child = RunChild("dll_setup", {}, CleanEnv({{"VENDRA_PIECES", "1"}}));
  ASSERT_EQ(child.exitCode, 0) << child.err;
  std::vector<std::string> out = Lines(child.out);
  EXPECT_TRUE(Has(out, "env: MOVRA_DRAW_WORKERS=4")) << child.out;
  EXPECT_TRUE(Has(out, "env: MOVRA_DRAW_THREAD=<unset>")) << child.out;
  EXPECT_TRUE(Has(out, "host: info: quab2gpu: draw pieces on 4 workers")) << child.out;
}

TEST(PluginSetup, ShutdownStopsTheCoreOnce) {
  const struct {
    std::vector<std::string> args;
    // A delete without a Shutdown stops the core too, and a delete after one does not stop it
    // again. With neither, the object is left alone at exit and no stop is logged.
    size_t stops;
  } cases[] = {
      {{"shutdowns=1"}, 1}, {{"shutdowns=2"}, 1}, {{"shutdowns=1", "delete"}, 1},
      {{"delete"}, 1},      {{}, 0},
  };
  for (const auto& c : cases) {
    movratest::ChildResult child = RunChild("dll_setup", c.args, CleanEnv());
    ASSERT_EQ(child.exitCode, 0) << child.err;
    size_t stops = 0;
    // The message is counted on stderr, where the core writes, and not among the host's log lines.
    for (const std::string& line : Lines(child.err))
      if (line.find("gpu: shutting down") != std::string::npos) ++stops;
    EXPECT_EQ(stops, c.stops) << (c.args.empty() ? "" : c.args[0]);
  }
}

TEST(PluginSetup, RunsWithoutAHostLogger) {
  // Success here means that set-up finishes with exit code 0 although its messages have nowhere to
  // go; the missing "host: " lines confirm that the logger really was off.
  movratest::ChildResult child = RunChild("dll_setup", {"nologger"}, CleanEnv());
  ASSERT_EQ(child.exitCode, 0) << child.err;
  EXPECT_EQ(child.out.find("host: "), std::string::npos) << child.out;
}

// Exit right after Shutdown, many times in a row: no thread of the plug-in may meet the process
// exit in a state that crashes or hangs it (a crash ends the child with its exception code).
// Shutdown joins the plug-in's threads but those it parks, which `parked` lists (the guest
// threads have no name of the plug-in's).
void ExitRightAfterShutdown(const char* mode, EnvChanges env, const char* parked, int runs) {
  // The stream starts the renderer; small upload rings keep each run's start-up short.
  env.emplace_back("MOVRA_RING_MB", "16");
  // A clash between a thread and the process exit depends on timing, so one good run proves
  // little. The first failing run stops the loop and is named in the message.
  for (int run = 0; run < runs; ++run) {
    movratest::ChildResult child = RunChild("exit_after_shutdown", {mode}, CleanEnv(env));
    ASSERT_EQ(child.exitCode, 0) << mode << " run " << run << "\n" << child.out << child.err;
    // The whole output is compared, so both an extra thread left running and a parked one that is
    // gone fail the run.
    ASSERT_EQ(child.out, "played\nthreads: " + std::string(parked) + "\nexiting\n")
        << mode << " run " << run << "\n" << child.err;
    // Each thread it parks got there: none was given up on.
    ASSERT_EQ(child.err.find("did not stop"), std::string::npos) << mode << "\n" << child.err;
  }
}

TEST(PluginExit, HostExitsRightAfterShutdown) {
  // Even the plain run leaves one thread parked, the draw worker statistics one. It starts the
  // fewest optional threads, and it is repeated 30 times where the variants below run 10.
  ExitRightAfterShutdown("headless", {}, "gpu draw worker stats", 30);
}

TEST(PluginExit, HostExitsRightAfterShutdownWithTheLogWriterPerfThreadAndViewer) {
  // The log writer and the perf thread are started but not expected in the list, so Shutdown has
  // to have joined them. The texture viewer is parked.
  ExitRightAfterShutdown("headless",
                         {{"MOVRA_LOG_ASYNC", "1"}, {"MOVRA_PERF", "1"}, {"MOVRA_TEXVIEW", "1"}},
                         "gpu draw worker stats,gpu texture viewer", 10);
}

TEST(PluginExit, HostExitsRightAfterShutdownWhileThePresenterStarts) {
  // Removing MOVRA_HEADLESS lets the presenter start on the host's window. The stream is short, so
  // the stop can arrive while it is still starting, and its thread is expected among the parked
  // ones.
  ExitRightAfterShutdown("window", {{"MOVRA_HEADLESS", std::nullopt}},
                         "gpu draw worker stats,presenter", 10);
}

}  // namespace
