#include "common/prehash_batch.h"

#include <emmintrin.h>

#include <thread>
#include <utility>

#include "common/content_hash.h"
#include "platform/guarded_copy.h"

namespace quab2gpu {
namespace {

// Spins of a wait before it also gives the processor away, so a holder that was preempted
// gets to finish.
constexpr uint32_t kSpinsBeforeYield = 64;

void Pause(uint32_t& spins) {
  if (++spins < kSpinsBeforeYield) {
    _mm_pause();
  } else {
    spins = 0;
    std::this_thread::yield();
  }
}

void HashInPlace(void* context) {
  PrehashItem& item = *static_cast<PrehashItem*>(context);
  item.probeHash = ProbeHash(item.data, item.length);
  item.contentHash = ContentHash(item.data, item.length, item.stride);
}

}  // namespace

void PrehashBatch::PushJob(const PrehashJob& job) {
  std::lock_guard hold(jobLock_);
  jobs_.push_back(job);
}

void PrehashBatch::HashItem(PrehashItem& item) {
  // The bytes are guest memory the game may have unmapped since the job was queued.
  uint32_t fault = 0;
  if (!GuardedCall(HashInPlace, &item, &fault)) {
    item.unreadable = 1;
    item.probeHash = 0;
    item.contentHash = 0;
  }
  item.state.store(kPrehashDone, std::memory_order_release);
}

void PrehashBatch::Post(bool empty) {
  // Nobody claims from here on, and nobody finds an item to take.
  claim_.store(kClosed);
  {
    std::lock_guard hold(lock_);
    index_.clear();
  }
  // Workers and takers hold the batch only while they hash an item.
  uint32_t spins = 0;
  while (busy_.load(std::memory_order_acquire) != 0) Pause(spins);

  std::vector<PrehashJob> jobs;
  {
    std::lock_guard hold(jobLock_);
    jobs.swap(jobs_);
  }
  if (empty) jobs.clear();
  if (jobs.size() >= kClosed) jobs.resize(kClosed - 1);
  const uint32_t count = static_cast<uint32_t>(jobs.size());
  std::unique_ptr<PrehashItem[]> items;
  std::unordered_map<uint64_t, uint32_t> index;
  if (count != 0) {
    items.reset(new PrehashItem[count]());
    index.reserve(count);
    for (uint32_t k = 0; k < count; ++k) {
      const PrehashJob& job = jobs[k];
      items[k].key = job.key;
      items[k].data = job.data;
      items[k].length = job.length;
      items[k].stride = job.stride;
      index[job.key] = k;  // a key queued twice finds its last job
    }
  }
  {
    std::lock_guard hold(lock_);
    items_ = std::move(items);
    index_ = std::move(index);
    count_.store(count, std::memory_order_release);
    claim_.store(0, std::memory_order_release);
    ++generation_;
  }
  wake_.notify_all();
}

void PrehashBatch::Work() {
  uint64_t lastSeen = 0;
  for (;;) {
    {
      std::unique_lock hold(lock_);
      wake_.wait(hold, [&] { return stopping_ || generation_ != lastSeen; });
      if (stopping_) return;
      lastSeen = generation_;
      busy_.fetch_add(1, std::memory_order_acq_rel);
    }
    for (;;) {
      const uint32_t i = claim_.fetch_add(1, std::memory_order_acq_rel);
      if (i >= count_.load(std::memory_order_acquire)) break;
      PrehashItem& item = items_[i];
      uint32_t open = kPrehashOpen;
      if (item.state.compare_exchange_strong(open, kPrehashTaken, std::memory_order_acquire)) {
        HashItem(item);
        byWorkers_.fetch_add(1, std::memory_order_relaxed);
      }
    }
    busy_.fetch_sub(1, std::memory_order_release);
  }
}

void PrehashBatch::Stop() {
  {
    std::lock_guard hold(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
}

bool PrehashBatch::Take(uint64_t key, const uint8_t* data, uint64_t length, uint64_t stride,
                        PrehashHashes& out) {
  PrehashItem* item = nullptr;
  {
    std::lock_guard hold(lock_);
    auto found = index_.find(key);
    if (found == index_.end()) return false;
    PrehashItem& candidate = items_[found->second];
    if (candidate.data != data || candidate.length != length || candidate.stride != stride)
      return false;
    item = &candidate;
    // Counted before the lock is left, so a Post that follows waits for this hand-over.
    busy_.fetch_add(1, std::memory_order_acq_rel);
  }
  uint32_t open = kPrehashOpen;
  if (item->state.compare_exchange_strong(open, kPrehashTaken, std::memory_order_acquire)) {
    HashItem(*item);
    byTakers_.fetch_add(1, std::memory_order_relaxed);
  } else {
    uint32_t spins = 0;
    while (item->state.load(std::memory_order_acquire) != kPrehashDone) Pause(spins);
  }
  const bool readable = item->unreadable == 0;
  out = PrehashHashes{item->probeHash, item->contentHash};
  busy_.fetch_sub(1, std::memory_order_release);
  return readable;
}

uint64_t PrehashBatch::Generation() {
  std::lock_guard hold(lock_);
  return generation_;
}

}  // namespace quab2gpu
