#include "command_processor/interrupts.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "common/config.h"
#include "common/guest_memory.h"
#include "common/host_table.h"
#include "jov/jovruntime.h"
#include "common/log.h"
#include "common/stop_signal.h"
#include "command_processor/register_file.h"
#include "command_processor/ring_reader.h"
#include "common/switches.h"
#include "platform/display.h"
#include "platform/thread_name.h"

namespace quab2gpu {
namespace {

// The guest kernel's processor-control byte in the thread block: the CPU the callback runs on.
constexpr uint32_t kThreadBlockProcessor = 0x10C;
// Byte 289 of the guest context, bit 7: set while the thread is outside an interrupt.
constexpr size_t kInterruptStateByte = 289;
constexpr uint8_t kOutsideInterrupt = 0x80;

constexpr uint32_t kVblankSource = 0;
constexpr uint32_t kVblankProcessor = 2;
constexpr int64_t kVblankSpinMicros = 200;
constexpr uint32_t kWatcherPeriodMs = 250;

struct InterruptTarget {
  std::atomic<uint32_t> callback{0};  // guest routine, 0 = none
  std::atomic<uint32_t> data{0};
  std::atomic<bool> threadsStarted{false};
  std::atomic<bool> threadsCreated{false};  // the host was asked to make both threads
};

InterruptTarget& Target() {
  static InterruptTarget target;
  return target;
}

struct QueuedInterrupt {
  uint32_t source;
  uint32_t processor;
};

// One producer (the vertical-blank thread), one consumer (the interrupt thread). The lock is
// held only to append or to take the whole vector, never while the guest's callback runs.
struct InterruptQueue {
  std::mutex lock;
  std::condition_variable wake;
  std::vector<QueuedInterrupt> entries;
  bool stopping = false;  // the interrupt thread parks at its next wake
  StopSignal parked;
};

// Never destroyed: the detached threads use it while the process exits.
InterruptQueue& Queue() {
  static InterruptQueue* queue = new InterruptQueue;
  return *queue;
}

struct VblankRate {
  std::atomic<int64_t> periodUs{0};  // 0: the system's own rate
  std::atomic<uint32_t> lastFrameCap{0};
};

VblankRate& Rate() {
  static VblankRate rate;
  return rate;
}

// Never destroyed: a thread object that is still joinable must not meet its destructor.
struct VblankWorker {
  StopSignal stop;
  std::thread thread;
};

VblankWorker& Vblank() {
  static VblankWorker* worker = new VblankWorker;
  return *worker;
}

// Read once: the override is a launch-time choice. Copied, as the environment's own storage
// may move when variables are set later.
const std::optional<std::string>& VblankHzText() {
  static const std::optional<std::string> text = []() -> std::optional<std::string> {
    const char* value = std::getenv("MOVRA_VBLANK_HZ");
    if (!value) return std::nullopt;
    return std::string(value);
  }();
  return text;
}

}  // namespace

void SetInterruptTarget(uint32_t routine, uint32_t data) {
  InterruptTarget& target = Target();
  // Data first: a delivery that sees the new routine must not pair it with the old data.
  target.data.exchange(data);
  target.callback.exchange(routine);
  LogPrintf("gpu: interrupt callback %08X data %08X", routine, data);
  if (target.threadsStarted.exchange(true)) return;
  const Host& host = GetHost();
  if (!host.createThread) return;
  host.createThread("gpu vblank irq", InterruptThread);
  host.createThread("gpu command processor", CommandProcessorThread);
  target.threadsCreated.store(true);
}

void StartVblankThread() {
  PresetRegisters();
  VblankWorker& vblank = Vblank();
  if (!vblank.thread.joinable()) vblank.thread = std::thread(VblankThread);
}

bool ParkGuestThreads(uint32_t parkMs) {
  const bool started = Target().threadsCreated.load();
  bool parked = true;
  // The command processor may be waiting for work of the vertical blank's interrupts: it
  // stops first, while they still come.
  if (started && !ParkCommandProcessor(parkMs)) {
    LogPrintf("gpu: the command processor did not stop within %u ms", parkMs);
    parked = false;
  }
  VblankWorker& vblank = Vblank();
  vblank.stop.Stop();
  if (vblank.thread.joinable()) vblank.thread.join();
  if (!started) return parked;
  InterruptQueue& queue = Queue();
  {
    std::lock_guard<std::mutex> hold(queue.lock);
    queue.stopping = true;
  }
  queue.wake.notify_all();
  if (!queue.parked.WaitParked(parkMs))
    LogPrintf("gpu: the interrupt thread did not stop within %u ms", parkMs);
  return parked;
}

void QueueInterrupt(uint32_t source, uint32_t processor) {
  InterruptQueue& queue = Queue();
  {
    std::lock_guard<std::mutex> hold(queue.lock);
    queue.entries.push_back({source, processor});
  }
  queue.wake.notify_one();
}

void DeliverInterrupt(uint32_t source, uint32_t processor, jov::runtime::PPCContext& context) {
  const Host& host = GetHost();
  InterruptTarget& target = Target();
  // The guest's handler reads its CPU number from the thread block; off guest threads there is
  // no block to write.
  uint32_t block = host.currentThreadBlock ? host.currentThreadBlock() : 0;
  if (block && GuestBase())
    *GuestPointer(block + kThreadBlockProcessor) = static_cast<uint8_t>(processor);
  if (host.interruptEnter) host.interruptEnter(processor);

  uint8_t* bytes = reinterpret_cast<uint8_t*>(&context);
  bytes[kInterruptStateByte] &= static_cast<uint8_t>(~kOutsideInterrupt);
  // The host passes words 0 and 4 to the routine as its two arguments.
  context.r[0] = source;
  context.r[4] = target.data.load(std::memory_order_relaxed);
  if (host.runInterrupt) host.runInterrupt(&context, target.callback.load(std::memory_order_relaxed));

  bytes[kInterruptStateByte] |= kOutsideInterrupt;
  if (host.interruptLeave) host.interruptLeave();
}

void SetVblankRate(double hz) {
  int64_t period = 0;
  if (hz > 0) period = hz > 1000 ? 1000 : static_cast<int64_t>(1000000.0 / std::max(hz, 24.0));
  if (Rate().periodUs.exchange(period) == period) return;
  LogPrintf("gpu: vblank %.2f Hz (0: Movra's own)", period ? 1000000.0 / period : 0.0);
}

int64_t VblankPeriodUs() { return Rate().periodUs.load(); }

void VblankRateWatcher(StopSignal& stop) {
  NameThisThread(L"gpu vblank rate");
  while (!stop.Stopped()) {
    jov::system::X_VIDEO_MODE mode{};
    jov::kernel::xboxkrnl::VdQueryVideoMode(&mode);
    // The guest kernel's record is big-endian throughout.
    float hz = std::bit_cast<float>(__builtin_bswap32(mode.refresh_rate));
    SetVblankRate(std::max(static_cast<double>(hz), 1.0));
    if (stop.WaitFor(kWatcherPeriodMs)) break;
  }
}

uint32_t EffectiveFrameCap() {
  const Config& config = GetConfig();
  uint32_t cap = config.frameRateCap;
  if (config.vsync) cap = std::min(cap, MonitorRefreshRate());
  if (cap < 31) cap = 30;
  if (Rate().lastFrameCap.exchange(cap) != cap)
    LogPrintf("gpu: frame cap %u fps (max %u, vsync %s)", cap, config.frameRateCap,
              config.vsync ? "on" : "off");
  return cap;
}

int64_t NextVblankPeriodUs() {
  int64_t rate;
  if (const std::optional<std::string>& text = VblankHzText())
    rate = std::clamp<int64_t>(std::strtoll(text->c_str(), nullptr, 10), 30, 1000);
  else
    rate = std::clamp<int64_t>(2 * int64_t{EffectiveFrameCap()}, 120, 720);
  int64_t fromRefresh = VblankPeriodUs();
  return fromRefresh ? fromRefresh : 1000000 / rate;
}

void VblankThread() {
  NameThisThread(L"gpu vblank");
  static Switch coarseSleep("MOVRA_COARSE_SLEEP");
  const StopSignal& stop = Vblank().stop;
  // Absolute deadlines: a late turn is followed by shorter ones, so the long-run rate is exact.
  int64_t deadline = NowNs();
  while (!stop.Stopped()) {
    deadline += NextVblankPeriodUs() * 1000;
    if (coarseSleep.on)
      SleepCoarselyUntil(deadline);
    else
      SleepUntil(deadline, kVblankSpinMicros);
    QueueInterrupt(kVblankSource, kVblankProcessor);
  }
}

void InterruptThread(jov::runtime::PPCContext& context) {
  InterruptQueue& queue = Queue();
  std::vector<QueuedInterrupt> taken;
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(queue.lock);
      queue.wake.wait(hold, [&] { return !queue.entries.empty() || queue.stopping; });
      if (queue.stopping) break;
      taken.swap(queue.entries);
    }
    // Dropped while the driver has no callback set.
    for (const QueuedInterrupt& entry : taken)
      if (Target().callback.load(std::memory_order_relaxed))
        DeliverInterrupt(entry.source, entry.processor, context);
    taken.clear();
  }
  // Between deliveries, holding nothing: the host's thread waits here until the process ends.
  queue.parked.Park();
}

}  // namespace quab2gpu
