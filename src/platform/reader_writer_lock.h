// A reader-writer lock for console-free code: many readers or one writer. On Windows it is a
// slim reader-writer lock (mingw's std::shared_mutex goes through its pthread layer, whose
// read-write lock is not dependable under contention); natively a std::shared_mutex. Usable
// with std::shared_lock and std::unique_lock.
#pragma once

#include <cstddef>
#include <shared_mutex>

namespace quab2gpu {

class ReaderWriterLock {
 public:
  ReaderWriterLock();
  ~ReaderWriterLock();
  ReaderWriterLock(const ReaderWriterLock&) = delete;
  ReaderWriterLock& operator=(const ReaderWriterLock&) = delete;

  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  // Room for either form: a pointer-sized slim lock, or a std::shared_mutex.
  static constexpr size_t kStorage =
      sizeof(std::shared_mutex) > sizeof(void*) ? sizeof(std::shared_mutex) : sizeof(void*);
  alignas(std::shared_mutex) alignas(void*) unsigned char storage_[kStorage];
};

}  // namespace quab2gpu
