// The Win32 form: a slim reader-writer lock, which needs no release.
#include "platform/reader_writer_lock.h"

#include <windows.h>

namespace quab2gpu {
namespace {

static_assert(sizeof(SRWLOCK) <= sizeof(void*));

PSRWLOCK Slim(unsigned char* storage) { return reinterpret_cast<PSRWLOCK>(storage); }

}  // namespace

ReaderWriterLock::ReaderWriterLock() { InitializeSRWLock(Slim(storage_)); }
ReaderWriterLock::~ReaderWriterLock() = default;
void ReaderWriterLock::lock() { AcquireSRWLockExclusive(Slim(storage_)); }
void ReaderWriterLock::unlock() { ReleaseSRWLockExclusive(Slim(storage_)); }
void ReaderWriterLock::lock_shared() { AcquireSRWLockShared(Slim(storage_)); }
void ReaderWriterLock::unlock_shared() { ReleaseSRWLockShared(Slim(storage_)); }

}  // namespace quab2gpu
