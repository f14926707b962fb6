// The POSIX form: std::atomic's wait and notify, which libstdc++ builds on futexes.
#include "platform/address_wait.h"

namespace quab2gpu {

void WaitWhileEqual(const std::atomic<uint64_t>& word, uint64_t seen) {
  word.wait(seen, std::memory_order_relaxed);
}

void WakeOneWaiter(std::atomic<uint64_t>& word) { word.notify_one(); }

void WakeAllWaiters(std::atomic<uint64_t>& word) { word.notify_all(); }

}  // namespace quab2gpu
