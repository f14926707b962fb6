// The shell's Host callbacks on the stand-in runtime: guest allocations, guest threads, guest
// interrupts and the write-back policy's fixed fields.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "jovruntime/standin.h"
#include "shell/host_callbacks.h"
#include "shell/writeback_policy.h"

namespace quab2gpu {
namespace {

class HostCallbacks : public testing::Test {
 protected:
  void SetUp() override {
    InstallHostCallbacks(jovstandin::Dispatcher(), jovstandin::Kernel());
    jovstandin::SetPhysicalHeapFull(false);
  }
};

// Compares whole lines, level prefix included, so a message logged at the wrong level does not
// count.
bool HostLogged(const std::string& line) {
  for (const std::string& logged : jovstandin::HostLogLines())
    if (logged == line) return true;
  return false;
}

TEST_F(HostCallbacks, PhysicalAllocRoundsToWholePagesAlignedAtLeastToAPage) {
  // Sizes round up to pages of 0x10000 bytes: 1 becomes 0x10000 and 0x10001 becomes 0x20000. An
  // alignment below a page is raised to one page, a larger one such as 0x40000 is kept.
  const struct {
    uint32_t size, alignment, askedSize, askedAlignment;
  } cases[] = {
      {1, 16, 0x10000, 0x10000},
      {0x20000, 0x40000, 0x20000, 0x40000},
      {0x10001, 0x1000, 0x20000, 0x10000},
  };
  for (const auto& c : cases) {
    uint32_t address = AllocGuestMemory(true, c.size, c.alignment);
    jovstandin::RangeRequest asked = jovstandin::LastPhysicalRequest();
    EXPECT_EQ(asked.size, c.askedSize);
    EXPECT_EQ(asked.alignment, c.askedAlignment);
    EXPECT_EQ(asked.low, jovstandin::kPhysicalHeapBase);
    // The upper bound is inclusive, hence the minus 1.
    EXPECT_EQ(asked.high, jovstandin::kPhysicalHeapBase + jovstandin::kPhysicalHeapSize - 1);
    EXPECT_EQ(asked.type, 3u);
    EXPECT_EQ(asked.protect, 3u);
    EXPECT_TRUE(asked.top_down);
    ASSERT_NE(address, 0u);
    EXPECT_EQ(address % c.askedAlignment, 0u);
    char line[96];
    // The log line carries the size the caller gave, not the rounded one: the first row logs 0x1,
    // although 0x10000 bytes are requested from the heap.
    std::snprintf(line, sizeof line, "info: movra: physical alloc %#x bytes at %08X", c.size, address);
    EXPECT_TRUE(HostLogged(line)) << line;
  }
}

TEST_F(HostCallbacks, RefusedPhysicalAllocLogsAnErrorAndReturnsZero) {
  jovstandin::SetPhysicalHeapFull(true);
  EXPECT_EQ(AllocGuestMemory(true, 0x1000, 0x10), 0u);
  jovstandin::SetPhysicalHeapFull(false);
  EXPECT_TRUE(HostLogged("error: movra: physical alloc of 0x1000 bytes (align 0x10) failed"));
}

TEST_F(HostCallbacks, SystemHeapAllocComesFromTheSystemHeap) {
  // 65544 is 8 bytes more than 64 KiB, so the request does not fit in a single page of that size.
  uint32_t address = AllocGuestMemory(false, 65544, 16);
  EXPECT_GE(address, jovstandin::kSystemHeapBase);
  EXPECT_LT(address, jovstandin::kSystemHeapBase + jovstandin::kSystemHeapSize);
  EXPECT_EQ(address % 16, 0u);
}

// What the guest thread saw, for the test thread to check.
struct GuestThreadView {
  // The only synchronisation between the two threads. The plain fields are written before done is
  // set and read after it is seen, so done has to stay the last store of the guest thread.
  std::atomic<bool> done{false};
  uint32_t threadBlock = 0;
  uint64_t interruptArgs[2] = {};
  size_t interruptArgCount = 0;
  bool interruptOnSameThread = false;
};

// Static storage keeps the record alive for the guest thread even if the test gives up waiting and
// returns first.
GuestThreadView& View() {
  static GuestThreadView view;
  return view;
}

constexpr uint32_t kTestRoutine = 0x82001000;

void GuestThreadBody(jov::runtime::PPCContext& context) {
  GuestThreadView& view = View();
  view.threadBlock = CurrentThreadBlock();
  std::thread::id self = std::this_thread::get_id();
  // The routine has to be registered before RunGuestInterrupt names its address. It holds the
  // thread id by value and compares it when called, which shows whether the interrupt ran on the
  // calling thread.
  jovstandin::SetGuestRoutine(kTestRoutine, [&view, self](jov::runtime::PPCContext&,
                                                          const uint64_t* args, size_t count) {
    view.interruptArgCount = count;
    // The copy stops at the two slots available, while the count is stored in full, so a surplus
    // argument would still fail the count check.
    for (size_t i = 0; i < count && i < 2; ++i) view.interruptArgs[i] = args[i];
    view.interruptOnSameThread = std::this_thread::get_id() == self;
  });
  // The interrupt thread's convention: source in the first word, callback data at byte 32.
  std::memset(&context, 0, sizeof context);
  // The first value must arrive as argument 0 and the one in r[4] as argument 1; distinct numbers
  // reveal a swap.
  context.r[0] = 1;
  context.r[4] = 0xCAFE;
  RunGuestInterrupt(&context, kTestRoutine);
  view.done = true;
}

TEST_F(HostCallbacks, GuestThreadRunsWithAThreadBlockAndTakesInterrupts) {
  CreateGuestThread("gpu test thread", GuestThreadBody);
  // Waits at most 500 times 10 ms, about 5 seconds, so a guest thread that hangs fails the
  // assertion instead of blocking the test.
  for (int i = 0; i < 500 && !View().done; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(View().done);
  EXPECT_NE(View().threadBlock, 0u);
  EXPECT_EQ(View().interruptArgCount, 2u);
  EXPECT_EQ(View().interruptArgs[0], 1u);
  EXPECT_EQ(View().interruptArgs[1], 0xCAFEu);
  EXPECT_TRUE(View().interruptOnSameThread);
  std::vector<std::string> names = jovstandin::GuestThreadNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "gpu test thread"), names.end());
  // Off guest threads there is no thread block and no interrupt to run.
  EXPECT_EQ(CurrentThreadBlock(), 0u);
}

TEST_F(HostCallbacks, WritebackPolicyFillsItsFiveWordsAndNothingAfterThem) {
  // The answer sits in front of a word of the caller's own, which the callback leaves alone.
  struct {
    // None of the expected values is 9, so a word the callback skipped stands out.
    WritebackPolicy policy{9, 9, 9, 9, 9};
    // Follows the five words directly, so a write one word too long changes it.
    uint32_t after = 0x5EED5EED;
  } answer;
  const ResolveInfo resolve{0x1F000000, 1280, 720, 0x86, 0, 1, 0, 720};
  ResolveWritebackMode(&answer.policy, &resolve);
  EXPECT_EQ(answer.policy.mode, 2u);  // new resolve under the default policy
  // The four bounds span the whole 32-bit range, so they set no limit on the area even though the
  // resolve is only 1280 by 720.
  EXPECT_EQ(answer.policy.x0, 0u);
  EXPECT_EQ(answer.policy.y0, 0u);
  EXPECT_EQ(answer.policy.x1, 0xFFFFFFFFu);
  EXPECT_EQ(answer.policy.y1, 0xFFFFFFFFu);
  EXPECT_EQ(answer.after, 0x5EED5EEDu);
}

}  // namespace
}  // namespace quab2gpu
