#include "uploads/guest_upload.h"

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/content_hash.h"
#include "common/environment.h"
#include "common/flat_cache.h"
#include "common/host_table.h"
#include "common/log.h"
#include "common/log_budget.h"
#include "common/switches.h"
#include "platform/guarded_copy.h"
#include "renderer/frame_counters.h"
#include "renderer/frame_slot.h"
#include "renderer/perf_report.h"
#include "renderer/renderer_globals.h"
#include "uploads/guest_heap.h"
#include "uploads/upload_ring.h"

namespace quab2gpu {

namespace {

constexpr uint32_t kPhysicalMask = 0x1FFFFFFF;
constexpr uint64_t kDefaultFullHashLimit = 16384;
constexpr uint64_t kLargestFullHashKb = uint64_t{1} << 22;  // 4 GiB: every range hashed whole
constexpr uint64_t kSampleStride = 256;
constexpr uint64_t kFnvPrime = 0x100000001B3ull;

// Readability is kept per 64 KiB host page: pages seen readable are trusted for 240 to 303
// frames (spread so that they do not all expire together), unreadable ones for 30.
constexpr uint32_t kHintPageShift = 16;
constexpr uint32_t kHintPages = static_cast<uint32_t>(kGuestPhysicalSize >> kHintPageShift) + 1;
constexpr uint64_t kReadableFrames = 240;
constexpr uint64_t kUnreadableFrames = 30;

constexpr uint64_t kStableFrames = 600;
constexpr size_t kLargestReuseMap = 65536;

constexpr uint64_t kStatsFrames = 240;
constexpr size_t kStatsLines = 10;
constexpr uint64_t kUnreadableLines = 8;
constexpr uint64_t kBigUploadLines = 400;
constexpr uint32_t kBigUpload = 262144;
constexpr uint32_t kTracedUpload = 16385;

// Where this frame's copy of a range is and what its bytes hashed to.
struct UploadReuse {
  uint64_t ringOffset;
  uint64_t contentHash;
};

// A range's history for stable reuse.
struct UploadReuseRecord {
  uint64_t fullHash = 0;               // content hash at the last use
  uint64_t sampledHash = 0;            // ContentHash at stride 256
  uint64_t firstFrame = 0;             // frame of the first use; 0 not yet set
  uint64_t sampledFrame = ~uint64_t{0};  // frame of sampledHash
  uint8_t changed = 0;
};

struct PageHint {
  uint64_t expiryFrame;  // 0: never queried
  uint64_t readable;
};

// One drawing thread's state: made on its first upload, freed when it ends.
struct ThreadUploads {
  FlatCache<UploadReuse> reuse;  // generation: the frame number
  std::unordered_map<uint64_t, UploadReuseRecord> reuseMap;
  std::unique_ptr<PageHint[]> pages;  // kHintPages, from the view's first host page on
  uintptr_t hintView = 0;             // the view the hints describe
};

// A fiber-local slot with a release callback rather than a thread_local object: with mingw's
// emulated TLS a thread_local's storage may be gone before its destructor runs.
void WINAPI ReleaseThreadUploads(void* state) { delete static_cast<ThreadUploads*>(state); }

DWORD ThreadSlot() {
  static const DWORD slot = FlsAlloc(ReleaseThreadUploads);
  return slot;
}

ThreadUploads& Thread() {
  const DWORD slot = ThreadSlot();
  auto* state = static_cast<ThreadUploads*>(FlsGetValue(slot));
  if (state == nullptr) {
    state = new ThreadUploads;
    FlsSetValue(slot, state);
  }
  return *state;
}

struct UploadSwitches {
  Switch sampled{"MOVRA_UPLOAD_SAMPLED"};
  Switch stableReuse{"MOVRA_UPLOAD_STABLE_REUSE"};
  Switch zeroUnreadable{"MOVRA_UPLOAD_ZERO_UNREADABLE"};
  Switch traceLive{"MOVRA_TRACE_UPLOADS_LIVE"};
  Switch traceBigLive{"MOVRA_TRACE_BIG_UPLOADS_LIVE"};
  const bool traceAtLoad = EnvironmentSet("MOVRA_TRACE_UPLOADS");
  const bool perf = LoadSwitches().perf;
  LogBudget unreadableLines;
  LogBudget bigUploadLines;
};

UploadSwitches& Switches() {
  static UploadSwitches switches;
  return switches;
}

uint64_t ReadFullHashLimit() {
  const char* text = std::getenv("MOVRA_UPLOAD_FULL_HASH_KB");
  if (text == nullptr || *text == '\0') return kDefaultFullHashLimit;
  char* end = nullptr;
  errno = 0;
  const unsigned long long kb = std::strtoull(text, &end, 10);
  if (!std::isdigit(static_cast<unsigned char>(text[0])) || *end != '\0') {
    LogPrintf("upload: MOVRA_UPLOAD_FULL_HASH_KB=%s is not a decimal number of KiB; ranges "
              "above 16 KiB are hashed by samples",
              text);
    return kDefaultFullHashLimit;
  }
  if (errno == ERANGE || kb > kLargestFullHashKb) return kLargestFullHashKb * 1024;
  return kb * 1024;
}

// ---- Diagnostics ----------------------------------------------------------------------------

struct RangeStats {
  uint64_t bytesHashed = 0;
  uint64_t uses = 0;
};

struct UploadStats {
  std::mutex lock;
  std::unordered_map<uint64_t, RangeStats> ranges;
  uint64_t lastReport = 0;
};

UploadStats& Stats() {
  static UploadStats stats;
  return stats;
}

// Adds a use of the range and, every 240 frames, logs the ten ranges that hashed the most.
void NoteUploadStats(uint64_t key, uint32_t length, uint64_t frame) {
  std::vector<std::pair<uint64_t, RangeStats>> top;
  {
    UploadStats& stats = Stats();
    std::lock_guard lock(stats.lock);
    RangeStats& range = stats.ranges[key];
    range.bytesHashed += length;
    range.uses += 1;
    if (frame < stats.lastReport + kStatsFrames) return;
    top.assign(stats.ranges.begin(), stats.ranges.end());
    stats.ranges.clear();
    stats.lastReport = frame;
  }
  const size_t shown = std::min(top.size(), kStatsLines);
  std::partial_sort(top.begin(), top.begin() + shown, top.end(), [](const auto& a, const auto& b) {
    if (a.second.bytesHashed != b.second.bytesHashed)
      return a.second.bytesHashed > b.second.bytesHashed;
    return a.first < b.first;
  });
  for (size_t i = 0; i < shown; ++i) {
    const auto& [rangeKey, range] = top[i];
    LogPrintf("uploads: %08X %u bytes: %.2f MB hashed a frame, %.1f uses a frame",
              static_cast<uint32_t>(rangeKey >> 32), static_cast<uint32_t>(rangeKey),
              static_cast<double>(range.bytesHashed) / kStatsFrames / (1024.0 * 1024.0),
              static_cast<double>(range.uses) / kStatsFrames);
  }
}

// ---- Guest reads ----------------------------------------------------------------------------

// The range as it lies in the physical view.
struct GuestRange {
  uint32_t address;       // 0xA0000000 | physical address
  uint32_t length;
  const uint8_t* view;    // null without a guest base
  const uint8_t* source;  // null without a guest base
  uint32_t inView;        // bytes of the range before the view's end
};

GuestRange RangeOf(uint32_t guestAddress, uint32_t length) {
  GuestRange range;
  const uint32_t offset = guestAddress & kPhysicalMask;
  range.address = kGuestPhysicalBase | offset;
  range.length = length;
  const uint8_t* base = GetHost().guestBase;
  range.view = base != nullptr ? base + kGuestPhysicalBase : nullptr;
  range.source = range.view != nullptr ? range.view + offset : nullptr;
  range.inView = static_cast<uint32_t>(std::min<uint64_t>(length, kGuestPhysicalSize - offset));
  return range;
}

enum class HashKind : uint8_t { kFull, kSampled, kSixteen };

uint64_t HashRange(HashKind kind, const uint8_t* data, uint32_t length) {
  switch (kind) {
    case HashKind::kFull: return HashMemory(data, length);
    case HashKind::kSampled: return ContentHash(data, length, kSampleStride);
    case HashKind::kSixteen: return SixteenSampleHash(data, length);
  }
  return 0;
}

// Bytes of the range a hash of the kind reads, for the performance report.
uint64_t HashedBytes(HashKind kind, uint32_t length) {
  switch (kind) {
    case HashKind::kFull: return length;
    case HashKind::kSampled:
      return 4 * ((uint64_t{length} + kSampleStride - 4) / kSampleStride) + (length >= 64 ? 64 : 0);
    case HashKind::kSixteen: return length < 8 ? 0 : 128;
  }
  return 0;
}

// Every read of guest bytes runs inside a guarded read: a page that became unreadable since it
// was last seen ends the read instead of the process.
struct HashJob {
  HashKind kind;
  const uint8_t* data;
  uint32_t length;
  uint64_t hash;
};

bool GuardedHash(HashKind kind, const GuestRange& range, uint64_t& hash) {
  HashJob job{kind, range.source, range.length, 0};
  const bool read = GuardedRead(
      [](void* context) {
        auto* j = static_cast<HashJob*>(context);
        j->hash = HashRange(j->kind, j->data, j->length);
      },
      &job);
  hash = job.hash;
  return read;
}

struct CopyJob {
  uint8_t* destination;
  const uint8_t* source;
  size_t bytes;
};

bool GuardedCopyBytes(uint8_t* destination, const uint8_t* source, size_t bytes) {
  if (bytes == 0) return true;
  CopyJob job{destination, source, bytes};
  return GuardedRead(
      [](void* context) {
        auto* j = static_cast<CopyJob*>(context);
        std::memcpy(j->destination, j->source, j->bytes);
      },
      &job);
}

PageHint* PageHints(ThreadUploads& thread, uintptr_t view) {
  if (!thread.pages || thread.hintView != view) {
    thread.pages.reset(new PageHint[kHintPages]());
    thread.hintView = view;
  }
  return thread.pages.get();
}

// Whether every 64 KiB host page the range touches (one for an empty range) is committed,
// readable and unguarded, by the thread's hints, querying the pages whose hint has expired. The
// range lies inside the view.
bool PagesReadable(ThreadUploads& thread, const GuestRange& range, uint64_t frame) {
  const uintptr_t viewBegin = reinterpret_cast<uintptr_t>(range.view);
  const uintptr_t viewEnd = viewBegin + kGuestPhysicalSize;
  PageHint* hints = PageHints(thread, viewBegin);
  const uintptr_t firstPage = viewBegin >> kHintPageShift;
  const uintptr_t begin = reinterpret_cast<uintptr_t>(range.source);
  const uintptr_t last = begin + (range.length != 0 ? range.length - 1 : 0);
  for (uintptr_t page = begin >> kHintPageShift; page <= last >> kHintPageShift; ++page) {
    PageHint& hint = hints[page - firstPage];
    if (hint.expiryFrame <= frame) {
      // Only the page's part inside the view counts.
      const uintptr_t from = std::max(page << kHintPageShift, viewBegin);
      const uintptr_t to = std::min((page + 1) << kHintPageShift, viewEnd);
      const bool readable =
          ReadableBytes(reinterpret_cast<const void*>(from), to - from) == to - from;
      hint.readable = readable;
      hint.expiryFrame =
          frame + (readable ? kReadableFrames + ((page * 49) & 63) : kUnreadableFrames);
    }
    if (hint.readable == 0) return false;
  }
  return true;
}

// After a read of the range faulted: its pages are queried again at their next use.
void ForgetPages(ThreadUploads& thread, const GuestRange& range) {
  const uintptr_t viewBegin = reinterpret_cast<uintptr_t>(range.view);
  PageHint* hints = PageHints(thread, viewBegin);
  const uintptr_t firstPage = viewBegin >> kHintPageShift;
  const uintptr_t begin = reinterpret_cast<uintptr_t>(range.source);
  const uintptr_t last = begin + (range.inView != 0 ? range.inView - 1 : 0);
  for (uintptr_t page = begin >> kHintPageShift; page <= last >> kHintPageShift; ++page)
    hints[page - firstPage].expiryFrame = 0;
}

void CountCopy(uint32_t length) {
  if (!Switches().perf) return;
  Perf().copies.fetch_add(1, std::memory_order_relaxed);
  Perf().bytesCopied.fetch_add(length, std::memory_order_relaxed);
}

// Fills the ring's `length` bytes at `out` with the first `readable` bytes of the range and
// zeros after them; a fault while copying leaves zeros in full. Returns the bytes copied.
size_t FillPartly(uint8_t* out, const GuestRange& range, size_t readable) {
  if (readable != 0 && !GuardedCopyBytes(out, range.source, readable)) readable = 0;
  std::memset(out + readable, 0, range.length - readable);
  return readable;
}

void NoteUnreadable(const GuestRange& range, size_t copied) {
  if (copied >= range.length) return;  // readable again since the page was seen
  if (!Switches().unreadableLines.Take(kUnreadableLines)) return;
  LogPrintf("upload: %08X (%u bytes) is not all readable guest memory: %zu bytes copied, zeros "
            "after",
            range.address, range.length, copied);
}

// A range not all of which can be read: its readable prefix (nothing with
// MOVRA_UPLOAD_ZERO_UNREADABLE), zeros after it. Nothing is cached for it.
uint64_t UploadPartlyReadable(const GuestRange& range) {
  size_t readable = 0;
  if (range.source != nullptr && !Switches().zeroUnreadable.on)
    readable = ReadableBytes(range.source, range.inView);
  FrameSlot& slot = CurrentFrameSlot();
  if (slot.ringBase == nullptr) return kRingFull;
  const uint64_t offset = RingAlloc(UploadFootprint(range.length), 16);
  if (offset != kRingFull) {
    readable = FillPartly(slot.ringBase + offset, range, readable);
    CountCopy(range.length);
  }
  NoteUnreadable(range, readable);
  return offset;
}

uint64_t AfterFault(ThreadUploads& thread, const GuestRange& range) {
  ForgetPages(thread, range);
  return UploadPartlyReadable(range);
}

// Stable reuse's record of the range after a use whose content hash is `hash`. False when the
// sampled hash it had to take faulted.
bool UpdateReuseRecord(ThreadUploads& thread, const GuestRange& range, uint64_t key,
                       uint64_t frame, uint64_t hash, const UploadReuse* prior) {
  auto& map = thread.reuseMap;
  if (map.size() > kLargestReuseMap) {
    std::erase_if(map, [](const auto& item) { return item.second.changed == 0; });
    // Ranges that all changed at some point would keep the map above the bound, and every use
    // would walk it: they start over.
    if (map.size() > kLargestReuseMap) map.clear();
  }
  UploadReuseRecord& record = map[key];
  if (record.firstFrame != 0 && hash != record.fullHash) record.changed = 1;
  if (record.firstFrame == 0) record.firstFrame = frame;
  record.fullHash = hash;
  if (prior == nullptr || record.sampledFrame != frame || hash != prior->contentHash) {
    uint64_t sampled;
    if (!GuardedHash(HashKind::kSampled, range, sampled)) return false;
    record.sampledHash = sampled;
    record.sampledFrame = frame;
  }
  return true;
}

}  // namespace

uint64_t UploadFullHashLimit() {
  static const uint64_t limit = ReadFullHashLimit();
  return limit;
}

uint64_t SixteenSampleHash(const uint8_t* data, uint32_t length) {
  if (length < 8) return length;
  const uint64_t span = uint64_t{length} - 8;
  uint64_t h = length;
  for (uint64_t k = 0; k < 16; ++k) {
    uint64_t word;
    std::memcpy(&word, data + k * span / 15, sizeof word);
    h = (h ^ word) * kFnvPrime;
  }
  return h;
}

uint64_t UploadGuestRange(uint32_t guestAddress, uint32_t length) {
  return UploadGuestRange(guestAddress, length,
                          GuestBuffer() != nullptr ? GuestReadMode::kZeroCopy : GuestReadMode::kCopy);
}

uint64_t UploadGuestRange(uint32_t guestAddress, uint32_t length, GuestReadMode mode) {
  UploadSwitches& switches = Switches();
  const uint64_t frame = FrameCounter();
  const GuestRange range = RangeOf(guestAddress, length);
  ThreadUploads& thread = Thread();
  // The page check serves both modes: a range read in place is as much guest-named as one
  // copied, and a known unreadable page is never touched.
  if (range.source == nullptr || range.inView < length || !PagesReadable(thread, range, frame))
    return UploadPartlyReadable(range);

  const uint64_t key = uint64_t{range.address} << 32 | length;
  const bool sampled = switches.sampled.on;
  const bool stableReuse = switches.stableReuse.on && !sampled;
  UploadReuse prior{};
  const UploadReuse* found = thread.reuse.Find(key, frame);
  const bool hasPrior = found != nullptr;
  if (hasPrior) prior = *found;

  if (stableReuse && hasPrior) {
    auto record = thread.reuseMap.find(key);
    if (record != thread.reuseMap.end() && record->second.sampledFrame == frame &&
        record->second.changed == 0 && frame >= record->second.firstFrame + kStableFrames) {
      uint64_t sampledHash;
      if (!GuardedHash(HashKind::kSampled, range, sampledHash)) return AfterFault(thread, range);
      if (sampledHash == record->second.sampledHash) {
        if (switches.perf) {
          Perf().reusedBySamples.fetch_add(1, std::memory_order_relaxed);
          Perf().bytesHashed.fetch_add(HashedBytes(HashKind::kSampled, length),
                                       std::memory_order_relaxed);
        }
        return prior.ringOffset;
      }
      record->second.changed = 1;
    }
  }

  HashKind kind;
  if (length > UploadFullHashLimit())
    kind = mode == GuestReadMode::kCopy || sampled ? HashKind::kSixteen : HashKind::kFull;
  else
    kind = sampled ? HashKind::kSampled : HashKind::kFull;
  uint64_t hash;
  if (!GuardedHash(kind, range, hash)) return AfterFault(thread, range);
  if (switches.perf)
    Perf().bytesHashed.fetch_add(HashedBytes(kind, length), std::memory_order_relaxed);

  if (stableReuse &&
      !UpdateReuseRecord(thread, range, key, frame, hash, hasPrior ? &prior : nullptr))
    return AfterFault(thread, range);

  if (switches.traceAtLoad || switches.traceLive.on) NoteUploadStats(key, length, frame);
  if (switches.traceBigLive.on && length >= kBigUpload &&
      switches.bigUploadLines.Take(kBigUploadLines)) {
    const char* what = !hasPrior                  ? "first use this frame"
                       : prior.contentHash == hash ? "reuse"
                                                   : "CHANGED since its last use this frame";
    LogPrintf("bigupload: frame %llu %08X %u bytes: %s", static_cast<unsigned long long>(frame),
              range.address, length, what);
  }

  if (hasPrior && prior.contentHash == hash) {
    if (switches.perf) Perf().reused.fetch_add(1, std::memory_order_relaxed);
    return prior.ringOffset;
  }
  FrameSlot& slot = CurrentFrameSlot();
  if (length >= kTracedUpload && DrawTraceArmed())
    LogPrintf("upload: %08X %u bytes (ring %llu)", range.address, length,
              static_cast<unsigned long long>(slot.ringUsed.load(std::memory_order_relaxed)));
  if (slot.ringBase == nullptr) return kRingFull;
  const uint64_t offset = RingAlloc(UploadFootprint(length), 16);
  if (offset == kRingFull) return offset;
  uint8_t* out = slot.ringBase + offset;
  if (!GuardedCopyBytes(out, range.source, length)) {
    // A page went since it was seen readable: what can still be read, zeros after it.
    ForgetPages(thread, range);
    size_t readable = 0;
    if (!switches.zeroUnreadable.on) readable = ReadableBytes(range.source, length);
    readable = FillPartly(out, range, readable);
    CountCopy(length);
    NoteUnreadable(range, readable);
    return offset;
  }
  thread.reuse.Insert(key, frame, UploadReuse{offset, hash});
  CountCopy(length);
  return offset;
}

}  // namespace quab2gpu
