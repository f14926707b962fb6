#include "shell/host_callbacks.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "diagnostics/diagnostics.h"
#include "game/game_services.h"
#include "jov/jovruntime.h"
#include "shell/host_log.h"
#include "shell/live_settings.h"
#include "shell/writeback_policy.h"

namespace quab2gpu {
namespace {

constexpr uint32_t kGuestThreadStack = 131072;
constexpr uint32_t kPhysicalPage = 65536;
constexpr uint32_t kAllocTypeReserveCommit = 3;
constexpr uint32_t kProtectReadWrite = 3;

struct HostRuntime {
  jov::runtime::FunctionDispatcher* dispatcher = nullptr;
  jov::memory::Memory* memory = nullptr;
  jov::system::KernelState* kernelState = nullptr;
};

HostRuntime& Runtime() {
  static HostRuntime runtime;
  return runtime;
}

// The guest threads the plug-in made; their host references are dropped at process exit.
class KeptThreads {
 public:
  void Keep(jov::system::XThread* thread) {
    std::lock_guard<std::mutex> hold(lock_);
    threads_.push_back(thread);
  }
  ~KeptThreads() {
    std::lock_guard<std::mutex> hold(lock_);
    for (jov::system::XThread* thread : threads_) thread->Release();
    threads_.clear();
  }

 private:
  std::mutex lock_;
  std::vector<jov::system::XThread*> threads_;
};

KeptThreads& Kept() {
  static KeptThreads kept;
  return kept;
}

// Built when the library loads, so the exit step that releases the threads is in place early.
[[maybe_unused]] const KeptThreads& kKeptAtLoad = Kept();

// Game data: the pipelines the game is known to need at start, as manifest "P" lines (CR LF
// ended). This build carries no game's list, so the seed step builds only what a host hands.
constexpr char kBuiltinPipelineManifest[] = "";

int RunGuestThread(GuestThreadFn fn) {
  jov::system::XThread* self = jov::system::XThread::GetCurrentThread();
  fn(*self->thread_state()->context());
  return 0;
}

}  // namespace

void InstallHostCallbacks(jov::runtime::FunctionDispatcher* dispatcher,
                          jov::system::KernelState* kernelState) {
  HostRuntime& runtime = Runtime();
  runtime.dispatcher = dispatcher;
  runtime.memory = dispatcher ? dispatcher->memory() : nullptr;
  runtime.kernelState = kernelState;
  // Slots in table order; the ones left out stay empty for hosts that want them.
  InstallHost({
      .guestBase = runtime.memory ? runtime.memory->virtual_membase() : nullptr,
      .fileMapping = nullptr,
      .alloc = AllocGuestMemory,
      .createThread = CreateGuestThread,
      .currentThreadBlock = CurrentThreadBlock,
      .runInterrupt = RunGuestInterrupt,
      .interruptEnter = InterruptEnter,
      .interruptLeave = InterruptLeave,
      .loadStaticShaders = LoadStaticShaders,
      .hasStaticShaders = HasStaticShaders,
      .seedPipelineList = BuiltinPipelineManifest,
      .drawLoadingScreen = DrawLoadingScreen,
      .bootDone = MarkBootDone,
      .drawLoadingScreenSized = DrawLoadingScreenSized,
      .beforePresent = ApplyLiveSettings,
      .resolveWriteback = ResolveWritebackMode,
      .setFrameCounter = SetFrameCounter,
      .logThreadStacks = LogThreadStacks,
  });
}

uint32_t AllocGuestMemory(bool physical, uint32_t size, uint32_t alignment) {
  jov::memory::Memory* memory = Runtime().memory;
  if (!memory) return 0;
  if (!physical) return memory->SystemHeapAlloc(size, alignment, 1);

  jov::memory::BaseHeap* heap = memory->LookupHeapByType(true, kPhysicalPage);
  uint64_t rounded = (uint64_t{size} + kPhysicalPage - 1) / kPhysicalPage * kPhysicalPage;
  uint32_t address = 0;
  bool ok = heap && rounded <= UINT32_MAX &&
            heap->AllocRange(heap->heap_base(), heap->heap_base() + (heap->heap_size() - 1),
                             static_cast<uint32_t>(rounded), std::max(alignment, kPhysicalPage),
                             kAllocTypeReserveCommit, kProtectReadWrite, true, &address);
  if (!ok) {
    HOST_LOG_ERROR("movra: physical alloc of {:#x} bytes (align {:#x}) failed", size, alignment);
    return 0;
  }
  HOST_LOG_INFO("movra: physical alloc {:#x} bytes at {:08X}", size, address);
  return address;
}

void CreateGuestThread(const char* name, GuestThreadFn fn) {
  auto* thread = new jov::system::XHostThread(Runtime().kernelState, kGuestThreadStack, 0,
                                              [fn] { return RunGuestThread(fn); });
  thread->set_name(name);
  thread->Create();
  Kept().Keep(thread);
}

uint32_t CurrentThreadBlock() {
  jov::system::XThread* self = jov::system::XThread::GetCurrentThread();
  return self ? self->thread_block_address() : 0;
}

void RunGuestInterrupt(jov::runtime::PPCContext* context, uint32_t routine) {
  jov::system::XThread* self = jov::system::XThread::GetCurrentThread();
  if (!self || !Runtime().dispatcher) return;
  // The interrupt thread leaves the source in the first word and the callback data in the fifth.
  uint64_t args[2];
  std::memcpy(&args[0], reinterpret_cast<const uint8_t*>(context) + 0, 8);
  std::memcpy(&args[1], reinterpret_cast<const uint8_t*>(context) + 32, 8);
  Runtime().dispatcher->ExecuteInterrupt(self->thread_state(), routine, args, 2);
}

void InterruptEnter(uint32_t) {}

void InterruptLeave() {}

const char* BuiltinPipelineManifest() {
  if (kBuiltinPipelineManifest[0] != '\0') return kBuiltinPipelineManifest;
  // A host with a list of its own (the stand-in host's demo) hands it as a variable.
  static const std::string* hostList =
      new std::string(jov::cvar::GetFlagByName("seed_pipeline_list"));
  return hostList->c_str();
}

}  // namespace quab2gpu
