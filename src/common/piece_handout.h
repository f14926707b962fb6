// The hand-out of a run's pieces to the threads that record them: indexes 0 to count - 1 of
// the current run, each to exactly one thread, without a lock. A run's generation, piece count
// and next index live in one word, so a thread still leaving one run's loop can never claim an
// index of the next run before that run is published whole: its claim names the generation it
// serves, and a claim of another generation fails.
//
// The same word wakes the workers: between runs they sleep on it (an address wait) until a
// generation they have not served is published, and the publisher sleeps on a second word, the
// run's count of finished pieces, until the last piece is done. Neither side takes a lock, so
// woken workers never queue behind one another for a mutex before their first claim.
//
// Threads: one publisher (the thread that runs the pieces, one run at a time, each only after
// every piece of the one before is done); any number of claimers.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/address_wait.h"

namespace quab2gpu {

class PieceHandout {
 public:
  static constexpr uint32_t kMaxPieces = 0xFFFF;

  // Publisher. A new run of `count` pieces (at most kMaxPieces); everything the publisher wrote
  // before (the piece function, result slots) is seen by whoever claims an index of it. Its
  // finished count starts at 0, and every worker asleep in WaitForRun is woken. Returns the
  // run's generation (never 0).
  uint32_t Publish(uint32_t count) {
    const uint32_t generation = Generation(word_.load(std::memory_order_relaxed)) + 1;
    const uint32_t next = generation == 0 ? 1 : generation;
    finished_.store(0, std::memory_order_relaxed);
    // The low half changes too (a served run ends with its next index at its count, a new one
    // starts at 0), which the native form of the address wait compares.
    word_.store(Pack(next, count > kMaxPieces ? kMaxPieces : count, 0), std::memory_order_release);
    if (count != 0) WakeAllWaiters(word_);
    return next;
  }

  // Any thread. The generation of the run published last (0 before the first).
  uint32_t Current() const { return Generation(word_.load(std::memory_order_acquire)); }

  // Worker. Sleeps until the current run is not `served` (the generation this thread served
  // last, 0 at first) and returns its generation. A published run of 0 pieces wakes nobody.
  uint32_t WaitForRun(uint32_t served) const {
    for (;;) {
      const uint64_t word = word_.load(std::memory_order_acquire);
      if (Generation(word) != served) return Generation(word);
      WaitWhileEqual(word_, word);
    }
  }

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

  // The thread that recorded a claimed piece of a run of `count`, once its results are stored:
  // true for the run's last piece, whose finish wakes the publisher.
  bool FinishPiece(uint32_t count) {
    if (finished_.fetch_add(1, std::memory_order_acq_rel) + 1 != count) return false;
    WakeAllWaiters(finished_);
    return true;
  }

  // Publisher. Returns once `count` pieces of the current run are finished; what their threads
  // stored before FinishPiece is then seen.
  void WaitAllFinished(uint32_t count) const {
    for (;;) {
      const uint64_t done = finished_.load(std::memory_order_acquire);
      if (done >= count) return;
      WaitWhileEqual(finished_, done);
    }
  }

 private:
  static uint64_t Pack(uint32_t generation, uint32_t count, uint32_t next) {
    return uint64_t{generation} << 32 | uint64_t{count} << 16 | next;
  }
  static uint32_t Generation(uint64_t word) { return static_cast<uint32_t>(word >> 32); }
  static uint32_t Count(uint64_t word) { return static_cast<uint32_t>(word >> 16) & 0xFFFF; }

  // Claimers hammer the hand-out word during a run; finishers touch the other once a piece.
  alignas(64) std::atomic<uint64_t> word_{0};
  alignas(64) std::atomic<uint64_t> finished_{0};
};

}  // namespace quab2gpu
