// The processor time another thread has used, for busy shares in performance reports.
#pragma once

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace quab2gpu {

// What reads one thread's times: a duplicate of its handle (natively its CPU-time clock).
// Never closed: the threads measured live until the process ends.
struct ThreadCpuClock {
  uintptr_t id = 0;
  bool open = false;
};

// The thread that made `thread`, before it detaches it. Not open when the system refuses.
ThreadCpuClock OpenThreadCpuClock(std::thread& thread);

// Any thread. Kernel plus user time of the thread in nanoseconds; 0 when the clock is not open
// or cannot be read.
uint64_t ThreadCpuNs(const ThreadCpuClock& clock);

// One thread of this process as the busy-thread report reads it.
struct ProcessThreadTime {
  uint32_t id = 0;
  uint64_t cpuTime = 0;  // kernel plus user time, in 100-ns units
  std::string name;      // the thread's description in UTF-8, at most 127 bytes; may be empty
};

// Any thread. Every thread of this process whose times can be read (the caller included), in
// the system's order; the others are left out. False, with `out` empty, when the threads cannot
// be listed.
bool ListProcessThreadTimes(std::vector<ProcessThreadTime>& out);

// Any thread. The description of thread `id` of this process in UTF-8, cut to 127 bytes at a
// character boundary; empty when it has none or cannot be read.
std::string ThreadDescription(uint32_t id);

// Any thread. The calling thread's id, as ListProcessThreadTimes gives it.
uint32_t CurrentThreadId();

}  // namespace quab2gpu
