/*
 * Reports, changes and restores the commit state and protection of whole memory pages, through
 * VirtualAlloc on Windows and mmap elsewhere. Byte ranges are first widened to page boundaries, so
 * a call also affects the neighbours sharing its first and last page. A state taken by PageStates
 * can be handed to RestorePage page by page; it carries protection, not contents. OwnPages holds a
 * range that starts without access, and Commit opens its pages through SetPageAccess on either
 * platform.
 */
#include "support/guest_pages.h"

#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <utility>
#endif

namespace movratest {
namespace {

// The mask relies on a power-of-two page size, and is widened to uintptr_t before the complement
// so the upper address bits survive. With 4096-byte pages 0x12345 goes down to 0x12000 and up to
// 0x13000, while 0x12000 stays put both ways.
uintptr_t PageDown(uintptr_t at) { return at & ~uintptr_t{PageBytes() - 1}; }
uintptr_t PageUp(uintptr_t at) { return PageDown(at + PageBytes() - 1); }

#ifdef _WIN32

DWORD Protection(PageAccess access) {
  switch (access) {
    case PageAccess::kReadWrite: return PAGE_READWRITE;
    case PageAccess::kReadOnly: return PAGE_READONLY;
    case PageAccess::kExecuteRead: return PAGE_EXECUTE_READ;
    case PageAccess::kNoAccess: return PAGE_NOACCESS;
    case PageAccess::kGuardReadWrite: return PAGE_READWRITE | PAGE_GUARD;
    case PageAccess::kExecuteOnly: return PAGE_EXECUTE;
  }
  return PAGE_NOACCESS;
}

#else

int Protection(PageAccess access) {
  switch (access) {
    case PageAccess::kReadWrite: return PROT_READ | PROT_WRITE;
    case PageAccess::kReadOnly: return PROT_READ;
    case PageAccess::kExecuteRead: return PROT_READ | PROT_EXEC;
    case PageAccess::kNoAccess: return PROT_NONE;
  }
  return PROT_NONE;
}

// A fresh mapping without access or data over [begin, end): what a released page is natively.
bool FreshNoAccess(uintptr_t begin, uintptr_t end) {
  // MAP_FIXED replaces whatever was mapped there, so the old data is gone but the addresses stay
  // taken.
  return mmap(reinterpret_cast<void*>(begin), end - begin, PROT_NONE,
              MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0) != MAP_FAILED;
}

// The protection of the mapping holding `at` from /proc/self/maps; -1 when none holds it.
int MappedProtection(uintptr_t at) {
  std::FILE* maps = std::fopen("/proc/self/maps", "r");
  if (!maps) return -1;
  int protection = -1;
  char line[512];
  // Zero is a valid result (PROT_NONE), so the search runs only while the value is still negative.
  while (protection < 0 && std::fgets(line, sizeof line, maps)) {
    unsigned long low, high;
    char flags[5];
    if (std::sscanf(line, "%lx-%lx %4s", &low, &high, flags) == 3 && at >= low && at < high)
      protection = (flags[0] == 'r' ? PROT_READ : 0) | (flags[1] == 'w' ? PROT_WRITE : 0) |
                   (flags[2] == 'x' ? PROT_EXEC : 0);
  }
  std::fclose(maps);
  return protection;
}

#endif

}  // namespace

#ifdef _WIN32

uint32_t PageBytes() {
  static const uint32_t size = [] {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return static_cast<uint32_t>(info.dwPageSize);
  }();
  return size;
}

std::vector<PageState> PageStates(const void* p, size_t bytes) {
  std::vector<PageState> states;
  const uintptr_t end = reinterpret_cast<uintptr_t>(p) + bytes;
  // Starting at the page boundary catches a range that straddles pages: with 4096-byte pages, two
  // bytes at 0x1FFF yield two states.
  for (uintptr_t at = PageDown(reinterpret_cast<uintptr_t>(p)); at < end; at += PageBytes()) {
    MEMORY_BASIC_INFORMATION region{};
    VirtualQuery(reinterpret_cast<void*>(at), &region, sizeof region);
    // Reserved and free pages both become {0, 0}, as Protect has no meaning without a commit.
    const bool committed = region.State == MEM_COMMIT;
    states.push_back({committed ? 1u : 0u, committed ? region.Protect : 0u});
  }
  return states;
}

bool SetPageAccess(void* p, size_t bytes, PageAccess access) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(p);
  void* begin = reinterpret_cast<void*>(PageDown(at));
  const size_t size = PageUp(at + bytes) - PageDown(at);
  DWORD old;
  // VirtualProtect fails on uncommitted pages, so the commit comes first; pages already committed
  // keep their contents.
  return VirtualAlloc(begin, size, MEM_COMMIT, PAGE_READWRITE) &&
         VirtualProtect(begin, size, Protection(access), &old);
}

bool ReleasePages(void* p, size_t bytes) {
  const uintptr_t begin = PageDown(reinterpret_cast<uintptr_t>(p));
  // Decommitting drops the contents but keeps the range reserved, so a later SetPageAccess can
  // commit it again.
  return VirtualFree(reinterpret_cast<void*>(begin),
                     PageUp(reinterpret_cast<uintptr_t>(p) + bytes) - begin, MEM_DECOMMIT);
}

void RestorePage(void* page, const PageState& state) {
  DWORD old;
  if (state.committed) {
    // The page may have been decommitted since its state was taken; it then comes back filled with
    // zeros.
    VirtualAlloc(page, PageBytes(), MEM_COMMIT, PAGE_READWRITE);
    VirtualProtect(page, PageBytes(), state.protection, &old);
  } else {
    VirtualFree(page, PageBytes(), MEM_DECOMMIT);
  }
}

OwnPages::OwnPages(size_t pages)
    : base_(static_cast<uint8_t*>(
          VirtualAlloc(nullptr, pages * PageBytes(), MEM_RESERVE, PAGE_NOACCESS))),
      bytes_(pages * PageBytes()) {}

// MEM_RELEASE takes the reservation's base and a size of 0, and frees the committed pages with it.
OwnPages::~OwnPages() { VirtualFree(base_, 0, MEM_RELEASE); }

uint8_t* ReleasedAddress() {
  // The address was valid a moment ago and is unmapped on return, though a later allocation may
  // take it again.
  void* p = VirtualAlloc(nullptr, PageBytes(), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  VirtualFree(p, 0, MEM_RELEASE);
  return static_cast<uint8_t*>(p);
}

#else

uint32_t PageBytes() {
  static const uint32_t size = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
  return size;
}

std::vector<PageState> PageStates(const void* p, size_t bytes) {
  std::vector<PageState> states;
  const uintptr_t end = reinterpret_cast<uintptr_t>(p) + bytes;
  for (uintptr_t at = PageDown(reinterpret_cast<uintptr_t>(p)); at < end; at += PageBytes()) {
    unsigned char resident = 0;
    const bool mapped = mincore(reinterpret_cast<void*>(at), PageBytes(), &resident) == 0;
    const int protection = mapped ? MappedProtection(at) : -1;
    // An untouched reservation and a closed page with data both show PROT_NONE, so residency
    // decides: protection 0 with the low bit clear is uncommitted, with it set committed. Any
    // other protection counts as committed even if never touched.
    const bool committed = protection > 0 || (protection == 0 && (resident & 1) != 0);
    states.push_back({committed ? 1u : 0u, committed ? static_cast<uint32_t>(protection) : 0u});
  }
  return states;
}

bool SetPageAccess(void* p, size_t bytes, PageAccess access) {
  const uintptr_t begin = PageDown(reinterpret_cast<uintptr_t>(p));
  return mprotect(reinterpret_cast<void*>(begin),
                  PageUp(reinterpret_cast<uintptr_t>(p) + bytes) - begin,
                  Protection(access)) == 0;
}

bool ReleasePages(void* p, size_t bytes) {
  return FreshNoAccess(PageDown(reinterpret_cast<uintptr_t>(p)),
                       PageUp(reinterpret_cast<uintptr_t>(p) + bytes));
}

void RestorePage(void* page, const PageState& state) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(page);
  if (!state.committed) {
    // A new mapping also sheds resident data, which would otherwise make PageStates report the
    // page as committed.
    FreshNoAccess(at, at + PageBytes());
    return;
  }
  unsigned char resident = 0;
  // Writing the zeros makes the page resident, which is what PageStates looks for behind
  // PROT_NONE.
  if (state.protection == PROT_NONE && mincore(page, PageBytes(), &resident) == 0 &&
      (resident & 1) == 0) {
    // A committed no-access page holds data; a fresh one gets its zeros written before it is
    // closed again.
    mprotect(page, PageBytes(), PROT_READ | PROT_WRITE);
    std::memset(page, 0, PageBytes());
  }
  mprotect(page, PageBytes(), static_cast<int>(state.protection));
}

OwnPages::OwnPages(size_t pages)
    : base_(static_cast<uint8_t*>(mmap(nullptr, pages * PageBytes(), PROT_NONE,
                                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0))),
      bytes_(pages * PageBytes()) {}

OwnPages::~OwnPages() { munmap(base_, bytes_); }

uint8_t* ReleasedAddress() {
  void* p = mmap(nullptr, PageBytes(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  munmap(p, PageBytes());
  return static_cast<uint8_t*>(p);
}

#endif

// Fills the page with consecutive words before applying the requested access, which may forbid
// writing. Seed 100 on a 4096-byte page gives 100 at offset 0, 101 at offset 4 and 1123 in the
// last word; sums wrap at 32 bits. With mmap the writes also make the page resident, so one closed
// with kNoAccess still counts as committed.
bool OwnPages::Commit(size_t page, PageAccess access, uint32_t seed) const {
  if (!SetPageAccess(At(page), PageBytes(), PageAccess::kReadWrite)) return false;
  for (uint32_t i = 0; i < PageBytes() / 4; ++i) {
    const uint32_t word = seed + i;
    std::memcpy(At(page, 4 * i), &word, 4);
  }
  return SetPageAccess(At(page), PageBytes(), access);
}

}  // namespace movratest
