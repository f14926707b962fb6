// Runs of guest dwords at the ends of the physical view, in a guest space where only the view's
// first and last pages are mapped: whatever reaches past the top must go on at physical 0, or the
// program faults at once.
#include "common/guest_memory.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include <cstring>
#include <vector>

namespace quab2gpu {
namespace {

constexpr uint32_t kViewStart = 0xA0000000;
constexpr uint32_t kViewTop = 0xC0000000;
constexpr uint32_t kPage = 0x10000;

// A reserved guest space of 4 GiB with two mapped pages: the view's first and its last. Made once
// and kept for the process.
uint8_t* EdgeSpace() {
  static uint8_t* space = [] {
    const uint64_t size = uint64_t{1} << 32;
#ifdef _WIN32
    auto* base = static_cast<uint8_t*>(VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS));
    if (!base || !VirtualAlloc(base + kViewStart, kPage, MEM_COMMIT, PAGE_READWRITE) ||
        !VirtualAlloc(base + kViewTop - kPage, kPage, MEM_COMMIT, PAGE_READWRITE))
      return static_cast<uint8_t*>(nullptr);
#else
    void* mapped =
        mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED) return static_cast<uint8_t*>(nullptr);
    auto* base = static_cast<uint8_t*>(mapped);
    if (mprotect(base + kViewStart, kPage, PROT_READ | PROT_WRITE) != 0 ||
        mprotect(base + kViewTop - kPage, kPage, PROT_READ | PROT_WRITE) != 0)
      return static_cast<uint8_t*>(nullptr);
#endif
    return base;
  }();
  return space;
}

class GuestMemoryEdges : public testing::Test {
 protected:
  void SetUp() override {
    saved_ = GuestBase();
    ASSERT_NE(EdgeSpace(), nullptr);
    SetGuestBase(EdgeSpace());
    for (uint32_t i = 0; i < 16; ++i) {
      StoreGuestBig(kViewTop - 64 + 4 * i, 0x70000000 + i);  // the last 16 dwords
      StoreGuestBig(kViewStart + 4 * i, 0x10000000 + i);     // the first 16
    }
  }
  void TearDown() override { SetGuestBase(saved_); }

  uint8_t* saved_ = nullptr;
};

std::vector<uint32_t> HostOrder(const uint32_t* words, uint32_t count) {
  std::vector<uint32_t> out(words, words + count);
  for (uint32_t& w : out) w = __builtin_bswap32(w);
  return out;
}

TEST_F(GuestMemoryEdges, RunsPastTheTopGoOnAtPhysicalZero) {
  const struct {
    const char* what;
    uint32_t offset, dwords;
    std::vector<uint32_t> words;  // host order
  } cases[] = {
      {"inside the view", kViewTop - 12, 3, {0x7000000D, 0x7000000E, 0x7000000F}},
      {"the last dword", kViewTop - 4, 1, {0x7000000F}},
      {"across the top", kViewTop - 8, 4, {0x7000000E, 0x7000000F, 0x10000000, 0x10000001}},
      {"from the top's last dword", kViewTop - 4, 3, {0x7000000F, 0x10000000, 0x10000001}},
      {"none", kViewTop - 4, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint32_t> copied(c.dwords + 1, 0xEEEEEEEE);
    CopyFromGuest(copied.data(), c.offset, c.dwords);
    EXPECT_EQ(HostOrder(copied.data(), c.dwords), c.words);
    EXPECT_EQ(copied[c.dwords], 0xEEEEEEEEu);  // nothing past the run is written

    std::vector<uint32_t> spill;
    const uint32_t* run = GuestDwords(c.offset, c.dwords, spill);
    EXPECT_EQ(HostOrder(run, c.dwords), c.words);
    // In place while the run stays below the top, a copy once it goes past it.
    const bool wraps = c.dwords > (kViewTop - c.offset) / 4;
    EXPECT_EQ(run == reinterpret_cast<const uint32_t*>(GuestPointer(c.offset)), !wraps);

    for (uint32_t i = 0; i < c.dwords; ++i)
      EXPECT_EQ(LoadGuestBig(GuestDwordAfter(c.offset, i)), c.words[i]) << i;
  }
}

TEST_F(GuestMemoryEdges, DwordAddressesOfTheGpuWrapIntoTheView) {
  // Every address word names a dword of the view, whatever its bits above the 29 of physical
  // memory, and in its endian mode.
  WriteGuestWord(0xFFFFFFFE, 0x11223344);  // the last dword, mode 2: big-endian
  EXPECT_EQ(LoadGuestBig(kViewTop - 4), 0x11223344u);
  EXPECT_EQ(ReadGuestWord(0x3FFFFFFE), 0x11223344u);
  WriteGuestWord(GuestDwordAfter(0xBFFFFFFC, 1) | 2, 0x55667788);
  EXPECT_EQ(LoadGuestBig(kViewStart), 0x55667788u);
}

}  // namespace
}  // namespace quab2gpu
