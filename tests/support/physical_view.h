// A test's own guest physical memory, as the guest base of the plug-in sees it: the 512 MiB
// physical view reserved whole and its first kPhysicalViewCommitted bytes committed read-write;
// the rest stays reserved without access, so a guest address past the committed part reads as
// an unreadable page (kUnreadablePhysical lies there). Guest address kTestGuestPhysical + p is
// physical address p, at PhysicalView() + p.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace movratest {

constexpr uint32_t kTestGuestPhysical = 0xA0000000;
constexpr size_t kPhysicalViewBytes = 0x20000000;
constexpr size_t kPhysicalViewCommitted = 32u << 20;
constexpr uint32_t kUnreadablePhysical = 0x10000000;  // reserved, never committed

// Any thread. The view, made on the first call; null when the reservation failed.
inline uint8_t* PhysicalView() {
  static uint8_t* view = [] {
    auto* base = static_cast<uint8_t*>(
        VirtualAlloc(nullptr, kPhysicalViewBytes, MEM_RESERVE, PAGE_NOACCESS));
    if (base != nullptr &&
        VirtualAlloc(base, kPhysicalViewCommitted, MEM_COMMIT, PAGE_READWRITE) == nullptr) {
      VirtualFree(base, 0, MEM_RELEASE);
      base = nullptr;
    }
    return base;
  }();
  return view;
}

// The guest base that puts guest address kTestGuestPhysical at the start of the view.
inline uint8_t* PhysicalViewGuestBase() { return PhysicalView() - kTestGuestPhysical; }

}  // namespace movratest
