// The clock's hooks and the coarse sleep, shared by both forms.
#include "platform/clock.h"

#include <algorithm>

#include "platform/wired_table.h"

namespace quab2gpu {
namespace {

// Keeps one process-wide table of clock hooks, filled with the system's own at first use, and
// builds a coarse sleep on a clock's nowNs and sleepMs.
constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kLongestSleepMs = 86400000;

WiredTable<ClockHooks>& ClockTable() {
  static WiredTable<ClockHooks> table(SystemClock());
  return table;
}

}  // namespace

const ClockHooks& Clock() { return ClockTable().Get(); }

void InstallClock(const ClockHooks& hooks) { ClockTable().Install(hooks); }

void SleepCoarselyUntil(int64_t deadline, const ClockHooks& clock) {
  // Rounding up keeps the last sleep above 0 ms: 1200000 ns left gives 2199999 / 1000000 = 2. A
  // wait beyond the cap takes another pass.
  for (int64_t now = clock.nowNs(); now < deadline; now = clock.nowNs())
    clock.sleepMs(static_cast<uint32_t>(
        std::clamp<int64_t>((deadline - now + kNsPerMs - 1) / kNsPerMs, 0, kLongestSleepMs)));
}

}  // namespace quab2gpu
