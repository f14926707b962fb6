/*
 * Hands out space in the current frame slot's ring by advancing an atomic offset, and fills
 * constant blocks with byte-swapped registers. An allocation that does not fit raises a shared
 * size request and returns kRingFull. The map of constant entries has no lock, so its callers must
 * take turns.
 */
#include "uploads/upload_ring.h"

#include <atomic>
#include <cstring>
#include <unordered_map>

#include "common/log.h"
#include "common/log_budget.h"
#include "common/switches.h"
#include "renderer/frame_counters.h"
#include "renderer/frame_slot.h"

namespace quab2gpu {

namespace {

constexpr uint64_t kRingFullLines = 20;
constexpr uint64_t kRefusedLines = 20;
// Differs from any real frame number, so the first full ring is logged even in frame 0.
constexpr uint64_t kNoFrame = ~0ull;

struct RingState {
  std::atomic<uint64_t> requestedSize{0};
  // Only roughly counted when threads fail at once; each access is atomic so none races.
  std::atomic<uint64_t> fullLines{0};
  std::atomic<uint64_t> lastFullLineFrame{kNoFrame};
  LogBudget refusedLines;
};

RingState& Ring() {
  static RingState state;
  return state;
}

std::unordered_map<uint64_t, ConstantReuseEntry>& ReuseMap() {
  static std::unordered_map<uint64_t, ConstantReuseEntry> map;
  return map;
}

void NoteFullRing(const FrameSlot& slot, uint64_t size) {
  RingState& ring = Ring();
  uint64_t frame = FrameCounter();
  bool withinLimit = ring.fullLines.load(std::memory_order_relaxed) < kRingFullLines ||
                     DrawTraceArmed();
  if (!withinLimit || ring.lastFullLineFrame.load(std::memory_order_relaxed) == frame) return;
  ring.fullLines.fetch_add(1, std::memory_order_relaxed);
  ring.lastFullLineFrame.store(frame, std::memory_order_relaxed);
  LogPrintf("ring full: %llu bytes requested, %llu used, %llu uploads cached",
            static_cast<unsigned long long>(size),
            static_cast<unsigned long long>(slot.ringUsed.load(std::memory_order_relaxed)),
            static_cast<unsigned long long>(slot.uploadCache.size()));
}

inline void CopyRegister(uint8_t* destination, const uint32_t* source, uint32_t k) {
  uint32_t words[4];
  std::memcpy(words, source + 4 * k, sizeof words);
  for (uint32_t& word : words) word = __builtin_bswap32(word);
  std::memcpy(destination + 16 * k, words, sizeof words);
}

}  // namespace

uint64_t RingAlloc(uint64_t size, uint64_t alignment) {
  if (size > kLargestRing) {
    // No ring can ever hold it; growing every ring to the largest for it would only make each
    // later frame allocate that much.
    if (Ring().refusedLines.Take(kRefusedLines))
      LogPrintf("ring: %llu bytes requested, more than the largest ring of %llu MB holds; refused "
                "without growing the ring",
                static_cast<unsigned long long>(size),
                static_cast<unsigned long long>(kLargestRing >> 20));
    return kRingFull;
  }
  FrameSlot& slot = CurrentFrameSlot();
  if (alignment == 0) alignment = 1;
  uint64_t used = slot.ringUsed.load(std::memory_order_relaxed);
  uint64_t end;
  for (;;) {
    // Rounds up to the alignment: 100 used at alignment 256 gives (100 + 255) & ~255 = 256.
    uint64_t start = (used + alignment - 1) & ~(alignment - 1);
    end = start + size;
    if (start < used || end < start) {
      end = ~0ull;  // past 2^64: never inside a ring
      break;
    }
    if (end > slot.ringSize) break;
    // A failed exchange reloads `used` with the current offset, so the next pass aligns and checks
    // the limit afresh. Relaxed order is enough because the offset only divides up the ring and
    // publishes no data.
    if (slot.ringUsed.compare_exchange_weak(used, end, std::memory_order_relaxed)) return start;
  }
  // A 64 MB ring with an end at 70 MB asks for 128 MB; the wrapped end of ~0 asks for
  // kLargestRing.
  RequestRingSize(GrownRingSize(slot.ringSize, end));
  NoteFullRing(slot, size);
  return kRingFull;
}

uint64_t RequestedRingSize() { return Ring().requestedSize.load(std::memory_order_relaxed); }

void RequestRingSize(uint64_t bytes) {
  std::atomic<uint64_t>& requested = Ring().requestedSize;
  uint64_t current = requested.load(std::memory_order_relaxed);
  // Ends without a store once another thread has asked for as much or more, so the request never
  // shrinks.
  while (current < bytes &&
         !requested.compare_exchange_weak(current, bytes, std::memory_order_relaxed)) {
  }
}

void CopyUsedConstants(void* destination, const uint32_t* source, const uint64_t masks[4],
                       uint32_t count, bool all) {
  static Switch byCount("MOVRA_CONSTANTS_BY_COUNT");
  uint8_t* out = static_cast<uint8_t*>(destination);
  if (all || byCount.on) {
    if (count > 256) count = 256;
    for (uint32_t k = 0; k < count; ++k) CopyRegister(out, source, k);
    return;
  }
  for (uint32_t w = 0; w < 4; ++w) {
    // Each pass clears the lowest set bit: masks[1] = 0b101 copies registers 64 and 66.
    for (uint64_t bits = masks[w]; bits != 0; bits &= bits - 1) {
      CopyRegister(out, source, 64 * w + static_cast<uint32_t>(__builtin_ctzll(bits)));
    }
  }
}

ConstantReuseEntry& ConstantReuseSlot(uint64_t key) {
  // An existing entry is kept as it is, and a rehash does not move the map's nodes, so earlier
  // references stay valid.
  return ReuseMap().try_emplace(key, ConstantReuseEntry{}).first->second;
}

void PruneConstantReuse(uint32_t frameIndex) {
  if (frameIndex % 600 != 0) return;
  std::erase_if(ReuseMap(), [frameIndex](const auto& item) {
    // Widened to 64 bits so the sum cannot wrap. At frame 1200 an entry stamped 1197 goes and one
    // stamped 1198 stays.
    return uint64_t{item.second.frameStamp} + 2 < frameIndex;
  });
}

uint64_t ConstantReuseCount() { return ReuseMap().size(); }

}  // namespace quab2gpu
