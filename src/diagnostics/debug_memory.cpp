/*
 * Serves debug clients by turning a guest address into a host pointer, GuestBase plus the address,
 * and touching memory only after VirtualQuery has reported its state and protection. Peek and poke
 * parse their arguments, ask GuestRangeMapped about the whole range, then copy through a CopyJob.
 * Find has no range to ask about, so it walks the guest space region by region and hands each
 * readable one to a SearchJob. The jobs exist because the guarded calls take a plain function and
 * one context pointer. No state is kept between commands.
 */
#include "diagnostics/debug_memory.h"

#include <windows.h>

#include <cstring>
#include <vector>

#include "common/guest_memory.h"
#include "debug_protocol/memory_commands.h"
#include "debug_protocol/replies.h"
#include "platform/guarded_copy.h"

namespace quab2gpu {
namespace {

// One past the highest 32-bit address, so it needs a 64-bit type, as do the addresses compared
// with it.
constexpr uint64_t kGuestSpaceBytes = 1ull << 32;

// PAGE_GUARD is a modifier set beside a base protection, so it is tested first: PAGE_READWRITE
// with PAGE_GUARD would otherwise pass the second test.
bool Readable(DWORD protect) {
  if (protect & (PAGE_NOACCESS | PAGE_GUARD)) return false;
  // Execute-only pages are documented as unreadable, whatever x86 allows.
  return (protect & (PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                     PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY)) != 0;
}

bool Writable(DWORD protect) {
  return Readable(protect) &&
         (protect & (PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE |
                     PAGE_EXECUTE_WRITECOPY)) != 0;
}

// Borrows both buffers, which must outlive the guarded call.
struct CopyJob {
  void* destination;
  const void* source;
  size_t bytes;
};
void RunCopy(void* context) {
  const CopyJob& job = *static_cast<const CopyJob*>(context);
  std::memcpy(job.destination, job.source, job.bytes);
}

struct SearchJob {
  const uint8_t* data;
  size_t size;
  uint64_t address;
  const std::array<FindPattern, 3>* patterns;
  std::vector<FindHit>* hits;
};
void RunSearch(void* context) {
  const SearchJob& job = *static_cast<const SearchJob*>(context);
  SearchRegion(job.data, job.size, job.address, *job.patterns, *job.hits);
}

}  // namespace

bool GuestRangeMapped(uint32_t address, uint32_t length, bool write) {
  uint8_t* base = GuestBase();
  if (!base || !GuestRangeInPart(address, length)) return false;
  MEMORY_BASIC_INFORMATION info;
  if (VirtualQuery(base + address, &info, sizeof info) != sizeof info) return false;
  if (info.State != MEM_COMMIT) return false;
  if (write ? !Writable(info.Protect) : !Readable(info.Protect)) return false;
  // The region's end as an offset from the guest base. With a region ending at 0x10001000, address
  // 0x10000FF0 and length 0x20 need 0x10001010 and are refused, even if the next region is
  // readable too. The sum is 64-bit so that it cannot wrap.
  const uint64_t regionEnd = reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize -
                             reinterpret_cast<uintptr_t>(base);
  return regionEnd >= static_cast<uint64_t>(address) + length;
}

std::string DebugPeek(ArgStream& args) {
  const PeekArguments peek = ParsePeek(args);
  if (!GuestRangeMapped(peek.address, peek.count)) return ReplyError("not mapped");
  std::vector<uint8_t> bytes(peek.count);
  // The page may turn unreadable between the test and the read: the read is guarded too.
  CopyJob job{bytes.data(), GuestBase() + peek.address, bytes.size()};
  if (!bytes.empty() && !GuardedRead(RunCopy, &job)) return ReplyError("not mapped");
  return ReplyOk("\"hex\":\"" + HexText(bytes.data(), bytes.size()) + "\"");
}

std::string DebugPoke(ArgStream& args) {
  PokeArguments poke;
  if (!ParsePoke(args, &poke) ||
      !GuestRangeMapped(poke.address, static_cast<uint32_t>(poke.bytes.size()), true))
    return ReplyError("bad data or not mapped");
  CopyJob job{GuestBase() + poke.address, poke.bytes.data(), poke.bytes.size()};
  uint32_t code = 0;
  if (!poke.bytes.empty() && !GuardedCall(RunCopy, &job, &code))
    return ReplyError("bad data or not mapped");
  return ReplyOk("");
}

std::string DebugFind(ArgStream& args) {
  const std::string_view text = args.Rest();
  if (text.empty()) return ReplyError("find TEXT");
  const std::array<FindPattern, 3> patterns = FindPatterns(text);
  std::vector<FindHit> hits;
  // Reserved up front: the guarded search must not be abandoned inside an allocation.
  hits.reserve(kMaxFindHits);
  // Without a guest base the loop below never runs, and the reply is that of an empty hit list.
  uint8_t* base = GuestBase();
  const uintptr_t guestBegin = reinterpret_cast<uintptr_t>(base);
  for (uint64_t address = kFindStart;
       base && address < kGuestSpaceBytes && hits.size() < kMaxFindHits;) {
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(base + address, &info, sizeof info) != sizeof info) break;
    const uintptr_t regionBegin = reinterpret_cast<uintptr_t>(info.BaseAddress);
    // Only the guest space's share of a region is searched.
    const uint64_t begin = regionBegin > guestBegin ? regionBegin - guestBegin : 0;
    uint64_t end = regionBegin + info.RegionSize - guestBegin;
    if (end > kGuestSpaceBytes) end = kGuestSpaceBytes;
    if (info.State == MEM_COMMIT && Readable(info.Protect) && end > begin) {
      SearchJob job{base + begin, static_cast<size_t>(end - begin), begin, &patterns, &hits};
      // A region made unreadable while it is searched ends its search; its hits so far stay.
      GuardedRead(RunSearch, &job);
    }
    // Each pass must move forward, or the walk would query the same region for ever.
    if (end <= address) break;
    address = end;
  }
  return ReplyOk(FindHitsBody(hits));
}

}  // namespace quab2gpu
