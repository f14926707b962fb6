#include "command_processor/shader_load.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "platform/clock.h"
#include "command_processor/downstream.h"
#include "command_processor/draw_context.h"
#include "common/environment.h"
#include "common/guest_memory.h"
#include "common/log.h"
#include "common/log_budget.h"
#include "platform/guarded_copy.h"
#include "platform/wine.h"

namespace quab2gpu {
namespace {

constexpr uint32_t kLogLimit = 8;
constexpr int64_t kCacheLifetimeNs = 250'000'000;
constexpr size_t kCacheEntryLimit = 8192;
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

uint32_t GuestOffsetOf(uintptr_t host) {
  return static_cast<uint32_t>(host - reinterpret_cast<uintptr_t>(GuestBase()));
}

// Gives each opened span its protection back where it still has the read-only access we gave
// it; a part the guest changed meanwhile keeps the guest's newer choice.
void RestoreSpans(const std::vector<PageSpan>& spans) {
  for (const PageSpan& span : spans)
    RestoreSpan(span, [](uintptr_t at, uint32_t protection, uint32_t error) {
      if (RestoreBudget().Take(kLogLimit))
        LogPrintf("gpu: guest pages at %08X stay read-only, protection %lX not restored (%lu)",
                  GuestOffsetOf(at), static_cast<unsigned long>(protection),
                  static_cast<unsigned long>(error));
    });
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
  std::vector<uint32_t>& buffer = context.shaderLoadCopy;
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
  std::vector<uint32_t>& buffer = context.shaderLoadCopy;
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
  std::vector<uint32_t>& buffer = context.shaderLoadCopy;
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
  std::vector<PageSpan> spans;
  if (!NoAccessSpans(begin, end, spans)) return ProtectedRead::kNotRead;

  std::vector<PageSpan> opened;
  opened.reserve(spans.size());
  for (PageSpan& span : spans) {
    if (!OpenSpanReadOnly(span)) {
      RestoreSpans(opened);
      return ProtectedRead::kNotRead;
    }
    opened.push_back(span);
  }
  const bool copied = GuardedCopy(destination, GuestPointer(offset), dwords);
  RestoreSpans(opened);
  return copied ? ProtectedRead::kOpened : ProtectedRead::kNotRead;
}

}  // namespace quab2gpu
