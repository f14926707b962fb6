// Lets a message that can repeat through its first N times. Free of Windows headers.
#pragma once

#include <atomic>
#include <cstdint>

namespace quab2gpu {

// Any thread; one per message, usually a function-local or member of process-wide state.
class LogBudget {
 public:
  // Counts this time; true while the count before it was below the limit.
  bool Take(uint64_t limit) { return count_.fetch_add(1, std::memory_order_relaxed) < limit; }
  uint64_t Count() const { return count_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> count_{0};
};

}  // namespace quab2gpu
