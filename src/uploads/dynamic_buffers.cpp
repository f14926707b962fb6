/*
 * Decides per frame whether a large guest range is copied or read in place, by comparing sampled
 * content hashes over time. A call first asks the calling thread's cache, then takes the lock on
 * the shared record map, hashes the range if a check is due and moves the frame up to which it
 * counts as dynamic. Records persist between frames, while a cached answer holds for its own
 * frame.
 */
#include "uploads/dynamic_buffers.h"

#include <mutex>
#include <unordered_map>

#include "common/flat_cache.h"
#include "common/log.h"
#include "common/switches.h"
#include "renderer/frame_counters.h"
#include "uploads/guest_range_hash.h"

namespace quab2gpu {
namespace {

constexpr uint64_t kForGood = ~uint64_t{0};
constexpr uint64_t kNeverHashed = ~uint64_t{0};
constexpr uint64_t kNewRangeFrames = 16;
constexpr uint64_t kStaticCheckFrames = 16;
constexpr uint64_t kExpireFrames = 120;
constexpr uint64_t kReportFrames = 600;
constexpr uint32_t kReportedBuffers = 12;
constexpr uint64_t kHashStride = 256;

struct DynamicBufferRecord {
  uint64_t contentHash = 0;
  uint64_t lastFrame = kNeverHashed;
  uint64_t dynamicUntil = 0;
};

// Records live for the process: the map is never pruned.
struct DynamicBuffers {
  std::mutex lock;  // a leaf: only the log's locks are taken under it
  std::unordered_map<uint64_t, DynamicBufferRecord> records;
  uint64_t lastReportFrame = 0;
  uint64_t hashes = 0;
};

DynamicBuffers& Buffers() {
  static DynamicBuffers* buffers = new DynamicBuffers;  // drawing threads may outlive exit
  return *buffers;
}

struct DynamicDecisionTag;

struct DynamicSwitches {
  Switch directDynamic{"MOVRA_DIRECT_DYNAMIC"};
  Switch expire{"MOVRA_DYNAMIC_EXPIRE"};
  Switch newInPlace{"MOVRA_NEW_BUFFERS_IN_PLACE"};
  Switch trace{"MOVRA_TRACE_DYNAMIC"};
};

DynamicSwitches& Switches() {
  static DynamicSwitches switches;
  return switches;
}

// Under the map's lock: every record, the first dynamic ones by name, then the totals.
void Report(DynamicBuffers& buffers, uint64_t frame) {
  uint32_t dynamic = 0;
  uint32_t total = 0;
  uint64_t bytes = 0;
  for (const auto& [key, record] : buffers.records) {
    ++total;
    // The bound is inclusive, as in IsDynamicBuffer; static records count in the total alone.
    if (record.dynamicUntil < frame) continue;
    const uint32_t length = static_cast<uint32_t>(key);
    if (dynamic < kReportedBuffers)
      LogPrintf("dynamic: buffer %08X %u bytes", static_cast<uint32_t>(key >> 32), length);
    ++dynamic;
    bytes += length;
  }
  LogPrintf("dynamic: %u of %u large buffers copied, %llu KB", dynamic, total,
            static_cast<unsigned long long>(bytes >> 10));
}

}  // namespace

bool IsDynamicBuffer(uint32_t guestAddress, uint32_t length) {
  DynamicSwitches& switches = Switches();
  if (switches.directDynamic.on) return false;
  const uint64_t frame = FrameCounter();
  // Address mirrors of one physical range share a record, while another length at the same start
  // gets its own. Address 0xA0001000 with length 0x2000 gives 0x0000100000002000.
  const uint64_t key = uint64_t{guestAddress & 0x1FFFFFFF} << 32 | (length & 0x3FFFFFF);
  FlatCache<uint64_t>& cache = ThreadFlatCache<DynamicDecisionTag, uint64_t>();
  if (const uint64_t* known = cache.Find(key, frame)) return *known != 0;

  DynamicBuffers& buffers = Buffers();
  std::lock_guard hold(buffers.lock);
  auto [found, isNew] = buffers.records.try_emplace(key);
  DynamicBufferRecord& record = found->second;
  // At most one hash per range and frame, whichever thread asks first, as the lock is held across
  // it. A static range hashed at frame 100 is due again at 116; until then a change goes unseen.
  bool hash;
  if (isNew)
    hash = true;
  else if (frame <= record.dynamicUntil)
    hash = record.lastFrame != frame;
  else
    hash = frame >= record.lastFrame + kStaticCheckFrames;
  if (hash) {
    const uint64_t h = ContentHashGuestRange(guestAddress, length & 0x3FFFFFF, kHashStride);
    ++buffers.hashes;
    // A new record has no earlier hash to compare with, so its first one only sets the baseline.
    // First seen at frame 10, it stays dynamic through frame 26; a change seen meanwhile replaces
    // that bound with 120 frames from then, or with the largest value, which no frame passes.
    if (!isNew && h != record.contentHash)
      record.dynamicUntil = switches.expire.on ? frame + kExpireFrames : kForGood;
    if (isNew && !switches.newInPlace.on) record.dynamicUntil = frame + kNewRangeFrames;
    record.contentHash = h;
    record.lastFrame = frame;
    if (switches.trace.on && frame >= buffers.lastReportFrame + kReportFrames) {
      buffers.lastReportFrame = frame;
      Report(buffers, frame);
    }
  }
  const bool dynamic = frame <= record.dynamicUntil;
  // A static range hashed in an earlier frame stays on the locked path until its next check.
  if (record.lastFrame == frame) cache.Insert(key, frame, dynamic ? 1 : 0);
  return dynamic;
}

DynamicBufferCounts DynamicBufferStats() {
  DynamicBuffers& buffers = Buffers();
  std::lock_guard hold(buffers.lock);
  return DynamicBufferCounts{buffers.records.size(), buffers.hashes};
}

}  // namespace quab2gpu
