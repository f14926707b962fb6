// The child-process runner as the tests use it, and the Wine session's handling of a crash: a
// program that faults ends at once with its exception code, so a crash in any test reads as a
// crash, not as a time-out.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/child_process.h"

namespace {

using movratest::RunChild;

// Kept out of the optimizer's sight, so the store below really happens.
volatile uintptr_t badAddress = 0x10;

void StoreThroughBadPointer() {
  std::printf("faulting\n");
  std::fflush(stdout);
  *reinterpret_cast<volatile int*>(badAddress) = 1;
}

// Argument "thread": the fault comes on a thread of its own while the main thread waits.
MOVRA_CHILD(bad_pointer) {
  if (argc > 0 && std::string(argv[0]) == "thread")
    std::thread(StoreThroughBadPointer).join();
  else
    StoreThroughBadPointer();
  return 0;
}

MOVRA_CHILD(exit_code) { return argc > 0 ? std::atoi(argv[0]) : 0; }

TEST(ChildProcess, ReportsTheChildsOutputAndExitCode) {
  for (int code : {0, 1, 42}) {
    movratest::ChildResult child = RunChild("exit_code", {std::to_string(code)});
    EXPECT_EQ(child.exitCode, code) << child.err;
  }
}

// CTest's time limit is the backstop: a crash debugger that waits would end the test there.
TEST(ChildProcess, CrashEndsTheChildAtOnceWithTheAccessViolationCode) {
  for (const char* where : {"main", "thread"}) {
    movratest::ChildResult child = RunChild("bad_pointer", {where});
    EXPECT_EQ(child.out, "faulting\n") << where;
    EXPECT_EQ(static_cast<DWORD>(child.exitCode), static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION))
        << where << "\n" << child.err;
  }
}

}  // namespace
