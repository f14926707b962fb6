#include "command_processor/shader_load.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "platform/clock.h"
#include "command_processor/downstream.h"
#include "common/environment.h"
#include "shell/display_settings.h"
#include "common/guest_memory.h"
#include "common/log.h"
#include "common/log_budget.h"

// The guarded copy loop. It keeps to volatile registers and never touches the stack, so a fault
// on its one load can be resumed at MovraGuardedCopyRecover with the faulting context's stack
// and return address as they are: the recovery only returns 0 to the caller.
// Windows x64: rcx destination, rdx source, r8 dword count; eax 1 when all words were copied.
extern "C" {
uint32_t MovraGuardedCopyDwords(void* destination, const void* source, uint64_t dwords);
extern const char MovraGuardedCopyLoad[];
extern const char MovraGuardedCopyRecover[];
}

asm(R"(
    .text
    .p2align 4
    .globl MovraGuardedCopyDwords
    .globl MovraGuardedCopyLoad
    .globl MovraGuardedCopyRecover
MovraGuardedCopyDwords:
    xorl %eax, %eax
    testq %r8, %r8
    jz 2f
1:
MovraGuardedCopyLoad:
    movl (%rdx,%rax,4), %r9d
    movl %r9d, (%rcx,%rax,4)
    incq %rax
    cmpq %r8, %rax
    jne 1b
2:
    movl $1, %eax
    ret
MovraGuardedCopyRecover:
    xorl %eax, %eax
    ret
)");

namespace quab2gpu {
namespace {

constexpr uint32_t kLogLimit = 8;
constexpr int64_t kCacheLifetimeNs = 250'000'000;
constexpr size_t kCacheEntryLimit = 8192;
constexpr DWORD kReadableProtection = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY |
                                      PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE;
constexpr uint32_t kViewBases[] = {0xA0000000, 0xC0000000};

LogBudget& RelocatedBudget() {
  static LogBudget budget;
  return budget;
}
LogBudget& ZeroTailBudget() {
  static LogBudget budget;
  return budget;
}
LogBudget& RestoreBudget() {
  static LogBudget budget;
  return budget;
}

// ---- Guarded copy -------------------------------------------------------------------------

// Per thread: set by GuardedCopy around its copy, read by the handler on the faulting thread.
struct GuardState {
  bool armed = false;
  bool faulted = false;
  DWORD64 resume = 0;
};

GuardState& Guard() {
  thread_local GuardState state;
  return state;
}

// Only a read fault on the copy loop's load, on a thread that armed itself, is taken. Anything
// else goes on down the handler chain untouched, so the game's and Wine's faults keep their
// meaning. The handler reaches thread-local state only after the address test: a thread there
// has touched its state already, so nothing is allocated inside the handler.
LONG CALLBACK GuardHandler(EXCEPTION_POINTERS* info) {
  if (info->ExceptionRecord->ExceptionCode != EXCEPTION_ACCESS_VIOLATION)
    return EXCEPTION_CONTINUE_SEARCH;
  CONTEXT* context = info->ContextRecord;
  if (context->Rip != reinterpret_cast<DWORD64>(MovraGuardedCopyLoad))
    return EXCEPTION_CONTINUE_SEARCH;
  GuardState& guard = Guard();
  if (!guard.armed) return EXCEPTION_CONTINUE_SEARCH;
  guard.faulted = true;
  context->Rip = guard.resume;
  return EXCEPTION_CONTINUE_EXECUTION;
}

// First in the chain: a host handler that treats access violations as crashes must not see ours.
bool GuardInstalled() {
  static const bool installed = AddVectoredExceptionHandler(1, GuardHandler) != nullptr;
  return installed;
}

// ---- Address-space walks ------------------------------------------------------------------

uintptr_t PageSize() {
  static const uintptr_t size = [] {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return static_cast<uintptr_t>(info.dwPageSize);
  }();
  return size;
}

bool Readable(const MEMORY_BASIC_INFORMATION& region) {
  return region.State == MEM_COMMIT && (region.Protect & kReadableProtection) != 0 &&
         (region.Protect & PAGE_GUARD) == 0;
}

// One stretch of pages inside a single region, opened for a copy, with what it had before.
struct OpenedSpan {
  uintptr_t begin;
  uintptr_t end;
  DWORD oldProtection;
};

uint32_t GuestOffsetOf(uintptr_t host) {
  return static_cast<uint32_t>(host - reinterpret_cast<uintptr_t>(GuestBase()));
}

// Gives each opened span its protection back where it still has the read-only access we gave
// it; a part the guest changed meanwhile keeps the guest's newer choice.
void RestoreSpans(const std::vector<OpenedSpan>& spans) {
  for (const OpenedSpan& span : spans) {
    uintptr_t at = span.begin;
    while (at < span.end) {
      MEMORY_BASIC_INFORMATION region;
      if (VirtualQuery(reinterpret_cast<void*>(at), &region, sizeof region) == 0) break;
      const uintptr_t partEnd = std::min(
          reinterpret_cast<uintptr_t>(region.BaseAddress) + region.RegionSize, span.end);
      if (region.State == MEM_COMMIT && region.Protect == PAGE_READONLY) {
        DWORD previous;
        if (!VirtualProtect(reinterpret_cast<void*>(at), partEnd - at, span.oldProtection,
                            &previous) &&
            RestoreBudget().Take(kLogLimit))
          LogPrintf("gpu: guest pages at %08X stay read-only, protection %lX not restored (%lu)",
                    GuestOffsetOf(at), span.oldProtection, GetLastError());
      }
      at = partEnd;
    }
  }
}

// Collects the spans of [begin, end) when every page there is committed with exactly
// PAGE_NOACCESS; false otherwise.
bool NoAccessSpans(uintptr_t begin, uintptr_t end, std::vector<OpenedSpan>& spans) {
  for (uintptr_t at = begin; at < end;) {
    MEMORY_BASIC_INFORMATION region;
    if (VirtualQuery(reinterpret_cast<void*>(at), &region, sizeof region) == 0) return false;
    if (region.State != MEM_COMMIT || region.Protect != PAGE_NOACCESS) return false;
    const uintptr_t partEnd =
        std::min(reinterpret_cast<uintptr_t>(region.BaseAddress) + region.RegionSize, end);
    spans.push_back({at, partEnd, PAGE_NOACCESS});
    at = partEnd;
  }
  return true;
}

// ---- IM_LOAD in copy mode -----------------------------------------------------------------

// What earlier loads learned, keyed by (guest offset << 16) | dword count. Command-processor
// thread only, so no lock.
struct LoadCaches {
  std::unordered_map<uint64_t, uint32_t> readable;   // leading dwords readable in place
  std::unordered_map<uint64_t, uint32_t> relocated;  // view offset read from, 0: opened pages
  int64_t lastEmptiedNs = 0;
  bool used = false;
};

LoadCaches& Caches() {
  static LoadCaches caches;
  return caches;
}

// Forgetting everything on a short period lets a page that became readable again, or whose
// view changed, be noticed soon without any notice from the guest's memory manager.
void EmptyWhenDue(LoadCaches& caches) {
  const int64_t now = NowNs();
  if (!caches.used) {
    caches.used = true;
    caches.lastEmptiedNs = now;
    return;
  }
  if (now - caches.lastEmptiedNs > kCacheLifetimeNs ||
      caches.readable.size() > kCacheEntryLimit || caches.relocated.size() > kCacheEntryLimit) {
    caches.readable.clear();
    caches.relocated.clear();
    caches.lastEmptiedNs = now;
  }
}

std::vector<uint32_t>& CopyBuffer() {
  thread_local std::vector<uint32_t> buffer;
  return buffer;
}

const uint32_t* InPlace(uint32_t offset) {
  return reinterpret_cast<const uint32_t*>(GuestPointer(offset));
}

void Route(DrawContext& context, uint32_t type, const uint32_t* words, uint32_t dwords,
           uint32_t offset) {
  Downstream().routeShaderLoad(context, type, words, dwords, offset);
}

// Loads the first `readable` dwords as they are and the rest as zeros.
void RouteWithZeroTail(DrawContext& context, uint32_t type, uint32_t offset, uint32_t dwords,
                       uint32_t readable) {
  if (readable >= dwords) {
    Route(context, type, InPlace(offset), dwords, offset);
    return;
  }
  if (ZeroTailBudget().Take(kLogLimit))
    LogPrintf("gpu: IM_LOAD %08X: %u of %u dwords readable on the host, the rest loaded as zeros",
              offset, readable, dwords);
  std::vector<uint32_t>& buffer = CopyBuffer();
  std::fill(buffer.begin(), buffer.end(), 0u);
  // The pages were readable when probed; should one have gone since, the words from the fault
  // on simply stay zeros.
  GuardedCopy(buffer.data(), GuestPointer(offset), readable);
  Route(context, type, buffer.data(), dwords, offset);
}

void LoadCopied(DrawContext& context, uint32_t type, uint32_t offset, uint32_t dwords) {
  LoadCaches& caches = Caches();
  EmptyWhenDue(caches);
  const uint64_t key = (uint64_t{offset} << 16) | dwords;
  std::vector<uint32_t>& buffer = CopyBuffer();
  buffer.resize(dwords);

  uint32_t readable;
  if (auto relocated = caches.relocated.find(key); relocated != caches.relocated.end()) {
    const uint32_t view = relocated->second;
    uint32_t unusedView;
    const bool read =
        view != 0 ? GuardedCopy(buffer.data(), GuestPointer(view), dwords)
                  : ReadProtectedGuest(buffer.data(), offset, dwords, unusedView) !=
                        ProtectedRead::kNotRead;
    if (read) {
      Route(context, type, buffer.data(), dwords, offset);
      return;
    }
    caches.relocated.erase(relocated);
    readable = ReadableDwords(GuestPointer(offset), dwords);
    caches.readable[key] = readable;
  } else if (auto known = caches.readable.find(key); known != caches.readable.end()) {
    readable = known->second;
  } else if (GuardedCopy(buffer.data(), GuestPointer(offset), dwords)) {
    Route(context, type, buffer.data(), dwords, offset);
    return;
  } else {
    uint32_t view = 0;
    const ProtectedRead result = ReadProtectedGuest(buffer.data(), offset, dwords, view);
    if (result != ProtectedRead::kNotRead) {
      const bool throughView = result == ProtectedRead::kThroughView;
      caches.relocated[key] = throughView ? view : 0;
      if (RelocatedBudget().Take(kLogLimit))
        LogPrintf("gpu: IM_LOAD %08X: released memory read %s %08X", offset,
                  throughView ? "through the view at" : "opened read-only at",
                  throughView ? view : offset);
      Route(context, type, buffer.data(), dwords, offset);
      return;
    }
    readable = ReadableDwords(GuestPointer(offset), dwords);
    caches.readable[key] = readable;
  }
  RouteWithZeroTail(context, type, offset, dwords, readable);
}

// A load that runs past the top of memory goes on at physical 0: its two pieces are copied one
// after the other, each piece's words from the first that cannot be read on loaded as zeros.
void LoadWrapped(DrawContext& context, uint32_t type, uint32_t offset, uint32_t dwords) {
  std::vector<uint32_t>& buffer = CopyBuffer();
  buffer.assign(dwords, 0u);
  const uint32_t first = DwordsToPartEnd(offset);
  GuardedCopy(buffer.data(), GuestPointer(offset), first);
  GuardedCopy(buffer.data() + first, GuestPointer(GuestDwordAfter(offset, first)), dwords - first);
  Route(context, type, buffer.data(), dwords, offset);
}

}  // namespace

bool GuestMemoryCopyMode() {
  // Guest memory is not opened as a GPU heap yet (that mode needs a device the renderer does
  // not create so far), so every process copies; Wine and MOVRA_FORCE_COPY are the lasting rule.
  constexpr bool kMappedGuestHeap = false;
  static const bool copy =
      RunningUnderWine() || EnvironmentSet("MOVRA_FORCE_COPY") || !kMappedGuestHeap;
  return copy;
}

void LoadShaderFromMemory(DrawContext& context, uint32_t w1, uint32_t w2) {
  LoadShaderFromMemoryInMode(context, w1, w2, GuestMemoryCopyMode());
}

void LoadShaderFromMemoryInMode(DrawContext& context, uint32_t w1, uint32_t w2, bool copyMode) {
  const uint32_t offset = PhysicalDwordOffset(w1);
  const uint32_t type = w1 & 3;
  const uint32_t dwords = w2 & 0xFFFF;
  if (dwords > DwordsToPartEnd(offset))
    LoadWrapped(context, type, offset, dwords);
  else if (copyMode)
    LoadCopied(context, type, offset, dwords);
  else
    Route(context, type, InPlace(offset), dwords, offset);
}

bool GuardedCopy(void* destination, const void* source, uint32_t dwords) {
  if (!GuardInstalled()) {
    // Without the handler a fault would end the process: copy only what the address space
    // says is readable.
    if (ReadableDwords(source, dwords) < dwords) return false;
    std::memcpy(destination, source, uint64_t{dwords} * 4);
    return true;
  }
  GuardState& guard = Guard();
  guard.faulted = false;
  guard.resume = reinterpret_cast<DWORD64>(MovraGuardedCopyRecover);
  guard.armed = true;
  const uint32_t copied = MovraGuardedCopyDwords(destination, source, dwords);
  guard.armed = false;
  return copied != 0 && !guard.faulted;
}

uint32_t ReadableDwords(const void* p, uint32_t dwords) {
  if (dwords == 0) return 0;
  const uint64_t wanted = uint64_t{dwords} * 4;
  const uintptr_t begin = reinterpret_cast<uintptr_t>(p);
  uint64_t covered = 0;
  while (covered < wanted) {
    MEMORY_BASIC_INFORMATION region;
    if (VirtualQuery(reinterpret_cast<void*>(begin + covered), &region, sizeof region) == 0)
      break;
    if (!Readable(region)) break;
    covered = reinterpret_cast<uintptr_t>(region.BaseAddress) + region.RegionSize - begin;
  }
  return static_cast<uint32_t>(std::min(covered, wanted) / 4);
}

ProtectedRead ReadProtectedGuest(void* destination, uint32_t offset, uint32_t dwords,
                                 uint32_t& viewOffset) {
  viewOffset = 0;
  for (uint32_t base : kViewBases) {
    const uint32_t view = (offset & 0x1FFFFFFF) + base;
    if (view == offset) continue;
    if (ReadableDwords(GuestPointer(view), dwords) >= dwords &&
        GuardedCopy(destination, GuestPointer(view), dwords)) {
      viewOffset = view;
      return ProtectedRead::kThroughView;
    }
  }
  if (dwords == 0) return ProtectedRead::kNotRead;

  const uintptr_t page = PageSize();
  const uintptr_t first = reinterpret_cast<uintptr_t>(GuestPointer(offset));
  const uintptr_t begin = first & ~(page - 1);
  const uintptr_t end = ((first + uint64_t{dwords} * 4 - 1) | (page - 1)) + 1;
  std::vector<OpenedSpan> spans;
  if (!NoAccessSpans(begin, end, spans)) return ProtectedRead::kNotRead;

  // One call per region: VirtualProtect refuses a range across allocations, and each region's
  // own old value is what goes back.
  std::vector<OpenedSpan> opened;
  opened.reserve(spans.size());
  for (const OpenedSpan& span : spans) {
    DWORD old;
    if (!VirtualProtect(reinterpret_cast<void*>(span.begin), span.end - span.begin,
                        PAGE_READONLY, &old)) {
      RestoreSpans(opened);
      return ProtectedRead::kNotRead;
    }
    opened.push_back({span.begin, span.end, old});
  }
  const bool copied = GuardedCopy(destination, GuestPointer(offset), dwords);
  RestoreSpans(opened);
  return copied ? ProtectedRead::kOpened : ProtectedRead::kNotRead;
}

}  // namespace quab2gpu
