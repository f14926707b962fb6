// The stand-in host runtime, driven through its exports as the plug-in and the demo host use it.
// Cases may share one process (a plain run of the executable), so each uses its own addresses,
// names and heap windows and restores what it changes.
#include <windows.h>

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "jovruntime/standin.h"

namespace {

using jov::memory::BaseHeap;
using jov::memory::Memory;
using jov::runtime::PPCContext;
using jov::system::XHostThread;
using jov::system::XThread;

Memory* GuestMemory() { return jovstandin::Dispatcher()->memory(); }

// Holds for a count of 0 as well, so a caller that must prove something was cleared has to pass a
// real size.
bool AllZero(const uint8_t* bytes, size_t count) {
  return std::all_of(bytes, bytes + count, [](uint8_t b) { return b == 0; });
}

// Waits for a condition another thread makes true; fails instead of hanging.
template <typename Condition>
bool WaitFor(Condition condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The condition is tested before the clock, so one that already holds returns true whatever the
  // time. The steady clock keeps the ten-second limit independent of changes to the system time,
  // and yielding lets the other thread run between polls.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// ---- Guest memory ----

struct RegisterLog {
  std::vector<uint32_t> reads;
  // Runs parallel to `reads`: entry k of both vectors comes from the same call of LoggedRead.
  std::vector<void*> read_accessors;
  std::vector<std::pair<uint32_t, uint32_t>> writes;
};

// The answer is computed from the address, not from anything written, so a read served from plain
// memory can't pass for one served here. For 0xA0F00000 the test writes 0xB1103040, and this
// returns 0xFAAA5A5A.
uint32_t LoggedRead(void* context, void* accessor, uint32_t address) {
  auto* log = static_cast<RegisterLog*>(context);
  log->reads.push_back(address);
  log->read_accessors.push_back(accessor);
  return address ^ 0x5A5A5A5Au;
}

// `context` is the pointer given to AddVirtualMappedRange, so the cast is right only while the
// range is registered with a RegisterLog.
void LoggedWrite(void* context, void*, uint32_t address, uint32_t value) {
  static_cast<RegisterLog*>(context)->writes.emplace_back(address, value);
}

TEST(StandinGuestMemory, MappedRangeClaimsMaskedAddressesAndPassesThemWhole) {
  // Inside the committed physical window, so the unmapped neighbours are real memory.
  static RegisterLog log;
  // An address belongs to the range when address & 0xFFF00000 equals 0xA0F00000: 0xA0F4A3C8 masks
  // to 0xA0F00000 and is claimed, 0xA0EFFFFC masks to 0xA0E00000 and is not. The test doesn't take
  // the range out again, so the log handed over as context is static and outlives the test body.
  ASSERT_TRUE(GuestMemory()->AddVirtualMappedRange(0xA0F00000, 0xFFF00000, 0x100000, &log,
                                                   LoggedRead, LoggedWrite));
  struct Case {
    uint32_t address;
    bool mapped;
  };
  const Case cases[] = {
      {0xA0F00000, true},  {0xA0F00004, true},  {0xA0F4A3C8, true},
      {0xA0FFFFFC, true},  {0xA0EFFFFC, false}, {0xA1000000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.address);
    // Emptied for each case, so the counts below cover exactly one write and one read.
    log = {};
    const uint32_t value = 0x10203040u + c.address;
    jovstandin::GuestWrite32(c.address, value);
    uint32_t read = jovstandin::GuestRead32(c.address);
    if (c.mapped) {
      // These are assertions because the lines after them index element 0, which must exist.
      ASSERT_EQ(log.writes.size(), 1u);
      EXPECT_EQ(log.writes[0].first, c.address);
      EXPECT_EQ(log.writes[0].second, value);
      ASSERT_EQ(log.reads.size(), 1u);
      EXPECT_EQ(log.reads[0], c.address);
      EXPECT_EQ(log.read_accessors[0], nullptr);
      EXPECT_EQ(read, c.address ^ 0x5A5A5A5Au);
    } else {
      // Just outside the range the callbacks must stay silent and the value must come back
      // unchanged, which shows that both ends of the range are exact.
      EXPECT_TRUE(log.writes.empty());
      EXPECT_TRUE(log.reads.empty());
      EXPECT_EQ(read, value);
    }
  }
}

TEST(StandinGuestMemory, UnmappedAccessesAreBigEndianAtMembasePlusAddress) {
  // Lies below the range mapped in the previous test (it masks to 0xA0E00000), so the accesses
  // reach memory even when both tests run in one process.
  const uint32_t address = 0xA0E00010;
  uint8_t* host = jovstandin::GuestPointer(address);
  EXPECT_EQ(jovstandin::GuestPointer(0), GuestMemory()->virtual_membase());
  EXPECT_EQ(host, GuestMemory()->virtual_membase() + address);

  // The two directions are checked separately against raw bytes. A write followed by a read
  // through the same pair of functions would also pass if both used the wrong byte order.
  jovstandin::GuestWrite32(address, 0x11223344);
  const uint8_t expected[] = {0x11, 0x22, 0x33, 0x44};
  EXPECT_EQ(std::memcmp(host, expected, 4), 0);

  const uint8_t stored[] = {0xDE, 0xAD, 0xBE, 0xEF};
  std::memcpy(host + 4, stored, 4);
  EXPECT_EQ(jovstandin::GuestRead32(address + 4), 0xDEADBEEFu);
}

TEST(StandinSystemHeap, BlocksAreAlignedZeroedDisjointAndInsideTheHeap) {
  struct Case {
    uint32_t size;
    uint32_t alignment;
  };
  // An alignment of 0 leaves the choice to the heap and is not checked below. Small and large
  // alignments alternate, so the heap has to skip ahead to a boundary between blocks.
  const Case cases[] = {{1, 0}, {3, 64}, {0x10, 16}, {0x200, 0x1000}, {0x12345, 0x10000}, {0x20, 4}};
  struct Block {
    uint32_t address, size;
    uint8_t fill;
  };
  std::vector<Block> blocks;
  uint8_t fill = 0x11;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " alignment " << c.alignment);
    uint32_t address = GuestMemory()->SystemHeapAlloc(c.size, c.alignment, 0);
    ASSERT_NE(address, 0u);
    if (c.alignment) {
      EXPECT_EQ(address % c.alignment, 0u);
    }
    EXPECT_GE(address, jovstandin::kSystemHeapBase);
    // Added in 64 bits: a 32-bit sum of address and size could wrap to a small number and pass the
    // bound.
    EXPECT_LE(uint64_t(address) + c.size,
              uint64_t(jovstandin::kSystemHeapBase) + jovstandin::kSystemHeapSize);
    uint8_t* host = jovstandin::GuestPointer(address);
    EXPECT_TRUE(AllZero(host, c.size));
    // Each block gets its own byte, 0x11, 0x22 and so on up to 0x66 for the sixth, and is filled
    // only after its zero check. The loop at the end can then tell whose bytes it finds.
    std::memset(host, fill, c.size);
    blocks.push_back({address, c.size, fill});
    fill += 0x11;
  }
  // A later block overlapping an earlier one would have zeroed or overwritten its fill.
  for (const Block& block : blocks) {
    const uint8_t* host = jovstandin::GuestPointer(block.address);
    EXPECT_TRUE(std::all_of(host, host + block.size, [&](uint8_t b) { return b == block.fill; }))
        << std::hex << block.address;
  }
}

TEST(StandinSystemHeap, RefusesBlocksLargerThanTheHeap) {
  // One byte over the heap's size is the smallest request that can never fit.
  EXPECT_EQ(GuestMemory()->SystemHeapAlloc(jovstandin::kSystemHeapSize + 1, 16, 0), 0u);
  // A size this close to 2^32 wraps in 32-bit arithmetic: rounded up to 0x1000 it becomes 0, and
  // added to a heap address it gives a smaller address. Either would look like a fit. The ordinary
  // request that follows shows that the refusals left the heap usable.
  EXPECT_EQ(GuestMemory()->SystemHeapAlloc(0xFFFFFFF0u, 0x1000, 0), 0u);
  EXPECT_NE(GuestMemory()->SystemHeapAlloc(64, 16, 0), 0u);
}

// ---- Physical heap ----

BaseHeap* PhysicalHeap() { return GuestMemory()->LookupHeapByType(true, 65536); }

TEST(StandinPhysicalHeap, ReportsThePhysicalWindow) {
  BaseHeap* heap = PhysicalHeap();
  ASSERT_NE(heap, nullptr);
  EXPECT_EQ(heap->heap_base(), jovstandin::kPhysicalHeapBase);
  EXPECT_EQ(heap->heap_size(), jovstandin::kPhysicalHeapSize);
  EXPECT_EQ(heap->page_size(), 65536u);
  // A second lookup must give the same object, since the tests below look the heap up afresh and
  // count on earlier allocations still being known.
  EXPECT_EQ(GuestMemory()->LookupHeapByType(true, 65536), heap);
}

TEST(StandinPhysicalHeap, PlacesWholePagesByAlignmentAndDirection) {
  // Each case has a window of its own; two requests show both the placement and that the
  // second run avoids the first one's pages.
  struct Case {
    uint32_t low, high, size, alignment;
    bool top_down;
    uint32_t first, second;
  };
  // Sizes round up to whole 64 KiB pages, and the upper bound is inclusive. In the third case
  // 0x18000 bytes become two pages, so the top-down start is 0xA4300000 - 0x20000 = 0xA42E0000. In
  // the fourth the last page, 0xA43F0000, is rounded down to the 0x40000 boundary 0xA43C0000. In
  // the last the window ends one byte before its final page does, so that page is out and
  // 0xA47E0000 is the highest start.
  const Case cases[] = {
      {0xA4000000, 0xA40FFFFF, 1, 0, false, 0xA4000000, 0xA4010000},
      {0xA4110001, 0xA41FFFFF, 0x10000, 0x10000, false, 0xA4120000, 0xA4130000},
      {0xA4200000, 0xA42FFFFF, 0x18000, 0, true, 0xA42E0000, 0xA42C0000},
      {0xA4300000, 0xA43FFFFF, 0x10000, 0x40000, true, 0xA43C0000, 0xA4380000},
      {0xA4410000, 0xA46FFFFF, 0x10000, 0x100000, false, 0xA4500000, 0xA4600000},
      {0xA4700000, 0xA47FFFFE, 0x10000, 0, true, 0xA47E0000, 0xA47D0000},
  };
  BaseHeap* heap = PhysicalHeap();
  ASSERT_NE(heap, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "window " << c.low << ".." << c.high);
    uint32_t first = 0, second = 0;
    ASSERT_TRUE(heap->AllocRange(c.low, c.high, c.size, c.alignment, 0x3000, 4, c.top_down, &first));
    ASSERT_TRUE(heap->AllocRange(c.low, c.high, c.size, c.alignment, 0x3000, 4, c.top_down, &second));
    // Compared after both requests, so a wrong first address still shows where the second one
    // went.
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(second, c.second);
  }
}

TEST(StandinPhysicalHeap, FreshRangesAreZeroedAndWritable) {
  const uint32_t low = 0xA4800000, high = 0xA48FFFFF;
  // Dirties both pages before they are allocated; without this the zero check could pass on memory
  // that nobody had ever touched.
  std::memset(jovstandin::GuestPointer(low), 0xAB, 0x20000);
  uint32_t address = 0;
  ASSERT_TRUE(PhysicalHeap()->AllocRange(low, high, 0x20000, 0, 0x3000, 4, false, &address));
  EXPECT_EQ(address, low);
  EXPECT_TRUE(AllZero(jovstandin::GuestPointer(address), 0x20000));
  // The last word of the range: 0x1FFFC + 4 = 0x20000, the full size asked for.
  jovstandin::GuestWrite32(address + 0x1FFFC, 0xCAFEF00D);
  EXPECT_EQ(jovstandin::GuestRead32(address + 0x1FFFC), 0xCAFEF00Du);
}

TEST(StandinPhysicalHeap, RefusesWhatCannotFitAndRecordsEveryRequest) {
  BaseHeap* heap = PhysicalHeap();
  ASSERT_NE(heap, nullptr);
  const uint32_t low = 0xA5000000, high = 0xA501FFFF;  // two pages
  uint32_t address = 0;

  // Takes the lower page, 0xA5000000, so the refusals below are judged against a window with one
  // free page at 0xA5010000.
  ASSERT_TRUE(heap->AllocRange(low, high, 0x10000, 0, 0x3000, 4, false, &address));
  EXPECT_FALSE(heap->AllocRange(low, high, 0x20000, 0, 0x3000, 4, false, &address))
      << "one page left";
  // The search starts at 0xA5010000, and the next multiple of 0x20000 is 0xA5020000, past the end
  // of the window. The page is free but can't satisfy the alignment.
  EXPECT_FALSE(heap->AllocRange(low + 0x10000, high, 0x10000, 0x20000, 0x3000, 4, false, &address))
      << "no 128 KiB boundary in the free page";
  EXPECT_FALSE(heap->AllocRange(high, low, 0x10000, 0, 0x3000, 4, false, &address)) << "empty window";
  EXPECT_FALSE(heap->AllocRange(0x10000000, 0x1FFFFFFF, 0x10000, 0, 0x3000, 4, false, &address))
      << "outside the heap";
  EXPECT_FALSE(heap->AllocRange(jovstandin::kPhysicalHeapBase, 0xFFFFFFFF,
                                jovstandin::kPhysicalHeapSize + 0x10000, 0, 0x3000, 4, false,
                                &address))
      << "larger than the heap";

  jovstandin::SetPhysicalHeapFull(true);
  // The window is otherwise unused here, so the refusal comes from the forced full state. The
  // arguments differ from those of the calls above, so a record left over from one of them would
  // not match.
  EXPECT_FALSE(heap->AllocRange(0xA5100000, 0xA51FFFFF, 0x1000, 0x2000, 0x1000, 0x204, true, &address));
  jovstandin::RangeRequest last = jovstandin::LastPhysicalRequest();
  // Switched back before the checks, because the setting belongs to the heap that the other tests
  // use too.
  jovstandin::SetPhysicalHeapFull(false);
  EXPECT_EQ(last.low, 0xA5100000u);
  EXPECT_EQ(last.high, 0xA51FFFFFu);
  EXPECT_EQ(last.size, 0x1000u);
  EXPECT_EQ(last.alignment, 0x2000u);
  EXPECT_EQ(last.type, 0x1000u);
  EXPECT_EQ(last.protect, 0x204u);
  EXPECT_TRUE(last.top_down);

  // Cleared because the first allocation stored an address here. The success that follows must
  // give the page left free at the start, which shows that none of the refused requests claimed
  // it.
  address = 0;
  EXPECT_TRUE(heap->AllocRange(low, high, 0x10000, 0, 0x3000, 4, false, &address));
  EXPECT_EQ(address, low + 0x10000);
}

// ---- Threads and interrupts ----

struct Observed {
  // The fields down to `context` are filled by the thread body, the routine fields by the
  // interrupt routine. The test's own thread reads them only after the promise is fulfilled, so
  // they need no lock.
  XThread* self = nullptr;
  DWORD thread_id = 0;
  uint32_t block = 0;
  bool block_zeroed = false;
  bool context_zeroed = false;
  PPCContext* context = nullptr;
  DWORD routine_thread = 0;
  PPCContext* routine_context = nullptr;
  std::vector<uint64_t> routine_args;
  // Read by the body straight after the interrupt call, to show that the call has finished by then
  // and that its register change stays visible.
  uint64_t r3_after = 0;
};

TEST(StandinGuestThread, BodySeesItsOwnThreadAndInterruptsRunOnIt) {
  // The test's own thread is not a guest thread. The same check near the end shows that creating
  // one doesn't change that.
  EXPECT_EQ(XThread::GetCurrentThread(), nullptr);
  constexpr uint32_t kRoutine = 0x82001000;
  Observed seen;
  // The routine captures `seen` by reference, so it must be removed before the test returns; the
  // last line does that.
  jovstandin::SetGuestRoutine(kRoutine, [&](PPCContext& context, const uint64_t* args, size_t count) {
    seen.routine_thread = GetCurrentThreadId();
    seen.routine_context = &context;
    seen.routine_args.assign(args, args + count);
    context.r[3] = 0x1234;
  });
  std::promise<void> done;
  auto* thread = new XHostThread(jovstandin::Kernel(), 0x40000, 0, [&]() -> int {
    XThread* self = XThread::GetCurrentThread();
    seen.self = self;
    seen.thread_id = GetCurrentThreadId();
    // Without a current thread the body skips the work and the defaults stand, so the checks below
    // report the failure instead of the body using a null pointer.
    if (self) {
      seen.block = self->thread_block_address();
      // The address is tested first so that a missing block isn't taken for a zeroed one by
      // looking at guest address 0.
      seen.block_zeroed = seen.block && AllZero(jovstandin::GuestPointer(seen.block), 0x200);
      seen.context = self->thread_state()->context();
      // Has to be measured before the interrupt runs, because the routine writes register 3 into
      // this same context.
      seen.context_zeroed =
          AllZero(reinterpret_cast<const uint8_t*>(seen.context), sizeof(PPCContext));
      const uint64_t args[] = {1, 0xABCDEF};
      jovstandin::Dispatcher()->ExecuteInterrupt(self->thread_state(), kRoutine, args, 2);
      seen.r3_after = seen.context->r[3];
    }
    // Comes after the last write to `seen`: fulfilling the promise is what makes those writes
    // visible to the waiting thread.
    done.set_value();
    return 0;
  });
  thread->set_name("standin test worker");
  ASSERT_EQ(thread->Create(), 0);
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

  EXPECT_EQ(seen.self, thread);
  EXPECT_NE(seen.thread_id, GetCurrentThreadId());
  EXPECT_EQ(seen.block, thread->thread_block_address());
  EXPECT_GE(seen.block, jovstandin::kSystemHeapBase);
  EXPECT_LT(seen.block, jovstandin::kSystemHeapBase + jovstandin::kSystemHeapSize);
  EXPECT_TRUE(seen.block_zeroed);
  EXPECT_TRUE(seen.context_zeroed);
  EXPECT_EQ(seen.context, thread->thread_state()->context());
  EXPECT_EQ(seen.routine_thread, seen.thread_id);
  EXPECT_EQ(seen.routine_context, seen.context);
  EXPECT_EQ(seen.routine_args, (std::vector<uint64_t>{1, 0xABCDEF}));
  EXPECT_EQ(seen.r3_after, 0x1234u);
  EXPECT_EQ(XThread::GetCurrentThread(), nullptr);

  // Looked up before Release, while the test's own reference still keeps the thread object in
  // existence.
  std::vector<std::string> names = jovstandin::GuestThreadNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "standin test worker"), names.end());
  thread->Release();
  // Unregisters the routine, whose captured reference ends with this test.
  jovstandin::SetGuestRoutine(kRoutine, nullptr);
}

// Reports its destruction, so the tests see exactly when the last reference went.
class ProbeThread : public XHostThread {
 public:
  // The flag is borrowed, not owned, and must stay valid until the destructor has run. Tests that
  // start the thread therefore wait for the flag before they return.
  ProbeThread(std::function<int()> body, std::atomic<bool>* destroyed)
      : XHostThread(jovstandin::Kernel(), 0, 0, std::move(body)), destroyed_(destroyed) {}
  // Runs on whichever thread drops the last reference, possibly the guest thread itself, hence the
  // atomic flag.
  ~ProbeThread() override { destroyed_->store(true); }

 private:
  std::atomic<bool>* destroyed_;
};

TEST(StandinGuestThread, ThreadsHaveTheirOwnBlocksAndStatesAndAreListedInOrder) {
  std::atomic<int> finished{0};
  std::atomic<bool> destroyed[3] = {false, false, false};
  XHostThread* threads[3];
  const char* names[] = {"standin order a", "standin order b", "standin order c"};
  for (int i = 0; i < 3; ++i) {
    threads[i] = new ProbeThread(
        [&] {
          ++finished;
          return 0;
        },
        &destroyed[i]);
    threads[i]->set_name(names[i]);
    ASSERT_EQ(threads[i]->Create(), 0);
  }
  // All three bodies must have run, but the test still holds its references, so the blocks and
  // states compared below are alive.
  ASSERT_TRUE(WaitFor([&] { return finished == 3; }));
  for (int i = 0; i < 3; ++i) {
    for (int j = i + 1; j < 3; ++j) {
      uint32_t a = threads[i]->thread_block_address(), b = threads[j]->thread_block_address();
      // The addresses are unsigned, so the smaller is subtracted from the larger. A distance of at
      // least 0x200, the block size checked in the test above, means that the two don't overlap.
      EXPECT_GE(a > b ? a - b : b - a, 0x200u) << "thread blocks overlap";
      EXPECT_NE(threads[i]->thread_state()->context(), threads[j]->thread_state()->context());
    }
  }
  std::vector<std::string> listed = jovstandin::GuestThreadNames();
  auto a = std::find(listed.begin(), listed.end(), names[0]);
  ASSERT_NE(a, listed.end());
  // Guarantees that a[1] and a[2] exist. Expecting the names directly after one another checks
  // creation order without assuming that the list starts with this test's threads.
  ASSERT_GE(listed.end() - a, 3);
  EXPECT_EQ(a[1], names[1]);
  EXPECT_EQ(a[2], names[2]);
  for (XHostThread* thread : threads) thread->Release();
  // The threads end on their own after their bodies; the test's flags must outlive them.
  EXPECT_TRUE(WaitFor([&] { return destroyed[0] && destroyed[1] && destroyed[2]; }));
}

TEST(StandinGuestThread, CreateRefusesASecondStart) {
  std::atomic<int> runs{0};
  auto* thread = new XHostThread(jovstandin::Kernel(), 0, 0, [&] { return ++runs, 0; });
  ASSERT_EQ(thread->Create(), 0);
  EXPECT_NE(thread->Create(), 0);
  // Waits for the body before letting go, since it increments a counter on this test's stack.
  ASSERT_TRUE(WaitFor([&] { return runs == 1; }));
  thread->Release();
}

TEST(StandinXObject, LastReleaseFreesAndEveryReleaseIsCounted) {
  std::atomic<bool> destroyed{false};
  auto* thread = new ProbeThread([] { return 0; }, &destroyed);
  // The counter is shared by everything in the process, so only the difference from this point on
  // means anything.
  const int before = jovstandin::ReleaseCount();
  // The thread is never started, so the references are the test's alone: one from construction,
  // two after Retain, one after the first Release, none after the second. The object must live
  // through the first and die in the second.
  thread->Retain();
  thread->Release();
  EXPECT_FALSE(destroyed);
  thread->Release();
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(jovstandin::ReleaseCount() - before, 2);
}

TEST(StandinXObject, RunningThreadKeepsItselfAliveUntilItsBodyReturns) {
  std::atomic<bool> destroyed{false};
  std::promise<void> go;
  std::shared_future<void> goSignal = go.get_future().share();
  std::atomic<bool> bodySawLiveThread{false};
  // The body blocks on the signal, which keeps it running until the creator has released its
  // reference and checked the flag. Without that hold the body could end first, and the test would
  // prove nothing about a running thread.
  auto* thread = new ProbeThread(
      [&, goSignal] {
        goSignal.wait();
        XThread* self = XThread::GetCurrentThread();
        // Evaluated left to right, so the thread state is touched only if there is a current
        // thread and its destructor has not run.
        bodySawLiveThread = self && !destroyed && self->thread_state()->context();
        return 0;
      },
      &destroyed);
  const int before = jovstandin::ReleaseCount();
  ASSERT_EQ(thread->Create(), 0);
  thread->Release();  // the creator lets go while the body still runs
  EXPECT_FALSE(destroyed);
  go.set_value();
  ASSERT_TRUE(WaitFor([&] { return destroyed.load(); }));
  EXPECT_TRUE(bodySawLiveThread);
  // Two releases: the creator's, and the one for the reference that the running thread held on
  // itself.
  EXPECT_EQ(jovstandin::ReleaseCount() - before, 2);
}

TEST(StandinDispatcher, UnknownRoutineIsReportedOnceAndSkipped) {
  // Never started; it only supplies a thread state to run the interrupt on. With no body running,
  // the Release at the end is the last one.
  auto* thread = new XHostThread(jovstandin::Kernel(), 0, 0, [] { return 0; });
  PPCContext* context = thread->thread_state()->context();
  // A marker value: if it is still 77 afterwards, the skipped call left the register alone.
  context->r[3] = 77;
  testing::internal::CaptureStderr();
  jovstandin::Dispatcher()->ExecuteInterrupt(thread->thread_state(), 0x8BADF00D, nullptr, 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("8BADF00D"), std::string::npos) << err;
  // One newline means that the single call produced a single line of output.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(context->r[3], 77u);
  thread->Release();
}

// ---- Video mode ----

TEST(StandinVideoMode, ReportsBigEndian720pWithTheRefreshRateAsAFloat) {
  struct Case {
    float set;  // 0: leave the start value
    float expected;
  };
  for (Case c : {Case{0, 60.0f}, Case{50.0f, 50.0f}, Case{59.94f, 59.94f}}) {
    // The first case relies on the rate that the process starts with, so it must come before any
    // case that sets one.
    if (c.set != 0) jovstandin::SetRefreshRate(c.set);
    jov::system::X_VIDEO_MODE mode;
    // Fills the structure with a non-zero byte, so the field expected to be 0 passes only if the
    // call really wrote it.
    std::memset(&mode, 0xCD, sizeof(mode));
    jov::kernel::xboxkrnl::VdQueryVideoMode(&mode);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&mode);
    auto word = [&](size_t offset) {
      // Builds the number from bytes, most significant first, whatever the host's own order: 00 00
      // 05 00 gives 1280. Each byte is widened to unsigned before the shift, so a high top byte
      // doesn't reach the sign bit of an int.
      return uint32_t(bytes[offset]) << 24 | uint32_t(bytes[offset + 1]) << 16 |
             uint32_t(bytes[offset + 2]) << 8 | bytes[offset + 3];
    };
    EXPECT_EQ(word(0), 1280u);
    EXPECT_EQ(word(4), 720u);
    EXPECT_EQ(word(8), 0u);
    EXPECT_EQ(word(12), 1u);
    EXPECT_EQ(word(16), 1u);
    uint32_t bits = word(20);
    float hz;
    // Copies the bits rather than converting the number: 0x42700000 becomes 60.0f. The rate is
    // never computed with, so even 59.94f can be compared exactly.
    std::memcpy(&hz, &bits, sizeof(hz));
    EXPECT_EQ(hz, c.expected);
  }
  jovstandin::SetRefreshRate(60.0f);
}

// ---- Console variables ----

int gScale = 3;
// Checks the whole text before storing anything, so a refused value leaves gScale as it was. Only
// digits pass: "seven", "-5" and the empty string are all refused.
bool ParseScale(const char* text) {
  if (!text || !*text) return false;
  for (const char* p = text; *p; ++p)
    if (*p < '0' || *p > '9') return false;
  gScale = std::atoi(text);
  return true;
}
std::string FormatScale() { return std::to_string(gScale); }

std::string gLastMode;
// Accepts every text, and the comma expression stores it before returning true.
bool ParseMode(const char* text) { return gLastMode = text, true; }
// The prefix marks text that came through this callback, so the shadowing test can tell it from a
// host variable's plain text.
std::string FormatMode() { return "mode:" + gLastMode; }

jov::cvar::FlagEntry Entry(const char* name, jov::cvar::ParseCallback parse,
                           jov::cvar::FormatCallback format) {
  // The braces zero the members that aren't set below.
  jov::cvar::FlagEntry entry{};
  entry.name = name;
  entry.kind = 1;
  entry.category = "standin";
  entry.description = "test variable";
  entry.parse = parse;
  entry.format = format;
  return entry;
}

bool Listed(const std::string& name) {
  std::vector<std::string> names = jovstandin::RegisteredFlags();
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(StandinCvar, RegisterGetSetUnregister) {
  char name[] = "standin_scale";
  std::optional<uint64_t> id = jov::cvar::RegisterFlag(Entry(name, ParseScale, FormatScale));
  // Exactly as long as the old name, 13 characters and the terminator, so it fits the array.
  std::strcpy(name, "overwritten!!");  // the registry must have its own copy
  ASSERT_TRUE(id.has_value());
  EXPECT_GT(*id, 0u);

  EXPECT_EQ(jov::cvar::GetFlagByName("standin_scale"), "3");
  EXPECT_TRUE(jov::cvar::SetFlagByName("standin_scale", "7"));
  EXPECT_EQ(gScale, 7);
  EXPECT_EQ(jov::cvar::GetFlagByName("standin_scale"), "7");
  EXPECT_FALSE(jov::cvar::SetFlagByName("standin_scale", "seven")) << "the parse callback refuses";
  EXPECT_EQ(jov::cvar::GetFlagByName("standin_scale"), "7");

  // A name already in use is refused, and the refusal uses up no id: the next registration still
  // gets the first id plus one.
  EXPECT_FALSE(jov::cvar::RegisterFlag(Entry("standin_scale", ParseScale, FormatScale)).has_value());
  std::optional<uint64_t> second = jov::cvar::RegisterFlag(Entry("standin_mode", ParseMode, FormatMode));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *id + 1);

  std::vector<std::string> names = jovstandin::RegisteredFlags();
  auto first = std::find(names.begin(), names.end(), "standin_scale");
  ASSERT_NE(first, names.end());
  // Makes sure that there is an entry after the first, which the next line reads as first[1].
  ASSERT_NE(first + 1, names.end());
  EXPECT_EQ(first[1], "standin_mode");

  jov::cvar::UnregisterFlag("standin_scale");
  EXPECT_FALSE(Listed("standin_scale"));
  EXPECT_TRUE(Listed("standin_mode"));
  EXPECT_EQ(jov::cvar::GetFlagByName("standin_scale"), "");
  EXPECT_FALSE(jov::cvar::SetFlagByName("standin_scale", "9"));
  // The set on the removed name must not reach the old callback, which would have stored 9.
  EXPECT_EQ(gScale, 7);

  std::optional<uint64_t> again = jov::cvar::RegisterFlag(Entry("standin_scale", ParseScale, FormatScale));
  ASSERT_TRUE(again.has_value());
  // A name can be registered again after removal, but it gets a new id above all earlier ones
  // here, so an old id doesn't come to mean the new entry.
  EXPECT_GT(*again, *second);
  jov::cvar::UnregisterFlag("standin_scale");
  jov::cvar::UnregisterFlag("standin_mode");
}

TEST(StandinCvar, HostVariablesAreTextAndRegisteredVariablesShadowThem) {
  EXPECT_EQ(jov::cvar::GetFlagByName("standin_absent"), "");
  EXPECT_FALSE(jov::cvar::SetFlagByName("standin_absent", "x"));
  EXPECT_EQ(jov::cvar::GetFlagByName("standin_absent"), "") << "a refused set creates nothing";

  jovstandin::SetHostVariable("standin_host_mode", "fast");
  EXPECT_EQ(jov::cvar::GetFlagByName("standin_host_mode"), "fast");
  EXPECT_TRUE(jov::cvar::SetFlagByName("standin_host_mode", "slow"));
  EXPECT_EQ(jov::cvar::GetFlagByName("standin_host_mode"), "slow");
  EXPECT_FALSE(Listed("standin_host_mode"));

  // Registering over a host variable of the same name is allowed, unlike registering over another
  // registered one.
  ASSERT_TRUE(jov::cvar::RegisterFlag(Entry("standin_host_mode", ParseMode, FormatMode)).has_value());
  EXPECT_TRUE(jov::cvar::SetFlagByName("standin_host_mode", "plugin"));
  EXPECT_EQ(gLastMode, "plugin");
  EXPECT_EQ(jov::cvar::GetFlagByName("standin_host_mode"), "mode:plugin");
  jov::cvar::UnregisterFlag("standin_host_mode");
  // "slow" and not "plugin": while the name was shadowed, the set went to the callback alone and
  // the host's text was kept underneath.
  EXPECT_EQ(jov::cvar::GetFlagByName("standin_host_mode"), "slow");
}

// ---- Logger ----

// Restores the default logger set-up however the test ends.
struct LoggerDefaults {
  // Runs on a failed assertion too, since that returns from the test body; a changed level would
  // otherwise carry over into later tests.
  ~LoggerDefaults() { jovstandin::SetHostLogger(true, spdlog::level::info); }
};

// Compares the entire line, level prefix included.
bool Kept(const std::string& line) {
  std::vector<std::string> lines = jovstandin::HostLogLines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Searches for the bare text, so a message that should have been dropped is found under any
// prefix. This needs a text of its own for each case, because lines kept for earlier cases are
// still in the list.
bool KeptAnyWith(const std::string& text) {
  std::vector<std::string> lines = jovstandin::HostLogLines();
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

TEST(StandinLogger, CoreCategoryIsOneNamedLogger) {
  jov::LogCategoryId id = jov::RegisterLogCategory("core");
  EXPECT_NE(id, 0u);
  EXPECT_EQ(jov::RegisterLogCategory("core"), id);
  spdlog::logger* logger = jov::GetLoggerRaw(id);
  ASSERT_NE(logger, nullptr);
  EXPECT_EQ(logger->name(), "core");
  // Repeated lookups give the same object, which lets the next test keep one pointer while the
  // settings change.
  EXPECT_EQ(jov::GetLoggerRaw(id), logger);
  EXPECT_EQ(logger->level(), spdlog::level::info);
}

TEST(StandinLogger, KeepsAndEchoesWhatTheLevelAdmits) {
  LoggerDefaults restore;
  spdlog::logger* logger = jov::GetLoggerRaw(jov::RegisterLogCategory("core"));
  ASSERT_NE(logger, nullptr);

  struct Case {
    int threshold;
    spdlog::level::level_enum level;
    const char* text;
    const char* line;  // null: filtered out
  };
  const Case cases[] = {
      {spdlog::level::info, spdlog::level::info, "standin info kept", "info: standin info kept"},
      {spdlog::level::info, spdlog::level::debug, "standin debug dropped", nullptr},
      {spdlog::level::warn, spdlog::level::info, "standin info dropped", nullptr},
      {spdlog::level::warn, spdlog::level::warn, "standin warn kept", "warning: standin warn kept"},
      {spdlog::level::warn, spdlog::level::err, "standin error kept", "error: standin error kept"},
      {spdlog::level::debug, spdlog::level::debug, "standin debug kept", "debug: standin debug kept"},
      {spdlog::level::off, spdlog::level::critical, "standin critical dropped", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Changes the logger already fetched above, as the level check on the old pointer confirms. A
    // message passes when its level is at or above the threshold; `off` ranks above critical, so
    // it stops even that.
    jovstandin::SetHostLogger(true, c.threshold);
    EXPECT_EQ(logger->level(), c.threshold);
    testing::internal::CaptureStderr();
    // The text is passed as an argument to "{}", so it is never itself read as a format string.
    logger->log(spdlog::source_loc{__FILE__, __LINE__, "test"}, c.level, "{}", c.text);
    std::string err = testing::internal::GetCapturedStderr();
    if (c.line) {
      EXPECT_TRUE(Kept(c.line));
      // The echo puts the logger's name in front of the line, while the kept copy starts at the
      // level.
      EXPECT_NE(err.find(std::string("[core] ") + c.line), std::string::npos) << err;
    } else {
      EXPECT_FALSE(KeptAnyWith(c.text));
      EXPECT_TRUE(err.empty()) << err;
    }
  }
  jovstandin::SetHostLogger(true, spdlog::level::info);
  logger->info("standin args {} and {:#x}", "two", 255);
  EXPECT_TRUE(Kept("info: standin args two and 0xff"));
}

TEST(StandinLogger, DisabledHostLoggerIsNull) {
  LoggerDefaults restore;
  jov::LogCategoryId id = jov::RegisterLogCategory("core");
  spdlog::logger* logger = jov::GetLoggerRaw(id);
  ASSERT_NE(logger, nullptr);
  jovstandin::SetHostLogger(false, spdlog::level::info);
  // Disabling hides the logger from lookups without destroying it: after enabling, the same
  // pointer comes back.
  EXPECT_EQ(jov::GetLoggerRaw(id), nullptr);
  jovstandin::SetHostLogger(true, spdlog::level::info);
  EXPECT_EQ(jov::GetLoggerRaw(id), logger);
  // Id 0 names no category, which matches the non-zero id that registration gives out.
  EXPECT_EQ(jov::GetLoggerRaw(0), nullptr);
}

// ---- Runtime ----

TEST(StandinRuntime, WithoutAWindow) {
  EXPECT_EQ(jov::Runtime::instance(), nullptr);
  // The size is passed here as well, but with the first argument false no window comes of it.
  jovstandin::StartRuntime(false, 1280, 720);
  ASSERT_NE(jov::Runtime::instance(), nullptr);
  EXPECT_EQ(jov::Runtime::instance()->window(), nullptr);
  jovstandin::StopRuntime();
  EXPECT_EQ(jov::Runtime::instance(), nullptr);
}

TEST(StandinRuntime, WindowClientAreaIsExactlyTheRequestedSize) {
  struct Case {
    int width, height;
  };
  // The display is 1920x1200; the last case is larger than it.
  for (Case c : {Case{1280, 720}, Case{641, 479}, Case{1920, 1080}, Case{2560, 1440}}) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    jovstandin::StartRuntime(true, c.width, c.height);
    jov::Runtime* runtime = jov::Runtime::instance();
    ASSERT_NE(runtime, nullptr);
    ASSERT_NE(runtime->window(), nullptr);
    // Kept in a local because the runtime and its window object are gone after StopRuntime, while
    // the handle is still needed to ask whether the window was destroyed.
    HWND hwnd = static_cast<HWND>(runtime->window()->native_handle());
    ASSERT_TRUE(IsWindow(hwnd));
    RECT client{};
    ASSERT_TRUE(GetClientRect(hwnd, &client));
    // Measures the client area, which leaves out the frame and title bar. A window created with
    // the requested size as its outer size would come out smaller here.
    EXPECT_EQ(client.right - client.left, c.width);
    EXPECT_EQ(client.bottom - client.top, c.height);
    // Each case stops its runtime before the next one starts, so two never exist at once.
    jovstandin::StopRuntime();
    EXPECT_EQ(jov::Runtime::instance(), nullptr);
    EXPECT_FALSE(IsWindow(hwnd));
  }
}

}  // namespace
