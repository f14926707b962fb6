// The frame end at a swap packet: its route to the renderer or the draw worker, pacing to the
// frame-rate cap on a fake clock, the swap log, and the hang watchdog, whose thread lives for
// the whole process and so runs in child processes, one turn at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "common/config.h"
#include "command_processor/downstream.h"
#include "command_processor/draw_context.h"
#include "command_processor/frame_end.h"
#include "common/guest_memory.h"
#include "common/host_table.h"
#include "jovruntime/standin.h"
#include "common/log.h"
#include "command_processor/pm4_executor.h"
#include "platform/display.h"
#include "command_processor/renderer_entries.h"
#include "support/child_process.h"
#include "support/log_text.h"
#include "support/fake_clock.h"
#include "support/pm4_builder.h"
#include "common/switches.h"
#include "command_processor/texture_census.h"

namespace quab2gpu {
namespace {

using movratest::Text;
using movratest::Message;
using movratest::MessagesWithPrefix;

using movratest::FakeClock;
using movratest::Lines;
using movratest::RunChild;
using Texts = std::vector<std::string>;

constexpr uint32_t kNoCap = 2000000;  // above the largest cap that is paced
constexpr int64_t kMs = 1000000;

// The messages logged in this process after the watch was made.
class LogWatch {
 public:
  LogWatch() {
    static int marks = 0;
    marker_ = "test: frame-end mark " + std::to_string(++marks);
    LogPrintf("%s", marker_.c_str());
  }
  Texts Messages(const std::string& prefix) const {
    std::vector<std::string> lines = RecentLogLines(2000);
    auto mark = std::find_if(lines.begin(), lines.end(),
                             [&](const std::string& line) { return Message(line) == marker_; });
    if (mark == lines.end()) return {"(mark lost)"};
    return MessagesWithPrefix(std::vector<std::string>(mark + 1, lines.end()), prefix);
  }

 private:
  std::string marker_;
};

Texts Tagged(const std::string& out, const std::string& prefix) {
  Texts found;
  for (const std::string& line : Lines(out))
    if (line.rfind(prefix, 0) == 0) found.push_back(line.substr(prefix.size()));
  return found;
}

// ---- pacing on the fake clock ----

struct PacingRecord {
  std::vector<int64_t> sleepDeadlines;
  std::vector<int64_t> spins;
};

PacingRecord& Paced() {
  static PacingRecord record;
  return record;
}

// A precise sleep that returns exactly at the deadline of the fake clock.
void FakeSleepUntil(int64_t deadline, int64_t spinMicros) {
  Paced().sleepDeadlines.push_back(deadline);
  Paced().spins.push_back(spinMicros);
  if (FakeClock::Now() < deadline) FakeClock::Now() = deadline;
}

// The watchdog thread that the first paced swap starts must not move the fake clock.
void ParkWatchdog(uint32_t) {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

class Pacing : public testing::Test {
 protected:
  void SetUp() override {
    savedCap_ = GetConfig().frameRateCap;
    savedVsync_ = GetConfig().vsync;
    InstallFrameEndWaits(
        FrameEndWaits{.sleepUntil = FakeSleepUntil, .watchdogSleepMs = ParkWatchdog});
    Paced() = PacingRecord{};
    SetFrameCap(60, false);
  }
  void TearDown() override {
    SetSwitch("MOVRA_COARSE_SLEEP", false);
    OverrideMonitorRefreshRate(0);
    GetConfig().frameRateCap = savedCap_;
    GetConfig().vsync = savedVsync_;
    InstallRenderer(DefaultRenderer());
    InstallDownstream(DefaultDownstream());
    // The watchdog stays parked: once the first paced swap started it, it never leaves its pause.
    InstallFrameEndWaits(FrameEndWaits{.sleepUntil = SystemFrameEndWaits().sleepUntil,
                                       .watchdogSleepMs = ParkWatchdog});
  }

  // One swap after `workNs` of frame work; returns the fake time at which the command processor
  // goes on.
  int64_t Swap(int64_t workNs = 0) {
    FakeClock::Advance(workNs);
    PaceSwap(++frame_);
    return FakeClock::Now();
  }

  // The spacing of `count` swaps, each after `workNs` of work, from a first swap that takes up
  // whatever schedule an earlier case left.
  std::vector<int64_t> Gaps(int count, int64_t workNs = 0) {
    std::vector<int64_t> gaps;
    int64_t last = Swap();
    for (int i = 0; i < count; ++i) {
      int64_t now = Swap(workNs);
      gaps.push_back(now - last);
      last = now;
    }
    return gaps;
  }

  FakeClock clock_;
  DrawContext context_;       // the test thread's, standing in for the command processor's
  uint64_t frame_ = 1000001;  // clear of the swap log's powers of two

 private:
  uint32_t savedCap_ = 60;
  uint8_t savedVsync_ = 1;
};

struct CapCase {
  const char* what;
  uint32_t cap;
  bool vsync;
  uint32_t displayHz;  // 0: not asked
  int64_t periodUs;
};

TEST_F(Pacing, SwapsAreSpacedByTheCapsPeriod) {
  const CapCase cases[] = {
      {"60 fps", 60, false, 0, 16666},
      {"20 fps is raised to 30", 20, false, 0, 33333},
      {"0 is raised to 30", 0, false, 0, 33333},
      {"144 fps", 144, false, 0, 6944},
      {"1000 fps", 1000, false, 0, 1000},
      {"the largest paced cap", 1000000, false, 0, 1},
      {"vsync on a 50 Hz display", 60, true, 50, 20000},
      {"vsync on a 144 Hz display keeps the cap", 60, true, 144, 16666},
      {"vsync off ignores the display", 60, false, 50, 16666},
  };
  for (const CapCase& c : cases) {
    SCOPED_TRACE(c.what);
    OverrideMonitorRefreshRate(c.displayHz);
    SetFrameCap(c.cap, c.vsync);
    // Work shorter than every period here: the sleep makes up the rest.
    const int64_t work = std::min<int64_t>(500000, c.periodUs * 1000 / 2);
    for (int64_t gap : Gaps(5, work)) EXPECT_EQ(gap, c.periodUs * 1000);
  }
}

TEST_F(Pacing, SleepsToAbsoluteDeadlinesWithTheSpinMargin) {
  int64_t start = Swap();
  Paced() = PacingRecord{};
  for (int i = 1; i <= 4; ++i) Swap(3 * kMs);
  ASSERT_EQ(Paced().sleepDeadlines.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(Paced().sleepDeadlines[i], start + (i + 1) * 16666000) << "swap " << i + 1;
    EXPECT_EQ(Paced().spins[i], 300);
  }
}

TEST_F(Pacing, LateFrameMovesTheScheduleInsteadOfHurryingTheNext) {
  Swap();
  const int64_t onTime = Swap();
  Paced() = PacingRecord{};
  const int64_t late = Swap(50 * kMs);
  EXPECT_EQ(late, onTime + 50 * kMs) << "a late swap goes on at once";
  EXPECT_TRUE(Paced().sleepDeadlines.empty());
  EXPECT_EQ(Swap(), late + 16666000) << "the next frame gets a whole period after the late one";
  EXPECT_EQ(Swap(), late + 2 * 16666000);
}

TEST_F(Pacing, CapsAboveAMillionAreNotPaced) {
  SetFrameCap(kNoCap, false);
  Swap();
  Paced() = PacingRecord{};
  const int64_t start = FakeClock::Now();
  for (int i = 0; i < 5; ++i) Swap();
  EXPECT_EQ(FakeClock::Now(), start);
  EXPECT_TRUE(Paced().sleepDeadlines.empty());
}

TEST_F(Pacing, SetFrameCapTakesOverFromTheNextSwap) {
  Swap();
  const int64_t before = Swap();
  SetFrameCap(120, false);
  // The swap already scheduled keeps its deadline; the ones after it follow the new cap.
  const int64_t scheduled = Swap();
  const int64_t next = Swap();
  EXPECT_EQ(scheduled - before, 16666000);
  EXPECT_EQ(next - scheduled, 8333000);
  SetFrameCap(40, false);
  EXPECT_EQ(Gaps(3), (std::vector<int64_t>{25000000, 25000000, 25000000}));
}

TEST_F(Pacing, CoarseSleepKeepsTheScheduleWithinAMillisecond) {
  SetSwitch("MOVRA_COARSE_SLEEP", true);
  Swap();
  Paced() = PacingRecord{};
  // A late swap does not sleep: the schedule then starts exactly at it.
  const int64_t start = Swap(50 * kMs);
  for (int i = 1; i <= 20; ++i) {
    const int64_t now = Swap(2 * kMs);
    const int64_t scheduled = start + i * 16666000;
    EXPECT_GE(now, scheduled) << "swap " << i;
    EXPECT_LT(now, scheduled + kMs) << "swap " << i << ": the overshoot must not build up";
  }
  EXPECT_TRUE(Paced().sleepDeadlines.empty()) << "no precise sleep with the switch on";
}

TEST_F(Pacing, SwapsAreLoggedAtPowersOfTwoAndEverySixtieth) {
  SetFrameCap(kNoCap, false);
  LogWatch watch;
  for (uint64_t frame = 1; frame <= 130; ++frame) PaceSwap(frame);
  EXPECT_EQ(watch.Messages("gpu: swap #"),
            (Texts{"gpu: swap #1", "gpu: swap #2", "gpu: swap #4", "gpu: swap #8",
                   "gpu: swap #16", "gpu: swap #32", "gpu: swap #60", "gpu: swap #64",
                   "gpu: swap #120", "gpu: swap #128"}));
}

// ---- the frame end's route ----

Texts& Calls() {
  static Texts calls;
  return calls;
}

bool& WorkerRuns() {
  static bool runs = false;
  return runs;
}

void RecordRoutes() {
  Calls().clear();
  CpDownstream down = Downstream();
  down.flushSegments = [] { Calls().push_back("flush"); };
  down.drawWorkerRunning = [] { return WorkerRuns(); };
  down.putWorkerRecord = [](uint32_t type, uint32_t lead, const uint32_t* words, uint32_t count) {
    std::string call = Text("record %u lead %X words", type, lead);
    for (uint32_t i = 0; i < count; ++i) call += Text(" %X", words[i]);
    Calls().push_back(call);
  };
  InstallDownstream(down);
  InstallRenderer(RendererEntries{
      .swapFrame = [](DrawContext&, uint64_t frame, uint32_t frontBuffer) {
        Calls().push_back(
            Text("swap %llX %X", static_cast<unsigned long long>(frame), frontBuffer));
      },
  });
}

struct RouteCase {
  const char* what;
  bool workerRuns;
  uint64_t frame;
  Texts calls;
};

TEST_F(Pacing, FrameEndGoesToTheDrawWorkerWhenItRunsElseToTheRenderer) {
  if (TextureViewMode()) GTEST_SKIP() << "run without MOVRA_TEXVIEW";
  const RouteCase cases[] = {
      {"no worker", false, 0x123456789ull, {"flush", "swap 123456789 1FFFF000"}},
      {"worker", true, 0x123456789ull, {"flush", "record 4 lead 23456789 words 1 1FFFF000"}},
      {"worker, first frame", true, 1, {"flush", "record 4 lead 1 words 0 1FFFF000"}},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.what);
    RecordRoutes();
    WorkerRuns() = c.workerRuns;
    EndFrameAtSwap(context_, c.frame, 0x1FFFF000);
    EXPECT_EQ(Calls(), c.calls);
  }
}

TEST_F(Pacing, SwapPacketEndsAndPacesTheFrameOnceInstalled) {
  if (TextureViewMode()) GTEST_SKIP() << "run without MOVRA_TEXVIEW";
  SetGuestBase(jovstandin::Dispatcher()->memory()->virtual_membase());
  InstallDownstream(CpDownstream{.endFrameAtSwap = EndFrameAtSwap, .paceSwap = PaceSwap});
  Calls().clear();
  InstallRenderer(RendererEntries{
      .swapFrame = [](DrawContext&, uint64_t frame, uint32_t frontBuffer) {
        Calls().push_back(Text("swap +%llu %X",
                               static_cast<unsigned long long>(frame - SwapCount()), frontBuffer));
      },
  });
  constexpr uint32_t kPackets = 0xA0100000;
  const std::vector<uint32_t> swap =
      movratest::pm4::Stream().Command(0x64, {0x53574150, 0xABCDE123}).words;
  movratest::pm4::StoreBig(GuestBase(), kPackets, swap);

  ExecutePacket(context_, kPackets);
  const int64_t first = FakeClock::Now();
  ExecutePacket(context_, kPackets);
  ExecutePacket(context_, kPackets);
  EXPECT_EQ(Calls(), (Texts{"swap +0 BCDE000", "swap +0 BCDE000", "swap +0 BCDE000"}))
      << "the swap count, and w2 & 0x1FFFF000";
  EXPECT_EQ(FakeClock::Now() - first, 2 * 16666000) << "paced at 60 fps";
}

// ---- the hang watchdog, one turn at a time ----

// Lets the watchdog thread through its pause one turn at a time.
struct TurnGate {
  std::mutex lock;
  std::condition_variable changed;
  uint64_t arrivals = 0;  // pauses begun
  uint64_t releases = 0;  // pauses allowed to end
  std::vector<uint32_t> pauses;
  Texts dumps;
  int turn = 0;
};

TurnGate& Gate() {
  static TurnGate* gate = new TurnGate;  // the watchdog waits in it while the child exits
  return *gate;
}

void GatedPause(uint32_t ms) {
  TurnGate& gate = Gate();
  std::unique_lock<std::mutex> hold(gate.lock);
  gate.pauses.push_back(ms);
  const uint64_t mine = ++gate.arrivals;
  gate.changed.notify_all();
  gate.changed.wait(hold, [&] { return gate.releases >= mine; });
}

// One second of the watchdog: returns when its turn is done and it pauses again.
void WatchdogTurn() {
  TurnGate& gate = Gate();
  std::unique_lock<std::mutex> hold(gate.lock);
  gate.changed.wait(hold, [&] { return gate.arrivals > gate.releases; });
  ++gate.turn;
  ++gate.releases;
  gate.changed.notify_all();
  gate.changed.wait(hold, [&] { return gate.arrivals > gate.releases; });
}

void RecordDump(const char* reason) {
  // Called on the watchdog's turn, which the test thread waits out under the gate's lock.
  Gate().dumps.push_back(Text("%d %s", Gate().turn, reason));
}

struct Phase {
  uint32_t swapsPerSecond;
  uint32_t seconds;
};

struct WatchCase {
  const char* name;
  std::vector<Phase> phases;
  bool hostDumps;
  Texts dumps;  // "turn reason"
  Texts logged;
};

const std::vector<WatchCase>& WatchCases() {
  static const std::vector<WatchCase> cases = {
      {"stopped_after_700",
       {{70, 10}, {0, 20}},
       true,
       {"14 no swap for 4 s"},
       {"hang: no VdSwap for 4 s (last #700)"}},
      {"stopped_resumed_stopped",
       {{70, 10}, {0, 10}, {60, 5}, {0, 10}},
       true,
       {"14 no swap for 4 s", "29 no swap for 4 s"},
       {"hang: no VdSwap for 4 s (last #700)", "hang: no VdSwap for 4 s (last #1000)"}},
      {"short_stop", {{70, 10}, {0, 3}, {70, 5}}, true, {}, {}},
      {"stopped_after_500", {{50, 10}, {0, 30}}, true, {}, {}},
      {"no_dump_slot", {{70, 10}, {0, 20}}, false, {}, {}},
      {"slowed_to_one_per_second",
       {{100, 10}, {1, 20}},
       true,
       {"14 under 2 swaps/s for 4 s"},
       {"hang: under 2 swaps/s for 4 s (last #1004)"}},
      {"slow_again_after_30_per_second",
       {{100, 10}, {1, 10}, {30, 4}, {1, 10}},
       true,
       {"14 under 2 swaps/s for 4 s", "28 under 2 swaps/s for 4 s"},
       {"hang: under 2 swaps/s for 4 s (last #1004)",
        "hang: under 2 swaps/s for 4 s (last #1134)"}},
      {"still_slow_after_29_per_second",
       {{100, 10}, {1, 10}, {29, 6}, {1, 10}},
       true,
       {"14 under 2 swaps/s for 4 s"},
       {"hang: under 2 swaps/s for 4 s (last #1004)"}},
      {"crawling_before_600", {{50, 10}, {1, 20}}, true, {}, {}},
  };
  return cases;
}

MOVRA_CHILD(watchdog) {
  if (argc < 1) return 3;
  const WatchCase* found = nullptr;
  for (const WatchCase& c : WatchCases())
    if (c.name == std::string(argv[0])) found = &c;
  if (!found) return 4;
  InstallFrameEndWaits(FrameEndWaits{.sleepUntil = SleepUntil, .watchdogSleepMs = GatedPause});
  if (found->hostDumps) InstallHost({.logThreadStacks = RecordDump});
  SetFrameCap(kNoCap, false);

  uint64_t frame = 0;
  for (const Phase& phase : found->phases) {
    for (uint32_t second = 0; second < phase.seconds; ++second) {
      for (uint32_t i = 0; i < phase.swapsPerSecond; ++i) PaceSwap(++frame);
      WatchdogTurn();
    }
  }
  std::lock_guard<std::mutex> hold(Gate().lock);
  for (const std::string& dump : Gate().dumps) std::printf("dump %s\n", dump.c_str());
  std::sort(Gate().pauses.begin(), Gate().pauses.end());
  Gate().pauses.erase(std::unique(Gate().pauses.begin(), Gate().pauses.end()), Gate().pauses.end());
  for (uint32_t ms : Gate().pauses) std::printf("pause %u\n", ms);
  // The watchdog is still in its pause: no exit handlers.
  std::fflush(nullptr);
  std::_Exit(0);
}

TEST(HangWatchdog, ReportsStoppedAndCrawlingSwapsOncePerEpisode) {
  for (const WatchCase& c : WatchCases()) {
    SCOPED_TRACE(c.name);
    movratest::ChildResult child = RunChild("watchdog", {c.name});
    ASSERT_EQ(child.exitCode, 0) << child.err;
    EXPECT_EQ(Tagged(child.out, "dump "), c.dumps);
    EXPECT_EQ(MessagesWithPrefix(Lines(child.err), "hang: "), c.logged);
    EXPECT_EQ(Tagged(child.out, "pause "), (Texts{"1000"})) << "one turn a second";
  }
}

}  // namespace
}  // namespace quab2gpu
