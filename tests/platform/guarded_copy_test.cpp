// The guarded copy over every kind of unreadable page, readable runs across regions, and the
// page walks that open no-access pages read-only and give them their protection back.
#include "platform/guarded_copy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include "support/child_process.h"
#include "support/guest_pages.h"

namespace quab2gpu {
namespace {

using movratest::OwnPages;
using movratest::PageAccess;
using movratest::PageBytes;

// Reads with a plain memcpy, so the whole range must be readable. A bad address here would fault
// outside any guard. memcpy also allows the unaligned sources that some cases use.
std::vector<uint32_t> Read(const void* p, uint32_t count) {
  std::vector<uint32_t> words(count);
  std::memcpy(words.data(), p, count * 4);
  return words;
}

// ---- Guarded copy ------------------------------------------------------------------------

TEST(GuardedCopy, SucceedsOnlyWhenEveryWordOfTheSourceReads) {
  // Page 0 readable, 1 no-access, 2 reserved only, 3 read-only, 4 readable.
  OwnPages pages(5);
  // The third argument sets the first word of the page. Each page gets a different one, so a copy
  // taken from the wrong page would not compare equal.
  ASSERT_TRUE(pages.Commit(0, PageAccess::kReadWrite, 0x10000000));
  ASSERT_TRUE(pages.Commit(1, PageAccess::kNoAccess, 0x20000000));
  ASSERT_TRUE(pages.Commit(3, PageAccess::kReadOnly, 0x30000000));
  ASSERT_TRUE(pages.Commit(4, PageAccess::kReadWrite, 0x40000000));
  // An address that belongs to no live mapping, unlike page 2 of the set above, which is still
  // reserved.
  uint8_t* released = movratest::ReleasedAddress();
  const uint32_t pageWords = PageBytes() / 4;
  struct Case {
    const char* what;
    const uint8_t* source;
    uint32_t dwords;
    bool copied;
    uint32_t wordsLanded;  // words of the destination that must equal the source's
  };
  // wordsLanded counts whole words before the fault. 12 bytes before the no-access page hold 3
  // words. 14 bytes also hold 3, with 2 bytes over, and the fourth word straddles the boundary and
  // must not land. The order matters for the last case, which shows that copying still works after
  // the faults before it.
  const Case cases[] = {
      {"a readable page", pages.At(0), 64, true, 64},
      {"up to the last word before a no-access page", pages.At(0, PageBytes() - 8), 2, true, 2},
      {"a no-access page", pages.At(1), 16, false, 0},
      {"into a no-access page: the words before it land", pages.At(0, PageBytes() - 12), 8, false,
       3},
      {"into a no-access page from an unaligned start", pages.At(0, PageBytes() - 14), 8, false,
       3},
      {"a reserved-only page", pages.At(2), 16, false, 0},
      {"a released page", released, 16, false, 0},
      {"across a read-only and a read-write region", pages.At(3, 16), pageWords, true, pageWords},
      {"no words at a no-access page", pages.At(1), 0, true, 0},
      {"a readable page after the faults", pages.At(4), 8, true, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // At least one element, so that data() is a real address even for a copy of no words. The fill
    // value marks words that the copy did not write.
    std::vector<uint32_t> destination(std::max(c.dwords, 1u), 0xDDDDDDDD);
    EXPECT_EQ(GuardedCopy(destination.data(), c.source, c.dwords), c.copied);
    // Only the words that landed are compared, because Read touches the source unguarded. With
    // none landed the source may be wholly unreadable, and Read must not run at all.
    if (c.wordsLanded > 0) {
      EXPECT_EQ(std::vector<uint32_t>(destination.begin(), destination.begin() + c.wordsLanded),
                Read(c.source, c.wordsLanded));
    }
    // When every word landed there is no element past the last one to look at, so the check is
    // only for copies that stopped early.
    if (c.wordsLanded < c.dwords) {
      EXPECT_EQ(destination[c.wordsLanded], 0xDDDDDDDDu) << "a word past the fault was written";
    }
  }
}

// Two threads that fault on each copy run beside one that never should. A recovery that used
// another thread's state would show up as a wrong result or as damaged data.
TEST(GuardedCopy, EachThreadRecoversFromItsOwnFaults) {
  OwnPages pages(2);
  ASSERT_TRUE(pages.Commit(0, PageAccess::kReadWrite, 0x50000000));
  ASSERT_TRUE(pages.Commit(1, PageAccess::kNoAccess, 0x60000000));
  // Atomic because all three threads add to it. The threads only count, and the one expectation is
  // made after the joins.
  std::atomic<int> wrong{0};
  auto run = [&](bool faulting) {
    std::vector<uint32_t> destination(32);
    for (int i = 0; i < 300; ++i) {
      const uint8_t* source = faulting ? pages.At(1) : pages.At(0);
      // The copy should succeed exactly when the source is readable, so a result equal to
      // `faulting` is wrong either way: true from the no-access page, or false from the readable
      // one.
      if (GuardedCopy(destination.data(), source, 32) == faulting) ++wrong;
      if (!faulting && destination != Read(source, 32)) ++wrong;
    }
  };
  std::thread faulting(run, true), reading(run, false), faulting2(run, true);
  faulting.join();
  reading.join();
  faulting2.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Reached only by a fault nothing else handled; the exit code says which one.
#ifdef _WIN32
const int kAccessViolationExit = static_cast<int>(EXCEPTION_ACCESS_VIOLATION);

LONG WINAPI ExitWithTheException(EXCEPTION_POINTERS* info) {
  // TerminateProcess does not flush the C runtime's buffers, so output still held there would be
  // lost to the parent.
  std::fflush(stdout);
  TerminateProcess(GetCurrentProcess(), info->ExceptionRecord->ExceptionCode);
  return EXCEPTION_CONTINUE_SEARCH;
}

void ExitOnUnhandledFaults() { SetUnhandledExceptionFilter(ExitWithTheException); }
#else
// The shell's convention for a process ended by a signal, here produced by the handler below.
const int kAccessViolationExit = 128 + SIGSEGV;

// _exit may be called from a signal handler, while exit may not. It does not flush stdio, so a
// child has to flush its output before it faults.
void ExitWithTheSignal(int signal) { _exit(128 + signal); }

// In place of the sanitizers' report, which would end the child with an exit code of its own.
void ExitOnUnhandledFaults() {
  struct sigaction action {};
  action.sa_handler = ExitWithTheSignal;
  sigaction(SIGSEGV, &action, nullptr);
  // Some systems report certain memory faults as SIGBUS. It gets its own exit code, 128 + SIGBUS,
  // so it would not pass for the expected SIGSEGV.
  sigaction(SIGBUS, &action, nullptr);
}
#endif

// A fault outside an armed copy must reach the rest of the chain and end the process, as it
// would without the guard. Arguments: none, "read" or "write-destination".
MOVRA_CHILD(guarded_copy_faults) {
  // Comes before the first guarded copy because sigaction replaces the handler that is in place.
  // Called later, it could displace one that the guard relies on.
  ExitOnUnhandledFaults();
  OwnPages pages(2);
  if (!pages.Commit(0, PageAccess::kReadWrite, 0x70000000) ||
      !pages.Commit(1, PageAccess::kNoAccess, 0x71000000))
    return 4;
  uint32_t word = 0;
  // A failed copy lands nothing here, so `word` stays 0, which is the value the run without
  // arguments prints at the end.
  if (GuardedCopy(&word, pages.At(1), 1)) return 3;  // the guard is in place and works
  std::printf("guarded\n");
  // Flushed now because the faults below end the process without flushing. The parent needs this
  // line to know that the guard worked before the fault.
  std::fflush(stdout);
  // argv[0] is the first argument of the child, not a program name.
  const std::string what = argc > 0 ? argv[0] : "";
  // Volatile, so that the compiler performs the read even if it could do without the value.
  if (what == "read") word = *reinterpret_cast<volatile uint32_t*>(pages.At(1));
  // The source is readable and only the destination is not: the guard covers faults on the source
  // alone, so this one must end the process.
  if (what == "write-destination") GuardedCopy(pages.At(1), pages.At(0), 1);
  // After GuardedCall has recovered from a fault, a plain read of the same page must again go
  // unhandled. Exit code 5 means that the call reported no fault, so the read would prove nothing.
  if (what == "read-after-call") {
    uint32_t code = 0;
    GuardedCall([](void* p) { *static_cast<volatile uint32_t*>(p) = 1; }, pages.At(1), &code);
    if (code == 0) return 5;
    word = *reinterpret_cast<volatile uint32_t*>(pages.At(1));
  }
  std::printf("survived %u\n", word);
  return 0;
}

TEST(GuardedCopy, LeavesOtherFaultsUnhandled) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* out;
  };
  // Each faulting run must print "guarded" but not "survived", which places the end of the process
  // after the working guarded copy and before the last printf.
  const Case cases[] = {
      {{}, 0, "guarded\nsurvived 0\n"},
      {{"read"}, kAccessViolationExit, "guarded\n"},
      {{"write-destination"}, kAccessViolationExit, "guarded\n"},
      {{"read-after-call"}, kAccessViolationExit, "guarded\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "no fault" : c.args[0]);
    movratest::ChildResult child = movratest::RunChild("guarded_copy_faults", c.args);
    EXPECT_EQ(child.exitCode, c.exitCode) << child.err.substr(0, 400);
    EXPECT_EQ(child.out, c.out);
  }
}

// ---- Guarded call ------------------------------------------------------------------------

#ifdef _WIN32
int* volatile g_nowhere = nullptr;
// Volatile, so that the compiler cannot know the divisor is zero.
volatile int g_zero = 0;

void StoresSeven(void* context) { *static_cast<int*>(context) = 7; }
void WritesNowhere(void*) { *g_nowhere = 1; }
// ud2 is the x86 instruction defined to raise an invalid-opcode exception.
void RunsAnIllegalInstruction(void*) { asm volatile("ud2"); }
// In assembly: the compiler turns a division it can see into other instructions.
void DividesByZero(void* context) {
  int quotient;
  // cltd extends the sign of eax into edx, since idivl divides the pair edx:eax. edx is listed as
  // clobbered, which also keeps the divisor out of it.
  asm volatile("cltd; idivl %1" : "=a"(quotient) : "r"(g_zero), "a"(1000) : "edx");
  *static_cast<int*>(context) = quotient;
}
// Each call takes one off the caller's counter, so a context of 40 reaches 0 in the fortieth
// frame, and that frame makes the write. The store after the recursive call keeps it from becoming
// a jump that reuses the frame.
void FaultsDeepDown(void* context) {
  int& depth = *static_cast<int*>(context);
  if (--depth > 0) FaultsDeepDown(context);
  *g_nowhere = depth;
}
// An exception that is caught inside the call is no fault: the call must return true with code 0,
// and the 9 shows that the catch block ran.
void ThrowsAndCatches(void* context) {
  try {
    throw std::runtime_error("inside the call");
  } catch (const std::exception&) {
    *static_cast<int*>(context) = 9;
  }
}
// The inner call must take the fault and let this function go on, so the outer call returns true
// with code 0. The inner code is passed out through the context; -1 would mean that the inner call
// missed the fault.
void FaultsInsideANestedCall(void* context) {
  uint32_t code = 0;
  const bool returned = GuardedCall(&WritesNowhere, nullptr, &code);
  *static_cast<int*>(context) = returned ? -1 : static_cast<int>(code);
}

TEST(GuardedCall, ReturnsOrReportsTheFaultThatEndedTheCall) {
  struct Case {
    const char* name;
    void (*call)(void*);
    int context;
    bool returns;
    uint32_t code;
    int contextAfter;
  } cases[] = {
      {"returns", &StoresSeven, 0, true, 0, 7},
      {"null write", &WritesNowhere, 0, false, EXCEPTION_ACCESS_VIOLATION, 0},
      {"illegal instruction", &RunsAnIllegalInstruction, 0, false, EXCEPTION_ILLEGAL_INSTRUCTION, 0},
      {"division by zero", &DividesByZero, 0, false, EXCEPTION_INT_DIVIDE_BY_ZERO, 0},
      {"fault forty frames down", &FaultsDeepDown, 40, false, EXCEPTION_ACCESS_VIOLATION, 0},
      {"exception caught inside", &ThrowsAndCatches, 0, true, 0, 9},
      {"nested guarded call", &FaultsInsideANestedCall, 0, true, 0,
       static_cast<int>(EXCEPTION_ACCESS_VIOLATION)},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A value that no case expects, so the check also proves that a call which returns normally
    // sets the code to 0.
    uint32_t code = 12345;
    // The functions write into the case's own context, which is why the table is not const.
    EXPECT_EQ(GuardedCall(c.call, &c.context, &code), c.returns);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(c.context, c.contextAfter);
  }
}

// Values the caller keeps live across the call (in the registers a callee must preserve, at
// this optimisation) are as they were after a fault abandoned the call.
TEST(GuardedCall, TheCallersStateSurvivesAFault) {
  // Runs the same arithmetic with or without a fault in each round. GuardedCall touches none of
  // these values, so the two results differ only if a recovery failed to restore something.
  auto mix = [](bool fault) {
    // Volatile, so that the compiler cannot work out the whole result beforehand and leave nothing
    // live across the calls.
    volatile uint64_t seed = 0x9E3779B97F4A7C15ull;
    uint64_t a = seed, b = seed * 3, c = seed * 5, d = seed * 7, e = seed * 11, f = seed * 13;
    double x = static_cast<double>(seed & 0xFFFF), y = x * 0.5, z = x * 0.25;
    for (int i = 0; i < 64; ++i) {
      if (fault) {
        uint32_t code = 0;
        // The write to null must fault. If the call claims to have returned, 0 is given back in
        // place of the mixed value, so that the comparison fails.
        if (GuardedCall(&WritesNowhere, nullptr, &code)) return uint64_t{0};
      }
      a += b ^ i;
      b = (b << 7) | (b >> 57);
      c ^= a + d;
      d += e * 3;
      e ^= f >> 3;
      f += a;
      x = x * 1.0001 + y;
      y = y * 0.9999 + z;
      z += 0.5;
    }
    // Folds all nine values into one, so that a change to one of them reaches the result.
    return a ^ b ^ c ^ d ^ e ^ f ^ static_cast<uint64_t>(x + y + z);
  };
  EXPECT_EQ(mix(true), mix(false));
}

// Volatile, so that the compiler must assume the recursion can end and cannot drop or rewrite it
// as endless.
volatile bool g_deeper = true;
// A frame holds 4096 bytes and is written at its start, so the stack grows in small steps and
// meets the guard page instead of jumping over it. Using `frame` after the call keeps each frame
// in place while the deeper ones run.
int RecursesForever(volatile char* previous) {
  volatile char frame[4096];
  frame[0] = previous ? previous[0] + 1 : 0;
  return (g_deeper ? RecursesForever(frame) : 0) + frame[100];
}
void OverflowsTheStack(void*) { RecursesForever(nullptr); }

// Twice on one thread: the first recovery must leave the stack able to overflow again into the
// guard, not past it.
MOVRA_CHILD(guarded_stack_overflow) {
  for (int round = 0; round < 2; ++round) {
    uint32_t code = 0;
    const bool returned = GuardedCall(&OverflowsTheStack, nullptr, &code);
    // Prints 0 for a call that was abandoned, then the code: C00000FD is the Windows status for a
    // stack overflow.
    std::printf("%d %08X\n", returned ? 1 : 0, code);
    std::fflush(stdout);
  }
  return 0;
}

TEST(GuardedCall, RecoversFromAStackOverflowMoreThanOnce) {
  // Run in a child, because an overflow that is not recovered ends the whole process and would
  // take the other tests with it.
  const movratest::ChildResult child = movratest::RunChild("guarded_stack_overflow");
  EXPECT_EQ(child.exitCode, 0);
  EXPECT_EQ(child.out, "0 C00000FD\n0 C00000FD\n");
}

TEST(GuardedCall, EachThreadRecoversFromItsOwnFaults) {
  std::atomic<int> wrong{0};
  auto fault = [&] {
    for (int i = 0; i < 200; ++i) {
      uint32_t code = 0;
      // Faulting and normal calls alternate, so each round also checks that the recovery just made
      // leaves the thread fit for an ordinary guarded call.
      if (GuardedCall(&WritesNowhere, nullptr, &code) || code != EXCEPTION_ACCESS_VIOLATION) ++wrong;
      int seven = 0;
      if (!GuardedCall(&StoresSeven, &seven, &code) || seven != 7) ++wrong;
    }
  };
  std::thread first(fault), second(fault);
  first.join();
  second.join();
  EXPECT_EQ(wrong.load(), 0);
}
#endif

// ---- Readable runs -----------------------------------------------------------------------

TEST(ReadableDwords, CountsUpToTheFirstRegionThatCannotBeRead) {
  // 0 read-write, 1 read-only, 2 execute-read, 3 no-access, 4 guard (Windows; else no-access),
  // 5 execute only (Windows; else no-access), 6 reserved, 7 read-write.
  OwnPages pages(8);
  ASSERT_TRUE(pages.Commit(0, PageAccess::kReadWrite, 1));
  ASSERT_TRUE(pages.Commit(1, PageAccess::kReadOnly, 2));
  ASSERT_TRUE(pages.Commit(2, PageAccess::kExecuteRead, 3));
  ASSERT_TRUE(pages.Commit(3, PageAccess::kNoAccess, 4));
#ifdef _WIN32
  ASSERT_TRUE(pages.Commit(4, PageAccess::kGuardReadWrite, 5));
  ASSERT_TRUE(pages.Commit(5, PageAccess::kExecuteOnly, 6));
#else
  ASSERT_TRUE(pages.Commit(4, PageAccess::kNoAccess, 5));
  ASSERT_TRUE(pages.Commit(5, PageAccess::kNoAccess, 6));
#endif
  ASSERT_TRUE(pages.Commit(7, PageAccess::kReadWrite, 8));
  const uint32_t w = PageBytes() / 4;
  struct Case {
    const char* what;
    const uint8_t* p;
    uint32_t dwords;
    uint32_t readable;
  };
  // Counts run on across regions of different readable kinds. From 8 bytes into page 1, the rest
  // of that page gives w - 2 words and page 2 gives w, so 2w - 2 before page 3 stops the count.
  // 0xFFFFFFFF words are about 16 GiB, which does not fit a 32-bit byte count, and the answer is
  // still the 3w words of pages 0 to 2.
  const Case cases[] = {
      {"no words", pages.At(0), 0, 0},
      {"within one page", pages.At(0), 10, 10},
      {"a whole page, exactly", pages.At(0), w, w},
      {"three readable kinds in a row, then no-access", pages.At(0), 4 * w, 3 * w},
      {"from the middle of a region", pages.At(1, 8), 3 * w, 2 * w - 2},
      {"two words before the no-access page", pages.At(2, PageBytes() - 8), 5, 2},
      {"a count whose byte size passes 4 GiB", pages.At(0), 0xFFFFFFFF, 3 * w},
      {"no-access", pages.At(3), 1, 0},
      {"guard page", pages.At(4), 1, 0},
      {"execute only", pages.At(5), 1, 0},
      {"reserved only", pages.At(6), 1, 0},
      {"readable after the unreadable ones", pages.At(7), w, w},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ReadableDwords(c.p, c.dwords), c.readable);
  }
}

TEST(ReadableBytes, CountsBytesUpToTheFirstPageThatCannotBeRead) {
  // 0 and 1 read-write, 2 no-access.
  OwnPages pages(3);
  ASSERT_TRUE(pages.Commit(0, PageAccess::kReadWrite, 1));
  ASSERT_TRUE(pages.Commit(1, PageAccess::kReadWrite, 2));
  ASSERT_TRUE(pages.Commit(2, PageAccess::kNoAccess, 3));
  const size_t page = PageBytes();
  // Nothing is rounded to words here. From byte 7 of page 1 there are page - 7 bytes left before
  // the no-access page, though 2 * page are asked for. One page's worth from byte 7 of page 0 ends
  // 7 bytes into page 1 and is readable in full.
  struct Case {
    const char* what;
    const uint8_t* p;
    size_t bytes;
    size_t readable;
  } cases[] = {
      {"no bytes", pages.At(0), 0, 0},
      {"an odd count inside a page", pages.At(0, 3), 5, 5},
      {"from an odd byte across a page", pages.At(0, 7), page, page},
      {"from an odd byte up to the no-access page", pages.At(1, 7), 2 * page, page - 7},
      {"the no-access page", pages.At(2, 1), 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ReadableBytes(c.p, c.bytes), c.readable);
  }
}

// ---- Guarded read ------------------------------------------------------------------------

#ifdef _WIN32
struct Sum {
  const uint8_t* p;
  size_t bytes;
  uint64_t sum;
};

// Adds to the sum already in the context without clearing it, so the caller sets the starting
// value.
void SumBytes(void* context) {
  Sum& s = *static_cast<Sum*>(context);
  for (size_t i = 0; i < s.bytes; ++i) s.sum += s.p[i];
}

TEST(GuardedRead, EndsAtAnUnreadableOrGuardPage) {
  // 0 read-write, 1 no-access, 2 guard.
  OwnPages pages(3);
  ASSERT_TRUE(pages.Commit(0, PageAccess::kReadWrite, 0));
  ASSERT_TRUE(pages.Commit(1, PageAccess::kNoAccess, 0));
  ASSERT_TRUE(pages.Commit(2, PageAccess::kGuardReadWrite, 0));
  Sum readable{pages.At(0), 64, 0};
  EXPECT_TRUE(GuardedRead(&SumBytes, &readable));
  // A sum above zero shows that the callback really ran over the page, not just that the read
  // reported success.
  EXPECT_NE(readable.sum, 0u);
  // Four bytes lie in page 0 and four in page 1, so the fault comes at the fifth byte, in the
  // middle of the callback's loop.
  Sum noAccess{pages.At(0, PageBytes() - 4), 8, 0};
  EXPECT_FALSE(GuardedRead(&SumBytes, &noAccess));
  Sum guard{pages.At(2), 8, 0};
  EXPECT_FALSE(GuardedRead(&SumBytes, &guard));
  // The first touch took the guard away: the page reads now.
  EXPECT_EQ(movratest::PageStates(pages.At(2), 1)[0],
            (movratest::PageState{1, PAGE_READWRITE}));
  // The same context is used again, so its sum may hold more than one pass; only the return value
  // matters here.
  EXPECT_TRUE(GuardedRead(&SumBytes, &guard));
}

// A guard page met inside a guarded call, not a guarded read, is left to the rest of the
// chain (here: nothing, so the process ends with it).
MOVRA_CHILD(guard_page_in_call) {
  ExitOnUnhandledFaults();
  OwnPages pages(1);
  if (!pages.Commit(0, PageAccess::kGuardReadWrite, 0)) return 4;
  Sum guard{pages.At(0), 8, 0};
  uint32_t code = 0;
  // The touch of the guard page must end the process here. If the call recovered from it, the
  // child would return 0 and the parent's check of the exit code would fail.
  GuardedCall(&SumBytes, &guard, &code);
  return 0;
}

TEST(GuardedRead, GuardedCallLeavesGuardPagesToOthers) {
  movratest::ChildResult child = movratest::RunChild("guard_page_in_call");
  // The status has its top bit set and the exit code is a signed int, so both are compared as
  // unsigned values.
  EXPECT_EQ(static_cast<uint32_t>(child.exitCode), STATUS_GUARD_PAGE_VIOLATION) << child.err;
}
#endif

// ---- Page walks --------------------------------------------------------------------------

uintptr_t Address(const uint8_t* p) { return reinterpret_cast<uintptr_t>(p); }

// A single page that is readable or merely reserved makes the whole range fail, so a caller never
// gets spans for part of it.
TEST(NoAccessSpans, CoverARangeOnlyWhenEveryPageIsCommittedWithoutAccess) {
  // 0 and 1 no-access, 2 read-only, 3 reserved only.
  OwnPages pages(4);
  ASSERT_TRUE(pages.Commit(0, PageAccess::kNoAccess, 1));
  ASSERT_TRUE(pages.Commit(1, PageAccess::kNoAccess, 2));
  ASSERT_TRUE(pages.Commit(2, PageAccess::kReadOnly, 3));
  const struct {
    const char* what;
    size_t first, last;  // pages [first, last)
    bool spans;
  } cases[] = {
      {"two no-access pages", 0, 2, true},
      {"no-access then read-only", 1, 3, false},
      {"reserved only", 3, 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<PageSpan> spans;
    ASSERT_EQ(NoAccessSpans(Address(pages.At(c.first)), Address(pages.At(c.last)), spans), c.spans);
    // The spans are examined only after a success; for a refused range just the return value is
    // checked.
    if (!c.spans) continue;
    ASSERT_FALSE(spans.empty());
    EXPECT_EQ(spans.front().begin, Address(pages.At(c.first)));
    EXPECT_EQ(spans.back().end, Address(pages.At(c.last)));
    // The number of spans is left open, but together they must cover the range without a gap or an
    // overlap.
    for (size_t i = 1; i < spans.size(); ++i) EXPECT_EQ(spans[i].begin, spans[i - 1].end);
  }
}

TEST(OpenSpanReadOnly, OpensForACopyAndRestoreGivesTheProtectionBack) {
  OwnPages pages(3);
  for (size_t page = 0; page < 3; ++page)
    ASSERT_TRUE(pages.Commit(page, PageAccess::kNoAccess, 0x10 * static_cast<uint32_t>(page)));
  // Taken before the pages are opened, as the measure for what RestoreSpan must bring back.
  const std::vector<movratest::PageState> before =
      movratest::PageStates(pages.At(0), 3 * PageBytes());
  std::vector<PageSpan> spans;
  ASSERT_TRUE(NoAccessSpans(Address(pages.At(0)), Address(pages.At(3)), spans));
  // Taken by reference, so that anything the call records in a span is still there when that same
  // span goes to RestoreSpan.
  for (PageSpan& span : spans) ASSERT_TRUE(OpenSpanReadOnly(span));

  std::vector<uint32_t> words(3 * PageBytes() / 4);
  EXPECT_TRUE(GuardedCopy(words.data(), pages.At(0), static_cast<uint32_t>(words.size())));
  // Page n was committed with 0x10 * n as its first word: 0 for page 0 and 0x10 for page 1. The
  // copy therefore read the real contents through the opened pages.
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[PageBytes() / 4], 0x10u);
  // The guest makes the last page writable meanwhile: that page keeps the guest's choice.
  ASSERT_TRUE(movratest::SetPageAccess(pages.At(2), PageBytes(), PageAccess::kReadWrite));
  // Static storage lets the lambda below count without capturing anything.
  static std::atomic<int> failures{0};
  for (const PageSpan& span : spans)
    RestoreSpan(span, [](uintptr_t, uint32_t, uint32_t) { ++failures; });
  // Finding a page whose protection was changed in the meantime does not count as a failure to
  // restore.
  EXPECT_EQ(failures.load(), 0);
  // Pages 0 and 1 must refuse a copy again, while page 2, made writable after it was opened, must
  // still allow one.
  EXPECT_FALSE(GuardedCopy(words.data(), pages.At(0), 1));
  EXPECT_FALSE(GuardedCopy(words.data(), pages.At(1), 1));
  EXPECT_TRUE(GuardedCopy(words.data(), pages.At(2), 1));
  const std::vector<movratest::PageState> after =
      movratest::PageStates(pages.At(0), 3 * PageBytes());
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(after[1], before[1]);
  // Page 2 must not have gone back to no-access, since that would undo the guest's own change.
  EXPECT_NE(after[2], before[2]);
}

}  // namespace
}  // namespace quab2gpu
