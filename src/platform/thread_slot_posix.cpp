// The POSIX form: a pthread key, whose destructor runs as each thread ends.
#include "platform/thread_slot.h"

#include <pthread.h>

namespace quab2gpu {

uint32_t AllocateThreadSlot(ThreadSlotRelease release) {
  pthread_key_t key;
  if (pthread_key_create(&key, release) != 0) return kNoThreadSlot;
  return static_cast<uint32_t>(key);
}

void* ThreadSlotValue(uint32_t slot) {
  return slot == kNoThreadSlot ? nullptr : pthread_getspecific(static_cast<pthread_key_t>(slot));
}

bool SetThreadSlotValue(uint32_t slot, void* object) {
  return slot != kNoThreadSlot &&
         pthread_setspecific(static_cast<pthread_key_t>(slot), object) == 0;
}

}  // namespace quab2gpu
