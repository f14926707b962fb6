/*
 * Runs the periodic report on busy threads. The loop that PerfThread starts calls LogBusyThreads,
 * which lists the thread times, has the kept report work out their use over the window, and logs
 * the resulting line. The report and the list live in one shared record under a mutex, so callers
 * take turns.
 */
#include "diagnostics/diagnostics.h"

#include <mutex>
#include <vector>

#include "common/stop_signal.h"
#include "diagnostics/busy_threads.h"
#include "diagnostics/core_log.h"
#include "platform/clock.h"
#include "platform/thread_name.h"
#include "platform/thread_times.h"

namespace quab2gpu {
namespace {

struct BusyState {
  std::mutex lock;  // the report mutex
  BusyThreadReport report;
  std::vector<ProcessThreadTime> threads;
};

BusyState& Busy() {
  static BusyState* state = new BusyState;  // used by a detached thread up to the exit
  return *state;
}

}  // namespace

void LogBusyThreads(double windowSeconds) {
  BusyState& state = Busy();
  std::lock_guard<std::mutex> hold(state.lock);
  if (!ListProcessThreadTimes(state.threads)) return;
  CoreLog(CoreLevel::kInfo,
          BusyThreadsLine(windowSeconds, state.report.Take(state.threads, windowSeconds)));
}

void PerfThread(StopSignal& stop) {
  NameThisThread(L"gpu perf");
  RunPerfLoop({
      .nowNs = [] { return NowNs(); },
      .waitUntil =
          [&stop](int64_t deadline) {
            for (int64_t now = NowNs(); now < deadline; now = NowNs()) {
              // Rounds up to whole milliseconds: 1,500,000 ns waits 2 ms, and a last 1 ns waits 1
              // ms instead of spinning on waits of zero.
              const int64_t ms = (deadline - now + 999'999) / 1'000'000;
              if (stop.WaitFor(static_cast<uint32_t>(ms))) return false;
            }
            // A deadline already past skips the loop, so the stop is checked here too.
            return !stop.Stopped();
          },
      .report = [](double window) { LogBusyThreads(window); },
  });
}

}  // namespace quab2gpu
