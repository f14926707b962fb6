// Pages of the address space in the states the guarded copy and the protected reads meet:
// committed with a given access, released, reserved only. Win32: VirtualAlloc, VirtualProtect
// and VirtualFree; natively mmap and mprotect, where a released page is a fresh no-access
// mapping without data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace movratest {

enum class PageAccess {
  kReadWrite,
  kReadOnly,
  kExecuteRead,
  kNoAccess,
#ifdef _WIN32
  kGuardReadWrite,  // a guard page
  kExecuteOnly,     // readable on x86 Linux, so Windows only
#endif
};

uint32_t PageBytes();

// One page: whether it is committed (natively: mapped, and readable or holding data) and its
// protection in the system's own value (0 when not committed).
struct PageState {
  uint32_t committed;
  uint32_t protection;
  bool operator==(const PageState&) const = default;
};

// The state of every page that holds a byte of [p, p + bytes).
std::vector<PageState> PageStates(const void* p, size_t bytes);

// Commits the pages holding [p, p + bytes) where needed and gives them `access`; false when the
// system refuses.
bool SetPageAccess(void* p, size_t bytes, PageAccess access);

// Releases the pages holding [p, p + bytes) (decommits them); false when the system refuses.
bool ReleasePages(void* p, size_t bytes);

// Gives the page at `page` the state `state` had: committed with its protection (a released
// page comes back zero-filled), or released.
void RestorePage(void* page, const PageState& state);

// A reservation of its own, page by page as a case wants it; released at the end.
class OwnPages {
 public:
  explicit OwnPages(size_t pages);
  ~OwnPages();
  OwnPages(const OwnPages&) = delete;
  OwnPages& operator=(const OwnPages&) = delete;

  uint8_t* At(size_t page, size_t byte = 0) const { return base_ + page * PageBytes() + byte; }
  // Commits the page readable and writable, fills it with words from `seed` on, then gives it
  // `access`.
  bool Commit(size_t page, PageAccess access, uint32_t seed) const;

 private:
  uint8_t* base_;
  size_t bytes_;
};

// An address that was committed and then released again.
uint8_t* ReleasedAddress();

}  // namespace movratest
