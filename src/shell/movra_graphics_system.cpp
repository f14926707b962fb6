#include "shell/movra_graphics_system.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "common/config.h"
#include "shell/cvar_text.h"
#include "shell/default_switches.h"
#include "diagnostics/diagnostics.h"
#include "shell/display_settings.h"
#include "command_processor/draw_routing.h"
#include "shell/gpu_wiring.h"
#include "common/environment.h"
#include "command_processor/fence_writes.h"
#include "command_processor/frame_end.h"
#include "common/host_table.h"
#include "common/guest_memory.h"
#include "shell/host_callbacks.h"
#include "shell/host_log.h"
#include "command_processor/interrupts.h"
#include "shell/live_settings.h"
#include "common/log.h"
#include "pipelines/compile_queue.h"
#include "pipelines/compiled_shader.h"
#include "pipelines/compiler_processes.h"
#include "pipelines/pipeline_builds.h"
#include "pipelines/pipeline_files.h"
#include "presenter/presenter.h"
#include "renderer/frame_begin.h"
#include "renderer/renderer.h"
#include "command_processor/register_file.h"
#include "command_processor/ring_reader.h"
#include "command_processor/shader_intake.h"
#include "command_processor/texture_census.h"
#include "common/stop_signal.h"
#include "common/switches.h"
#include "platform/text.h"
#include "platform/wine.h"

namespace quab2gpu {
namespace {

constexpr uint32_t kRegisterWindowBase = 0x7FC80000;
constexpr uint32_t kRegisterWindowMask = 0xFFFF0000;
constexpr uint32_t kRegisterWindowSize = 0xFFFF;
// How long the shutdown waits for a thread that is in guest code, in a device's creation or in
// a wait of its own before it gives up on parking it (with a log line).
constexpr uint32_t kParkMs = 10000;
// How long the shutdown waits for compiler processes being started (a start takes well under a
// second, more on a loaded machine).
constexpr uint32_t kCompilerStartsMs = 5000;

std::atomic<bool>& GpuRunningFlag() {
  static std::atomic<bool> running{false};
  return running;
}

// A thread of the shell's own with the signal that ends it.
struct StoppableThread {
  StopSignal stop;
  std::thread thread;

  void Start(void (*body)(StopSignal&)) {
    if (!thread.joinable()) thread = std::thread(body, std::ref(stop));
  }
  void StopAndJoin() {
    stop.Stop();
    if (thread.joinable()) thread.join();
  }
};

// Never destroyed: their thread objects may still be joinable when the process exits.
StoppableThread& RateWatcher() {
  static StoppableThread* watcher = new StoppableThread;
  return *watcher;
}
StoppableThread& PerfReporter() {
  static StoppableThread* reporter = new StoppableThread;
  return *reporter;
}

void WriteDefaultSwitches() {
  DefaultSwitchPlan plan = PlanDefaultSwitches([](const char* name) { return std::getenv(name); },
                                               std::thread::hardware_concurrency());
  for (const SwitchDefault& write : plan.writes) {
    if (write.environmentValue) _putenv_s(write.name, write.environmentValue);
    if (write.live) SetSwitch(write.name, true);
  }
  if (plan.logDrawPieces)
    HOST_LOG_INFO("quab2gpu: draw pieces on {} workers", plan.drawPieceWorkers);
}

void TakeHostWindow(Config& config) {
  if (!EnvironmentSet("QUAB2GPU_OWN_WINDOW")) {
    if (jov::Runtime* runtime = jov::Runtime::instance()) {
      if (jov::Window* window = runtime->window())
        config.hostWindow = static_cast<HWND>(window->native_handle());
    }
  }
  SetGameWindow(config.hostWindow);
  RECT client{};
  if (config.hostWindow && GetClientRect(config.hostWindow, &client))
    HOST_LOG_INFO("quab2gpu: the game window is {}x{}", client.right - client.left,
                  client.bottom - client.top);
}

// The storage root given by the host wins; else the game's cache or user-data folder.
void ChooseCacheDir(Config& config, std::filesystem::path& storageRoot) {
  if (storageRoot.empty()) {
    std::string cacheRoot = CvarText("cache_root");
    std::string userDataRoot = CvarText("user_data_root");
    if (!cacheRoot.empty())
      storageRoot = Utf8ToWide(cacheRoot);
    else if (!userDataRoot.empty())
      storageRoot = std::filesystem::path(Utf8ToWide(userDataRoot)) / L"cache";
  }
  if (!storageRoot.empty()) config.cacheDir = storageRoot / L"movra";
  // The log, the shader cache and the pipeline files live here: a folder that cannot be made
  // gives way to the working folder; one that can be read but not written is still read, and
  // the log goes elsewhere.
  if (config.cacheDir == std::filesystem::path(L".")) return;
  std::string why;
  switch (PrepareWritableFolder(config.cacheDir, why)) {
    case FolderUse::kWritable:
      break;
    case FolderUse::kReadOnly:
      config.cacheReadOnly = true;
      HOST_LOG_INFO("quab2gpu: cache folder {} is read-only ({}): it is read, nothing is written "
                    "there; movra.log goes to {}",
                    WideToUtf8(config.cacheDir.wstring()), why,
                    WideToUtf8(LogFolder().wstring()));
      break;
    case FolderUse::kUnusable:
      HOST_LOG_INFO("quab2gpu: cache folder {} cannot be made or written ({}): cache . used "
                    "instead",
                    WideToUtf8(config.cacheDir.wstring()), why);
      config.cacheDir = L".";
      break;
  }
}

void ChooseAntiAliasing(Config& config) {
  int32_t samples = CvarInt(CvarText("vendra_msaa"), 0);
  config.msaaSamples = (samples == 2 || samples == 4 || samples == 8) ? samples : 1;
  if (config.msaaSamples != 1 && RunningUnderWine()) {
    HOST_LOG_INFO("quab2gpu: anti-aliasing off under Wine (setting {})", samples);
    config.msaaSamples = 1;
  }
}

}  // namespace

MovraGraphicsSystem::~MovraGraphicsSystem() { Shutdown(); }

int MovraGraphicsSystem::MarkReady() {
  ready = true;
  return 0;
}

int MovraGraphicsSystem::SetupGuestGpu(jov::runtime::FunctionDispatcher* dispatcher,
                                       jov::system::KernelState* kernelState) {
  InstallHostCallbacks(dispatcher, kernelState);
  ApplyDisplayOverrides();

  Config& config = GetConfig();
  config.vsync = CvarText("vsync") != "false";
  config.frameRateCap = config.vsync ? 60 : 1000;

  ChooseOutputSize(config);
  if (const char* upscaler = std::getenv("QUAB2GPU_UPSCALER"))
    config.upscaler = std::string_view(upscaler) == "fsr1" ? kUpscalerFsr1 : kUpscalerOff;
  config.windowTitle = L"Brakkon Kasselt Edition (Movra)";

  TakeHostWindow(config);
  if (!EnvironmentSet("QUAB2GPU_RES")) FitToWindow(config.outputWidth, config.outputHeight);
  ChooseCacheDir(config, storageRoot);
  PostTextureFiltering(TextureFilteringAtStart());
  ChooseAntiAliasing(config);

  if (dispatcher && dispatcher->memory()) {
    dispatcher->memory()->AddVirtualMappedRange(kRegisterWindowBase, kRegisterWindowMask,
                                                kRegisterWindowSize, this, ReadGpuRegister,
                                                WriteGpuRegister);
  }
  WriteDefaultSwitches();
  if (RunningUnderWine() || EnvironmentSet("MOVRA_PERF")) PerfReporter().Start(PerfThread);

  HOST_LOG_INFO("quab2gpu: Movra {}x{}, vsync {}, cache {}", config.outputWidth,
                config.outputHeight, config.vsync ? "true" : "false",
                WideToUtf8(config.cacheDir.wstring()));
  StartGpu();
  running = true;
  GpuRunningFlag().exchange(true);
  // The watcher follows the host's rate while the GPU runs: ShutdownGpu stops it.
  RateWatcher().Start(VblankRateWatcher);
  return 0;
}

bool MovraGraphicsSystem::IsReady() { return ready; }

int MovraGraphicsSystem::Reserved4() { return 0; }

int MovraGraphicsSystem::Reserved5() { return 0; }

void MovraGraphicsSystem::SetInterruptCallback(uint32_t callback, uint32_t userData) {
  SetInterruptTarget(callback, userData);
}

void MovraGraphicsSystem::SetRingBuffer(uint32_t address, uint32_t sizeLog2) {
  InitRing(address, sizeLog2);
}

void MovraGraphicsSystem::SetRptrWriteback(uint32_t address, uint32_t blockSizeLog2) {
  InitRptrWriteback(address, blockSizeLog2);
}

void MovraGraphicsSystem::SetStorageRoot(const std::filesystem::path& root) { storageRoot = root; }

void MovraGraphicsSystem::Shutdown() {
  if (!running) return;
  running = false;
  GpuRunningFlag().exchange(false);
  ShutdownGpu();
}

void StartGpu() {
  SealHost();
  SetGuestBase(GetHost().guestBase);
  // The command processor hands draws, shader loads and frame ends on through these tables.
  WireGpu();
  OpenLogFile();
  StartDebugServer();
  StartPresenter();
  StartVblankThread();
}

void ShutdownGpu() {
  CheckHostUnchanged();
  LogPrintf("gpu: shutting down");
  // The host may end the process right after this returns. Every thread of the plug-in is then
  // joined, or parked where it holds nothing: a thread that is still starting, ending, inside a
  // heap call or a device's creation when the loader shuts the process down can hang or crash
  // the exit. Producers stop before their consumers.
  RateWatcher().StopAndJoin();
  if (ParkGuestThreads(kParkMs)) {
    StopDrawWorker();
    StopFenceWriter();
    StopHangWatchdog();
    StopTextureViewer();
  }
  StopPresenter(kParkMs);
  // The device's queue may still run the last frames' lists; a process that ends under them
  // can crash in the driver's own threads.
  if (RendererReady() && !WaitForGpuIdleAtExit(kParkMs))
    LogPrintf("renderer: the GPU did not finish the last frames within %u ms", kParkMs);
  PerfReporter().StopAndJoin();
  // Compiles go on past this point, but on the processes they already have: none is started
  // any more, so none is half made when the host ends the process.
  StopCompilerProcessStarts(kCompilerStartsMs);
  FinishPipelineWork();
  if (RendererReady())
    LogPrintf("renderer: shaders %u compiled, %u from cache; pipelines %u built, %u from cache",
              ShadersCompiled().load(), ShadersFromCache().load(), PipelinesBuilt().load(),
              PipelinesFromCache().load());
  StopLogWriter();
}

bool GpuRunning() { return GpuRunningFlag().load(); }

}  // namespace quab2gpu
