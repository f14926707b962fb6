// Guest memory of the stand-in: one 4 GiB reservation, the physical window committed up front
// (Windows hands out committed pages lazily, so 512 MiB costs nothing until touched), a bump
// system heap and a page-bitmap physical heap.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "jovruntime/standin.h"
#include "standin_internal.h"

using jov::memory::BaseHeap;
using jov::memory::Memory;
using jov::memory::MMIOReadCallback;
using jov::memory::MMIOWriteCallback;

namespace {

// One past the highest 32-bit guest address, so adding any `uint32_t` to the membase stays inside
// the reservation. The value itself needs 64 bits.
constexpr uint64_t kGuestSpaceSize = 0x100000000ull;
constexpr uint32_t kPhysicalPageSize = 0x10000;
constexpr uint32_t kMinSystemAlignment = 16;

// Divides rather than masks, so the alignment need not be a power of two, only non-zero. The
// 64-bit type keeps sums near the top of the guest space from wrapping: 0x10001 aligned to 0x10000
// gives 0x20000.
uint64_t AlignUp(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}
uint64_t AlignDown(uint64_t value, uint64_t alignment) { return value / alignment * alignment; }

// An address belongs to a range when it agrees with `base` in the bits set in `mask`: base
// 0x7FC80000 with mask 0xFFFF0000 claims 0x7FC80000 to 0x7FC8FFFF.
struct MappedRange {
  uint32_t base;
  uint32_t mask;
  uint32_t size;
  void* context;
  MMIOReadCallback read;
  MMIOWriteCallback write;
};

}  // namespace

// `lock` guards `used`, `last` and `full`; the other fields are set once while the process state
// is built and only read afterwards. Flag n of `used` stands for the page at `base + n *
// page_size`.
struct jov::memory::BaseHeap::Impl {
  uint8_t* membase = nullptr;
  uint32_t base = 0;
  uint32_t size = 0;
  uint32_t page_size = 0;
  std::mutex lock;
  std::vector<bool> used;  // one flag a page
  jovstandin::RangeRequest last{};
  bool full = false;

  // The caller holds `lock` and passes a page-aligned start and a whole number of pages inside the
  // heap; nothing is bounds-checked here.
  bool RunFree(uint64_t start, uint64_t bytes) const {
    uint64_t first = (start - base) / page_size;
    uint64_t count = bytes / page_size;
    for (uint64_t page = first; page < first + count; ++page)
      if (used[page]) return false;
    return true;
  }
};

struct jov::memory::Memory::Impl {
  uint8_t* membase = nullptr;
  uint32_t host_page_size = 0x1000;

  std::mutex system_lock;
  // Next free byte of the bump heap. It never passes `system_committed_end`, and everything from
  // the heap base up to that end is committed.
  uint64_t system_next = jovstandin::kSystemHeapBase;
  uint64_t system_committed_end = jovstandin::kSystemHeapBase;

  BaseHeap::Impl physical_impl;
  // Points at the sibling member above, so an Impl must stay at the address where it was
  // constructed.
  BaseHeap physical{&physical_impl};

  std::mutex ranges_lock;
  std::vector<MappedRange> ranges;
};

namespace {

struct ProcessState {
  Memory::Impl impl;
  Memory memory{&impl};

  ProcessState() {
    // Reserving takes address space only. Pages outside the committed parts keep faulting on
    // access, which exposes stray guest pointers.
    void* base = VirtualAlloc(nullptr, kGuestSpaceSize, MEM_RESERVE, PAGE_NOACCESS);
    if (!base) {
      std::fprintf(stderr, "jovruntime: cannot reserve the guest address space (%lu)\n",
                   GetLastError());
      std::abort();
    }
    impl.membase = static_cast<uint8_t*>(base);
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    impl.host_page_size = info.dwPageSize;
    if (!VirtualAlloc(impl.membase + jovstandin::kPhysicalHeapBase, jovstandin::kPhysicalHeapSize,
                      MEM_COMMIT, PAGE_READWRITE)) {
      std::fprintf(stderr, "jovruntime: cannot commit the physical window (%lu)\n",
                   GetLastError());
      std::abort();
    }
    BaseHeap::Impl& heap = impl.physical_impl;
    heap.membase = impl.membase;
    heap.base = jovstandin::kPhysicalHeapBase;
    heap.size = jovstandin::kPhysicalHeapSize;
    heap.page_size = kPhysicalPageSize;
    // One flag per 64 KiB page: 0x20000000 / 0x10000 = 8192 flags, all free.
    heap.used.assign(heap.size / heap.page_size, false);
  }
};

// Never destroyed: guest threads may still touch guest memory while the process exits.
ProcessState& Process() {
  static ProcessState* state = new ProcessState;
  return *state;
}

// The range that claims `address`, copied out so the callback runs without the lock held
// (a callback may itself map ranges or make guest accesses).
bool FindRange(uint32_t address, MappedRange* out) {
  Memory::Impl& impl = Process().impl;
  std::lock_guard<std::mutex> guard(impl.ranges_lock);
  // Ranges are tried in the order they were added, so where two overlap the earlier one wins.
  for (const MappedRange& range : impl.ranges) {
    if ((address & range.mask) == (range.base & range.mask)) {
      *out = range;
      return true;
    }
  }
  return false;
}

}  // namespace

namespace jovstandin::internal {
jov::memory::Memory* ProcessMemory() { return &Process().memory; }
}  // namespace jovstandin::internal

uint32_t BaseHeap::heap_base() const { return impl_->base; }
uint32_t BaseHeap::heap_size() const { return impl_->size; }
uint32_t BaseHeap::page_size() const { return impl_->page_size; }

bool BaseHeap::AllocRange(uint32_t low_address, uint32_t high_address, uint32_t size,
                          uint32_t alignment, uint32_t allocation_type, uint32_t protect,
                          bool top_down, uint32_t* out_address) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  // Recorded before any check, so LastPhysicalRequest also reports requests that are then refused.
  impl_->last = {low_address, high_address, size, alignment, allocation_type, protect, top_down};
  if (impl_->full || size == 0 || !out_address) return false;

  // Whole pages only, and never a finer alignment than a page.
  const uint64_t page = impl_->page_size;
  // Rounded in 64 bits: a size of 0xFFFFFFFF becomes 0x100000000 and fails the fit test below,
  // where 32 bits would wrap to 0.
  const uint64_t bytes = AlignUp(size, page);
  const uint64_t align = AlignUp(std::max<uint64_t>(alignment, page), page);
  const uint64_t low = std::max<uint64_t>(low_address, impl_->base);
  // `high` is inclusive, hence the - 1: the heap's own limit is 0xBFFFFFFF.
  const uint64_t high = std::min<uint64_t>(high_address, uint64_t(impl_->base) + impl_->size - 1);
  if (high < low || high - low + 1 < bytes) return false;
  const uint64_t first = AlignUp(low, align);
  // Highest aligned start whose run still ends at or below `high`. With high 0xBFFFFFFF and a size
  // of 0x18000, bytes is 0x20000 and last is 0xBFFE0000. The fit test above keeps the subtraction
  // from underflowing.
  const uint64_t last = AlignDown(high + 1 - bytes, align);
  // The window can be large enough and still hold no aligned start: 0xA0010000 to 0xA002FFFF with
  // alignment 0x40000 gives first 0xA0040000 and last 0xA0000000.
  if (first > last) return false;

  uint64_t found = 0;
  bool ok = false;
  if (top_down) {
    // Starts one step above `last` and steps down before each test, so `last` is tried first and
    // `first` is still tried before the loop ends. Both are multiples of `align`, so the steps
    // land on them exactly.
    for (uint64_t start = last + align; start > first && !ok;) {
      start -= align;
      if (impl_->RunFree(start, bytes)) found = start, ok = true;
    }
  } else {
    for (uint64_t start = first; start <= last && !ok; start += align)
      if (impl_->RunFree(start, bytes)) found = start, ok = true;
  }
  if (!ok) return false;

  uint64_t firstPage = (found - impl_->base) / page;
  for (uint64_t index = firstPage; index < firstPage + bytes / page; ++index)
    impl_->used[index] = true;
  // The window stays committed for the whole run, so a fresh range may hold what an earlier
  // test or guest access left there.
  std::memset(impl_->membase + found, 0, bytes);
  *out_address = uint32_t(found);
  return true;
}

uint8_t* Memory::virtual_membase() const { return impl_->membase; }

bool Memory::AddVirtualMappedRange(uint32_t virtual_address, uint32_t mask, uint32_t size,
                                   void* context, MMIOReadCallback read_callback,
                                   MMIOWriteCallback write_callback) {
  std::lock_guard<std::mutex> guard(impl_->ranges_lock);
  impl_->ranges.push_back({virtual_address, mask, size, context, read_callback, write_callback});
  return true;
}

// Bump allocation: blocks are never given back, and 0 means failure. A refused request leaves
// `system_next` where it was, so a smaller one can still succeed.
uint32_t Memory::SystemHeapAlloc(uint32_t size, uint32_t alignment, uint32_t system_heap_flags) {
  (void)system_heap_flags;
  if (size == 0) return 0;
  uint64_t align = std::max<uint32_t>(alignment, kMinSystemAlignment);
  // Power-of-two test, made after raising to the minimum: an alignment of 0 or 3 becomes 16 and
  // passes, while 24 is refused because 24 & 23 is 16.
  if (align & (align - 1)) return 0;

  std::lock_guard<std::mutex> guard(impl_->system_lock);
  const uint64_t start = AlignUp(impl_->system_next, align);
  const uint64_t end = start + size;
  if (end > uint64_t(jovstandin::kSystemHeapBase) + jovstandin::kSystemHeapSize) return 0;
  if (end > impl_->system_committed_end) {
    // Commits only the pages past the current end. With 4 KiB pages, the first 0x400-byte block
    // commits 0x1000 bytes and the next three, if packed behind it, commit nothing.
    uint64_t commitEnd = AlignUp(end, impl_->host_page_size);
    if (!VirtualAlloc(impl_->membase + impl_->system_committed_end,
                      size_t(commitEnd - impl_->system_committed_end), MEM_COMMIT,
                      PAGE_READWRITE))
      return 0;
    impl_->system_committed_end = commitEnd;
  }
  impl_->system_next = end;
  // A block may share its first page with the previous block's tail.
  std::memset(impl_->membase + start, 0, size);
  return uint32_t(start);
}

BaseHeap* Memory::LookupHeapByType(bool physical, uint32_t page_size) {
  if (physical && page_size == kPhysicalPageSize) return &impl_->physical;
  return nullptr;
}

namespace jovstandin {

uint32_t GuestRead32(uint32_t address) {
  MappedRange range;
  // A range without a read callback reads as 0. The callback's result is returned as it is; only
  // plain memory is byte-swapped.
  if (FindRange(address, &range)) return range.read ? range.read(range.context, nullptr, address) : 0;
  uint32_t value;
  std::memcpy(&value, GuestPointer(address), sizeof(value));
  return __builtin_bswap32(value);
}

void GuestWrite32(uint32_t address, uint32_t value) {
  MappedRange range;
  if (FindRange(address, &range)) {
    // Without a write callback the write is dropped; it never falls through to the memory
    // underneath.
    if (range.write) range.write(range.context, nullptr, address, value);
    return;
  }
  uint32_t swapped = __builtin_bswap32(value);
  // Stored big-endian: 0x12345678 lands as bytes 12 34 56 78. The memcpy allows unaligned
  // addresses.
  std::memcpy(GuestPointer(address), &swapped, sizeof(swapped));
}

uint8_t* GuestPointer(uint32_t address) { return Process().impl.membase + address; }

RangeRequest LastPhysicalRequest() {
  BaseHeap::Impl& heap = Process().impl.physical_impl;
  std::lock_guard<std::mutex> guard(heap.lock);
  return heap.last;
}

// Affects later requests only; pages already handed out stay marked as used.
void SetPhysicalHeapFull(bool full) {
  BaseHeap::Impl& heap = Process().impl.physical_impl;
  std::lock_guard<std::mutex> guard(heap.lock);
  heap.full = full;
}

}  // namespace jovstandin
