#include "command_processor/frame_end.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "platform/wired_table.h"
#include "common/config.h"
#include "command_processor/downstream.h"
#include "command_processor/draw_front.h"
#include "common/host_table.h"
#include "command_processor/interrupts.h"
#include "common/log.h"
#include "common/stop_signal.h"
#include "common/switches.h"
#include "platform/thread_name.h"

namespace quab2gpu {
namespace {

constexpr uint32_t kUnpacedCap = 1000000;  // caps above this mean "no cap"
constexpr int64_t kPacingSpinMicros = 300;
constexpr uint32_t kWatchdogTurnMs = 1000;

// Swap-count thresholds of the watchdog. Nothing is reported before the game has swapped
// kWatchFromSwap times: loading screens legitimately stall and crawl.
constexpr uint64_t kWatchFromSwap = 600;
constexpr uint32_t kStoppedTurns = 4;
constexpr uint64_t kSlowSwapsIn4s = 8;         // under 2 swaps/s
constexpr uint64_t kRecoveredSwapsIn4s = 120;  // 30 swaps/s again

struct PacingState {
  std::atomic<uint64_t> lastSwap{0};  // written by the command processor, read by the watchdog
  bool started = false;               // command-processor thread only, like the deadline
  int64_t deadline = 0;               // NowNs time
  // Tested before the once flag: with mingw each pass through call_once reaches emulated
  // thread-locals, which take a lock.
  std::atomic<bool> watchdogLaunched{false};
  std::once_flag watchdogStarted;
  std::thread watchdog;
  StopSignal watchdogStop;
};

// Never destroyed: the watchdog's thread object may still be joinable when the process exits.
PacingState& Pacing() {
  static PacingState* state = new PacingState;
  return *state;
}

bool IsPowerOfTwo(uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

// The watchdog's memory, local to its thread.
struct WatchState {
  uint64_t window[5] = {};  // lastSwap at the last five turns, oldest first
  uint32_t noSwap = 0;      // consecutive turns without a new swap
  uint32_t slow = 0;        // consecutive turns under 2 swaps/s over four seconds
  bool slowReported = false;
  bool reported = false;  // since the last new swap
};

void WatchTurn(WatchState& s, uint64_t h) {
  const uint64_t prev = s.window[4];
  std::copy(s.window + 1, s.window + 5, s.window);
  s.window[4] = h;
  const uint64_t fourSecondsAgo = s.window[0];

  if (h == prev) {
    ++s.noSwap;
  } else {
    s.noSwap = 0;
    s.reported = false;
  }
  const uint64_t recent = h - fourSecondsAgo;
  s.slow = recent < kSlowSwapsIn4s && fourSecondsAgo >= kWatchFromSwap ? s.slow + 1 : 0;
  if (recent >= kRecoveredSwapsIn4s) s.slowReported = false;

  void (*dump)(const char*) = GetHost().logThreadStacks;
  // A stop is checked before a crawl: four turns without a swap also read as "under 2 swaps/s",
  // and a game that stopped after running at speed is to be reported as stopped.
  if (h >= kWatchFromSwap && s.noSwap >= kStoppedTurns && !s.reported && dump) {
    LogPrintf("hang: no VdSwap for 4 s (last #%llu)", static_cast<unsigned long long>(h));
    s.reported = true;
    dump("no swap for 4 s");
  }
  if (s.slow > 0 && !s.slowReported && !s.reported && dump) {
    LogPrintf("hang: under 2 swaps/s for 4 s (last #%llu)", static_cast<unsigned long long>(h));
    s.reported = true;
    dump("under 2 swaps/s for 4 s");
    s.slowReported = true;
  }
}

void WatchdogPause(uint32_t ms) { Pacing().watchdogStop.WaitFor(ms); }

WiredTable<FrameEndWaits>& WaitsTable() {
  static WiredTable<FrameEndWaits> table(SystemFrameEndWaits());
  return table;
}

}  // namespace

FrameEndWaits SystemFrameEndWaits() {
  return FrameEndWaits{.sleepUntil = SleepUntil, .watchdogSleepMs = WatchdogPause};
}

const FrameEndWaits& FrameEndWaitHooks() { return WaitsTable().Get(); }

void InstallFrameEndWaits(const FrameEndWaits& waits) { WaitsTable().Install(waits); }

void EndFrameAtSwap(DrawContext& context, uint64_t frame, uint32_t frontBuffer) {
  const CpDownstream& down = Downstream();
  // The segment run ends with the frame; its run sizes become the next frame's rule.
  down.flushSegments();
  down.endSegmentFrame();
  if (down.drawWorkerRunning()) {
    // The worker ends the frame after the draws queued before it.
    const uint32_t rest[2] = {static_cast<uint32_t>(frame >> 32), frontBuffer};
    down.putWorkerRecord(kRecordFrameEnd, static_cast<uint32_t>(frame), rest, 2);
  } else {
    FrameEndFront(context, frame, frontBuffer);
  }
}

void PaceSwap(uint64_t frame) {
  if (IsPowerOfTwo(frame) || frame % 60 == 0)
    LogPrintf("gpu: swap #%llu", static_cast<unsigned long long>(frame));
  PacingState& pacing = Pacing();
  pacing.lastSwap.store(frame, std::memory_order_relaxed);
  // The watchdog takes its pause from the table here, on this thread: it never reads the table
  // itself, so nothing it does races with a table installed later.
  if (!pacing.watchdogLaunched.load(std::memory_order_acquire)) {
    std::call_once(pacing.watchdogStarted, [] {
      Pacing().watchdog = std::thread(HangWatchdog, FrameEndWaitHooks().watchdogSleepMs);
    });
    pacing.watchdogLaunched.store(true, std::memory_order_release);
  }

  const uint32_t cap = EffectiveFrameCap();
  if (cap > kUnpacedCap) return;
  const int64_t periodNs = int64_t{1000000 / cap} * 1000;
  const int64_t now = NowNs();
  if (!pacing.started) {
    pacing.started = true;
    pacing.deadline = now;
  }
  if (now < pacing.deadline) {
    static Switch coarseSleep("MOVRA_COARSE_SLEEP");
    if (coarseSleep.on)
      SleepCoarselyUntil(pacing.deadline);
    else
      FrameEndWaitHooks().sleepUntil(pacing.deadline, kPacingSpinMicros);
  }
  // From the time the swap arrived, not the time the sleep ended: a late frame moves the
  // schedule instead of leaving a debt of short frames behind it.
  pacing.deadline = std::max(now, pacing.deadline) + periodNs;
}

void SetFrameCap(uint32_t cap, bool vsync) {
  Config& config = GetConfig();
  config.frameRateCap = cap;
  config.vsync = vsync ? 1 : 0;
}

void HangWatchdog(void (*pause)(uint32_t ms)) {
  NameThisThread(L"gpu hang watchdog");
  WatchState state;
  const StopSignal& stop = Pacing().watchdogStop;
  while (!stop.Stopped()) {
    pause(kWatchdogTurnMs);
    if (stop.Stopped()) break;
    WatchTurn(state, Pacing().lastSwap.load(std::memory_order_relaxed));
  }
}

void StopHangWatchdog() {
  PacingState& pacing = Pacing();
  pacing.watchdogStop.Stop();
  if (pacing.watchdog.joinable()) pacing.watchdog.join();
}

}  // namespace quab2gpu
