// The shell's host callbacks natively (shell/host_callbacks.h): the slots the command processor
// calls, on the native host runtime. The slots of the game services, the diagnostics and the
// live settings stay empty, as no native test reaches them. Under Wine the shell's own fill them.
#include "shell/host_callbacks.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "jov/jovruntime.h"

namespace quab2gpu {
namespace {

constexpr uint32_t kGuestThreadStack = 131072;
// The runtime picks its physical heap by this page size: LookupHeapByType returns null for a value
// other than its own 64 KiB, and every physical allocation would then fail.
constexpr uint32_t kPhysicalPage = 65536;

struct HostRuntime {
  jov::runtime::FunctionDispatcher* dispatcher = nullptr;
  jov::memory::Memory* memory = nullptr;
  jov::system::KernelState* kernelState = nullptr;
};

HostRuntime& Runtime() {
  static HostRuntime runtime;
  return runtime;
}

// The guest threads made here; their references are dropped at process exit, as the shell's are.
class KeptThreads {
 public:
  void Keep(jov::system::XThread* thread) {
    std::lock_guard<std::mutex> hold(lock_);
    threads_.push_back(thread);
  }
  // Drops the reference each thread object was created with. A thread still running holds a second
  // one, taken in Create, so its object outlives this list until the body ends.
  ~KeptThreads() {
    std::lock_guard<std::mutex> hold(lock_);
    for (jov::system::XThread* thread : threads_) thread->Release();
  }

 private:
  std::mutex lock_;
  std::vector<jov::system::XThread*> threads_;
};

KeptThreads& Kept() {
  static KeptThreads kept;
  return kept;
}

// Builds the list during static initialization. Statics are destroyed in reverse order of
// construction, so the list outlives those built after it.
[[maybe_unused]] const KeptThreads& kKeptAtLoad = Kept();

// Runs as the body of an XHostThread, which sets the current thread before calling it; hence no
// null check here.
int RunGuestThread(GuestThreadFn fn) {
  jov::system::XThread* self = jov::system::XThread::GetCurrentThread();
  fn(*self->thread_state()->context());
  return 0;
}

}  // namespace

// A null dispatcher is accepted: the guest base is then null, AllocGuestMemory returns 0 and
// RunGuestInterrupt does nothing.
void InstallHostCallbacks(jov::runtime::FunctionDispatcher* dispatcher,
                          jov::system::KernelState* kernelState) {
  HostRuntime& runtime = Runtime();
  runtime.dispatcher = dispatcher;
  runtime.memory = dispatcher ? dispatcher->memory() : nullptr;
  runtime.kernelState = kernelState;
  InstallHost({
      .guestBase = runtime.memory ? runtime.memory->virtual_membase() : nullptr,
      .alloc = AllocGuestMemory,
      .createThread = CreateGuestThread,
      .currentThreadBlock = CurrentThreadBlock,
      .runInterrupt = RunGuestInterrupt,
      .interruptEnter = InterruptEnter,
      .interruptLeave = InterruptLeave,
      .seedPipelineList = BuiltinPipelineManifest,
  });
}

// Returns the guest address, or 0 when there is no memory or the heap refuses.
uint32_t AllocGuestMemory(bool physical, uint32_t size, uint32_t alignment) {
  jov::memory::Memory* memory = Runtime().memory;
  if (!memory) return 0;
  if (!physical) return memory->SystemHeapAlloc(size, alignment, 1);
  jov::memory::BaseHeap* heap = memory->LookupHeapByType(true, kPhysicalPage);
  // The sum is taken in 64 bits so that it cannot wrap. A size of 65537 becomes 131072, while
  // 0xFFFFFFFF becomes 0x100000000, which the check below refuses instead of cutting it down to 0.
  const uint64_t rounded = (uint64_t{size} + kPhysicalPage - 1) / kPhysicalPage * kPhysicalPage;
  uint32_t address = 0;
  // The upper bound is the last byte of the heap, not one past it, hence the minus 1.
  if (!heap || rounded > UINT32_MAX ||
      !heap->AllocRange(heap->heap_base(), heap->heap_base() + (heap->heap_size() - 1),
                        static_cast<uint32_t>(rounded), std::max(alignment, kPhysicalPage), 3,
                        3, true, &address))
    return 0;
  return address;
}

void CreateGuestThread(const char* name, GuestThreadFn fn) {
  auto* thread = new jov::system::XHostThread(Runtime().kernelState, kGuestThreadStack, 0,
                                              [fn] { return RunGuestThread(fn); });
  // The name must be set before Create, which copies it into the list of thread names.
  thread->set_name(name);
  thread->Create();
  Kept().Keep(thread);
}

uint32_t CurrentThreadBlock() {
  jov::system::XThread* self = jov::system::XThread::GetCurrentThread();
  return self ? self->thread_block_address() : 0;
}

// Runs the routine on the calling thread, which must be a guest thread. Its two arguments are the
// 8-byte values at offsets 0 and 32 of the given context, while the routine itself gets the
// thread's own context.
void RunGuestInterrupt(jov::runtime::PPCContext* context, uint32_t routine) {
  jov::system::XThread* self = jov::system::XThread::GetCurrentThread();
  if (!self || !Runtime().dispatcher) return;
  uint64_t args[2];
  std::memcpy(&args[0], reinterpret_cast<const uint8_t*>(context) + 0, 8);
  std::memcpy(&args[1], reinterpret_cast<const uint8_t*>(context) + 32, 8);
  Runtime().dispatcher->ExecuteInterrupt(self->thread_state(), routine, args, 2);
}

void InterruptEnter(uint32_t) {}

void InterruptLeave() {}

const char* BuiltinPipelineManifest() { return ""; }

}  // namespace quab2gpu
