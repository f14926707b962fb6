// Guest-capable threads, reference-counted kernel objects and the function dispatcher that maps
// guest routine addresses to host functions.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "jovruntime/standin.h"
#include "standin_internal.h"

using jov::runtime::FunctionDispatcher;
using jov::runtime::PPCContext;
using jov::runtime::ThreadState;
using jov::system::KernelState;
using jov::system::XHostThread;
using jov::system::XObject;
using jov::system::XThread;

namespace jov::system {
// The stand-in keeps no kernel state of its own; the object only has to exist and be unique.
class KernelState {
 public:
  runtime::FunctionDispatcher* dispatcher = nullptr;
};
}  // namespace jov::system

struct jov::runtime::ThreadState::Impl {
  PPCContext context{};
};

struct jov::runtime::FunctionDispatcher::Impl {
  std::mutex lock;
  std::unordered_map<uint32_t, jovstandin::GuestRoutine> routines;
};

// Owned by its XThread, which deletes it. The guest thread state is embedded, so a pointer from
// thread_state() is valid only as long as the thread object.
struct jov::system::XThread::Impl {
  XThread* self = nullptr;
  KernelState* kernel = nullptr;
  uint32_t stack_size = 0;
  uint32_t creation_flags = 0;
  std::function<int()> body;
  std::string name;
  uint32_t thread_block = 0;
  bool created = false;
  int exit_code = 0;
  ThreadState::Impl state_impl;
  ThreadState state{&state_impl};
};

namespace {

// Guest-visible thread block; the guest kernel's own block is smaller than this.
constexpr uint32_t kThreadBlockSize = 0x400;
constexpr uint32_t kThreadBlockAlignment = 0x100;

struct ThreadRegistry {
  std::mutex lock;
  std::vector<std::string> names;
  std::atomic<int> releases{0};
};

ThreadRegistry& Threads() {
  static ThreadRegistry* registry = new ThreadRegistry;
  return *registry;
}

// The dispatcher holds a pointer to `impl` and the kernel one to the dispatcher, so the three live
// and stay put together.
struct DispatchState {
  FunctionDispatcher::Impl impl;
  FunctionDispatcher dispatcher{&impl};
  KernelState kernel;
  DispatchState() { kernel.dispatcher = &dispatcher; }
};

// Never destroyed: detached guest threads may still dispatch while the process exits.
DispatchState& Dispatch() {
  static DispatchState* state = new DispatchState;
  return *state;
}

// Set only while a body started by Create runs, so GetCurrentThread returns null on other threads,
// the process's main thread included.
thread_local XThread* tCurrentThread = nullptr;

DWORD WINAPI GuestThreadMain(void* parameter) {
  auto* impl = static_cast<XThread::Impl*>(parameter);
  XThread* self = impl->self;
  tCurrentThread = self;
  impl->exit_code = impl->body();
  // Everything that touches the object or its Impl comes before the Release below, after which
  // both may be gone.
  tCurrentThread = nullptr;
  // The reference Create took for the running body; this may free the thread object.
  self->Release();
  return 0;
}

}  // namespace

// The creator holds the first reference and must release it, whether or not the thread is ever
// started.
XObject::XObject() : refs_(1) {}
XObject::~XObject() = default;

// Relaxed is enough: the caller already holds a reference, so the count cannot reach zero
// meanwhile.
void XObject::Retain() { refs_.fetch_add(1, std::memory_order_relaxed); }

void XObject::Release() {
  Threads().releases.fetch_add(1, std::memory_order_relaxed);
  // fetch_sub returns the count before the decrement, so 1 means this was the last reference.
  // Acquire-release ordering makes the other holders' writes visible to the thread that deletes.
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

XThread::XThread(Impl* impl) : impl_(impl) { impl_->self = this; }
XThread::~XThread() { delete impl_; }

XThread* XThread::GetCurrentThread() { return tCurrentThread; }

uint32_t XThread::thread_block_address() const { return impl_->thread_block; }
ThreadState* XThread::thread_state() const { return &impl_->state; }
void XThread::set_name(const std::string& name) { impl_->name = name; }

// Returns 0 once the thread is started and -1 otherwise. An object gets one attempt: `created`
// stays set after a failure, so a second call also returns -1.
int XThread::Create() {
  if (impl_->created) return -1;
  impl_->created = true;
  uint32_t block =
      jovstandin::internal::ProcessMemory()->SystemHeapAlloc(kThreadBlockSize, kThreadBlockAlignment, 0);
  if (!block) return -1;
  impl_->thread_block = block;

  // Named before the thread runs, so a thread its body starts is listed after it.
  {
    std::lock_guard<std::mutex> guard(Threads().lock);
    Threads().names.push_back(impl_->name);
  }
  // Taken before CreateThread, because the new thread can finish its body and release before
  // CreateThread even returns.
  Retain();
  // With this flag a non-zero size sets the reserved stack instead of the initially committed
  // part; 0 takes the executable's default.
  DWORD flags = impl_->stack_size ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0;
  HANDLE handle = CreateThread(nullptr, impl_->stack_size, GuestThreadMain, impl_, flags, nullptr);
  if (!handle) {
    std::fprintf(stderr, "jovruntime: CreateThread for \"%s\" failed (%lu)\n", impl_->name.c_str(),
                 GetLastError());
    {
      std::lock_guard<std::mutex> guard(Threads().lock);
      std::vector<std::string>& names = Threads().names;
      // The lock was dropped since the push, so another thread's name may now be last. The reverse
      // search finds the newest equal entry, and base() points one past it: in {A, B, A} it finds
      // index 2, base() is 3, and 3 - 1 is erased.
      names.erase(std::find(names.rbegin(), names.rend(), impl_->name).base() - 1);
    }
    // Gives back the reference meant for the body, which will not run. It counts in ReleaseCount
    // like any other.
    Release();
    return -1;
  }
  // Closing the handle does not end the thread; it runs on detached, kept alive by its own
  // reference.
  CloseHandle(handle);
  return 0;
}

XHostThread::XHostThread(KernelState* kernel_state, uint32_t stack_size, uint32_t creation_flags,
                         std::function<int()> host_fn)
    : XThread(new Impl) {
  impl_->kernel = kernel_state;
  impl_->stack_size = stack_size;
  impl_->creation_flags = creation_flags;
  // Only stored here; it runs when Create starts the thread, and is destroyed with the Impl
  // together with whatever it captured.
  impl_->body = std::move(host_fn);
}

PPCContext* ThreadState::context() const { return &impl_->context; }

jov::memory::Memory* FunctionDispatcher::memory() const {
  return jovstandin::internal::ProcessMemory();
}

void FunctionDispatcher::ExecuteInterrupt(ThreadState* thread_state, uint32_t routine,
                                          const uint64_t* args, size_t arg_count) {
  jovstandin::GuestRoutine target;
  {
    std::lock_guard<std::mutex> guard(impl_->lock);
    auto it = impl_->routines.find(routine);
    // Copied, so the callable stays alive through the call even if SetGuestRoutine replaces or
    // erases the entry meanwhile.
    if (it != impl_->routines.end()) target = it->second;
  }
  if (!thread_state) {
    std::fprintf(stderr, "jovruntime: ExecuteInterrupt of %08X without a thread state\n", routine);
    return;
  }
  if (!target) {
    std::fprintf(stderr, "jovruntime: ExecuteInterrupt: no guest routine at %08X\n", routine);
    return;
  }
  // Called without the lock, so a routine may install routines or raise nested interrupts.
  target(*thread_state->context(), args, arg_count);
}

namespace jovstandin {

FunctionDispatcher* Dispatcher() { return &Dispatch().dispatcher; }
KernelState* Kernel() { return &Dispatch().kernel; }

// An empty routine removes the entry, after which an interrupt to that address is reported and
// ignored.
void SetGuestRoutine(uint32_t address, GuestRoutine routine) {
  FunctionDispatcher::Impl& impl = Dispatch().impl;
  std::lock_guard<std::mutex> guard(impl.lock);
  if (routine)
    impl.routines[address] = std::move(routine);
  else
    impl.routines.erase(address);
}

std::vector<std::string> GuestThreadNames() {
  std::lock_guard<std::mutex> guard(Threads().lock);
  return Threads().names;
}

int ReleaseCount() { return Threads().releases.load(std::memory_order_relaxed); }

}  // namespace jovstandin
