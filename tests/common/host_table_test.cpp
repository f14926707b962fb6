// The Host table's life: installed whole before the core starts, then sealed. The seal's checks
// exist in debug builds only; each sealing case runs in a child (death-test) process, since a
// seal lasts for the process.
#include "common/host_table.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quab2gpu {
namespace {

uint32_t FakeAlloc(bool, uint32_t, uint32_t) { return 0x1000; }
void FakeChar(uint32_t, uint32_t, uintptr_t, intptr_t) {}

TEST(HostTable, InstallReplacesTheWholeTable) {
  InstallHost({.alloc = FakeAlloc, .onChar = FakeChar});
  EXPECT_EQ(GetHost().alloc, FakeAlloc);
  EXPECT_EQ(GetHost().onChar, FakeChar);
  InstallHost({.onChar = FakeChar});
  // A slot the new table leaves out is empty, not kept from the old one.
  EXPECT_EQ(GetHost().alloc, nullptr);
  EXPECT_EQ(GetHost().onChar, FakeChar);
  InstallHost({});
}

#ifdef NDEBUG
TEST(HostTableSeal, ChecksExistInDebugBuildsOnly) { GTEST_SKIP() << "release build"; }
#else
TEST(HostTableSeal, UnchangedTablePassesTheCheck) {
  EXPECT_EXIT(
      {
        InstallHost({.alloc = FakeAlloc});
        SealHost();
        CheckHostUnchanged();
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

TEST(HostTableSeal, InstallAfterTheStartIsCaught) {
  EXPECT_DEATH(
      {
        InstallHost({.alloc = FakeAlloc});
        SealHost();
        InstallHost({.onChar = FakeChar});
      },
      "installed before the core starts");
}

TEST(HostTableSeal, StrayWriteAfterTheStartIsCaught) {
  EXPECT_DEATH(
      {
        InstallHost({.alloc = FakeAlloc});
        SealHost();
        const_cast<Host&>(GetHost()).onChar = FakeChar;
        CheckHostUnchanged();
      },
      "changed after the core started");
}
#endif

}  // namespace
}  // namespace quab2gpu
