// Waits on a 64-bit word until another thread changes it, and the wakes that end them: the
// system's address waits (WaitOnAddress; natively a futex on the word's low 32 bits, so a
// change of the high half alone ends a wait only with the wake that follows it).
#pragma once

#include <atomic>
#include <cstdint>

namespace quab2gpu {

// Any thread. Returns once `word` may hold a value other than `seen`; it may also return
// spuriously, so callers test the word again and loop.
void WaitWhileEqual(const std::atomic<uint64_t>& word, uint64_t seen);
// The same, returning after about `milliseconds` at the latest.
void WaitWhileEqualFor(const std::atomic<uint64_t>& word, uint64_t seen, uint32_t milliseconds);

// Any thread. Wakes one, or every, thread waiting on `word`.
void WakeOneWaiter(std::atomic<uint64_t>& word);
void WakeAllWaiters(std::atomic<uint64_t>& word);

}  // namespace quab2gpu
