// Guest-memory writes ordered behind the renderer's fence. The renderer is played by a
// downstream whose fence the test holds back and releases.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "command_processor/downstream.h"
#include "command_processor/fence_writes.h"
#include "common/guest_memory.h"
#include "jovruntime/standin.h"
#include "common/log.h"
#include "support/fake_clock.h"
#include "support/child_process.h"

namespace quab2gpu {
namespace {

using movratest::Lines;
using movratest::RunChild;

// Guest physical addresses (seen at 0xA0000000 + address) in the stand-in's committed window.
constexpr uint32_t kPhysicalA = 0x01230000;
constexpr uint32_t kPhysicalB = 0x01230040;

uint32_t GuestWordAsStored(uint32_t offset) {
  uint32_t value;
  std::memcpy(&value, jovstandin::GuestPointer(offset), 4);
  return value;
}

std::vector<uint8_t> GuestBytes(uint32_t offset) {
  const uint8_t* p = jovstandin::GuestPointer(offset);
  return {p[0], p[1], p[2], p[3]};
}

void ClearGuestWord(uint32_t offset) { std::memset(jovstandin::GuestPointer(offset), 0, 4); }

// The renderer's queue fence: waits block until the test lets the fence reach their value.
struct Gpu {
  std::mutex lock;
  std::condition_variable changed;
  uint64_t reached = 0;
  struct Wait {
    uint64_t value;
    bool eventGiven;
    uint32_t storedA, storedB;  // the two test words when the wait began
  };
  std::vector<Wait> waits;
  std::vector<uint64_t> writebacks;
  std::vector<std::string> calls;  // the other downstream calls, in order
  uint64_t nextSignal = 0;
  std::vector<uint32_t> workerRecord;  // type, lead, count, words

  void Reach(uint64_t value) {
    {
      std::lock_guard<std::mutex> hold(lock);
      reached = value;
    }
    changed.notify_all();
  }
  void WaitForWaits(size_t count) {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait_for(hold, std::chrono::seconds(10), [&] { return waits.size() >= count; });
  }
};

Gpu& TheGpu() {
  static Gpu* gpu = new Gpu;
  return *gpu;
}

void InstallGpu(uint64_t reached) {
  Gpu& gpu = TheGpu();
  {
    std::lock_guard<std::mutex> hold(gpu.lock);
    gpu.reached = reached;
    gpu.waits.clear();
    gpu.writebacks.clear();
    gpu.calls.clear();
    gpu.workerRecord.clear();
  }
  CpDownstream d;
  d.waitFence = [](uint64_t value, void* event) {
    Gpu& gpu = TheGpu();
    std::unique_lock<std::mutex> hold(gpu.lock);
    gpu.waits.push_back({value, event != nullptr,
                         GuestWordAsStored(PhysicalOffset(kPhysicalA)),
                         GuestWordAsStored(PhysicalOffset(kPhysicalB))});
    gpu.changed.notify_all();
    gpu.changed.wait(hold, [&] { return gpu.reached >= value; });
  };
  d.drainWritebacks = [](uint64_t value) {
    std::lock_guard<std::mutex> hold(TheGpu().lock);
    TheGpu().writebacks.push_back(value);
  };
  d.signalFence = [] {
    std::lock_guard<std::mutex> hold(TheGpu().lock);
    TheGpu().calls.push_back("signal");
    return TheGpu().nextSignal;
  };
  d.flushSegments = [] {
    std::lock_guard<std::mutex> hold(TheGpu().lock);
    TheGpu().calls.push_back("flush");
  };
  InstallDownstream(d);
}

void UseGuestMemory() {
  SetGuestBase(jovstandin::Dispatcher()->memory()->virtual_membase());
  ClearGuestWord(PhysicalOffset(kPhysicalA));
  ClearGuestWord(PhysicalOffset(kPhysicalB));
}

class FenceWrites : public testing::Test {
 protected:
  void SetUp() override { UseGuestMemory(); }
  void TearDown() override {
    TheGpu().Reach(UINT64_MAX);
    DrainFenceWrites();
    InstallDownstream(DefaultDownstream());
  }
};

TEST_F(FenceWrites, UnfencedWriteOnAnEmptyQueueIsStoredBeforeItReturns) {
  InstallGpu(0);
  QueueFenceWrite(0, kPhysicalA | 2, 0x01020304, false);
  EXPECT_EQ(GuestBytes(PhysicalOffset(kPhysicalA)), (std::vector<uint8_t>{1, 2, 3, 4}));
  QueueFenceWrite(0, PhysicalOffset(kPhysicalB), 0x0A0B0C0D, true);
  EXPECT_EQ(GuestBytes(PhysicalOffset(kPhysicalB)), (std::vector<uint8_t>{10, 11, 12, 13}));
  // Stored here: the writer never saw them.
  EXPECT_TRUE(TheGpu().waits.empty());
  EXPECT_TRUE(TheGpu().writebacks.empty());
}

TEST_F(FenceWrites, UnfencedWriteBehindAFencedOneTakesItsFenceAndLandsAfterIt) {
  InstallGpu(5);
  QueueFenceWrite(7, kPhysicalA | 2, 0xAAAA0001, false);
  QueueFenceWrite(0, kPhysicalB | 2, 0xBBBB0002, false);
  TheGpu().WaitForWaits(1);
  EXPECT_EQ(GuestWordAsStored(PhysicalOffset(kPhysicalA)), 0u);
  EXPECT_EQ(GuestWordAsStored(PhysicalOffset(kPhysicalB)), 0u);

  TheGpu().Reach(7);
  DrainFenceWrites();
  std::lock_guard<std::mutex> hold(TheGpu().lock);
  ASSERT_EQ(TheGpu().waits.size(), 2u);
  EXPECT_EQ(TheGpu().waits[0].value, 7u);
  EXPECT_EQ(TheGpu().waits[1].value, 7u);  // inherited
  EXPECT_TRUE(TheGpu().waits[0].eventGiven);
  // When B's wait began, A was stored and B was not.
  EXPECT_EQ(TheGpu().waits[1].storedA, __builtin_bswap32(0xAAAA0001));
  EXPECT_EQ(TheGpu().waits[1].storedB, 0u);
  EXPECT_EQ(TheGpu().writebacks, (std::vector<uint64_t>{7, 7}));
  EXPECT_EQ(LoadGuestBig(PhysicalOffset(kPhysicalB)), 0xBBBB0002u);
}

TEST_F(FenceWrites, ByteOrderOfRawAndEndianModeWrites) {
  const uint32_t offset = PhysicalOffset(kPhysicalA);
  const struct {
    uint32_t address;
    bool raw;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {offset, true, {0x11, 0x22, 0x33, 0x44}},              // a guest offset, big-endian
      {kPhysicalA | 0, false, {0x44, 0x33, 0x22, 0x11}},     // mode 0: little-endian
      {kPhysicalA | 1, false, {0x33, 0x44, 0x11, 0x22}},     // bytes of each half swapped
      {kPhysicalA | 2, false, {0x11, 0x22, 0x33, 0x44}},     // big-endian
      {kPhysicalA | 3, false, {0x22, 0x11, 0x44, 0x33}},     // halves exchanged
      {0xE0000000 | kPhysicalA, false, {0x44, 0x33, 0x22, 0x11}},  // above 29 bits: ignored
  };
  for (uint64_t fence : {0, 3}) {
    for (const auto& c : cases) {
      InstallGpu(fence);
      ClearGuestWord(offset);
      QueueFenceWrite(fence, c.address, 0x11223344, c.raw);
      DrainFenceWrites();
      EXPECT_EQ(GuestBytes(offset), c.bytes) << std::hex << c.address << " fence " << fence;
    }
  }
}

TEST_F(FenceWrites, DrainReturnsOnceEveryQueuedWriteIsStored) {
  InstallGpu(0);
  DrainFenceWrites();  // empty: returns at once

  QueueFenceWrite(4, kPhysicalA | 2, 0x12345678, false);
  QueueFenceWrite(0, PhysicalOffset(kPhysicalB), 0x9ABCDEF0, true);
  std::atomic<bool> drained{false};
  uint32_t seenA = 0, seenB = 0;
  std::thread drainer([&] {
    DrainFenceWrites();
    seenA = LoadGuestBig(PhysicalOffset(kPhysicalA));
    seenB = LoadGuestBig(PhysicalOffset(kPhysicalB));
    drained = true;
  });
  TheGpu().WaitForWaits(1);
  // The write waits for its fence: once the drainer waits too, it cannot return before it.
  while (FenceDrainWaiters() == 0 && !drained) std::this_thread::yield();
  EXPECT_FALSE(drained);
  TheGpu().Reach(4);
  drainer.join();
  EXPECT_EQ(seenA, 0x12345678u);
  EXPECT_EQ(seenB, 0x9ABCDEF0u);
}

TEST_F(FenceWrites, WhileTheDrawWorkerRunsAMemoryWriteBecomesItsRecord) {
  InstallGpu(0);
  CpDownstream down = Downstream();
  down.drawWorkerRunning = [] { return true; };
  down.putWorkerRecord = [](uint32_t type, uint32_t lead, const uint32_t* words, uint32_t count) {
    std::lock_guard<std::mutex> hold(TheGpu().lock);
    TheGpu().calls.push_back("record");
    TheGpu().workerRecord = {type, lead, count};
    TheGpu().workerRecord.insert(TheGpu().workerRecord.end(), words, words + count);
  };
  InstallDownstream(down);
  WriteMemoryFenced(kPhysicalA | 2, 0xFEEDF00D);
  EXPECT_EQ(TheGpu().calls, (std::vector<std::string>{"flush", "record"}));
  EXPECT_EQ(TheGpu().workerRecord,
            (std::vector<uint32_t>{kRecordFencedWrite, kPhysicalA | 2, 1, 0xFEEDF00D}));
  EXPECT_EQ(GuestWordAsStored(PhysicalOffset(kPhysicalA)), 0u);
}

// Child: two writes queued behind a fence the GPU has not reached when the writer is told to
// stop; the GPU reaches it only then, so the stop must wait for the writer to store them.
MOVRA_CHILD(stop_writer) {
  UseGuestMemory();
  InstallGpu(0);
  QueueFenceWrite(5, kPhysicalA | 2, 0xA1A2A3A4, false);
  QueueFenceWrite(5, PhysicalOffset(kPhysicalB), 0xB1B2B3B4, true);
  TheGpu().WaitForWaits(1);
  std::thread gpu([] {
    // Once the stop waits for the writer (the writer still waits on the fence).
    TheGpu().Reach(5);
  });
  StopFenceWriter();
  gpu.join();
  std::printf("stored=%08X %08X\n", LoadGuestBig(PhysicalOffset(kPhysicalA)),
              LoadGuestBig(PhysicalOffset(kPhysicalB)));
  std::printf("stop_again\n");
  StopFenceWriter();  // nothing left to join
  std::fflush(stdout);
  return 0;
}

TEST(FenceWriter, StopStoresWhatIsQueuedThenEndsTheWriter) {
  movratest::ChildResult child = RunChild("stop_writer");
  ASSERT_EQ(child.exitCode, 0) << child.err;
  EXPECT_EQ(Lines(child.out), (std::vector<std::string>{"stored=A1A2A3A4 B1B2B3B4", "stop_again"}));
}

// Child: one memory write of the command stream while the GPU is behind the fence it gets.
MOVRA_CHILD(memory_write) {
  UseGuestMemory();
  InstallGpu(0);
  TheGpu().nextSignal = 9;
  WriteMemoryFenced(kPhysicalA | 2, 0x0BADCAFE);
  std::printf("at_once=%d\n", LoadGuestBig(PhysicalOffset(kPhysicalA)) == 0x0BADCAFE ? 1 : 0);
  TheGpu().Reach(9);
  DrainFenceWrites();
  std::printf("landed=%d\n", LoadGuestBig(PhysicalOffset(kPhysicalA)) == 0x0BADCAFE ? 1 : 0);
  std::string waits, calls;
  for (const Gpu::Wait& w : TheGpu().waits) waits += std::to_string(w.value) + ";";
  for (const std::string& c : TheGpu().calls) calls += c + ";";
  std::printf("waits=%s\n", waits.c_str());
  std::printf("calls=%s\n", calls.c_str());
  std::fflush(nullptr);
  std::_Exit(0);
}

std::string Value(const std::string& out, const std::string& name) {
  for (const std::string& line : Lines(out))
    if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
  return "(missing)";
}

TEST(WriteMemoryFenced, EarlyFencesLetTheValueThroughUnlessFencesAreTruthful) {
  using Env = std::optional<std::string>;
  const struct {
    Env early, truthful;
    const char* atOnce;
    const char* waits;
  } cases[] = {
      {"1", std::nullopt, "1", ""},
      {"", std::nullopt, "1", ""},  // set, though empty
      {"1", "1", "0", "9;"},
      {"1", "", "0", "9;"},
      {std::nullopt, std::nullopt, "0", "9;"},
      {std::nullopt, "1", "0", "9;"},
  };
  for (const auto& c : cases) {
    movratest::ChildResult child = RunChild(
        "memory_write", {}, {{"MOVRA_EARLY_FENCES", c.early}, {"MOVRA_TRUTHFUL_FENCES", c.truthful}});
    std::string label = "early " + c.early.value_or("-") + " truthful " + c.truthful.value_or("-");
    ASSERT_EQ(child.exitCode, 0) << child.err;
    EXPECT_EQ(Value(child.out, "at_once"), c.atOnce) << label;
    EXPECT_EQ(Value(child.out, "landed"), "1") << label;
    EXPECT_EQ(Value(child.out, "waits"), c.waits) << label;
    // The segment run ends and the GPU's work gets its fence either way.
    EXPECT_EQ(Value(child.out, "calls"), "flush;signal;") << label;
  }
}

// Child: fenced writes whose fence never completes; each wait runs out after 2 s of its clock.
MOVRA_CHILD(fence_time_outs) {
  movratest::FakeClock clock;
  SetGuestBase(jovstandin::Dispatcher()->memory()->virtual_membase());
  InstallDownstream(CpDownstream{
      .waitFence = [](uint64_t, void*) { movratest::FakeClock::Advance(2'000'000'000); },
  });
  for (uint32_t i = 0; i < 6; ++i) QueueFenceWrite(7 + i, 0xA0060000 + 4 * i, 0x100 + i, true);
  DrainFenceWrites();
  for (uint32_t i = 0; i < 6; ++i) std::printf("word=%08X\n", LoadGuestBig(0xA0060000 + 4 * i));
  for (const std::string& line : RecentLogLines(20))
    if (line.find("did not complete") != std::string::npos) std::printf("log=%s\n", line.c_str() + 12);
  std::fflush(stdout);
  std::_Exit(0);
}

TEST(FenceWriteTimeOut, WritesWhoseFenceRunsOutLandAndTheFirstFewAreLogged) {
  movratest::ChildResult child = RunChild("fence_time_outs");
  ASSERT_EQ(child.exitCode, 0) << child.err;
  std::vector<std::string> expect;
  for (uint32_t i = 0; i < 6; ++i) {
    char line[32];
    std::snprintf(line, sizeof line, "word=%08X", 0x100 + i);
    expect.push_back(line);
  }
  for (uint32_t i = 0; i < 4; ++i) {
    char line[96];
    std::snprintf(line, sizeof line,
                  "log=gpu: fenced write to %08X stored after fence %u did not complete in 2 s",
                  0xA0060000 + 4 * i, 7 + i);
    expect.push_back(line);
  }
  EXPECT_EQ(Lines(child.out), expect);
}

}  // namespace
}  // namespace quab2gpu
