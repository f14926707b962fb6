#include "command_processor/draw_routing.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/address_wait.h"
#include "platform/clock.h"
#include "command_processor/downstream.h"
#include "command_processor/draw_context.h"
#include "command_processor/fence_writes.h"
#include "common/guest_memory.h"
#include "common/log.h"
#include "command_processor/register_file.h"
#include "command_processor/renderer_entries.h"
#include "command_processor/segment_stream.h"
#include "common/switches.h"
#include "platform/process.h"
#include "platform/thread_name.h"
#include "platform/thread_times.h"
#include "platform/wired_table.h"

namespace quab2gpu {
namespace {

constexpr uint64_t kRingSlots = kWorkerRingSlots;
constexpr uint64_t kSlotMask = kRingSlots - 1;
constexpr uint32_t kMaxShaderDwords = 0x10000;
// The consumer publishes at least this often, so a producer waiting for room never waits for
// a whole batch.
constexpr uint64_t kPublishEvery = 0x4000;
// While the command processor keeps producing, it looks whether the worker sleeps (a fence and
// a load) this many dwords after its latest look or hand-over, and wakes it then: a wake costs
// system calls on both sides (and an interrupt between processors), so a worker that keeps up
// is woken about once this many dwords, never once a packet, and not at all between hand-overs
// closer together than that.
// Whatever it leaves unseen meanwhile is handed over when the command processor stops producing
// (its ring runs empty, it waits for the worker or for room, a frame end, a memory write).
constexpr uint64_t kLookEvery = kWorkerLookDwords;
constexpr uint32_t kStatsPeriodMs = 2000;

// A worker that has caught up but for fewer than this many dwords, with no hand-over among them,
// leaves them for its next wake: it takes records in large batches rather than one by one right
// behind the producer, where every record it reads and every position it loads is a cache line
// the producer is still writing.
constexpr uint64_t kMinBatch = kLookEvery / 4;

// The producer's position and the one thread that sleeps behind it, the worker. The producer
// stores the position with release order after every record and looks at the worker only now
// and then: a sequentially consistent fence between its stores and its load of the worker's
// announcement, against the worker's sequentially consistent announcement and loads, so either
// the worker sees the records (and the hand-over) or the producer sees the worker asleep.
struct ProducerPosition {
  static constexpr uint64_t kAwake = ~uint64_t{0};
  alignas(64) std::atomic<uint64_t> value{0};
  // The worker's position while it sleeps (kAwake otherwise).
  alignas(64) std::atomic<uint64_t> sleepingOn{kAwake};
  // The producer's position at its latest hand-over: records up to there are taken at once.
  std::atomic<uint64_t> handOver{0};
  // The word the worker sleeps on: it changes only when the worker is woken.
  std::atomic<uint64_t> wakes{0};
  std::atomic<uint32_t> sleepers{0};  // for the tests' reports

  // Any thread, after the producer's latest record: wakes the worker when it sleeps behind the
  // position. Only the first such caller wakes it (it takes the announcement back), and a worker
  // that sleeps again announces again.
  void WakeWorkerBehind() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    uint64_t on = sleepingOn.load(std::memory_order_seq_cst);
    // Asleep on the position as it stands, the worker has everything: it waits for more.
    if (on == kAwake || on == value.load(std::memory_order_relaxed)) return;
    if (sleepingOn.compare_exchange_strong(on, kAwake, std::memory_order_acq_rel,
                                           std::memory_order_relaxed)) {
      wakes.fetch_add(1, std::memory_order_release);
      WakeAllWaiters(wakes);
    }
  }

  // Any thread: the command processor stops producing for now (it waits, idles, or queued what
  // the guest waits on). Every record published so far is taken without waiting for more.
  void HandOver() {
    const uint64_t at = value.load(std::memory_order_acquire);
    uint64_t seen = handOver.load(std::memory_order_relaxed);
    while (seen < at &&
           !handOver.compare_exchange_weak(seen, at, std::memory_order_seq_cst,
                                           std::memory_order_relaxed)) {
    }
    WakeWorkerBehind();
  }

  // The worker, having performed everything up to `p`: sleeps unless records wait that it takes
  // now (`eager`: any; else a hand-over or a large batch), and returns the position (a spurious
  // wake returns it too: callers loop).
  uint64_t SleepBehind(uint64_t p, bool eager) {
    const uint64_t woken = wakes.load(std::memory_order_acquire);
    sleepers.fetch_add(1, std::memory_order_relaxed);
    sleepingOn.store(p, std::memory_order_seq_cst);
    const uint64_t t = value.load(std::memory_order_seq_cst);
    const bool take = t != p && (eager || t - p >= kMinBatch ||
                                 handOver.load(std::memory_order_seq_cst) > p);
    if (!take) WaitWhileEqual(wakes, woken);
    sleepingOn.store(kAwake, std::memory_order_relaxed);
    sleepers.fetch_sub(1, std::memory_order_relaxed);
    return value.load(std::memory_order_acquire);
  }
};

// The consumer's position and the threads that sleep on it: the producer waiting for room or
// for the worker to catch up, or another thread that waits for the worker. The worker publishes
// it after frame ends and writes, every 16384 dwords and at the end of each batch; a producer
// waiting for room is woken by any of these, a thread waiting for the worker to catch up only by
// the ends of batches (and frame ends and writes), so a long drain costs it one wake, not one
// every 16384 dwords.
struct ConsumerPosition {
  alignas(64) std::atomic<uint64_t> value{0};
  std::atomic<uint32_t> sleepers{0};
  std::atomic<uint32_t> roomSleepers{0};  // those of them waiting for room

  // The worker. `any`: a publication every waiter wants, else only one that makes room.
  void Publish(uint64_t position, bool any) {
    value.store(position, std::memory_order_seq_cst);
    const std::atomic<uint32_t>& waiting = any ? sleepers : roomSleepers;
    if (waiting.load(std::memory_order_seq_cst) != 0) WakeAllWaiters(value);
  }

  // Returns the value once it differs from `seen` (or after a spurious wake: callers loop).
  uint64_t WaitPast(uint64_t seen, bool forRoom) {
    if (forRoom) roomSleepers.fetch_add(1, std::memory_order_seq_cst);
    sleepers.fetch_add(1, std::memory_order_seq_cst);
    if (value.load(std::memory_order_seq_cst) == seen) WaitWhileEqual(value, seen);
    sleepers.fetch_sub(1, std::memory_order_relaxed);
    if (forRoom) roomSleepers.fetch_sub(1, std::memory_order_relaxed);
    return value.load(std::memory_order_acquire);
  }
};

// One producer (the command-processor thread), one consumer (the draw worker). Positions are
// dword counts since start; they never wrap. Every record is published as it is finished.
struct WorkerRing {
  ProducerPosition producer;
  ConsumerPosition consumer;
  // Producer only. Where the next record goes, and how far records may reach before the
  // producer must look again: the lap's end, the room the consumer last showed (it only moves
  // on, so room it showed is there) and the next look at the worker, whichever comes first.
  alignas(64) uint64_t at = 0;
  uint64_t limit = 0;
  uint64_t consumerSeen = 0;
  uint64_t nextLook = 0;
};

WorkerRing& Ring() {
  static WorkerRing ring;
  return ring;
}

// Zeroed storage from load on, never freed: a static array costs no allocation, and the system
// commits its pages only as the ring first reaches them.
uint32_t* Slots() {
  alignas(64) static uint32_t slots[kRingSlots];
  return slots;
}

// The worker's register file: the command processor's as it was when each queued record was
// written. Touched by the command processor only before the worker starts.
uint32_t* Shadow() {
  // Slack past the file's last register for the worker's copies of up to 8 values, which never
  // check where the file ends (nothing reads the slack).
  alignas(64) static uint32_t shadow[kRegisterCount + 8];
  return shadow;
}

struct WorkerStats {
  std::atomic<uint64_t> drains{0};
  std::atomic<uint64_t> waited{0};
  ThreadCpuClock worker;    // set before the stats thread runs
  std::thread workerThread;  // joined by StopDrawWorker
  // Read by the worker after each batch; set before the record that wakes it is published.
  std::atomic<bool> workerStopping{false};
  // The statistics thread holds the lock through each turn; once `statsStopped` is set under
  // it, its turns do nothing: it only sleeps on until the process ends.
  std::mutex statsTurn;
  std::condition_variable statsStarted;
  bool statsRunning = false;  // the thread has started
  bool statsStopped = false;
};

// Set once the worker is started. Constant-initialized, so the draw path reaches it without a
// guard.
std::atomic<bool>& Running() {
  static std::atomic<bool> running{false};
  return running;
}

// Never destroyed: the worker's thread object may still be joinable when the process exits.
WorkerStats& Stats() {
  static WorkerStats* stats = new WorkerStats;
  return *stats;
}

WiredTable<RouteEnds>& EndsTable() {
  static WiredTable<RouteEnds> table(RouteEnds{});
  return table;
}

// A draw packet in EDRAM mode 6 is a resolve (a copy out of EDRAM), not a draw.
bool ResolveModeActive(const DrawContext& context) {
  constexpr uint32_t kEdramModeCopy = 6;
  return (ReadViewRegister(context, reg::kModeControl) & 7) == kEdramModeCopy;
}

void StoreHeader(uint32_t& slot, uint32_t header) {
  std::atomic_ref<uint32_t>(slot).store(header, std::memory_order_release);
}

// Producer: the next `limit` for what Ring().at now is.
void SetLimit(WorkerRing& ring) {
  const uint64_t lapEnd = (ring.at & ~kSlotMask) + kRingSlots;
  ring.limit = std::min({lapEnd, ring.consumerSeen + kRingSlots, ring.nextLook});
}

// Producer: returns once the ring would hold at most kRingSlots dwords with everything up to
// position `end` written. Before it sleeps it wakes the worker: only the worker makes room.
void WaitForRoom(WorkerRing& ring, uint64_t end) {
  if (end - ring.consumerSeen <= kRingSlots) return;
  ConsumerPosition& consumer = ring.consumer;
  uint64_t seen = consumer.value.load(std::memory_order_acquire);
  if (end - seen > kRingSlots) {
    ring.producer.HandOver();
    while (end - seen > kRingSlots) seen = consumer.WaitPast(seen, true);
  }
  ring.consumerSeen = seen;
}

void Publish(WorkerRing& ring) {
  ring.producer.value.store(ring.at, std::memory_order_release);
}

// Producer: a record of n payload words, its header written, when the fast path's limit is in
// the way: a look at the worker, the ring's end, a full ring.
[[gnu::noinline]] uint32_t* ReserveAtLimit(uint32_t type, uint32_t n) {
  WorkerRing& ring = Ring();
  uint32_t* slots = Slots();
  uint64_t c = ring.at;
  if (c + n + 1 > ring.nextLook) {
    // A hand-over since the last look woke the worker for everything before it: the next look
    // is due a look period after that.
    const uint64_t handed = ring.producer.handOver.load(std::memory_order_relaxed);
    if (handed + kLookEvery >= c + n + 1) {
      ring.nextLook = handed + kLookEvery;
    } else {
      // Everything before c is published.
      ring.producer.WakeWorkerBehind();
      ring.nextLook = c + kLookEvery;
    }
  }
  const uint64_t s = c & kSlotMask;
  if (s + n + 1 > kRingSlots) {
    // The record would run past the ring's end: a marker fills the rest of the lap and the
    // record starts the next one, so every payload lies in one piece.
    const uint64_t nextLap = (c & ~kSlotMask) + kRingSlots;
    WaitForRoom(ring, nextLap);
    StoreHeader(slots[s], static_cast<uint32_t>(kSlotMask - s));
    ring.at = c = nextLap;
    Publish(ring);
  }
  WaitForRoom(ring, c + n + 1);
  SetLimit(ring);
  StoreHeader(slots[c & kSlotMask], (type << 24) | n);
  return slots + ((c + 1) & kSlotMask);
}

// Producer: the n payload words of a record whose header is written; the next record's
// position moves on only when it is finished.
[[gnu::always_inline]] inline uint32_t* Reserve(uint32_t type, uint32_t n) {
  WorkerRing& ring = Ring();
  if (ring.at + n + 1 > ring.limit) [[unlikely]]
    return ReserveAtLimit(type, n);
  uint32_t* slots = Slots();
  StoreHeader(slots[ring.at & kSlotMask], (type << 24) | n);
  // A header in the last slot has its (empty) payload at slot 0.
  return slots + ((ring.at + 1) & kSlotMask);
}

// A few words, each copied as one: most records carry a word or a few, where a call of the
// library's copy costs more than the copy.
inline void CopyWords(uint32_t* to, const uint32_t* from, uint32_t count) {
  if (count - 4 <= 4) {
    // 4 to 8 words: two overlapping blocks of four.
    uint32_t head[4], tail[4];
    std::memcpy(head, from, 16);
    std::memcpy(tail, from + count - 4, 16);
    std::memcpy(to, head, 16);
    std::memcpy(to + count - 4, tail, 16);
  } else if (count < 4) {
    if (count == 0) return;
    to[0] = from[0];
    to[count - 1] = from[count - 1];
    if (count == 3) to[1] = from[1];
  } else {
    std::memcpy(to, from, 4 * size_t{count});
  }
}

void FencedWrite(uint32_t addressWithMode, uint32_t value) {
  static Switch trueFences("MOVRA_WORKER_TRUE_FENCES");
  // The renderer's fence is taken either way: it marks the work queued before the write.
  uint64_t fence = Downstream().signalFence();
  if (EarlyFences() && !trueFences.on) fence = 0;
  QueueFenceWrite(fence, addressWithMode, value, false);
}

void RawWrite(uint32_t offset, uint32_t value) {
  static Switch noFenceOrder("MOVRA_NO_FENCE_ORDER");
  if (noFenceOrder.on)
    StoreGuestBig(offset, value);
  else
    QueueFenceWrite(0, offset, value, true);
}

// A record's payload lies whole before the ring's end (the reservation saw to that). Short
// payloads, which no producer writes, are skipped like unknown types.
void Perform(const RouteEnds& ends, DrawContext& context, uint32_t type, uint32_t n,
             const uint32_t* w) {
  // Register records and draws are most of the stream: tested before the rest.
  if (type == kRecordRegisters) [[likely]] {
    if (n == 0) return;
    const uint32_t first = w[0] & (kRegisterCount - 1);
    const uint32_t count = std::min(n - 1, kRegisterCount - first);
    CopyWords(Shadow() + first, w + 1, count);
    return;
  }
  if (type == kRecordDraw) {
    if (n >= 3) ends.drawFront(context, w[0], w[1], w[2]);
    return;
  }
  switch (type) {
    case kRecordShader:
      if (n >= 3) ends.shaderIntake(context, w[0], w + 3, std::min(w[2], n - 3), w[1]);
      break;
    case kRecordFrameEnd:
      if (n >= 3) ends.frameEndFront(context, (uint64_t{w[1]} << 32) | w[0], w[2]);
      break;
    case kRecordFencedWrite:
      if (n >= 2) FencedWrite(w[0], w[1]);
      break;
    case kRecordRawWrite:
      if (n >= 2) RawWrite(w[0], w[1]);
      break;
    default:  // the wrap marker and unknown types: skipped by their length
      break;
  }
}

void DrawWorkerThread() {
  NameThisThread(L"gpu draw worker");
  // The worker's own record, living as long as the thread (the process): it draws from the
  // shadow, which holds the registers each queued record was written with.
  DrawContext context;
  context.registerFile = Shadow();
  WorkerRing& ring = Ring();
  uint32_t* slots = Slots();
  // Installed before the worker starts.
  const RouteEnds& ends = WiredRouteEnds();
  uint64_t p = ring.consumer.value.load(std::memory_order_relaxed);
  uint64_t t = ring.producer.value.load(std::memory_order_acquire);
  // Just woken (or started): whatever waits is taken.
  bool eager = true;
  for (;;) {
    if (t == p || (!eager && t - p < kMinBatch)) {
      t = ring.producer.SleepBehind(p, eager);
      eager = true;
      continue;
    }
    uint32_t* shadow = Shadow();
    while (p != t) {
      // One stretch: up to the next publication point (a multiple of kPublishEvery, which the
      // lap's end is too) or the batch's end, whichever comes first. Inside it the records are
      // walked by pointer: a record never crosses the lap's end, so neither does the stretch.
      const uint64_t stop = std::min(t, (p | (kPublishEvery - 1)) + 1);
      const uint32_t* const from = slots + (p & kSlotMask);
      const uint32_t* const end = from + (stop - p);
      const uint32_t* record = from;
      do {
        const uint32_t header = record[0];
        const uint32_t n = header & 0xFFFFFF;
        const uint32_t* const w = record + 1;
        record += n + 1;
        // Most of the stream: a register record of 1 to 8 values (its first register read only
        // once the header shows a payload: a header in the last slot has none). The shadow's
        // slack past the file takes what runs beyond its last register.
        if (header - ((kRecordRegisters << 24) | 2) < 8) [[likely]] {
          const uint32_t count = n - 1;
          uint32_t* to = shadow + (w[0] & (kRegisterCount - 1));
          const uint32_t* values = w + 1;
          if (count >= 4) {
            // Two overlapping blocks of four.
            uint32_t head[4], tail[4];
            std::memcpy(head, values, 16);
            std::memcpy(tail, values + count - 4, 16);
            std::memcpy(to, head, 16);
            std::memcpy(to + count - 4, tail, 16);
          } else {
            to[0] = values[0];
            to[count - 1] = values[count - 1];
            to[count >> 1] = values[count >> 1];
          }
          continue;
        }
        if (header == ((kRecordDraw << 24) | 3)) {
          ends.drawFront(context, w[0], w[1], w[2]);
          continue;
        }
        const uint32_t type = header >> 24;
        Perform(ends, context, type, n, w);
        // Frame ends and memory writes are what the command processor waits on.
        if (type - kRecordFrameEnd <= kRecordRawWrite - kRecordFrameEnd)
          ring.consumer.Publish(p + static_cast<uint64_t>(record - from), true);
      } while (record < end);
      p += static_cast<uint64_t>(record - from);
      // The periodic publication keeps a full ring moving (the batch's end publishes below).
      if (p != t) ring.consumer.Publish(p, false);
    }
    ring.consumer.Publish(p, true);
    t = ring.producer.value.load(std::memory_order_acquire);
    // Told to stop: ends once it has performed everything the command processor queued.
    if (t == p && Stats().workerStopping.load(std::memory_order_acquire)) return;
    eager = false;
  }
}

bool PerfRequested() { return ProcessEnvironmentHas("MOVRA_PERF"); }

void DrawWorkerStatsThread() {
  NameThisThread(L"gpu draw worker stats");
  WorkerStats& stats = Stats();
  {
    std::lock_guard<std::mutex> turn(stats.statsTurn);
    stats.statsRunning = true;
  }
  stats.statsStarted.notify_all();
  uint64_t lastBusy = 0;
  for (;;) {
    Clock().sleepMs(kStatsPeriodMs);
    std::lock_guard<std::mutex> turn(stats.statsTurn);
    // Tested each turn, so the report can be switched on while the game runs.
    if (stats.statsStopped || !PerfRequested()) continue;
    const uint64_t busy = ThreadCpuNs(stats.worker);
    const uint64_t waited = stats.waited.exchange(0);
    const uint64_t drains = stats.drains.exchange(0);
    const double busyShare =
        (static_cast<double>(busy) - static_cast<double>(lastBusy)) / 1e9 * 0.5 * 100.0;
    LogPrintf("perf: draw worker: %.0f%% busy, %llu drains (%llu waited) in 2 s", busyShare,
              static_cast<unsigned long long>(drains), static_cast<unsigned long long>(waited));
    lastBusy = busy;
  }
}

}  // namespace

const RouteEnds& WiredRouteEnds() { return EndsTable().Get(); }

void InstallRouteEnds(const RouteEnds& ends) { EndsTable().Install(ends); }

bool DrawWorkersConfigured() {
  static const bool configured = [] {
    // As the renderer counts its piece workers: any value but 0 gives some (a negative one
    // the hardware threads), so the shared caches answer whenever pieces can run.
    const char* text = std::getenv("MOVRA_DRAW_WORKERS");
    return text != nullptr && std::strtoll(text, nullptr, 10) != 0;
  }();
  return configured;
}

bool ParallelSegmentsEnabled() {
  // Decided once: the renderer's piece workers are configured and the draw-worker thread is not
  // asked for (the two routes exclude each other).
  static const bool enabled =
      Renderer().drawWorkerCount() != 0 && std::getenv("MOVRA_DRAW_THREAD") == nullptr;
  return enabled;
}

namespace {

// HandleDraw off the worker route, out of line: the worker route's record then costs its caller
// no saved registers.
[[gnu::noinline]] void HandleDrawHere(DrawContext& context, uint32_t initiator,
                                      uint32_t indexBase, uint32_t indexSize, bool tileReplay) {
  const CpDownstream& down = Downstream();
  int32_t scissor[4];
  down.windowScissor(context, scissor);
  // The tile merge drops a later tile's repeat of a draw the first tile drew over all tiles.
  if (down.tileDrawFilter(context, ReadViewRegister(context, reg::kSurfaceInfo), scissor,
                          ResolveModeActive(context), initiator, tileReplay, indexBase,
                          indexSize))
    return;
  if (ParallelSegmentsEnabled()) {
    SegmentDraw(context, initiator, indexBase, indexSize);
    return;
  }
  WiredRouteEnds().drawFront(context, initiator, indexBase, indexSize);
}

// The worker route's draw record past the fast path's limit.
[[gnu::noinline]] void QueueDrawAtLimit(uint32_t initiator, uint32_t indexBase,
                                        uint32_t indexSize) {
  uint32_t* payload = ReserveAtLimit(kRecordDraw, 3);
  payload[0] = initiator;
  payload[1] = indexBase;
  payload[2] = indexSize;
  FinishWorkerRecord(3);
}

}  // namespace

void HandleDraw(DrawContext& context, uint32_t initiator, uint32_t indexBase, uint32_t indexSize,
                bool tileReplay) {
  // On the worker route the draw is judged where it is performed, against the registers it was
  // queued with; the scissor only serves that judgement.
  if (!DrawWorkerRunning())
    return HandleDrawHere(context, initiator, indexBase, indexSize, tileReplay);
  WorkerRing& ring = Ring();
  const uint64_t at = ring.at;
  if (at + 4 > ring.limit) [[unlikely]]
    return QueueDrawAtLimit(initiator, indexBase, indexSize);
  // Below the limit the record lies whole before the lap's end.
  uint32_t* slot = Slots() + (at & kSlotMask);
  slot[1] = initiator;
  slot[2] = indexBase;
  slot[3] = indexSize;
  StoreHeader(slot[0], (kRecordDraw << 24) | 3);
  ring.at = at + 4;
  Publish(ring);
}

void RouteShaderLoad(DrawContext& context, uint32_t type, const uint32_t* words, uint32_t count,
                     uint32_t address) {
  if (ParallelSegmentsEnabled()) {
    count = std::min(count, kMaxShaderDwords);
    if (SegmentShaderLoad(type, words, count, address)) return;
  }
  if (DrawWorkerRunning()) {
    const uint32_t n = std::min(count, kMaxShaderDwords);
    uint32_t* payload = ReserveWorkerRecord(kRecordShader, n + 3);
    payload[0] = type;
    payload[1] = address;
    payload[2] = n;
    std::memcpy(payload + 3, words, 4 * size_t{n});
    FinishWorkerRecord(n + 3);
    return;
  }
  WiredRouteEnds().shaderIntake(context, type, words, count, address);
}

uint32_t* ReserveWorkerRecord(uint32_t type, uint32_t n) { return Reserve(type, n); }

void FinishWorkerRecord(uint32_t n) {
  WorkerRing& ring = Ring();
  ring.at += n + 1;
  Publish(ring);
}

void PublishWorkerRecord(uint32_t n) {
  FinishWorkerRecord(n);
  Ring().producer.HandOver();
}

void PublishWorkerRecords() { Ring().producer.HandOver(); }

namespace {

// PutWorkerRecord past the fast path's limit, for a record that is handed over, for one of no
// word or of many, and for any but a register record.
[[gnu::noinline]] void PutAtLimit(uint32_t type, uint32_t lead, const uint32_t* words,
                                  uint32_t count) {
  uint32_t* payload = ReserveAtLimit(type, count + 1);
  payload[0] = lead;
  std::memcpy(payload + 1, words, 4 * size_t{count});
  WorkerRing& ring = Ring();
  ring.at += count + 2;
  Publish(ring);
  if (type - kRecordFrameEnd <= kRecordRawWrite - kRecordFrameEnd) ring.producer.HandOver();
}

}  // namespace

void PutWorkerRecord(uint32_t type, uint32_t lead, const uint32_t* words, uint32_t count) {
  WorkerRing& ring = Ring();
  const uint64_t at = ring.at;
  // Register records of 1 to 8 values are most of the stream. The rest is put out of line, so
  // this path saves no register: the frame ends and memory writes the command processor waits
  // on (the guest polls for them), which are handed over at once, and records of no word or of
  // more than 8 (copied by a call).
  if (type != kRecordRegisters || count - 1 >= 8 || at + count + 2 > ring.limit) [[unlikely]]
    return PutAtLimit(type, lead, words, count);
  // Below the limit the record lies whole before the lap's end.
  uint32_t* slot = Slots() + (at & kSlotMask);
  slot[1] = lead;
  CopyWords(slot + 2, words, count);
  StoreHeader(slot[0], (kRecordRegisters << 24) | (count + 1));
  ring.at = at + count + 2;
  Publish(ring);
}

void WaitDrawWorker() {
  if (!DrawWorkerRunning()) return;
  WorkerStats& stats = Stats();
  WorkerRing& ring = Ring();
  stats.drains.fetch_add(1, std::memory_order_relaxed);
  ProducerPosition& producer = ring.producer;
  producer.HandOver();
  const uint64_t target = producer.value.load(std::memory_order_acquire);
  uint64_t seen = ring.consumer.value.load(std::memory_order_acquire);
  if (seen != target) stats.waited.fetch_add(1, std::memory_order_relaxed);
  // Only what was queued on entry: the worker may publish beyond it, never stop short of it.
  while (seen < target) seen = ring.consumer.WaitPast(seen, false);
}

bool DrawWorkerRunning() { return Running().load(std::memory_order_acquire); }

void StartDrawWorker() {
  WorkerStats& stats = Stats();
  if (Running().load(std::memory_order_relaxed)) return;
  CopyLiveRegisterFile(Shadow());
  std::thread worker(DrawWorkerThread);
  // The statistics thread reads the worker's times through a clock of its own.
  stats.worker = OpenThreadCpuClock(worker);
  stats.workerThread = std::move(worker);
  Running().store(true, std::memory_order_release);
  RefreshRecordTargets();
  LogPrintf("gpu: draw worker thread started");
  std::thread(DrawWorkerStatsThread).detach();
}

void StopDrawWorker() {
  WorkerStats& stats = Stats();
  if (!DrawWorkerRunning()) return;
  {
    // A thread still starting when the process exits can hang the exit: it is waited for.
    std::unique_lock<std::mutex> turn(stats.statsTurn);
    stats.statsStarted.wait(turn, [&] { return stats.statsRunning; });
    stats.statsStopped = true;
  }
  // An empty record, skipped by its length, wakes the worker after everything before it.
  stats.workerStopping.store(true, std::memory_order_release);
  ReserveWorkerRecord(kRecordWrap, 0);
  PublishWorkerRecord(0);
  if (stats.workerThread.joinable()) stats.workerThread.join();
}

void StartWorkerRingAtForTest(uint64_t position) {
  WorkerRing& ring = Ring();
  ring.consumer.value.store(position, std::memory_order_relaxed);
  ring.consumerSeen = position;
  ring.at = position;
  ring.nextLook = position + kLookEvery;
  SetLimit(ring);
  ring.producer.value.store(position, std::memory_order_release);
}

uint32_t* WorkerRingSlotsForTest() { return Slots(); }

WorkerRingPositions WorkerRingPositionsNow() {
  WorkerRing& ring = Ring();
  return {ring.producer.value.load(std::memory_order_acquire),
          ring.consumer.value.load(std::memory_order_acquire),
          ring.consumer.sleepers.load(std::memory_order_relaxed),
          ring.producer.value.load(std::memory_order_acquire),
          ring.producer.sleepers.load(std::memory_order_relaxed),
          ring.producer.wakes.load(std::memory_order_relaxed)};
}

DrawWorkerCounters DrawWorkerCountersNow() {
  WorkerStats& stats = Stats();
  return {stats.drains.load(std::memory_order_relaxed), stats.waited.load(std::memory_order_relaxed)};
}

}  // namespace quab2gpu
