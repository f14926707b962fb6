// The POSIX form: the thread's CPU-time clock (pthread_getcpuclockid) read with clock_gettime.
#include "platform/thread_times.h"

#include <pthread.h>
#include <time.h>

namespace quab2gpu {

ThreadCpuClock OpenThreadCpuClock(std::thread& thread) {
  clockid_t id;
  if (pthread_getcpuclockid(thread.native_handle(), &id) != 0) return {};
  // Thread clock ids are negative numbers; they survive the round trip through intptr_t.
  return {static_cast<uintptr_t>(static_cast<intptr_t>(id)), true};
}

uint64_t ThreadCpuNs(const ThreadCpuClock& clock) {
  timespec used;
  if (!clock.open ||
      clock_gettime(static_cast<clockid_t>(static_cast<intptr_t>(clock.id)), &used) != 0)
    return 0;
  return static_cast<uint64_t>(used.tv_sec) * 1000000000u + static_cast<uint64_t>(used.tv_nsec);
}

}  // namespace quab2gpu
