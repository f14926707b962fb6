// The draw path's per-frame answers (is this range dynamic, where was it uploaded, which GPU copy
// holds these indices, which texture and view belong to this fetch constant): open-addressing
// tables of fixed-size entries keyed by 64 bits and tagged with a generation, normally the frame
// number. Moving to a new generation empties a table at the cost of one store: entries of an
// older generation count as free. A drawing thread keeps its own tables (ThreadFlatCache, no
// lock); a few are shared between the parallel draw pieces (SharedFlatCache). Free of Windows
// headers.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <type_traits>

#include "platform/reader_writer_lock.h"
#include "platform/thread_slot.h"

namespace quab2gpu {

// One table. Touched by one thread at a time: its owner's, or under SharedFlatCache's lock.
template <typename T>
class FlatCache {
  static_assert(std::is_trivially_copyable_v<T> && (sizeof(T) == 8 || sizeof(T) == 16),
                "a flat cache holds values of 8 or 16 plain bytes");

 public:
  static constexpr uint64_t kInitialCapacity = 4096;
  // The generation of a new table, which no caller uses.
  static constexpr uint64_t kNoGeneration = ~uint64_t{0};

  FlatCache() : entries_(NewEntries(kInitialCapacity)), capacity_(kInitialCapacity) {}
  FlatCache(const FlatCache&) = delete;
  FlatCache& operator=(const FlatCache&) = delete;

  // The value of `key` in `generation`, or null. The pointer is good until the next Insert.
  T* Find(uint64_t key, uint64_t generation) {
    if (generation == kNoGeneration) return nullptr;  // the mark of a free entry
    const uint64_t mask = capacity_ - 1;
    uint64_t slot = Mix(key) & mask;
    // Probing stops at the first entry of another generation, and at most half the entries are
    // of one generation; the bound only guards a caller that went back to an older generation.
    for (uint64_t probes = 0; probes < capacity_; ++probes, slot = (slot + 1) & mask) {
      Entry& entry = entries_[slot];
      if (entry.generation != generation) return nullptr;
      if (entry.key == key) return &entry.value;
    }
    return nullptr;
  }

  // Stores `value` for `key` in `generation`, replacing the value it had in that generation. A
  // generation other than the table's current one becomes current and the table empty. Returns
  // the stored value, good until the next Insert (null for kNoGeneration, which stores nothing).
  T* Insert(uint64_t key, uint64_t generation, const T& value) {
    if (generation == kNoGeneration) return nullptr;
    uint64_t needed = 2;
    if (generation == generation_) {
      needed = 2 * count_ + 2;
    } else {
      generation_ = generation;
      count_ = 0;
    }
    while (capacity_ < needed) Grow();
    return Place(key, value);
  }

  uint64_t Capacity() const { return capacity_; }
  // Entries of the current generation.
  uint64_t Count() const { return count_; }
  uint64_t Generation() const { return generation_; }

 private:
  struct Entry {
    uint64_t key = 0;
    uint64_t generation = kNoGeneration;
    T value{};
  };

  static std::unique_ptr<Entry[]> NewEntries(uint64_t capacity) {
    return std::unique_ptr<Entry[]>(new Entry[capacity]());
  }

  static uint64_t Mix(uint64_t key) {
    uint64_t m = (key ^ (key >> 31)) * 0x9E3779B97F4A7C15ull;
    return m ^ (m >> 29);
  }

  // The first entry of the key's probe sequence that is free or holds the key takes the value.
  T* Place(uint64_t key, const T& value) {
    const uint64_t mask = capacity_ - 1;
    for (uint64_t slot = Mix(key) & mask;; slot = (slot + 1) & mask) {
      Entry& entry = entries_[slot];
      if (entry.generation != generation_) {
        entry = Entry{key, generation_, value};
        ++count_;
        return &entry.value;
      }
      if (entry.key == key) {
        entry.value = value;
        return &entry.value;
      }
    }
  }

  // Twice the entries; the current generation's move over in array order, the rest are gone.
  void Grow() {
    std::unique_ptr<Entry[]> old = std::move(entries_);
    const uint64_t oldCapacity = capacity_;
    capacity_ = oldCapacity * 2;
    entries_ = NewEntries(capacity_);
    count_ = 0;
    for (uint64_t i = 0; i < oldCapacity; ++i)
      if (old[i].generation == generation_) Place(old[i].key, old[i].value);
  }

  std::unique_ptr<Entry[]> entries_;
  uint64_t capacity_;
  uint64_t count_ = 0;
  uint64_t generation_ = kNoGeneration;
};

// A table the parallel draw pieces share: found under its lock held shared, filled under it held
// exclusive (an insert may move the entries). The lock is a leaf: nothing but the log's locks is
// taken under it.
template <typename T>
class SharedFlatCache {
 public:
  // Any thread. Copies the value of `key` in `generation` to `out`; false when there is none.
  bool Find(uint64_t key, uint64_t generation, T& out) {
    std::shared_lock lock(lock_);
    const T* value = cache_.Find(key, generation);
    if (value == nullptr) return false;
    out = *value;
    return true;
  }

  // Any thread.
  void Insert(uint64_t key, uint64_t generation, const T& value) {
    std::unique_lock lock(lock_);
    cache_.Insert(key, generation, value);
  }

 private:
  ReaderWriterLock lock_;
  FlatCache<T> cache_;
};

// The calling thread's own table of the kind `Tag` names: made on the thread's first call,
// freed when the thread ends. Only that thread touches it.
template <typename Tag, typename T>
FlatCache<T>& ThreadFlatCache() {
  return ThreadOwned<Tag, FlatCache<T>>();
}

// The process's shared table of the kind `Tag` names: made on the first use by any thread,
// freed at process exit.
template <typename Tag, typename T>
SharedFlatCache<T>& ProcessFlatCache() {
  static SharedFlatCache<T> cache;
  return cache;
}

// Drawing thread, for the tables kept on two levels (index buffers, textures, views). Looks in
// the thread's own table first; on a miss, and only on a thread that records a parallel draw
// piece, in the shared one, whose hit is copied into the thread's. Returns the value in the
// thread's table (good until its next insert), or null.
template <typename T>
T* FindTwoLevel(FlatCache<T>& own, SharedFlatCache<T>& shared, uint64_t key, uint64_t generation,
                bool recordsPiece) {
  if (T* value = own.Find(key, generation)) return value;
  T found{};
  if (!recordsPiece || !shared.Find(key, generation, found)) return nullptr;
  return own.Insert(key, generation, found);
}

// Drawing thread. Stores a value produced anew in the thread's own table and, when draw workers
// are configured, in the shared one.
template <typename T>
void InsertTwoLevel(FlatCache<T>& own, SharedFlatCache<T>& shared, uint64_t key,
                    uint64_t generation, const T& value, bool drawWorkers) {
  own.Insert(key, generation, value);
  if (drawWorkers) shared.Insert(key, generation, value);
}

}  // namespace quab2gpu
