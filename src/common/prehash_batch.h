// The hand-over of texture hashes between frames. During a frame the texture upload queues the
// textures it will check again (PushJob); at the frame's end the queue becomes a batch of items
// (Post) that the content-hash workers hash while the game builds the next frame (Work), and the
// next frame's upload takes an item's hashes by its key (Take) instead of reading the texture
// again. An item belongs to whoever moves its state from open to taken; the batch as a whole is
// replaced only after the claim index was closed and nobody holds it. Free of Windows headers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace quab2gpu {

// One texture to hash ahead: its key, where its bytes are and how ContentHash samples them.
struct PrehashJob {
  uint64_t key;
  const uint8_t* data;
  uint64_t length;
  uint64_t stride;
};

enum PrehashState : uint32_t { kPrehashOpen = 0, kPrehashTaken = 1, kPrehashDone = 2 };

// One job of a posted batch. probeHash, contentHash and unreadable are written by the thread
// that took the item and published by the release store of kPrehashDone.
struct PrehashItem {
  uint64_t key;
  const uint8_t* data;
  uint64_t length;
  uint64_t stride;
  uint64_t probeHash;
  uint64_t contentHash;
  std::atomic<uint32_t> state;
  uint8_t unreadable;  // reading the bytes faulted: the hashes mean nothing
};

// The hashes of an item, for the consumer.
struct PrehashHashes {
  uint64_t probeHash;
  uint64_t contentHash;
};

class PrehashBatch {
 public:
  PrehashBatch() = default;
  PrehashBatch(const PrehashBatch&) = delete;
  PrehashBatch& operator=(const PrehashBatch&) = delete;

  // Any thread. Queues a texture for the next batch, under the job list's own lock (taken after
  // TextureLock when a caller holds both).
  void PushJob(const PrehashJob& job);

  // The frame-ending thread, one at a time. Closes the claim index and waits until no worker or
  // consumer holds the batch (they hold it only while they hash), then makes the queued jobs the
  // new batch, or an empty one when `empty` is set (the queue is emptied either way), and wakes
  // the workers.
  void Post(bool empty);

  // A worker thread's loop: waits for each batch it has not seen, claims and hashes its open
  // items, until Stop. Holds the batch only while it claims and hashes.
  void Work();

  // Any thread. Ends the workers' loops (tests; the plug-in's workers run for the process).
  void Stop();

  // A drawing thread. When the batch holds an item of `key` for the same bytes (pointer, length
  // and stride), takes it and hashes it here when it is still open, else waits until whoever
  // took it is done, and gives its hashes. False when there is no such item or its bytes could
  // not be read; the caller then hashes itself.
  bool Take(uint64_t key, const uint8_t* data, uint64_t length, uint64_t stride,
            PrehashHashes& out);

  // Any thread. The current batch's generation and item count, and how many items were hashed
  // by Work and by Take so far (for tests and reports).
  uint64_t Generation();
  uint32_t ItemCount() const { return count_.load(std::memory_order_acquire); }
  uint64_t HashedByWorkers() const { return byWorkers_.load(std::memory_order_relaxed); }
  uint64_t HashedByTakers() const { return byTakers_.load(std::memory_order_relaxed); }
  // Any thread. Workers and consumers that hold the batch now.
  uint32_t Busy() const { return busy_.load(std::memory_order_acquire); }

 private:
  static constexpr uint32_t kClosed = 0x7FFFFFFF;

  // Hashes a taken item and publishes it.
  static void HashItem(PrehashItem& item);

  std::mutex jobLock_;  // a leaf: only the log's locks are taken under it
  std::vector<PrehashJob> jobs_;

  std::mutex lock_;  // the generation, the key map and the wake-ups
  std::condition_variable wake_;
  uint64_t generation_ = 0;
  bool stopping_ = false;
  std::unordered_map<uint64_t, uint32_t> index_;  // key to item; replaced only while closed

  std::unique_ptr<PrehashItem[]> items_;
  std::atomic<uint32_t> count_{0};
  std::atomic<uint32_t> claim_{kClosed};
  std::atomic<uint32_t> busy_{0};
  std::atomic<uint64_t> byWorkers_{0};
  std::atomic<uint64_t> byTakers_{0};
};

}  // namespace quab2gpu
