// The POSIX form: the thread's CPU-time clock (pthread_getcpuclockid) read with clock_gettime.
#include "platform/thread_times.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quab2gpu {

// Reads processor time in two ways. One thread is measured through its clock id, which
// OpenThreadCpuClock packs into the handle and ThreadCpuNs unpacks; the whole process is listed by
// walking /proc/self/task, with ids from the directory names, times from the stat files and names
// from TaskComm.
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

namespace {

// Empty when the comm file cannot be opened, as after the thread has ended; the newline the kernel
// appends is stripped.
std::string TaskComm(uint32_t id) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%u/comm", id);
  std::string text;
  if (FILE* file = std::fopen(path, "r")) {
    char line[128] = {};
    if (std::fgets(line, sizeof line, file)) text = line;
    std::fclose(file);
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace

bool ListProcessThreadTimes(std::vector<ProcessThreadTime>& out) {
  out.clear();
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return false;
  const long ticksPerSecond = sysconf(_SC_CLK_TCK);
  while (dirent* task = readdir(tasks)) {
    if (task->d_name[0] < '0' || task->d_name[0] > '9') continue;
    const uint32_t id = static_cast<uint32_t>(std::strtoul(task->d_name, nullptr, 10));
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%u/stat", id);
    FILE* file = std::fopen(path, "r");
    // A thread may end between the directory read and this open; it is then left out.
    if (!file) continue;
    char line[1024] = {};
    const bool read = std::fgets(line, sizeof line, file) != nullptr;
    std::fclose(file);
    // utime and stime are fields 14 and 15, counted after the parenthesised name.
    const char* rest = read ? std::strrchr(line, ')') : nullptr;
    unsigned long long user = 0, system = 0;
    // Parsing starts after the last ')' because a name may itself hold spaces or parentheses. The
    // eleven skipped fields are 3 to 13.
    if (!rest || ticksPerSecond <= 0 ||
        std::sscanf(rest + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user,
                    &system) != 2)
      continue;
    // Ticks become 100-ns units: at 100 ticks per second, 250 ticks give 250 * 10000000 / 100 =
    // 25000000, which is 2.5 s. Multiplying first keeps the fraction.
    out.push_back({id, (user + system) * 10000000ull / static_cast<uint64_t>(ticksPerSecond),
                   TaskComm(id)});
  }
  closedir(tasks);
  return true;
}

std::string ThreadDescription(uint32_t id) { return TaskComm(id); }

uint32_t CurrentThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

}  // namespace quab2gpu
