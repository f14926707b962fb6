// The seal of the wired tables: a table is replaced whole until the wiring is sealed; in a debug
// build an install after the seal, or a change that bypasses Install, ends the process.
#include <gtest/gtest.h>

#include "platform/wired_table.h"

namespace quab2gpu {
namespace {

int One() { return 1; }
int Two() { return 2; }
void Nothing(int) {}

struct Hooks {
  int (*value)() = One;
  void (*note)(int) = Nothing;
};

class WiredTableSeal : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(WiringSealed()) << "a case before left the wiring sealed"; }
  void TearDown() override { UnsealWiringForTest(); }
};

TEST_F(WiredTableSeal, InstallReplacesTheWholeTableUntilTheSeal) {
  WiredTable<Hooks> table(Hooks{});
  EXPECT_EQ(table.Get().value(), 1);
  table.Install(Hooks{.value = Two});
  EXPECT_EQ(table.Get().value(), 2);
  EXPECT_EQ(table.Get().note, Nothing) << "the slots the install did not name are the defaults";
  SealWiring();
  EXPECT_TRUE(WiringSealed());
  EXPECT_EQ(table.Get().value(), 2) << "reads go on after the seal";
}

#if defined(NDEBUG) || !GTEST_HAS_DEATH_TEST
TEST_F(WiredTableSeal, DebugBuildsStopAChangeAfterTheSeal) {
  GTEST_SKIP() << "the checks are those of debug builds";
}
#else
TEST_F(WiredTableSeal, DebugBuildsStopAChangeAfterTheSeal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // An install after the seal.
  EXPECT_DEATH(
      {
        WiredTable<Hooks> table(Hooks{});
        table.Install(Hooks{});
        SealWiring();
        table.Install(Hooks{.value = Two});
      },
      "installed after the wiring was sealed");
  // A slot written through the table's reference instead of an install: the next read stops it.
  EXPECT_DEATH(
      {
        WiredTable<Hooks> table(Hooks{});
        SealWiring();
        const_cast<Hooks&>(table.Get()).value = Two;
        table.Get();
      },
      "changed without an install");
}
#endif

}  // namespace
}  // namespace quab2gpu
