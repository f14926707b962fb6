// What the blocking jobs (urgent shader compiles and pipeline builds) are doing now, for the
// progress overlay and the renderer's idle and hang checks.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace quab2gpu {

struct WorkStatus {
  std::mutex lock;  // guards label and startNs
  std::atomic<int32_t> active{0};  // blocking jobs running now
  std::string label;               // the most recent blocking job
  int64_t startNs = 0;             // when active last rose from 0
  std::atomic<int64_t> lastEndMs{0};
};

WorkStatus& ProcessWorkStatus();

// Any thread. A blocking job starts: under the lock sets startNs when active was 0, sets the
// label and raises active.
void BeginBlockingJob(const std::string& label);
// Any thread. A blocking job ends: lowers active; with `stamp`, stores now (ms) in lastEndMs.
void EndBlockingJob(bool stamp);

}  // namespace quab2gpu
