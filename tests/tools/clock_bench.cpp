// movra-clock-bench: how late the clock's waits return under Wine on this machine, as figures
// (the tests only check that a wait never returns early). Prints, for each distance ahead of a
// deadline, the median and the worst lateness of SleepUntil over a number of rounds, on the
// first thread and on one of its own.
//
//   movra-clock-bench [ROUNDS]   (default 200)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/clock.h"

namespace {

using quab2gpu::SleepUntil;
using quab2gpu::SystemClock;

void Measure(const char* where, int rounds) {
  const struct {
    int64_t aheadNs;
    int64_t spinMicros;
  } cases[] = {{500, 200}, {150'000, 200}, {1'000'000, 200}, {2'000'000, 200},
               {5'000'000, 200}, {8'333'000, 200}, {5'000'000, 0}};
  for (const auto& c : cases) {
    std::vector<int64_t> late;
    for (int i = 0; i < rounds; ++i) {
      const int64_t deadline = SystemClock().nowNs() + c.aheadNs;
      SleepUntil(deadline, c.spinMicros);
      late.push_back(SystemClock().nowNs() - deadline);
    }
    std::sort(late.begin(), late.end());
    std::printf("%-12s %8.3f ms ahead, spin %3lld us: late median %8.1f us, worst %8.1f us\n",
                where, static_cast<double>(c.aheadNs) / 1e6,
                static_cast<long long>(c.spinMicros),
                static_cast<double>(late[late.size() / 2]) / 1e3,
                static_cast<double>(late.back()) / 1e3);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  Measure("first thread", rounds);
  std::thread other([rounds] { Measure("own thread", rounds); });
  other.join();
  return 0;
}
