// The guest's interrupt callback, the vertical-blank rate and thread, and the clock's waits.
// Whatever starts the guest threads, reads the environment once or follows the host's video
// mode runs in a child process: those threads and settings last for the whole process.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "common/config.h"
#include "common/guest_memory.h"
#include "common/host_table.h"
#include "shell/host_callbacks.h"
#include "command_processor/interrupts.h"
#include "jovruntime/standin.h"
#include "common/log.h"
#include "common/stop_signal.h"
#include "command_processor/register_file.h"
#include "platform/display.h"
#include "support/child_process.h"

namespace quab2gpu {
namespace {

using jov::runtime::PPCContext;
using movratest::Lines;
using movratest::RunChild;

// Keys under which the recording routines are registered. The two differ so that a delivery or a
// log line shows which callback was the target at the time.
constexpr uint32_t kRoutine = 0x82001000;
constexpr uint32_t kOtherRoutine = 0x82002000;

// The length test comes first because the unsigned subtraction would wrap for a text shorter than
// the tail. Log lines are compared by their ending, so whatever stands before the message doesn't
// matter.
bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

int CountLines(const std::string& text, const std::string& tail) {
  int n = 0;
  for (const std::string& line : Lines(text)) n += EndsWith(line, tail);
  return n;
}

// Takes the first line that begins with the name and an equals sign, so "cap" does not pick up
// "cap_after=50", and later lines with the same name are ignored. "(missing)" keeps an absent line
// apart from a value that is printed but empty, which first_target_starts_threads produces on
// purpose.
std::string Value(const std::string& out, const std::string& name) {
  for (const std::string& line : Lines(out))
    if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
  return "(missing)";
}

std::string LastLogLine() {
  std::vector<std::string> last = RecentLogLines(1);
  return last.empty() ? std::string() : last[0];
}

// Children that start guest threads end without running exit handlers: those threads are
// still inside the plug-in.
int EndChild() {
  // _Exit does not flush stdio buffers, so without this call the printed results could be lost
  // before the parent reads them.
  std::fflush(nullptr);
  std::_Exit(0);
}

void UseStandinHost() {
  SetGuestBase(jovstandin::Dispatcher()->memory()->virtual_membase());
  InstallHostCallbacks(jovstandin::Dispatcher(), jovstandin::Kernel());
}

// What the guest routine saw on each call.
struct Delivery {
  uint32_t routine;
  uint64_t args[2];
  // The count as passed, which may exceed the two arguments that are stored.
  size_t argCount;
  uint8_t processorByte;  // the thread block's byte at 0x10C
  uint8_t stateByte;      // context byte 289
  uint64_t word0, word4;
  // Kept only to compare addresses with the delivering thread's context; it is not dereferenced.
  const PPCContext* context;
  std::thread::id thread;
  // Read from SystemClock, the clock live_vblank also uses for its starting point, so the two can
  // be compared.
  int64_t atNs;
};

// Shared between the threads that run the guest routine and the child's main thread. The lock
// guards both lists, and changed is signalled after a delivery is added. Nothing clears the lists,
// so counts run from the start of the process.
struct Recorder {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Delivery> seen;
  std::vector<std::string> events;  // interruptEnter / routine / interruptLeave, in order
};

// The object is never destroyed, so guest threads that are still running can go on using it for as
// long as the process lives.
Recorder& Recorded() {
  static Recorder* recorder = new Recorder;
  return *recorder;
}

// Does not signal changed: waiters look only at the number of deliveries, not at the events.
void NoteEvent(std::string event) {
  std::lock_guard<std::mutex> hold(Recorded().lock);
  Recorded().events.push_back(std::move(event));
}

void InstallRecordingRoutine(uint32_t routine) {
  // The routine address is captured by value because the lambda is called long after this function
  // has returned.
  jovstandin::SetGuestRoutine(routine, [routine](PPCContext& context, const uint64_t* args,
                                                 size_t count) {
    // Zeroed first, so an argument the host did not pass reads as 0.
    Delivery d{};
    d.routine = routine;
    d.argCount = count;
    for (size_t i = 0; i < count && i < 2; ++i) d.args[i] = args[i];
    // The thread block belongs to the calling thread, so this byte has to be read here, during the
    // call; the child's main thread would see its own block.
    d.processorByte = *GuestPointer(CurrentThreadBlock() + 0x10C);
    d.stateByte = reinterpret_cast<const uint8_t*>(&context)[289];
    d.word0 = context.r[0];
    d.word4 = context.r[4];
    d.context = &context;
    d.thread = std::this_thread::get_id();
    d.atNs = SystemClock().nowNs();
    Recorder& r = Recorded();
    {
      // Both lists grow under one lock, so a thread that sees the delivery also finds its
      // "routine" event.
      std::lock_guard<std::mutex> hold(r.lock);
      r.seen.push_back(d);
      r.events.push_back("routine");
    }
    r.changed.notify_all();
  });
}

// Returns a copy of everything recorded so far, which can be more than count, or fewer if ten
// seconds pass first, so callers must check the size before indexing. Earlier deliveries count
// too: asking for 5 after 4 have been seen waits for one more.
std::vector<Delivery> WaitForDeliveries(size_t count) {
  Recorder& r = Recorded();
  std::unique_lock<std::mutex> hold(r.lock);
  r.changed.wait_for(hold, std::chrono::seconds(10), [&] { return r.seen.size() >= count; });
  return r.seen;
}

std::string ThreadNames() {
  std::string joined;
  for (const std::string& name : jovstandin::GuestThreadNames())
    joined += (joined.empty() ? "" : ",") + name;
  return joined;
}

// ---- children ----

MOVRA_CHILD(first_target_starts_threads) {
  UseStandinHost();
  // Printed before a target is set, to show that installing the host alone starts no guest thread.
  std::printf("before=%s\n", ThreadNames().c_str());
  SetInterruptTarget(kRoutine, 0xBEEF);
  std::printf("first=%s\n", ThreadNames().c_str());
  // Replacing the target must change the callback without starting a second pair of threads.
  SetInterruptTarget(kOtherRoutine, 0xF00D);
  std::printf("second=%s\n", ThreadNames().c_str());
  return EndChild();
}

MOVRA_CHILD(queued_interrupts) {
  UseStandinHost();
  InstallRecordingRoutine(kRoutine);
  InstallRecordingRoutine(kOtherRoutine);
  SetInterruptTarget(kRoutine, 0xBEEF);
  // Pairs of source and processor. The last equals the first, so merging or dropping repeats would
  // leave the child short of deliveries.
  const uint32_t queued[][2] = {{0, 2}, {1, 3}, {0, 1}, {0, 2}};
  for (const auto& q : queued) QueueInterrupt(q[0], q[1]);
  // The target may change only once these four have run; an entry still waiting could otherwise go
  // to the other routine and upset the expected list.
  WaitForDeliveries(4);
  SetInterruptTarget(kOtherRoutine, 0xF00D);
  QueueInterrupt(0, 2);
  std::vector<Delivery> all = WaitForDeliveries(5);
  for (const Delivery& d : all)
    std::printf("delivery=%08X %llu %llu %zu %u %s\n", d.routine,
                static_cast<unsigned long long>(d.args[0]), static_cast<unsigned long long>(d.args[1]),
                d.argCount, d.processorByte,
                d.thread == std::this_thread::get_id() ? "caller" : "other");
  // With no deliveries the lambda never runs, so all[0] is not touched and the result is 1. The
  // parent's comparison of the delivery list catches that case.
  bool oneThread = std::all_of(all.begin(), all.end(),
                               [&](const Delivery& d) { return d.thread == all[0].thread; });
  std::printf("one_thread=%d\n", oneThread ? 1 : 0);
  return EndChild();
}

// Carries what the guest thread finds after the delivery back to the child's main thread. The
// fields are written under the lock, and finished is the condition the main thread waits for.
struct GuestSide {
  std::mutex lock;
  std::condition_variable done;
  bool finished = false;
  uint8_t stateAfter = 0;
  uint8_t processorAfter = 0;
  const PPCContext* context = nullptr;
};

GuestSide& Guest() {
  static GuestSide* side = new GuestSide;
  return *side;
}

void DeliveringGuestThread(PPCContext& context) {
  // Bit 7 starts clear, so the FF seen afterwards (7F with 80 added) proves that the delivery sets
  // the bit and does not merely restore the old byte.
  reinterpret_cast<uint8_t*>(&context)[289] = 0x7F;  // the other bits must survive
  // Filler in both words, so the 1 and CAFE that the routine sees there must have been written by
  // the delivery.
  context.r[0] = 0xDEAD;
  context.r[4] = 0xDEAD;
  DeliverInterrupt(1, 5, context);
  GuestSide& side = Guest();
  // Taken only after the delivery, so the lock is not held while the guest routine runs.
  std::lock_guard<std::mutex> hold(side.lock);
  side.stateAfter = reinterpret_cast<const uint8_t*>(&context)[289];
  // Read on this thread, whose block the delivery marked. The expected 5 shows that the processor
  // byte keeps its new value after the callback.
  side.processorAfter = *GuestPointer(CurrentThreadBlock() + 0x10C);
  side.context = &context;
  side.finished = true;
  side.done.notify_all();
}

MOVRA_CHILD(deliver_on_guest_thread) {
  UseStandinHost();
  Host host = GetHost();
  host.interruptEnter = [](uint32_t cpu) { NoteEvent("enter " + std::to_string(cpu)); };
  host.interruptLeave = [] { NoteEvent("leave"); };
  InstallHost(host);
  InstallRecordingRoutine(kRoutine);
  // Nothing in this child queues an interrupt or starts the vertical-blank thread, so the one
  // delivery expected is the guest thread's own.
  SetInterruptTarget(kRoutine, 0xCAFE);
  CreateGuestThread("gpu test guest", DeliveringGuestThread);
  GuestSide& side = Guest();
  {
    // Once finished is seen under the lock, the fields written before it are visible to the
    // unlocked reads further down.
    std::unique_lock<std::mutex> hold(side.lock);
    side.done.wait_for(hold, std::chrono::seconds(10), [&] { return side.finished; });
  }
  std::vector<Delivery> seen = WaitForDeliveries(1);
  // The parent then finds "(missing)" for the values it compares, so the test fails on those even
  // though the exit code is 0.
  if (seen.empty()) {
    std::printf("delivered=0\n");
    return EndChild();
  }
  const Delivery& d = seen[0];
  std::printf("during=%u %02X %llX %llX\n", d.processorByte, d.stateByte,
              static_cast<unsigned long long>(d.word0), static_cast<unsigned long long>(d.word4));
  std::printf("args=%zu %llX %llX\n", d.argCount, static_cast<unsigned long long>(d.args[0]),
              static_cast<unsigned long long>(d.args[1]));
  std::printf("after=%u %02X\n", side.processorAfter, side.stateAfter);
  std::printf("same_context=%d\n", d.context == side.context ? 1 : 0);
  std::string events;
  for (const std::string& e : Recorded().events) events += (events.empty() ? "" : ",") + e;
  std::printf("events=%s\n", events.c_str());
  return EndChild();
}

// The vertical-blank thread as StartGpu starts it, seen by the guest's callback.
MOVRA_CHILD(live_vblank) {
  UseStandinHost();
  // Set before the thread starts, so its first period already follows this cap: twice 60 is 120
  // Hz, and 1,000,000 / 120 gives 8333 µs.
  GetConfig().vsync = 0;
  GetConfig().frameRateCap = 60;  // 120 Hz: 8333 µs
  // Taken before the thread starts, so deadlines counted from here can't be later than the
  // thread's own, and an honest delivery is never counted as early.
  const int64_t before = SystemClock().nowNs();
  StartVblankThread();
  std::printf("preset=%08X\n", ReadRegister(0x1961));
  // The routine has to be registered before it becomes the target, since vertical blanks are
  // already running.
  InstallRecordingRoutine(kRoutine);
  SetInterruptTarget(kRoutine, 0xBEEF);
  // The first entries may have queued up before the interrupt thread ran; they come in a burst.
  constexpr size_t kSkip = 4, kPeriods = 24;
  // 4 + 24 + 1 = 29 deliveries, about a quarter of a second at 8333 µs each, far inside the
  // ten-second wait.
  std::vector<Delivery> seen = WaitForDeliveries(kSkip + kPeriods + 1);
  if (seen.size() < kSkip + kPeriods + 1) {
    std::printf("delivered=%zu\n", seen.size());
    return EndChild();
  }
  bool allVblank = std::all_of(seen.begin(), seen.end(), [](const Delivery& d) {
    return d.args[0] == 0 && d.args[1] == 0xBEEF && d.processorByte == 2;
  });
  std::printf("all_vblank=%d\n", allVblank ? 1 : 0);
  // Absolute deadlines from the thread's start: the k-th vertical blank comes k periods after
  // it at the earliest, however late the ones before it were.
  size_t early = 0;
  // The bound is in nanoseconds: delivery 0 may not come before 8.333 ms, delivery 1 not before
  // 16.666 ms. Late deliveries pass, since only early ones are counted.
  for (size_t k = 0; k < seen.size(); ++k)
    early += seen[k].atNs < before + static_cast<int64_t>(k + 1) * 8333000 ? 1 : 0;
  std::printf("early=%zu\n", early);
  return EndChild();
}

MOVRA_CHILD(frame_cap_log) {
  Config& config = GetConfig();
  config.vsync = 1;
  config.frameRateCap = 60;
  OverrideMonitorRefreshRate(50);
  // Asked three times with the same settings, so that the parent can check that the log line
  // appears only once.
  for (int i = 0; i < 3; ++i) std::printf("cap=%u\n", EffectiveFrameCap());
  std::printf("period=%lld\n", static_cast<long long>(NextVblankPeriodUs()));
  // Two settings change at once: without vsync the 50 Hz display no longer limits the cap, and 400
  // doubled is held at 720 Hz, giving 1388 µs.
  config.vsync = 0;
  config.frameRateCap = 400;
  std::printf("cap_after=%u\n", EffectiveFrameCap());
  std::printf("period_after=%lld\n", static_cast<long long>(NextVblankPeriodUs()));
  // An ordinary return is enough because this child sets no interrupt target and starts no
  // threads.
  return 0;
}

MOVRA_CHILD(vblank_hz_override) {
  // No rate has been reported yet, so this period comes from the environment when it holds a rate.
  std::printf("before=%lld\n", static_cast<long long>(NextVblankPeriodUs()));
  SetVblankRate(59.94);
  std::printf("after=%lld\n", static_cast<long long>(NextVblankPeriodUs()));
  return 0;
}

// Polls for up to 400 steps of 10 ms, about four seconds, and returns early on a match. A period
// that came and went between two polls would be missed, so each rate must stay in place until this
// returns.
bool WaitForPeriod(int64_t period) {
  for (int i = 0; i < 400 && VblankPeriodUs() != period; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return VblankPeriodUs() == period;
}

MOVRA_CHILD(rate_watcher) {
  // Set before the watcher starts, so the first rate it can read is already 59.94 Hz.
  jovstandin::SetRefreshRate(59.94f);
  StopSignal stop;
  // std::thread copies its arguments, so std::ref is needed for the watcher to see the same signal
  // that is stopped below.
  std::thread watcher(VblankRateWatcher, std::ref(stop));
  std::printf("first=%d\n", WaitForPeriod(16683) ? 1 : 0);
  jovstandin::SetRefreshRate(0.0f);
  std::printf("zero=%d\n", WaitForPeriod(41666) ? 1 : 0);
  jovstandin::SetRefreshRate(2000.0f);
  std::printf("high=%d\n", WaitForPeriod(1000) ? 1 : 0);
  // Must come before the join, which would otherwise wait for a watcher that has not been told to
  // end. The signal is a local and has to outlive that thread.
  stop.Stop();
  watcher.join();
  return EndChild();
}

// ---- interrupt target and delivery ----

TEST(InterruptTarget, FirstCallStartsTheIrqThreadThenTheCommandProcessor) {
  movratest::ChildResult child = RunChild("first_target_starts_threads");
  ASSERT_EQ(child.exitCode, 0) << child.err;
  // The line must be there with nothing after the equals sign; a child that never printed it would
  // give "(missing)" and fail.
  EXPECT_EQ(Value(child.out, "before"), "");
  EXPECT_EQ(Value(child.out, "first"), "gpu vblank irq,gpu command processor");
  EXPECT_EQ(Value(child.out, "second"), "gpu vblank irq,gpu command processor");
  EXPECT_EQ(CountLines(child.err, "gpu: interrupt callback 82001000 data 0000BEEF"), 1) << child.err;
  EXPECT_EQ(CountLines(child.err, "gpu: interrupt callback 82002000 data 0000F00D"), 1) << child.err;
}

TEST(InterruptTarget, QueuedInterruptsReachTheCurrentCallbackInOrderOnTheIrqThread) {
  movratest::ChildResult child = RunChild("queued_interrupts");
  ASSERT_EQ(child.exitCode, 0) << child.err;
  std::vector<std::string> deliveries;
  // Value would return only the first delivery, so the lines are gathered here; 9 is the length of
  // "delivery=".
  for (const std::string& line : Lines(child.out))
    if (line.rfind("delivery=", 0) == 0) deliveries.push_back(line.substr(9));
  // routine, source, data, argument count, processor byte, thread
  const std::vector<std::string> expected = {
      "82001000 0 48879 2 2 other", "82001000 1 48879 2 3 other", "82001000 0 48879 2 1 other",
      "82001000 0 48879 2 2 other", "82002000 0 61453 2 2 other",
  };
  EXPECT_EQ(deliveries, expected) << child.err;
  EXPECT_EQ(Value(child.out, "one_thread"), "1");
}

TEST(InterruptTarget, DeliveryMarksThreadBlockAndContextAroundTheCallback) {
  movratest::ChildResult child = RunChild("deliver_on_guest_thread");
  ASSERT_EQ(child.exitCode, 0) << child.err;
  // Processor byte 5; bit 7 of byte 289 clear during the call, set again after; source in
  // word 0 and the callback data in word 4, which the host passes as the two arguments.
  EXPECT_EQ(Value(child.out, "during"), "5 7F 1 CAFE") << child.err;
  EXPECT_EQ(Value(child.out, "args"), "2 1 CAFE");
  EXPECT_EQ(Value(child.out, "after"), "5 FF");
  EXPECT_EQ(Value(child.out, "same_context"), "1");
  EXPECT_EQ(Value(child.out, "events"), "enter 5,routine,leave");
}

// ---- vertical blank ----

TEST(VblankThread, DeliversSourceZeroToProcessorTwoOnASteadySchedule) {
  // Each setting needs a child of its own, since the environment is read once per process.
  for (bool coarse : {false, true}) {
    movratest::EnvChanges env = {{"MOVRA_VBLANK_HZ", std::nullopt}};
    env.push_back({"MOVRA_COARSE_SLEEP", coarse ? std::optional<std::string>("1") : std::nullopt});
    movratest::ChildResult child = RunChild("live_vblank", {}, env);
    ASSERT_EQ(child.exitCode, 0) << child.err;
    EXPECT_EQ(Value(child.out, "preset"), "050002D0");
    EXPECT_EQ(Value(child.out, "all_vblank"), "1") << child.out;
    // How steady the rate is under load is a figure for the clock benchmark, not a test.
    EXPECT_EQ(Value(child.out, "early"), "0") << (coarse ? "coarse" : "timer");
  }
}

// These cases run in the test process itself, so the configuration, the display override and the
// reported rate are put back afterwards for the tests that follow.
class VblankRateTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(std::getenv("MOVRA_VBLANK_HZ"), nullptr) << "the case assumes no override";
    saved_ = GetConfig();
    // A reported rate would take the place of the frame cap's, so it is cleared before each case.
    SetVblankRate(0);
  }
  void TearDown() override {
    GetConfig() = saved_;
    OverrideMonitorRefreshRate(0);
    SetVblankRate(0);
  }

 private:
  Config saved_;
};

TEST_F(VblankRateTest, TwiceTheFrameCapWithinTheLimits) {
  // The cap is raised to at least 30 and, with vsync, lowered to the display's rate; twice that is
  // held between 120 and 720 Hz, and the period is cut to whole microseconds. For {144, true, 120}
  // the cap becomes 120, the rate 240 Hz and the period 1,000,000 / 240 = 4166. Without vsync the
  // display column has no effect.
  const struct {
    uint32_t cap;
    bool vsync;
    uint32_t display;
    uint32_t effectiveCap;
    int64_t periodUs;
  } cases[] = {
      {60, false, 60, 60, 8333},     // 120 Hz
      {400, false, 60, 400, 1388},   // 800 Hz held at 720
      {30, false, 60, 30, 8333},     // 60 Hz raised to 120
      {12, false, 60, 30, 8333},     // the cap itself is at least 30
      {60, true, 50, 50, 8333},      // the display's 50 Hz, 100 raised to 120
      {144, true, 120, 120, 4166},   // 240 Hz
      {1000, true, 240, 240, 2083},  // 480 Hz
      {100, true, 144, 100, 5000},   // vsync only ever lowers the cap
      {1000, false, 60, 1000, 1388},
  };
  for (const auto& c : cases) {
    GetConfig().frameRateCap = c.cap;
    GetConfig().vsync = c.vsync;
    OverrideMonitorRefreshRate(c.display);
    EXPECT_EQ(EffectiveFrameCap(), c.effectiveCap) << c.cap << " vsync " << c.vsync;
    EXPECT_EQ(NextVblankPeriodUs(), c.periodUs) << c.cap << " vsync " << c.vsync;
  }
}

TEST(FrameCap, LineLoggedOnceForEachNewCap) {
  movratest::ChildResult child = RunChild("frame_cap_log", {}, {{"MOVRA_VBLANK_HZ", std::nullopt}});
  ASSERT_EQ(child.exitCode, 0) << child.err;
  EXPECT_EQ(Value(child.out, "cap"), "50");
  EXPECT_EQ(Value(child.out, "period"), "8333");
  EXPECT_EQ(Value(child.out, "cap_after"), "400");
  EXPECT_EQ(Value(child.out, "period_after"), "1388");
  // One line in all, although the child asks for the cap three times and then for the period.
  EXPECT_EQ(CountLines(child.err, "gpu: frame cap 50 fps (max 60, vsync on)"), 1) << child.err;
  EXPECT_EQ(CountLines(child.err, "gpu: frame cap 400 fps (max 400, vsync off)"), 1) << child.err;
}

TEST(VblankRate, EnvironmentRateIsClampedAndYieldsToAReportedRate) {
  const struct {
    const char* hz;
    const char* periodUs;
  } cases[] = {
      {"10", "33333"},   // held at 30 Hz
      {"5000", "1000"},  // held at 1000 Hz
      {"240", "4166"},
      {"-7", "33333"},
  };
  // One child per rate, because a process keeps the first value it reads from the environment.
  for (const auto& c : cases) {
    movratest::ChildResult child = RunChild("vblank_hz_override", {}, {{"MOVRA_VBLANK_HZ", c.hz}});
    ASSERT_EQ(child.exitCode, 0) << child.err;
    EXPECT_EQ(Value(child.out, "before"), c.periodUs) << c.hz;
    // The same result for each row: 1,000,000 / 59.94 gives 16683 µs, whatever the environment
    // asked for.
    EXPECT_EQ(Value(child.out, "after"), "16683") << c.hz;
  }
}

TEST_F(VblankRateTest, PeriodFromARefreshRate) {
  // The order of the rows matters, since each starts from the rate the one before it left. 1000
  // after 2000 logs nothing because 2000 was already held at 1000, and -3 after 0 logs nothing
  // because it counts as 0. A period of 0 means that no rate is reported.
  const struct {
    double hz;
    int64_t periodUs;
    const char* logged;  // null: unchanged, nothing logged
  } cases[] = {
      {59.94, 16683, "gpu: vblank 59.94 Hz (0: Movra's own)"},
      {59.94, 16683, nullptr},
      {1.0, 41666, "gpu: vblank 24.00 Hz (0: Movra's own)"},  // at least 24 Hz
      {2000, 1000, "gpu: vblank 1000.00 Hz (0: Movra's own)"},
      {1000, 1000, nullptr},
      {0, 0, "gpu: vblank 0.00 Hz (0: Movra's own)"},
      {-3, 0, nullptr},
  };
  for (const auto& c : cases) {
    // A copy of the last line, so that a row without a message can show that nothing was added to
    // the log.
    std::string before = LastLogLine();
    SetVblankRate(c.hz);
    EXPECT_EQ(VblankPeriodUs(), c.periodUs) << c.hz;
    if (c.logged)
      EXPECT_TRUE(EndsWith(LastLogLine(), c.logged)) << c.hz << ": " << LastLogLine();
    else
      EXPECT_EQ(LastLogLine(), before) << c.hz;
  }
  // A reported rate replaces the frame cap's.
  GetConfig().frameRateCap = 400;
  GetConfig().vsync = 0;
  SetVblankRate(59.94);
  EXPECT_EQ(NextVblankPeriodUs(), 16683);
}

TEST(VblankRateWatcher, FollowsTheHostVideoModeWhileTheGpuRuns) {
  movratest::ChildResult child = RunChild("rate_watcher", {}, {{"MOVRA_VBLANK_HZ", std::nullopt}});
  ASSERT_EQ(child.exitCode, 0) << child.err;
  EXPECT_EQ(Value(child.out, "first"), "1") << child.err;
  EXPECT_EQ(Value(child.out, "zero"), "1");  // 0 Hz counts as 1, so 24 Hz
  EXPECT_EQ(Value(child.out, "high"), "1");
  EXPECT_EQ(CountLines(child.err, "gpu: vblank 59.94 Hz (0: Movra's own)"), 1) << child.err;
  EXPECT_EQ(CountLines(child.err, "gpu: vblank 24.00 Hz (0: Movra's own)"), 1);
  EXPECT_EQ(CountLines(child.err, "gpu: vblank 1000.00 Hz (0: Movra's own)"), 1);
}

TEST(VblankRateWatcher, ReturnsAtOnceWhenAlreadyStopped) {
  // Clears any rate an earlier test left, so the 0 checked at the end shows that the watcher set
  // none.
  SetVblankRate(0);
  StopSignal stop;
  stop.Stop();
  // Called on the test's own thread: a watcher that ignored the signal would hang here.
  VblankRateWatcher(stop);
  EXPECT_EQ(VblankPeriodUs(), 0);
}

// ---- clock ----
// Bounds that load cannot break: a wait ends at its deadline or later, and one clock's span lies
// within the other's around it. How late the waits end is for the clock benchmark.

TEST(Clock, NowNsIsMonotonicAndFollowsRealTime) {
  int64_t previous = NowNs();
  for (int i = 0; i < 100000; ++i) {
    int64_t now = NowNs();
    // Equal readings are allowed, because two calls can fall within one tick of the clock.
    ASSERT_GE(now, previous);
    previous = now;
  }
  using Wall = std::chrono::steady_clock;
  auto ns = [](Wall::duration d) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  };
  // Each clock is read between two readings of the other, so the spans nest.
  const Wall::time_point outerStart = Wall::now();
  const int64_t start = NowNs();
  const Wall::time_point innerStart = Wall::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const Wall::time_point innerEnd = Wall::now();
  const int64_t elapsed = NowNs() - start;
  const Wall::time_point outerEnd = Wall::now();
  constexpr int64_t kTickNs = 1000;  // either clock's resolution
  // One millisecond below the 20 ms sleep, as a floor that does not depend on the other clock's
  // readings.
  EXPECT_GE(elapsed, 19'000'000);
  EXPECT_GE(elapsed, ns(innerEnd - innerStart) - kTickNs);
  EXPECT_LE(elapsed, ns(outerEnd - outerStart) + kTickNs);
}

TEST(Clock, SleepUntilReturnsAtTheDeadlineOrLaterOnAnyThread) {
  auto check = [] {
    // Covers deadlines already past, due now, and less than a microsecond away. 150 µs is shorter
    // than the 200 µs passed as spinMicros while 2 ms is longer, so deadlines fall on both sides
    // of it.
    for (int64_t aheadNs : {-1'000'000, 0, 500, 150'000, 2'000'000, 5'000'000}) {
      for (int64_t spinMicros : {0, 200}) {
        const int64_t deadline = SystemClock().nowNs() + aheadNs;
        SleepUntil(deadline, spinMicros);
        // Within a microsecond of the deadline it returns at once.
        if (aheadNs >= 1000) {
          EXPECT_GE(SystemClock().nowNs(), deadline) << aheadNs;
        }
      }
    }
  };
  check();
  std::thread other(check);  // a thread of its own makes its own timer
  other.join();
}

}  // namespace
}  // namespace quab2gpu
