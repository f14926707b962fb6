/*
 * Finds the threads that were busy between two calls of Take, formats them for the log and runs
 * the loop that times the reports. Take keeps each thread's processor time by id in previous_ and
 * measures the next call against it, so windowSeconds has to match the gap between the calls for
 * the shares to be right.
 */
#include "diagnostics/busy_threads.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>

namespace quab2gpu {
namespace {

constexpr double kBusyShare = 5.0;  // percent of one processor
constexpr size_t kListed = 8;
constexpr int64_t kTurnNs = 5'000'000'000;

struct BusyEntry {
  double share;
  uint32_t id;
  // Points into the caller's vector of threads, so an entry is valid only within Take.
  const std::string* name;
};

}  // namespace

std::string BusyThreadReport::Take(const std::vector<ProcessThreadTime>& threads,
                                   double windowSeconds) {
  std::unordered_map<uint32_t, uint64_t> before;
  before.reserve(previous_.size());
  for (const Sample& sample : previous_) before.emplace(sample.id, sample.cpuTime);

  std::vector<Sample> now;
  now.reserve(threads.size());
  std::vector<BusyEntry> busy;
  for (const ProcessThreadTime& thread : threads) {
    auto found = before.find(thread.id);
    // A thread without an earlier sample is measured against itself, which makes its share 0; on
    // the first call that holds for all of them.
    const uint64_t earlier = found == before.end() ? thread.cpuTime : found->second;
    now.push_back({thread.id, thread.cpuTime});
    // A window of 0 or less has no meaningful share; a clock that went back shows as negative.
    if (windowSeconds <= 0.0) continue;
    // Converted before subtracting, as the unsigned difference would wrap to a huge share when the
    // time is lower than before.
    const double used = static_cast<double>(thread.cpuTime) - static_cast<double>(earlier);
    // 5,000,000 units of 100 ns are 0.5 s, which over a window of 5 s is 10 %.
    const double share = used / 1e7 / windowSeconds * 100.0;
    if (share >= kBusyShare) busy.push_back({share, thread.id, &thread.name});
  }
  previous_ = std::move(now);

  std::stable_sort(busy.begin(), busy.end(),
                   [](const BusyEntry& a, const BusyEntry& b) { return a.share > b.share; });
  if (busy.size() > kListed) busy.resize(kListed);
  if (busy.empty()) return "none above 5%";
  std::string text;
  for (size_t i = 0; i < busy.size(); ++i) {
    char entry[192];
    std::snprintf(entry, sizeof entry, "%s%s %u %.0f%%", i == 0 ? "" : ", ",
                  busy[i].name->empty() ? "thread" : busy[i].name->c_str(), busy[i].id,
                  busy[i].share);
    text += entry;
  }
  return text;
}

std::string BusyThreadsLine(double windowSeconds, const std::string& text) {
  char head[64];
  std::snprintf(head, sizeof head, "perf: busy threads (%.0f s): ", windowSeconds);
  return head + text;
}

void RunPerfLoop(const PerfLoop& loop) {
  loop.report(1.0);
  for (;;) {
    if (!loop.waitUntil(loop.nowNs() + kTurnNs)) return;
    loop.report(5.0);
  }
}

}  // namespace quab2gpu
