// The hand-out of a run's pieces to the threads that record them: indexes 0 to count - 1 of
// the current run, each to exactly one thread, without a lock. A run's generation, piece count
// and next index live in one word, so a thread still leaving one run's loop can never claim an
// index of the next run before that run is published whole: its claim names the generation it
// serves, and a claim of another generation fails.
//
// Threads: one publisher (the thread that runs the pieces, one run at a time, each only after
// every piece of the one before is done); any number of claimers.
#pragma once

#include <atomic>
#include <cstdint>

namespace quab2gpu {

class PieceHandout {
 public:
  static constexpr uint32_t kMaxPieces = 0xFFFF;

  // Publisher. A new run of `count` pieces (at most kMaxPieces); everything the publisher wrote
  // before (the piece function, result slots) is seen by whoever claims an index of it. Returns
  // the run's generation (never 0).
  uint32_t Publish(uint32_t count) {
    const uint32_t generation = Generation(word_.load(std::memory_order_relaxed)) + 1;
    const uint32_t next = generation == 0 ? 1 : generation;
    word_.store(Pack(next, count > kMaxPieces ? kMaxPieces : count, 0), std::memory_order_release);
    return next;
  }

  // Any thread. The generation of the run published last (0 before the first).
  uint32_t Current() const { return Generation(word_.load(std::memory_order_acquire)); }

  // Any thread serving `generation`: true with the next index of that run, false once its
  // indexes are all taken or another run is current.
  bool Claim(uint32_t generation, uint32_t& index) {
    uint64_t word = word_.load(std::memory_order_acquire);
    for (;;) {
      if (Generation(word) != generation) return false;
      const uint32_t next = static_cast<uint32_t>(word & 0xFFFF);
      if (next >= Count(word)) return false;
      if (word_.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
        index = next;
        return true;
      }
    }
  }

 private:
  static uint64_t Pack(uint32_t generation, uint32_t count, uint32_t next) {
    return uint64_t{generation} << 32 | uint64_t{count} << 16 | next;
  }
  static uint32_t Generation(uint64_t word) { return static_cast<uint32_t>(word >> 32); }
  static uint32_t Count(uint64_t word) { return static_cast<uint32_t>(word >> 16) & 0xFFFF; }

  std::atomic<uint64_t> word_{0};
};

}  // namespace quab2gpu
