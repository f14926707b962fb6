// The busy-thread report of the performance thread: which threads of the process used at least
// 5 % of a processor since the previous report, the busiest eight first. Free of Windows
// headers; the thread times come from platform/thread_times.h.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/thread_times.h"

namespace quab2gpu {

// The samples of the previous report and the step from one report to the next. Not locked:
// its owner (LogBusyThreads, under the report mutex) serialises the calls.
class BusyThreadReport {
 public:
  // The report's text for `threads` as they are now, over the `windowSeconds` since the previous
  // call: "<name or thread> <id> <share>%" entries joined with ", ", or "none above 5%". A
  // thread first seen now shows 0 %. The samples of `threads` replace the earlier ones, so
  // threads that ended drop out.
  std::string Take(const std::vector<ProcessThreadTime>& threads, double windowSeconds);

 private:
  struct Sample {
    uint32_t id;
    uint64_t cpuTime;  // 100-ns units
  };
  std::vector<Sample> previous_;
};

// "perf: busy threads (<window> s): <text>", the line the host's "core" logger gets.
std::string BusyThreadsLine(double windowSeconds, const std::string& text);

// The performance thread's schedule: a report over 1 s at once (it only records the first
// samples), then one over 5 s each time the clock reaches 5 s after the end of the previous one,
// until `waitUntil` reports the stop.
struct PerfLoop {
  std::function<int64_t()> nowNs;                  // monotonic nanoseconds
  std::function<bool(int64_t deadlineNs)> waitUntil;  // false: stop now
  std::function<void(double windowSeconds)> report;
};
void RunPerfLoop(const PerfLoop& loop);

}  // namespace quab2gpu
