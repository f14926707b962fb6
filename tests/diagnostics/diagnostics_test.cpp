// The stall and performance diagnostics on the real threads of this process: stack dumps of
// helper threads parked in known functions, the busy-thread report of a spinning and an idle
// thread, and the terminate handler's line from a child that throws.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/diagnostics.h"
#include "diagnostics/terminate_handler.h"
#include "diagnostics/thread_stacks.h"
#include "jovruntime/standin.h"
#include "platform/thread_name.h"
#include "platform/thread_times.h"
#include "support/child_process.h"
#include "support/temp_files.h"

namespace quab2gpu {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> HostLinesFrom(size_t first) {
  std::vector<std::string> lines = jovstandin::HostLogLines();
  lines.erase(lines.begin(), lines.begin() + static_cast<ptrdiff_t>(std::min(first, lines.size())));
  return lines;
}

// The lines of "movra_stacks.txt", written in text mode (CR LF), without their line ends.
std::vector<std::string> StackFileLines(const fs::path& folder) {
  std::vector<std::string> lines =
      movratest::Lines(movratest::FileBytes(folder / "movra_stacks.txt"));
  for (std::string& line : lines)
    if (!line.empty() && line.back() == '\r') line.pop_back();
  return lines;
}

// A helper thread that parks in a function of its own, `depth` calls deep, until released.
class ParkedThread {
 public:
  ParkedThread(const wchar_t* name, int depth)
      : release_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        parked_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    thread_ = std::thread([this, name, depth] {
      NameThisThread(name);
      id_ = GetCurrentThreadId();
      Descend(this, depth);
    });
    WaitForSingleObject(parked_, INFINITE);
  }
  ~ParkedThread() {
    SetEvent(release_);
    thread_.join();
    CloseHandle(release_);
    CloseHandle(parked_);
  }
  uint32_t id() const { return id_; }

  // The code range of the function the thread waits in.
  static void Range(uint64_t& begin, uint64_t& end) {
    DWORD64 imageBase = 0;
    const auto address = reinterpret_cast<DWORD64>(&ParkedThread::Park);
    PRUNTIME_FUNCTION function = RtlLookupFunctionEntry(address, &imageBase, nullptr);
    ASSERT_NE(function, nullptr);
    begin = imageBase + function->BeginAddress;
    end = imageBase + function->EndAddress;
  }

 private:
  // The volatile work after each call keeps the calls from becoming jumps or a loop, so every
  // level keeps its frame.
  [[gnu::noinline]] static void Park(ParkedThread* self) {
    SetEvent(self->parked_);
    WaitForSingleObject(self->release_, INFINITE);
    self->woken_ = self->woken_ + 1;
  }
  [[gnu::noinline]] static void Descend(ParkedThread* self, int depth) {
    volatile int level = depth;
    if (depth <= 0)
      Park(self);
    else
      Descend(self, depth - 1);
    level = level + 1;
  }

  HANDLE release_;
  HANDLE parked_;
  std::atomic<uint32_t> id_{0};
  volatile int woken_ = 0;
  std::thread thread_;
};

const ThreadStack* StackOf(const std::vector<ThreadStack>& stacks, uint32_t id) {
  for (const ThreadStack& stack : stacks)
    if (stack.id == id) return &stack;
  return nullptr;
}

TEST(ThreadStacks, ParkedThreadsStandInTheirFunctionAndDeepStacksStopAt32) {
  ParkedThread shallow(L"stack shallow", 2);
  ParkedThread deep(L"stack deep", 60);
  uint64_t begin = 0, end = 0;
  ParkedThread::Range(begin, end);

  const std::vector<ThreadStack> stacks = CaptureThreadStacks();
  EXPECT_EQ(StackOf(stacks, GetCurrentThreadId()), nullptr) << "the caller is left out";
  const ThreadStack* shallowStack = StackOf(stacks, shallow.id());
  const ThreadStack* deepStack = StackOf(stacks, deep.id());
  ASSERT_NE(shallowStack, nullptr);
  ASSERT_NE(deepStack, nullptr);
  EXPECT_EQ(deepStack->frames, kStackFrames);
  for (const ThreadStack* stack : {shallowStack, deepStack}) {
    ASSERT_GT(stack->frames, 1);
    const bool inPark = std::any_of(stack->addresses, stack->addresses + stack->frames,
                                    [&](uint64_t a) { return a >= begin && a < end; });
    EXPECT_TRUE(inPark) << "thread " << stack->id;
  }
  // The shallow thread's walk goes on past Park into Descend and the thread's start.
  EXPECT_GT(shallowStack->frames, 4);
}

TEST(ThreadStacks, DumpWritesHeaderThreadsAndFramesToFileAndHostLog) {
  const fs::path folder = movratest::TempFolder("stacks");
  const fs::path before = fs::current_path();
  fs::current_path(folder);
  ParkedThread parked(L"stack parked", 1);
  const size_t first = jovstandin::HostLogLines().size();
  DumpThreadStacks("no swap for 4 s");
  DumpThreadStacks(nullptr);
  fs::current_path(before);

  const std::vector<std::string> host = HostLinesFrom(first);
  const std::vector<std::string> file = StackFileLines(folder);
  ASSERT_FALSE(host.empty());
  // Every line went both ways, the host's at error level.
  ASSERT_EQ(file.size(), host.size());
  for (size_t i = 0; i < file.size(); ++i) EXPECT_EQ(host[i], "error: " + file[i]);

  ASSERT_EQ(file[0].rfind("movra: thread stacks (no swap for 4 s), ", 0), 0u) << file[0];
  EXPECT_EQ(file[0].substr(file[0].size() - 8), " threads");
  const std::string threadLine = "  thread " + std::to_string(parked.id()) + " stack parked";
  size_t headers = 0, frames = 0;
  bool parkedSeen = false;
  for (size_t i = 0; i < file.size(); ++i) {
    const std::string& line = file[i];
    if (line.rfind("movra: thread stacks (", 0) == 0) {
      ++headers;
    } else if (line.rfind("  thread ", 0) == 0) {
      parkedSeen |= line == threadLine;
    } else {
      EXPECT_EQ(line.rfind("    ", 0), 0u) << line;
      ++frames;
    }
  }
  EXPECT_EQ(headers, 2u);
  EXPECT_TRUE(parkedSeen);
  EXPECT_GT(frames, 2u);
  EXPECT_NE(std::find_if(file.begin(), file.end(),
                         [](const std::string& l) { return l.rfind("movra: thread stacks (), ", 0) == 0; }),
            file.end());
}

TEST(ThreadStacks, TwoDumpsAtOnceDoNotInterleave) {
  const fs::path folder = movratest::TempFolder("stacks_twice");
  const fs::path before = fs::current_path();
  fs::current_path(folder);
  ParkedThread parked(L"stack parked", 1);
  std::thread a([] { DumpThreadStacks("a"); });
  std::thread b([] { DumpThreadStacks("b"); });
  a.join();
  b.join();
  fs::current_path(before);
  const std::vector<std::string> file = StackFileLines(folder);
  // Each dump is its header and then lines of its own count of threads: the second header comes
  // only after the first dump's last frame, so the lines between headers parse as one dump.
  std::vector<size_t> headers;
  for (size_t i = 0; i < file.size(); ++i)
    if (file[i].rfind("movra: thread stacks (", 0) == 0) headers.push_back(i);
  ASSERT_EQ(headers.size(), 2u);
  const std::string one = file[headers[0]].substr(22, 1);
  const std::string two = file[headers[1]].substr(22, 1);
  EXPECT_NE(one, two);
  // Each dump's own thread is the other dumper or the parked thread; the parked thread appears
  // once in each half.
  const std::string threadLine = "  thread " + std::to_string(parked.id()) + " stack parked";
  EXPECT_EQ(std::count(file.begin() + static_cast<ptrdiff_t>(headers[0]),
                       file.begin() + static_cast<ptrdiff_t>(headers[1]), threadLine),
            1);
  EXPECT_EQ(std::count(file.begin() + static_cast<ptrdiff_t>(headers[1]), file.end(), threadLine), 1);
}

TEST(ThreadStacks, UnderWineOnlyOneWarningAndNoFile) {
  const fs::path folder = movratest::TempFolder("stacks_wine");
  const fs::path before = fs::current_path();
  fs::current_path(folder);
  const size_t first = jovstandin::HostLogLines().size();
  LogThreadStacks("renderer wait over 20 s");
  fs::current_path(before);
  EXPECT_EQ(HostLinesFrom(first),
            std::vector<std::string>{
                "warning: movra: renderer wait over 20 s (thread stacks not written under Wine)"});
  EXPECT_FALSE(fs::exists(folder / "movra_stacks.txt"));
}

TEST(ThreadStacks, FrameTextNamesTheModule) {
  const std::string inside =
      StackFrameText(reinterpret_cast<uint64_t>(&CaptureThreadStacks) + 1);
  EXPECT_EQ(inside.rfind("diagnostics_test.exe", 0), 0u) << inside;
  EXPECT_EQ(StackFrameText(0x10), "?+0x10");
}

// ---- Busy threads ----

std::string BusyLineOf(const std::vector<std::string>& lines) {
  for (const std::string& line : lines)
    if (line.rfind("info: perf: busy threads (", 0) == 0) return line;
  return {};
}

TEST(BusyThreads, ASpinningThreadIsListedAndAnIdleOneIsNot) {
  std::atomic<bool> stop{false};
  std::atomic<bool> started{false};
  std::atomic<uint32_t> spinnerId{0}, idleId{0};
  HANDLE idleRelease = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread idle([&] {
    NameThisThread(L"busy idle");
    idleId = GetCurrentThreadId();
    WaitForSingleObject(idleRelease, INFINITE);
  });
  std::thread spinner([&] {
    NameThisThread(L"busy spinner");
    spinnerId = GetCurrentThreadId();
    started = true;
    while (!stop.load()) {
    }
  });
  while (!started.load() || idleId.load() == 0) std::this_thread::yield();

  LogBusyThreads(1.0);
  // The window given is what the shares are taken over: measure the spinner's own time for it.
  std::vector<ProcessThreadTime> times;
  auto spinnerTime = [&] {
    ListProcessThreadTimes(times);
    for (const ProcessThreadTime& t : times)
      if (t.id == spinnerId.load()) return t.cpuTime;
    return uint64_t{0};
  };
  const uint64_t from = spinnerTime();
  while (spinnerTime() - from < 2'000'000) std::this_thread::yield();  // 200 ms of processor
  const size_t first = jovstandin::HostLogLines().size();
  LogBusyThreads(1.0);
  stop = true;
  SetEvent(idleRelease);
  spinner.join();
  idle.join();
  CloseHandle(idleRelease);

  const std::string line = BusyLineOf(HostLinesFrom(first));
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.rfind("info: perf: busy threads (1 s): ", 0), 0u) << line;
  EXPECT_NE(line.find("busy spinner " + std::to_string(spinnerId.load()) + " "), std::string::npos)
      << line;
  EXPECT_EQ(line.find("busy idle"), std::string::npos) << line;
}

// ---- Terminate handler ----

MOVRA_CHILD(ThrowsUncaught) {
  InstallTerminateHandler();
  InstallTerminateHandler();
  std::thread([] { throw std::runtime_error("frame slot lost"); }).join();
  return 0;
}

MOVRA_CHILD(TerminatesWithoutException) {
  InstallTerminateHandler();
  std::terminate();
}

MOVRA_CHILD(ThrowsAnInt) {
  InstallTerminateHandler();
  std::thread([] { throw 7; }).join();
  return 0;
}

TEST(TerminateHandler, LogsTheLineAndEnds) {
  struct Case {
    const char* child;
    const char* line;
  };
  for (const Case& c : {Case{"ThrowsUncaught", "CRASH: std::terminate (frame slot lost): "},
                        Case{"TerminatesWithoutException", "CRASH: std::terminate (?): "},
                        Case{"ThrowsAnInt", "CRASH: std::terminate (?): "}}) {
    SCOPED_TRACE(c.child);
    const movratest::ChildResult result = movratest::RunChild(c.child);
    EXPECT_NE(result.exitCode, 0);
    const std::vector<std::string> lines = movratest::Lines(result.err);
    const bool found = std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      const size_t stamp = l.find("] ");
      return stamp != std::string::npos && l.substr(stamp + 2) == c.line;
    });
    EXPECT_TRUE(found) << result.err;
  }
}

}  // namespace
}  // namespace quab2gpu
