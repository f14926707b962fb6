// The POSIX form: a std::shared_mutex placed in the lock's storage.
#include "platform/reader_writer_lock.h"

#include <new>

namespace quab2gpu {
namespace {

// Constructs a std::shared_mutex inside the lock's raw byte storage, reaches it through this
// helper for each operation, and destroys it by hand in the destructor, because a byte array would
// never run the mutex's own destructor.
std::shared_mutex& Mutex(unsigned char* storage) {
  return *std::launder(reinterpret_cast<std::shared_mutex*>(storage));
}

}  // namespace

ReaderWriterLock::ReaderWriterLock() { new (storage_) std::shared_mutex; }
ReaderWriterLock::~ReaderWriterLock() { Mutex(storage_).~shared_mutex(); }
void ReaderWriterLock::lock() { Mutex(storage_).lock(); }
void ReaderWriterLock::unlock() { Mutex(storage_).unlock(); }
void ReaderWriterLock::lock_shared() { Mutex(storage_).lock_shared(); }
void ReaderWriterLock::unlock_shared() { Mutex(storage_).unlock_shared(); }

}  // namespace quab2gpu
