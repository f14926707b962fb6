// The processor time another thread has used, for busy shares in performance reports.
#pragma once

#include <cstdint>
#include <thread>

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

}  // namespace quab2gpu
