// The POSIX form: Linux futexes on the word's low 32 bits, which change with every change of
// the positions waited on here (they only move on, and never by a multiple of 2^32 between a
// wake and a look). libstdc++'s atomic wait is not used: it spins and yields before it sleeps,
// and shares one futex among many addresses.
#include "platform/address_wait.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>

namespace quab2gpu {
namespace {

static_assert(sizeof(std::atomic<uint64_t>) == sizeof(uint64_t), "the word is waited on in place");

// The word's low half (little-endian).
uint32_t* LowHalf(const std::atomic<uint64_t>& word) {
  return reinterpret_cast<uint32_t*>(const_cast<std::atomic<uint64_t>*>(&word));
}

}  // namespace

void WaitWhileEqual(const std::atomic<uint64_t>& word, uint64_t seen) {
  if (word.load(std::memory_order_relaxed) != seen) return;
  syscall(SYS_futex, LowHalf(word), FUTEX_WAIT_PRIVATE, static_cast<uint32_t>(seen), nullptr,
          nullptr, 0);
}

void WaitWhileEqualFor(const std::atomic<uint64_t>& word, uint64_t seen, uint32_t milliseconds) {
  if (word.load(std::memory_order_relaxed) != seen) return;
  const timespec timeout{static_cast<time_t>(milliseconds / 1000),
                         static_cast<long>(milliseconds % 1000) * 1000000L};
  syscall(SYS_futex, LowHalf(word), FUTEX_WAIT_PRIVATE, static_cast<uint32_t>(seen), &timeout,
          nullptr, 0);
}

void WakeOneWaiter(std::atomic<uint64_t>& word) {
  syscall(SYS_futex, LowHalf(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void WakeAllWaiters(std::atomic<uint64_t>& word) {
  syscall(SYS_futex, LowHalf(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace quab2gpu
