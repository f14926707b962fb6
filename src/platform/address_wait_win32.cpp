// The Win32 form: WaitOnAddress and its wakes. libstdc++'s atomic wait is not used: on this
// target it falls back to a condition variable that can lose a wake-up.
#include "platform/address_wait.h"

#include <windows.h>

namespace quab2gpu {

static_assert(sizeof(std::atomic<uint64_t>) == sizeof(uint64_t), "the word is waited on in place");

void WaitWhileEqual(const std::atomic<uint64_t>& word, uint64_t seen) {
  WaitOnAddress(const_cast<std::atomic<uint64_t>*>(&word), &seen, sizeof seen, INFINITE);
}

void WaitWhileEqualFor(const std::atomic<uint64_t>& word, uint64_t seen, uint32_t milliseconds) {
  WaitOnAddress(const_cast<std::atomic<uint64_t>*>(&word), &seen, sizeof seen, milliseconds);
}

void WakeOneWaiter(std::atomic<uint64_t>& word) { WakeByAddressSingle(&word); }

void WakeAllWaiters(std::atomic<uint64_t>& word) { WakeByAddressAll(&word); }

}  // namespace quab2gpu
