/*
 * Hashes guest physical memory that may hold pages the CPU cannot read. Both public hashes clamp
 * the range to the physical view and first run in place under a guard; only if that faults are the
 * readable parts copied into a zeroed buffer and hashed there. The stride picks the hash function,
 * and a process-wide counter tells how often the in-place hash faulted.
 */
#include "uploads/guest_range_hash.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "common/content_hash.h"
#include "common/guest_memory.h"
#include "common/log.h"
#include "common/log_budget.h"
#include "platform/guarded_copy.h"

namespace quab2gpu {
namespace {

constexpr uint64_t kPhysicalViewBytes = 0x20000000;
constexpr uint64_t kUnreadableLines = 16;

struct HashCall {
  const uint8_t* data;
  uint64_t length;
  uint64_t stride;  // 0: HashMemory
  uint64_t result;
};

void HashInPlace(void* context) {
  HashCall& call = *static_cast<HashCall*>(context);
  call.result = call.stride == 0 ? HashMemory(call.data, call.length)
                                 : ContentHash(call.data, call.length, call.stride);
}

std::atomic<uint64_t>& GuardedCount() {
  static std::atomic<uint64_t> count{0};
  return count;
}

// The range as the guarded copy reads it, page by page from the dword at or below its start:
// what faults stays zero. Null when the copy cannot be allocated.
std::unique_ptr<uint8_t[]> GuardedBytes(const uint8_t* host, uint64_t length) {
  const uintptr_t begin = reinterpret_cast<uintptr_t>(host) & ~uintptr_t{3};
  const uintptr_t end = (reinterpret_cast<uintptr_t>(host) + length + 3) & ~uintptr_t{3};
  const uint64_t lead = reinterpret_cast<uintptr_t>(host) - begin;
  // The trailing parentheses zero the buffer, which is what unreadable pages rely on. For a start
  // ending in 0x1002 and 5 bytes, 0x1000 up to 0x1008 is copied and the result moved down by 2.
  std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[end - begin]());
  if (!bytes) return nullptr;
  const uintptr_t page = PageSize();
  for (uintptr_t at = begin; at < end;) {
    const uintptr_t next = std::min<uintptr_t>((at / page + 1) * page, end);
    // A page and both ends are multiples of 4, so the division drops no bytes, and a fault costs
    // no page but its own.
    GuardedCopy(bytes.get() + (at - begin), reinterpret_cast<const void*>(at),
                static_cast<uint32_t>((next - at) / 4));
    at = next;
  }
  if (lead != 0) std::memmove(bytes.get(), bytes.get() + lead, length);
  return bytes;
}

uint64_t GuardedHash(uint32_t address, uint64_t length, uint64_t stride) {
  static const uint8_t kNothing = 0;  // what an empty range points at
  const PhysicalRange range = ClampToPhysicalView(address, length);
  HashCall call{range.host != nullptr ? range.host : &kNothing, range.length, stride, 0};
  uint32_t fault = 0;
  // The result is set only if the hash ran to its end; after a fault it is made anew from the
  // copy.
  if (GuardedRead(HashInPlace, &call, &fault)) return call.result;

  GuardedCount().fetch_add(1, std::memory_order_relaxed);
  static LogBudget lines;
  std::unique_ptr<uint8_t[]> bytes = GuardedBytes(range.host, range.length);
  if (lines.Take(kUnreadableLines))
    LogPrintf("renderer: guest range %08X, %llu bytes, has pages the CPU cannot read "
              "(fault %08X)%s",
              address & 0x1FFFFFFF, static_cast<unsigned long long>(range.length), fault,
              bytes ? ": hashed with zeros there" : "; no memory for a copy, hashed as empty");
  call.data = bytes ? bytes.get() : &kNothing;
  if (!bytes) call.length = 0;
  HashInPlace(&call);
  return call.result;
}

}  // namespace

PhysicalRange ClampToPhysicalView(uint32_t address, uint64_t length) {
  if (GuestBase() == nullptr) return PhysicalRange{nullptr, 0};
  const uint32_t offset = address & 0x1FFFFFFF;
  // Cuts a range at the view's end: 0xBFFFFF00 with length 0x1000 has offset 0x1FFFFF00 and keeps
  // 0x100 bytes.
  return PhysicalRange{GuestPointer(PhysicalOffset(address)),
                       std::min<uint64_t>(length, kPhysicalViewBytes - offset)};
}

uint64_t HashGuestRange(uint32_t address, uint64_t length) {
  return GuardedHash(address, length, 0);
}

uint64_t ContentHashGuestRange(uint32_t address, uint64_t length, uint64_t stride) {
  // Stride 0 would select HashMemory in HashInPlace, so it becomes 1 here.
  return GuardedHash(address, length, stride == 0 ? 1 : stride);
}

uint64_t GuardedGuestHashes() { return GuardedCount().load(std::memory_order_relaxed); }

}  // namespace quab2gpu
