// movra-play: a host program on the stand-in runtime. It loads jovgpu-movra.dll from its own
// folder the way the real host does (interface version, create, set-up, the driver's interrupt,
// ring and read-pointer slots, shutdown) and prints what the guest sees.
//
//   movra-play [--stream FILE] [--window WxH | --no-window] [--headless] [--user-data DIR]
//              [--storage-root DIR] [--refresh HZ] [--hold MS] [--ui] [--var NAME=VALUE ...]
//              [--NAME=VALUE ...]
//
// --headless runs the plug-in without its presenter (MOVRA_HEADLESS).
// --hold keeps the plug-in running MS milliseconds after the stream, so its window stays up
// (for a look at it or a screenshot).
//
// --ui draws the host's own UI over the guest's picture at every present, through the plug-in's
// overlay exports as a game draws its menus (ui_recording.h).
//
// --stream plays a command stream file (STREAMS.md beside this file) into the ring.
// --var NAME=VALUE sets a variable of the host before the plug-in loads, as the host's settings
// would (vendra_upscaler=fsr_quality picks FSR 3; the plug-in reads it at every present).
// --NAME=VALUE arguments are the plug-in's command-line overrides of its display variables
// (vsync, anisotropic_override, resolution_scale); the plug-in reads them itself.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "jovgpu/plugin_abi.h"
#include "jovruntime/standin.h"
#include "stream_player.h"
#include "ui_recording.h"

namespace {

constexpr uint32_t kInterruptRoutine = 0x82000100;
constexpr uint32_t kInterruptData = 0x1234;
constexpr uint32_t kRingSizeLog2 = 13;  // 2^(13 + 1) dwords: 64 KiB

struct Options {
  std::string stream;
  bool window = true;
  bool headless = false;
  int windowWidth = 1280;
  int windowHeight = 720;
  std::string userData = "userdata";
  std::string storageRoot;
  float refresh = 60.0f;
  unsigned long holdMs = 0;
  bool ui = false;
  std::vector<std::pair<std::string, std::string>> hostVariables;
};

[[noreturn]] void Usage(const char* problem) {
  std::fprintf(stderr,
               "movra-play: %s\nusage: movra-play [--stream FILE] [--window WxH | --no-window] "
               "[--headless] [--user-data DIR] [--storage-root DIR] [--refresh HZ] [--hold MS]\n"
               "       [--ui] [--var NAME=VALUE ...] [--NAME=VALUE ...]\n",
               problem);
  std::exit(2);
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage(("missing value after " + arg).c_str());
      return argv[++i];
    };
    if (arg == "--stream") {
      options.stream = value();
    } else if (arg == "--window") {
      if (std::sscanf(value().c_str(), "%dx%d", &options.windowWidth, &options.windowHeight) != 2)
        Usage("--window takes WIDTHxHEIGHT");
      options.window = true;
    } else if (arg == "--no-window") {
      options.window = false;
    } else if (arg == "--ui") {
      options.ui = true;
    } else if (arg == "--headless") {
      options.headless = true;
    } else if (arg == "--var") {
      const std::string assignment = value();
      const size_t equals = assignment.find('=');
      if (equals == 0 || equals == std::string::npos) Usage("--var takes NAME=VALUE");
      options.hostVariables.emplace_back(assignment.substr(0, equals),
                                         assignment.substr(equals + 1));
    } else if (arg == "--user-data") {
      options.userData = value();
    } else if (arg == "--storage-root") {
      options.storageRoot = value();
    } else if (arg == "--refresh") {
      options.refresh = std::strtof(value().c_str(), nullptr);
    } else if (arg == "--hold") {
      std::string ms = value();
      char* end = nullptr;
      options.holdMs = std::strtoul(ms.c_str(), &end, 10);
      if (ms.empty() || *end != '\0' || ms[0] == '-' || options.holdMs > 3600000)
        Usage("--hold takes milliseconds (0 to 3600000)");
    } else if (arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos) {
      // An override for the plug-in: it reads the process command line itself.
    } else {
      Usage(("unknown argument " + arg).c_str());
    }
  }
  return options;
}

// The guest's interrupt callback: command interrupts are printed, vertical blanks counted.
void InterruptCallback(jov::runtime::PPCContext&, const uint64_t* args, size_t count) {
  uint64_t source = count > 0 ? args[0] : 0;
  if (source == 0) {
    movraplay::VblankCounter().fetch_add(1);
    return;
  }
  unsigned cpu = 0;
  if (jov::system::XThread* thread = jov::system::XThread::GetCurrentThread())
    cpu = *jovstandin::GuestPointer(thread->thread_block_address() + 0x10C);
  std::printf("interrupt source %llu cpu %u data %08llX\n", (unsigned long long)source, cpu,
              count > 1 ? (unsigned long long)args[1] : 0ull);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Options options = ParseOptions(argc, argv);
  if (options.headless) _putenv_s("MOVRA_HEADLESS", "1");
  jovstandin::SetRefreshRate(options.refresh);
  char userData[MAX_PATH];
  if (!GetFullPathNameA(options.userData.c_str(), MAX_PATH, userData, nullptr))
    Usage("--user-data is not a usable path");
  jovstandin::SetHostVariable("user_data_root", userData);
  // The plug-in builds the stand-in's seed pipelines at the end of the first frame.
  jovstandin::SetHostVariable("seed_pipeline_list", jovstandin::SeedPipelineList());
  for (const auto& [name, text] : options.hostVariables) jovstandin::SetHostVariable(name, text);
  jovstandin::StartRuntime(options.window, options.windowWidth, options.windowHeight);
  jovstandin::SetGuestRoutine(kInterruptRoutine, InterruptCallback);

  HMODULE plugin = LoadLibraryW(L"jovgpu-movra.dll");
  if (!plugin) {
    std::fprintf(stderr, "movra-play: cannot load jovgpu-movra.dll (%lu)\n", GetLastError());
    return 1;
  }
  auto abiVersion = reinterpret_cast<JovGpuAbiVersionFn>(
      reinterpret_cast<void*>(GetProcAddress(plugin, "jov_gpu_abi_version")));
  auto create = reinterpret_cast<JovGpuCreateFn>(
      reinterpret_cast<void*>(GetProcAddress(plugin, "jov_gpu_create")));
  if (!abiVersion || !create || abiVersion() != JOV_GPU_ABI_VERSION) {
    std::fprintf(stderr, "movra-play: jovgpu-movra.dll is not a version %d plug-in\n",
                 JOV_GPU_ABI_VERSION);
    return 1;
  }
  GpuCreateDesc desc{sizeof(GpuCreateDesc), 0, "d3d12"};
  auto* gpu = static_cast<jov::system::IGraphicsSystem*>(create(JOV_GPU_ABI_VERSION, &desc));
  if (!gpu) {
    std::fprintf(stderr, "movra-play: jov_gpu_create refused\n");
    return 1;
  }

  if (!options.storageRoot.empty()) gpu->SetStorageRoot(options.storageRoot);
  gpu->SetupGuestGpu(jovstandin::Dispatcher(), jovstandin::Kernel());
  if (options.ui) movraplay::StartUiRecording(plugin);

  // What the guest's graphics driver does next: the interrupt callback, then the ring and the
  // read-pointer word, which a stream may choose itself.
  gpu->SetInterruptCallback(kInterruptRoutine, kInterruptData);
  int code = 0;
  if (!options.stream.empty()) {
    code = movraplay::PlayStream(options.stream, gpu);
  } else {
    uint32_t ring = movraplay::AllocPhysical(4u << (kRingSizeLog2 + 1));
    uint32_t rptrWord = movraplay::AllocPhysical(65536);
    gpu->SetRingBuffer(ring, kRingSizeLog2);
    gpu->SetRptrWriteback(rptrWord, 2);
    std::printf("movra-play: ring at %08X, read pointer word at %08X\n", ring, rptrWord);
  }

  if (options.holdMs > 0) Sleep(options.holdMs);

  movraplay::StopUiRecording();
  gpu->Shutdown();
  delete gpu;
  std::printf("movra-play: done\n");
  std::fflush(nullptr);
  // Under Wine the server kills a process one second after its last thread has ended, and the
  // Vulkan driver's exit teardown that runs after that point can take longer on a loaded
  // machine: the player would then end by SIGKILL after a good run. The plug-in has shut down;
  // the host ends here with its code. (The plug-in's own exit paths are tested apart.)
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
  return code;
}
