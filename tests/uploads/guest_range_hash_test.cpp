#include "uploads/guest_range_hash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/content_hash.h"
#include "common/guest_memory.h"
#include "common/log.h"
#include "jovruntime/standin.h"
#include "support/guest_pages.h"
#include "support/log_text.h"

namespace {

using namespace quab2gpu;

void UseStandinMemory() { SetGuestBase(jovstandin::Dispatcher()->memory()->virtual_membase()); }

uint8_t* Physical(uint32_t address) { return GuestPointer(PhysicalOffset(address)); }

void Fill(uint32_t address, uint32_t length, uint8_t seed) {
  for (uint32_t i = 0; i < length; ++i) Physical(address)[i] = static_cast<uint8_t>(seed + i * 13);
}

// A range past the view's end is hashed up to the end; the top bits of an address are not part
// of the physical address.
TEST(GuestRangeHash, ClampsToThePhysicalView) {
  UseStandinMemory();
  Fill(0x1FFFF000, 0x1000, 3);
  Fill(0x00800000, 300, 9);
  struct ClampCase {
    uint32_t address;
    uint64_t length;
    uint64_t clamped;
  };
  const ClampCase cases[] = {
      {0x1FFFF000, 0x1000, 0x1000},
      {0x1FFFF000, 0x10000, 0x1000},
      {0xBFFFF000, 0xFFFFFFFF, 0x1000},
      {0x1FFFFFFF, 8, 1},
      {0x00800000, 300, 300},
  };
  for (const ClampCase& c : cases) {
    const PhysicalRange range = ClampToPhysicalView(c.address, c.length);
    EXPECT_EQ(range.length, c.clamped) << std::hex << c.address;
    EXPECT_EQ(range.host, Physical(c.address)) << std::hex << c.address;
    EXPECT_EQ(HashGuestRange(c.address, c.length), HashMemory(Physical(c.address), c.clamped));
    EXPECT_EQ(ContentHashGuestRange(c.address, c.length, 256),
              ContentHash(Physical(c.address), c.clamped, 256));
  }
  EXPECT_EQ(GuardedGuestHashes(), 0u);
}

// A page the CPU cannot read is hashed as zeros through the guarded copy, with one line, and the
// ranges around it hash as before. The range starts off a dword boundary.
TEST(GuestRangeHash, UnreadablePagesHashAsZeros) {
  UseStandinMemory();
  const uint32_t page = movratest::PageBytes();
  const uint32_t address = 0x00A00000 + 6;
  const uint32_t length = 3 * page;
  Fill(address, length, 1);
  std::vector<uint8_t> expected(Physical(address), Physical(address) + length);
  const uint32_t hole = 0x00A00000 + page;  // the second page
  std::memset(expected.data() + (page - 6), 0, page);
  ASSERT_TRUE(movratest::SetPageAccess(Physical(hole), page, movratest::PageAccess::kNoAccess));
  const uint64_t full = HashGuestRange(address, length);
  const uint64_t sampled = ContentHashGuestRange(address, length, 64);
  ASSERT_TRUE(movratest::SetPageAccess(Physical(hole), page, movratest::PageAccess::kReadWrite));
  EXPECT_EQ(full, HashMemory(expected.data(), length));
  EXPECT_EQ(sampled, ContentHash(expected.data(), length, 64));
  EXPECT_EQ(GuardedGuestHashes(), 2u);
  const std::vector<std::string> lines =
      movratest::MessagesWithPrefix(RecentLogLines(2000), "renderer: guest range");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind(movratest::Text("renderer: guest range %08X, %u bytes, has pages the "
                                           "CPU cannot read (fault C0000005)",
                                           address, length),
                           0),
            0u)
      << lines[0];
}

#ifdef _WIN32
// A guard page ends the in-place hash like an unreadable one, with its line and its own fault
// code, instead of passing its fault on. That first touch took the guard away, so the copy reads
// the page whole and the hash is the bytes' own.
TEST(GuestRangeHash, GuardPageEndsTheInPlaceHash) {
  UseStandinMemory();
  const uint32_t page = movratest::PageBytes();
  const uint32_t address = 0x00B00000;
  const uint32_t length = 2 * page;
  Fill(address, length, 5);
  const std::vector<uint8_t> expected(Physical(address), Physical(address) + length);
  uint8_t* guarded = Physical(address + page);
  const uint64_t before = GuardedGuestHashes();
  ASSERT_TRUE(movratest::SetPageAccess(guarded, page, movratest::PageAccess::kGuardReadWrite));
  const uint64_t hash = HashGuestRange(address, length);
  const bool guardGone =
      movratest::PageStates(guarded, page) == movratest::PageStates(Physical(address), page);
  ASSERT_TRUE(movratest::SetPageAccess(guarded, page, movratest::PageAccess::kReadWrite));
  EXPECT_EQ(hash, HashMemory(expected.data(), length));
  EXPECT_TRUE(guardGone);
  EXPECT_EQ(GuardedGuestHashes(), before + 1);
  const std::vector<std::string> lines =
      movratest::MessagesWithPrefix(RecentLogLines(2000), "renderer: guest range");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind(movratest::Text("renderer: guest range %08X, %u bytes, has pages "
                                               "the CPU cannot read (fault 80000001)",
                                               address, length),
                               0),
            0u)
      << lines.back();
}
#endif

}  // namespace
