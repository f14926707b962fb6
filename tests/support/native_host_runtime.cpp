// The host runtime natively, for the sanitizer tests and the fuzzers: what jovruntime.h
// declares and the stand-in's controls (host/jovruntime/standin.h) the tests use, over one
// 4 GiB reservation. Under Wine the stand-in DLL of host/jovruntime plays this part.
#include <sys/mman.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "jovruntime/standin.h"

using jov::memory::BaseHeap;
using jov::memory::Memory;
using jov::memory::MMIOReadCallback;
using jov::memory::MMIOWriteCallback;
using jov::runtime::FunctionDispatcher;
using jov::runtime::PPCContext;
using jov::runtime::ThreadState;
using jov::system::KernelState;
using jov::system::XHostThread;
using jov::system::XObject;
using jov::system::XThread;

namespace jov::system {
class KernelState {
 public:
  runtime::FunctionDispatcher* dispatcher = nullptr;
};
}  // namespace jov::system

namespace {

// Covers every 32-bit guest address, so the membase plus any such address points into the
// reservation.
constexpr uint64_t kGuestSpaceSize = 0x100000000ull;
constexpr uint32_t kPhysicalPageSize = 0x10000;
constexpr uint32_t kThreadBlockSize = 0x400;
constexpr uint32_t kThreadBlockAlignment = 0x100;

// Divides instead of masking, so the alignment need not be a power of two, but it must not be 0.
// AlignUp(0x10001, 0x10000) gives 0x20000.
uint64_t AlignUp(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// A callback range of guest addresses. An address belongs to it when it equals the base in the
// bits set in the mask.
struct MappedRange {
  uint32_t base;
  uint32_t mask;
  void* context;
  MMIOReadCallback read;
  MMIOWriteCallback write;
};

}  // namespace

struct jov::memory::BaseHeap::Impl {
  std::mutex lock;
  uint32_t base = jovstandin::kPhysicalHeapBase;
  uint32_t size = jovstandin::kPhysicalHeapSize;
  // Start of the unused part of the heap. It is 64 bits wide so that sums near the top of the
  // guest space do not wrap.
  uint64_t next = jovstandin::kPhysicalHeapBase;
  jovstandin::RangeRequest last{};
  bool full = false;
};

struct jov::memory::Memory::Impl {
  uint8_t* membase = nullptr;
  std::mutex systemLock;
  uint64_t systemNext = jovstandin::kSystemHeapBase;
  BaseHeap::Impl physicalImpl;
  BaseHeap physical{&physicalImpl};
  std::mutex rangesLock;
  std::vector<MappedRange> ranges;
};

struct jov::runtime::ThreadState::Impl {
  PPCContext context{};
};

struct jov::runtime::FunctionDispatcher::Impl {
  std::mutex lock;
  std::unordered_map<uint32_t, jovstandin::GuestRoutine> routines;
};

// Made by XHostThread and deleted by ~XThread. The self pointer lets the running thread reach its
// object through this struct alone.
struct jov::system::XThread::Impl {
  XThread* self = nullptr;
  std::function<int()> body;
  std::string name;
  uint32_t threadBlock = 0;
  bool created = false;
  ThreadState::Impl stateImpl;
  ThreadState state{&stateImpl};
};

namespace {

// The guest address space: reserved without access, with the system heap and the physical
// window readable and writable (pages get memory only when touched).
struct ProcessState {
  Memory::Impl impl;
  Memory memory{&impl};
  FunctionDispatcher::Impl dispatchImpl;
  FunctionDispatcher dispatcher{&dispatchImpl};
  KernelState kernel;
  std::mutex threadsLock;
  std::vector<std::string> threadNames;
  std::atomic<int> releases{0};
  // Held as the bits of the float, so VdQueryVideoMode can swap the bytes without converting the
  // number.
  std::atomic<uint32_t> refreshRateBits{std::bit_cast<uint32_t>(60.0f)};

  // Aborts on failure, as nothing here can work without the reservation. Memory outside the two
  // heaps keeps no access, so a stray guest pointer faults at once.
  ProcessState() {
    void* base = mmap(nullptr, kGuestSpaceSize, PROT_NONE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) {
      std::fprintf(stderr, "jovruntime: cannot reserve the guest address space\n");
      std::abort();
    }
    impl.membase = static_cast<uint8_t*>(base);
    if (mprotect(impl.membase + jovstandin::kSystemHeapBase, jovstandin::kSystemHeapSize,
                 PROT_READ | PROT_WRITE) != 0 ||
        mprotect(impl.membase + jovstandin::kPhysicalHeapBase, jovstandin::kPhysicalHeapSize,
                 PROT_READ | PROT_WRITE) != 0) {
      std::fprintf(stderr, "jovruntime: cannot open the guest heaps\n");
      std::abort();
    }
    kernel.dispatcher = &dispatcher;
  }
};

// Never destroyed: detached guest threads may still touch guest memory while the process exits.
ProcessState& Process() {
  static ProcessState* state = new ProcessState;
  return *state;
}

// The range registered first wins when several match. With base 0x10000000 and mask 0xFFFF0000,
// address 0x10001234 matches. The range is copied out so that its callback runs without the lock
// held and may itself read guest memory or add ranges.
bool FindRange(uint32_t address, MappedRange* out) {
  Memory::Impl& impl = Process().impl;
  std::lock_guard<std::mutex> guard(impl.rangesLock);
  for (const MappedRange& range : impl.ranges) {
    if ((address & range.mask) == (range.base & range.mask)) {
      *out = range;
      return true;
    }
  }
  return false;
}

// Set by the thread started in Create for as long as its body runs; null on other threads.
thread_local XThread* currentThread = nullptr;

}  // namespace

uint32_t BaseHeap::heap_base() const { return impl_->base; }
uint32_t BaseHeap::heap_size() const { return impl_->size; }
uint32_t BaseHeap::page_size() const { return kPhysicalPageSize; }

// Ranges are handed out upward and never reused: tests make few.
bool BaseHeap::AllocRange(uint32_t low_address, uint32_t high_address, uint32_t size,
                          uint32_t alignment, uint32_t allocation_type, uint32_t protect,
                          bool top_down, uint32_t* out_address) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  // Recorded before the checks, so LastPhysicalRequest also shows a request that was refused.
  impl_->last = {low_address, high_address, size, alignment, allocation_type, protect, top_down};
  if (impl_->full || size == 0 || !out_address) return false;
  // Brings the alignment up to a whole number of pages: 0 becomes 0x10000 and 0x18000 becomes
  // 0x20000.
  const uint64_t align =
      AlignUp(std::max<uint64_t>(alignment, kPhysicalPageSize), kPhysicalPageSize);
  const uint64_t start = AlignUp(std::max<uint64_t>(impl_->next, low_address), align);
  const uint64_t end = start + AlignUp(size, kPhysicalPageSize);
  // The high address is inclusive, so it is compared with the last byte of the range. The size was
  // rounded to pages first: a request for 0x12345 bytes needs room for 0x20000. A refused request
  // leaves the next free address where it was.
  if (end - 1 > high_address || end > uint64_t{impl_->base} + impl_->size) return false;
  impl_->next = end;
  std::memset(Process().impl.membase + start, 0, end - start);
  *out_address = static_cast<uint32_t>(start);
  return true;
}

uint8_t* Memory::virtual_membase() const { return impl_->membase; }

// Ranges are not checked for overlap. They take effect in GuestRead32 and GuestWrite32; an access
// through GuestPointer goes past them to plain memory.
bool Memory::AddVirtualMappedRange(uint32_t virtual_address, uint32_t mask, uint32_t,
                                   void* context, MMIOReadCallback read_callback,
                                   MMIOWriteCallback write_callback) {
  std::lock_guard<std::mutex> guard(impl_->rangesLock);
  impl_->ranges.push_back({virtual_address, mask, context, read_callback, write_callback});
  return true;
}

// Returns 0 for an empty request, a bad alignment or a full heap. Memory is never given back.
uint32_t Memory::SystemHeapAlloc(uint32_t size, uint32_t alignment, uint32_t) {
  if (size == 0) return 0;
  const uint64_t align = std::max<uint32_t>(alignment, 16);
  // Refuses an alignment that is not a power of two: 24 & 23 leaves 16, while 32 & 31 leaves 0.
  if (align & (align - 1)) return 0;
  std::lock_guard<std::mutex> guard(impl_->systemLock);
  const uint64_t start = AlignUp(impl_->systemNext, align);
  const uint64_t end = start + size;
  if (end > uint64_t{jovstandin::kSystemHeapBase} + jovstandin::kSystemHeapSize) return 0;
  // The end is kept unrounded; the next call aligns its own start. After 10 bytes at an aligned
  // start, a 16-byte aligned request begins 16 bytes past that start.
  impl_->systemNext = end;
  std::memset(impl_->membase + start, 0, size);
  return static_cast<uint32_t>(start);
}

// Callers must handle null, the answer for virtual heaps and for other page sizes.
BaseHeap* Memory::LookupHeapByType(bool physical, uint32_t page_size) {
  if (physical && page_size == kPhysicalPageSize) return &impl_->physical;
  return nullptr;
}

PPCContext* ThreadState::context() const { return &impl_->context; }

jov::memory::Memory* FunctionDispatcher::memory() const { return &Process().memory; }

void FunctionDispatcher::ExecuteInterrupt(ThreadState* thread_state, uint32_t routine,
                                          const uint64_t* args, size_t arg_count) {
  jovstandin::GuestRoutine target;
  {
    std::lock_guard<std::mutex> guard(impl_->lock);
    auto it = impl_->routines.find(routine);
    // The routine is copied under the lock and called after it is dropped, so a routine may call
    // SetGuestRoutine or raise another interrupt without a deadlock.
    if (it != impl_->routines.end()) target = it->second;
  }
  if (!thread_state || !target) {
    std::fprintf(stderr, "jovruntime: ExecuteInterrupt: no guest routine at %08X\n", routine);
    return;
  }
  target(*thread_state->context(), args, arg_count);
}

// The count starts at 1, the reference of whoever made the object.
XObject::XObject() : refs_(1) {}
XObject::~XObject() = default;

void XObject::Retain() { refs_.fetch_add(1, std::memory_order_relaxed); }

void XObject::Release() {
  // Counts every call, not just the one that deletes the object.
  Process().releases.fetch_add(1, std::memory_order_relaxed);
  // Release and acquire ordering makes the writes of other holders visible to the thread that runs
  // the destructor.
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

XThread::XThread(Impl* impl) : impl_(impl) { impl_->self = this; }
XThread::~XThread() { delete impl_; }

XThread* XThread::GetCurrentThread() { return currentThread; }

uint32_t XThread::thread_block_address() const { return impl_->threadBlock; }
ThreadState* XThread::thread_state() const { return &impl_->state; }
void XThread::set_name(const std::string& name) { impl_->name = name; }

// Works once per object: a second call returns -1, and so does a call after a failed allocation,
// since the flag is set first.
int XThread::Create() {
  if (impl_->created) return -1;
  impl_->created = true;
  const uint32_t block =
      Process().memory.SystemHeapAlloc(kThreadBlockSize, kThreadBlockAlignment, 0);
  if (!block) return -1;
  // Stored before the thread starts, so the body finds its block address in place.
  impl_->threadBlock = block;
  {
    std::lock_guard<std::mutex> guard(Process().threadsLock);
    Process().threadNames.push_back(impl_->name);
  }
  // This reference belongs to the new thread. Without it, a Release by the creator could delete
  // the object while the body still runs.
  Retain();
  std::thread([impl = impl_] {
    currentThread = impl->self;
    impl->body();
    // Cleared before the Release below, which may delete the object and its Impl; nothing may use
    // either after that.
    currentThread = nullptr;
    impl->self->Release();
  }).detach();
  return 0;
}

// The kernel state, stack size and flags are ignored. The body is set after the base is built,
// which is in time because the thread starts in Create.
XHostThread::XHostThread(KernelState*, uint32_t, uint32_t, std::function<int()> host_fn)
    : XThread(new Impl) {
  impl_->body = std::move(host_fn);
}

namespace jov::kernel::xboxkrnl {

// Fields are stored big-endian, as the guest reads them: width 1280 is 0x00000500 and is held as
// 0x00050000 on a little-endian host. The refresh rate is a float, so 60 Hz goes from 0x42700000
// to 0x00007042.
void VdQueryVideoMode(system::X_VIDEO_MODE* video_mode) {
  *video_mode = {};
  video_mode->display_width = __builtin_bswap32(1280);
  video_mode->display_height = __builtin_bswap32(720);
  video_mode->is_widescreen = __builtin_bswap32(1);
  video_mode->is_hi_def = __builtin_bswap32(1);
  video_mode->refresh_rate =
      __builtin_bswap32(Process().refreshRateBits.load(std::memory_order_relaxed));
  video_mode->video_standard = __builtin_bswap32(1);
}

}  // namespace jov::kernel::xboxkrnl

namespace jovstandin {

FunctionDispatcher* Dispatcher() { return &Process().dispatcher; }
KernelState* Kernel() { return &Process().kernel; }

// Mapped ranges come before memory. A callback's value is returned without a byte swap, and a
// range without a read callback reads as 0.
uint32_t GuestRead32(uint32_t address) {
  MappedRange range;
  if (FindRange(address, &range))
    return range.read ? range.read(range.context, nullptr, address) : 0;
  uint32_t value;
  std::memcpy(&value, GuestPointer(address), sizeof value);
  return __builtin_bswap32(value);
}

// The callback receives the value in host order. A write to a range without a write callback is
// dropped and does not reach the memory beneath.
void GuestWrite32(uint32_t address, uint32_t value) {
  MappedRange range;
  if (FindRange(address, &range)) {
    if (range.write) range.write(range.context, nullptr, address, value);
    return;
  }
  const uint32_t swapped = __builtin_bswap32(value);
  std::memcpy(GuestPointer(address), &swapped, sizeof swapped);
}

uint8_t* GuestPointer(uint32_t address) { return Process().impl.membase + address; }

// Replaces the routine at the address; an empty one removes it, after which ExecuteInterrupt
// reports the address as missing.
void SetGuestRoutine(uint32_t address, GuestRoutine routine) {
  FunctionDispatcher::Impl& impl = Process().dispatchImpl;
  std::lock_guard<std::mutex> guard(impl.lock);
  if (routine)
    impl.routines[address] = std::move(routine);
  else
    impl.routines.erase(address);
}

void SetRefreshRate(float hz) {
  Process().refreshRateBits.store(std::bit_cast<uint32_t>(hz), std::memory_order_relaxed);
}

// Returns a copy in order of creation, which still names threads that have ended.
std::vector<std::string> GuestThreadNames() {
  std::lock_guard<std::mutex> guard(Process().threadsLock);
  return Process().threadNames;
}

// A total since the process began, never reset, so a test must compare it with an earlier reading.
int ReleaseCount() { return Process().releases.load(std::memory_order_relaxed); }

RangeRequest LastPhysicalRequest() {
  BaseHeap::Impl& heap = Process().impl.physicalImpl;
  std::lock_guard<std::mutex> guard(heap.lock);
  return heap.last;
}

// While set, AllocRange refuses every request but still records it. Ranges already handed out stay
// valid, and the system heap is not affected.
void SetPhysicalHeapFull(bool full) {
  BaseHeap::Impl& heap = Process().impl.physicalImpl;
  std::lock_guard<std::mutex> guard(heap.lock);
  heap.full = full;
}

}  // namespace jovstandin
