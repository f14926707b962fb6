#include "command_processor/draw_routing.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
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
constexpr uint32_t kStatsPeriodMs = 2000;

// How the worker waits for records once it has performed those it saw, in time-stamp counter
// ticks (a few a nanosecond): it looks at the producer's position about every kPollTicks (some
// microseconds), and sleeps once kSpinTicks passed without a record. The spin outlasts the
// command processor's time from one packet to the next in a busy stream, so the packets'
// publications seldom need a wake; the spaced looks leave the position's cache line and the
// records being written with the producer between them, so its publications seldom wait for a
// line the worker took.
constexpr uint64_t kPollTicks = 16 * 1024;
constexpr uint64_t kSpinTicks = 16 * kPollTicks;

// The producer's position and the one thread that sleeps on it, the worker. A wake costs a
// system call, so a publisher wakes the worker only when it has announced a sleep on another
// value than the one published, and only the first such publisher: it takes the announcement
// back, and a worker that sleeps again announces again. Publication and announcement are each a
// sequentially consistent change followed by a sequentially consistent load of the other's
// word, so either the worker sees the new value or the publisher sees the announcement.
struct ProducerPosition {
  static constexpr uint64_t kAwake = ~uint64_t{0};
  alignas(64) std::atomic<uint64_t> value{0};
  std::atomic<uint64_t> sleepingOn{kAwake};  // the value the worker sleeps on
  std::atomic<uint32_t> sleepers{0};          // for the tests' reports

  // Any of several threads: moves the value on to `position` unless it stands there or beyond.
  // The producer's records are also published by a thread that waits for the worker, with what
  // it saw written.
  void Advance(uint64_t position) {
    uint64_t seen = value.load(std::memory_order_relaxed);
    while (seen < position) {
      if (value.compare_exchange_weak(seen, position, std::memory_order_seq_cst,
                                      std::memory_order_relaxed)) {
        WakeWorker(position);
        return;
      }
    }
  }

  void WakeWorker(uint64_t published) {
    uint64_t on = sleepingOn.load(std::memory_order_seq_cst);
    // Asleep on this very value, the worker saw it: it waits for a later one.
    if (on == kAwake || on == published) return;
    if (sleepingOn.compare_exchange_strong(on, kAwake, std::memory_order_acq_rel,
                                           std::memory_order_relaxed))
      WakeAllWaiters(value);
  }

  // The worker. Returns the value once it differs from `seen` (or after a spurious wake:
  // callers loop).
  uint64_t WaitPast(uint64_t seen) {
    sleepers.fetch_add(1, std::memory_order_relaxed);
    sleepingOn.store(seen, std::memory_order_seq_cst);
    if (value.load(std::memory_order_seq_cst) == seen) WaitWhileEqual(value, seen);
    sleepingOn.store(kAwake, std::memory_order_relaxed);
    sleepers.fetch_sub(1, std::memory_order_relaxed);
    return value.load(std::memory_order_acquire);
  }
};

// The consumer's position and the threads that sleep on it: the producer waiting for room or
// for the worker to catch up, or another thread that waits for the worker. The worker publishes
// it seldom (after frame ends and writes, every 16384 dwords and at the end of each batch), so it
// wakes whenever a thread has announced itself.
struct ConsumerPosition {
  alignas(64) std::atomic<uint64_t> value{0};
  std::atomic<uint32_t> sleepers{0};

  // The worker.
  void Publish(uint64_t position) {
    value.store(position, std::memory_order_seq_cst);
    if (sleepers.load(std::memory_order_seq_cst) != 0) WakeAllWaiters(value);
  }

  // Returns the value once it differs from `seen` (or after a spurious wake: callers loop).
  uint64_t WaitPast(uint64_t seen) {
    sleepers.fetch_add(1, std::memory_order_seq_cst);
    if (value.load(std::memory_order_seq_cst) == seen) WaitWhileEqual(value, seen);
    sleepers.fetch_sub(1, std::memory_order_relaxed);
    return value.load(std::memory_order_acquire);
  }
};

// One producer (the command-processor thread), one consumer (the draw worker). Positions are
// dword counts since start; they never wrap. The producer writes records up to `written` and
// publishes them to the worker by moving `producer` up to it: register records at the end of
// their packet, the others at once, and everything before the producer or another thread waits
// for the worker. So the worker never sleeps while a record it could take is published, and it
// is woken about once a packet at most, not once a record.
struct WorkerRing {
  ProducerPosition producer;
  ConsumerPosition consumer;
  // The end of the records written, published or not: stored by the producer (release) once a
  // record is whole, loaded by whoever publishes.
  alignas(64) std::atomic<uint64_t> written{0};
  // Producer only: the consumer as last loaded. It only moves on, so room it showed is there.
  uint64_t consumerSeen = 0;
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
  alignas(64) static uint32_t shadow[kRegisterCount];
  return shadow;
}

struct WorkerStats {
  std::atomic<bool> running{false};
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

// Never destroyed: the worker's thread object may still be joinable when the process exits.
WorkerStats& Stats() {
  static WorkerStats* stats = new WorkerStats;
  return *stats;
}

WiredTable<RouteEnds>& EndsTable() {
  static WiredTable<RouteEnds> table(RouteEnds{});
  return table;
}

// The tile filter and the resolve mode belong to the EDRAM subsystem, which replaces these;
// until it exists no draw is dropped and no resolve is in progress.
bool TileDrawFilter(uint32_t /*surfaceInfo*/, const int32_t* /*scissor*/, bool /*resolveMode*/,
                    uint32_t /*initiator*/, bool /*tileReplay*/, uint32_t /*indexBase*/,
                    uint32_t /*indexSize*/) {
  return false;
}
bool ResolveModeActive() { return false; }

// The segment route comes with the parallel pieces. Until then a draw reaches the front at
// once, as the route does with a draw it leaves unrecorded, and no shader load is recorded.
void DrawThroughSegments(DrawContext& context, uint32_t initiator, uint32_t indexBase,
                         uint32_t indexSize) {
  WiredRouteEnds().drawFront(context, initiator, indexBase, indexSize);
}
bool RecordSegmentShader(uint32_t /*type*/, const uint32_t* /*words*/, uint32_t /*count*/,
                         uint32_t /*address*/) {
  return false;
}

void StoreHeader(uint32_t& slot, uint32_t header) {
  std::atomic_ref<uint32_t>(slot).store(header, std::memory_order_release);
}

// Any thread: makes every record written so far visible to the worker, waking it if it sleeps.
void PublishWritten(WorkerRing& ring) {
  const uint64_t written = ring.written.load(std::memory_order_acquire);
  if (written != ring.producer.value.load(std::memory_order_relaxed))
    ring.producer.Advance(written);
}

// Producer: returns once the ring would hold at most kRingSlots dwords with everything up to
// position `end` written. Before it sleeps it publishes what it wrote: the worker can only make
// room by taking records it sees.
void WaitForRoom(WorkerRing& ring, uint64_t end) {
  if (end - ring.consumerSeen <= kRingSlots) return;
  ConsumerPosition& consumer = ring.consumer;
  uint64_t seen = consumer.value.load(std::memory_order_acquire);
  if (end - seen > kRingSlots) {
    PublishWritten(ring);
    while (end - seen > kRingSlots) seen = consumer.WaitPast(seen);
  }
  ring.consumerSeen = seen;
}

// Worker: the producer's position once it differs from `p`, after a spin and then a sleep. The
// looks are kPollTicks apart, counted from `lastLook` (the worker's previous look, updated): a
// worker that looked at once after each short batch would take every publication as it came,
// and pull the position's line and the record being written away from the producer each time.
uint64_t AwaitRecords(ProducerPosition& producer, uint64_t p, uint64_t& lastLook) {
  const uint64_t start = __builtin_ia32_rdtsc();
  for (uint64_t now = start;; now = __builtin_ia32_rdtsc()) {
    if (now - lastLook >= kPollTicks) {
      lastLook = now;
      const uint64_t t = producer.value.load(std::memory_order_acquire);
      if (t != p) return t;
      if (now - start >= kSpinTicks) break;
    }
    __builtin_ia32_pause();
  }
  uint64_t t = p;
  while (t == p) t = producer.WaitPast(p);
  lastLook = __builtin_ia32_rdtsc();
  return t;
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
void Perform(DrawContext& context, uint32_t type, uint32_t n, const uint32_t* w) {
  const RouteEnds& ends = WiredRouteEnds();
  switch (type) {
    case kRecordRegisters: {
      if (n == 0) break;
      const uint32_t first = w[0] & (kRegisterCount - 1);
      const uint32_t count = std::min(n - 1, kRegisterCount - first);
      std::memcpy(Shadow() + first, w + 1, 4 * size_t{count});
      break;
    }
    case kRecordShader:
      if (n >= 3) ends.shaderIntake(context, w[0], w + 3, std::min(w[2], n - 3), w[1]);
      break;
    case kRecordDraw:
      if (n >= 3) ends.drawFront(context, w[0], w[1], w[2]);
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
  uint64_t p = ring.consumer.value.load(std::memory_order_relaxed);
  uint64_t lastLook = 0;
  for (;;) {
    const uint64_t t = AwaitRecords(ring.producer, p, lastLook);
    while (p != t) {
      const uint32_t header = slots[p & kSlotMask];
      const uint32_t type = header >> 24;
      const uint32_t n = header & 0xFFFFFF;
      Perform(context, type, n, slots + ((p + 1) & kSlotMask));
      p += n + 1;
      // Frame ends and memory writes are what the command processor waits on; the periodic
      // publication keeps a full ring moving.
      const bool awaited = type >= kRecordFrameEnd && type <= kRecordRawWrite;
      if (awaited || (p & (kPublishEvery - 1)) < n + 1) ring.consumer.Publish(p);
    }
    ring.consumer.Publish(p);
    // Told to stop: ends once it has performed everything the command processor queued.
    if (Stats().workerStopping.load(std::memory_order_acquire) &&
        ring.producer.value.load(std::memory_order_acquire) == p)
      return;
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

bool ParallelSegmentsEnabled() {
  // The segment route comes with the parallel pieces.
  return false;
}

void HandleDraw(DrawContext& context, uint32_t initiator, uint32_t indexBase, uint32_t indexSize,
                bool tileReplay) {
  int32_t scissor[4];
  Downstream().windowScissor(context, scissor);
  const bool worker = DrawWorkerRunning();
  // On the worker route the draw is judged where it is performed, against the registers it was
  // queued with.
  if (!worker &&
      TileDrawFilter(ReadViewRegister(context, reg::kSurfaceInfo), scissor, ResolveModeActive(),
                     initiator, tileReplay, indexBase, indexSize))
    return;
  if (ParallelSegmentsEnabled()) {
    DrawThroughSegments(context, initiator, indexBase, indexSize);
    return;
  }
  if (worker) {
    uint32_t* payload = ReserveWorkerRecord(kRecordDraw, 3);
    payload[0] = initiator;
    payload[1] = indexBase;
    payload[2] = indexSize;
    PublishWorkerRecord(3);
    return;
  }
  WiredRouteEnds().drawFront(context, initiator, indexBase, indexSize);
}

void RouteShaderLoad(DrawContext& context, uint32_t type, const uint32_t* words, uint32_t count,
                     uint32_t address) {
  if (ParallelSegmentsEnabled()) {
    count = std::min(count, kMaxShaderDwords);
    if (RecordSegmentShader(type, words, count, address)) return;
  }
  if (DrawWorkerRunning()) {
    const uint32_t n = std::min(count, kMaxShaderDwords);
    uint32_t* payload = ReserveWorkerRecord(kRecordShader, n + 3);
    payload[0] = type;
    payload[1] = address;
    payload[2] = n;
    std::memcpy(payload + 3, words, 4 * size_t{n});
    PublishWorkerRecord(n + 3);
    return;
  }
  WiredRouteEnds().shaderIntake(context, type, words, count, address);
}

uint32_t* ReserveWorkerRecord(uint32_t type, uint32_t n) {
  WorkerRing& ring = Ring();
  uint32_t* slots = Slots();
  uint64_t c = ring.written.load(std::memory_order_relaxed);
  const uint64_t s = c & kSlotMask;
  if (s + n + 1 > kRingSlots) {
    // The record would run past the ring's end: a marker fills the rest of the lap and the
    // record starts the next one, so every payload lies in one piece. The marker is published
    // with the records before it.
    const uint64_t nextLap = (c & ~kSlotMask) + kRingSlots;
    WaitForRoom(ring, nextLap);
    StoreHeader(slots[s], static_cast<uint32_t>(kSlotMask - s));
    ring.written.store(nextLap, std::memory_order_release);
    PublishWritten(ring);
    c = nextLap;
  }
  WaitForRoom(ring, c + n + 1);
  StoreHeader(slots[c & kSlotMask], (type << 24) | n);
  return slots + ((c + 1) & kSlotMask);
}

void FinishWorkerRecord(uint32_t n) {
  std::atomic<uint64_t>& written = Ring().written;
  written.store(written.load(std::memory_order_relaxed) + n + 1, std::memory_order_release);
}

void PublishWorkerRecord(uint32_t n) {
  FinishWorkerRecord(n);
  PublishWritten(Ring());
}

void PublishWorkerRecords() { PublishWritten(Ring()); }

void PutWorkerRecord(uint32_t type, uint32_t lead, const uint32_t* words, uint32_t count) {
  uint32_t* payload = ReserveWorkerRecord(type, count + 1);
  payload[0] = lead;
  // Most records carry a word or a few: a loop, not a call of the library's copy.
  if (count <= 8) {
    for (uint32_t i = 0; i < count; ++i) payload[1 + i] = words[i];
  } else {
    std::memcpy(payload + 1, words, 4 * size_t{count});
  }
  // A register record matters to the worker only with a later draw, load, frame end or write,
  // each published at once, or at the end of its packet.
  if (type == kRecordRegisters)
    FinishWorkerRecord(count + 1);
  else
    PublishWorkerRecord(count + 1);
}

void WaitDrawWorker() {
  if (!DrawWorkerRunning()) return;
  WorkerStats& stats = Stats();
  WorkerRing& ring = Ring();
  stats.drains.fetch_add(1, std::memory_order_relaxed);
  PublishWritten(ring);
  const uint64_t target = ring.producer.value.load(std::memory_order_acquire);
  uint64_t seen = ring.consumer.value.load(std::memory_order_acquire);
  if (seen != target) stats.waited.fetch_add(1, std::memory_order_relaxed);
  // Only what was queued on entry: the worker may publish beyond it, never stop short of it.
  while (seen < target) seen = ring.consumer.WaitPast(seen);
}

bool DrawWorkerRunning() { return Stats().running.load(std::memory_order_acquire); }

void StartDrawWorker() {
  WorkerStats& stats = Stats();
  if (stats.running.load(std::memory_order_relaxed)) return;
  CopyLiveRegisterFile(Shadow());
  std::thread worker(DrawWorkerThread);
  // The statistics thread reads the worker's times through a clock of its own.
  stats.worker = OpenThreadCpuClock(worker);
  stats.workerThread = std::move(worker);
  stats.running.store(true, std::memory_order_release);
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
  ring.written.store(position, std::memory_order_relaxed);
  ring.producer.value.store(position, std::memory_order_release);
}

uint32_t* WorkerRingSlotsForTest() { return Slots(); }

WorkerRingPositions WorkerRingPositionsNow() {
  WorkerRing& ring = Ring();
  return {ring.producer.value.load(std::memory_order_acquire),
          ring.consumer.value.load(std::memory_order_acquire),
          ring.consumer.sleepers.load(std::memory_order_relaxed),
          ring.written.load(std::memory_order_acquire),
          ring.producer.sleepers.load(std::memory_order_relaxed)};
}

DrawWorkerCounters DrawWorkerCountersNow() {
  WorkerStats& stats = Stats();
  return {stats.drains.load(std::memory_order_relaxed), stats.waited.load(std::memory_order_relaxed)};
}

}  // namespace quab2gpu
