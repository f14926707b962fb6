// The Win32 form: GetThreadTimes through a duplicate of the thread's handle; the thread
// object's own handle belongs to the threading library once the thread is detached.
#include "platform/thread_times.h"

#include <windows.h>

#include <pthread.h>

namespace quab2gpu {

ThreadCpuClock OpenThreadCpuClock(std::thread& thread) {
  HANDLE native = static_cast<HANDLE>(pthread_gethandle(thread.native_handle()));
  HANDLE copy = nullptr;
  if (!native || !DuplicateHandle(GetCurrentProcess(), native, GetCurrentProcess(), &copy, 0,
                                  FALSE, DUPLICATE_SAME_ACCESS))
    return {};
  return {reinterpret_cast<uintptr_t>(copy), true};
}

uint64_t ThreadCpuNs(const ThreadCpuClock& clock) {
  FILETIME created, exited, kernel, user;
  if (!clock.open || !GetThreadTimes(reinterpret_cast<HANDLE>(clock.id), &created, &exited,
                                     &kernel, &user))
    return 0;
  auto ticks = [](const FILETIME& t) {
    return (uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime;
  };
  return (ticks(kernel) + ticks(user)) * 100;  // 100-ns units
}

}  // namespace quab2gpu
