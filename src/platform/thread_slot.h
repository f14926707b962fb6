// Per-thread objects freed when their thread ends.
//
// Not thread_local objects with destructors: under mingw's emulated TLS their storage may be
// gone before the destructor runs, which crashed a second thread's exit. A slot holds one pointer
// per thread and calls its release function with it when the thread ends (a fiber-local slot on
// Windows, a pthread key natively).
#pragma once

#include <cstdint>

namespace quab2gpu {

using ThreadSlotRelease = void (*)(void* object);

// Any thread, once per kind (a function-local static). A new slot, or kNoThreadSlot when the
// system has none left.
constexpr uint32_t kNoThreadSlot = 0xFFFFFFFFu;
uint32_t AllocateThreadSlot(ThreadSlotRelease release);
// The calling thread's pointer in `slot` (null until set, and for kNoThreadSlot).
void* ThreadSlotValue(uint32_t slot);
// Sets the calling thread's pointer; false when it cannot be kept (the caller keeps ownership).
bool SetThreadSlotValue(uint32_t slot, void* object);

// The calling thread's object of type T in the slot of `Tag`: made on its first call, deleted
// when the thread ends. Where no slot can keep it, it stays for the process's life.
template <typename Tag, typename T>
T& ThreadOwned() {
  static const uint32_t slot =
      AllocateThreadSlot([](void* object) { delete static_cast<T*>(object); });
  if (auto* object = static_cast<T*>(ThreadSlotValue(slot))) return *object;
  // A plain pointer has no destructor, so it is safe as a thread_local.
  thread_local T* unowned = nullptr;
  if (unowned != nullptr) return *unowned;
  auto* object = new T();
  if (!SetThreadSlotValue(slot, object)) unowned = object;
  return *object;
}

}  // namespace quab2gpu
