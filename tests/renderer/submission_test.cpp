// Submission on stand-ins: closed lists reach a recording queue in the order they were
// submitted, fence points are made only when there is something to fence, and each arming of a
// write-back is copied once whichever thread gets to it, never before its fence.
#include "renderer/submission.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "command_processor/draw_context.h"
#include "common/host_table.h"
#include "edram/guest_writeback.h"
#include "renderer/command_recorder.h"
#include "renderer/draw_path.h"
#include "renderer/frame_begin.h"
#include "renderer/frame_slot.h"
#include "renderer/renderer.h"
#include "renderer/renderer_globals.h"
#include "renderer/writeback.h"
#include "support/child_process.h"
#include "support/fake_gpu_sync.h"
#include "support/log_text.h"
#include "support/mock_command_list.h"
#include "support/stand_in_lists.h"

namespace quab2gpu {
namespace {

using movratest::CallLog;
using movratest::FakeFence;
using movratest::FakeQueue;
using movratest::FakeReadback;
using movratest::MockCommandList;

constexpr uint32_t kPooledPerSlot = 8;

// The renderer's queue, fence, main list and pooled lists as stand-ins; the pools are full, so
// no split needs a device.
class Submission : public ::testing::Test {
 protected:
  void SetUp() override {
    lists_.Install();
    for (uint32_t s = 0; s < kFrameSlotCount; ++s) RunSlotWritebacks(s);
    lists_.Begin();
  }
  void TearDown() override {
    for (uint32_t s = 0; s < kFrameSlotCount; ++s) RunSlotWritebacks(s);
    lists_.Uninstall();
  }

  std::string MainName() const { return lists_.MainName(); }
  static std::string Slot() { return movratest::StandInLists::Slot(); }

  // A read-back buffer for records, which keep their buffer until they are armed again in a
  // later case, so it lives for the process.
  static FakeReadback& NewReadback() { return *new FakeReadback; }

  // Arms a write-back of the current slot that reads from `readback`.
  Writeback& Arm(FakeReadback& readback) {
    Writeback& record = ArmWriteback(CurrentSlotIndex());
    record.readback = &readback;
    return record;
  }

  movratest::StandInLists lists_{kPooledPerSlot};
  CallLog& log_ = lists_.log;
  FakeQueue& queue_ = lists_.queue;
  FakeFence& fence_ = lists_.fence;
  DrawContext ctx_;
};

TEST_F(Submission, SplitListsWaitInTheBatchAndReachTheQueueInOrder) {
  SplitCommandList(ctx_);
  EXPECT_EQ(MainName(), Slot() + "p0");
  SplitCommandList(ctx_);
  EXPECT_EQ(MainName(), Slot() + "p1");
  EXPECT_TRUE(queue_.Calls().empty()) << "a split only queues its list";
  ExecuteLists(0, nullptr);
  EXPECT_EQ(queue_.Calls(), std::vector<std::string>{"execute main " + Slot() + "p0"});
  ExecuteLists(0, nullptr);
  EXPECT_EQ(queue_.Calls().size(), 1u) << "an empty batch makes no queue call";

  // The main list is closed; each pooled list is reset on its own allocator and set up for
  // drawing before anything else is recorded on it.
  const std::vector<std::string> lines = log_.Lines();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "main Close");
  EXPECT_EQ(lines[1].rfind("pooled Reset ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("pooled SetDescriptorHeaps 1 ", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3].rfind("pooled SetGraphicsRootSignature ", 0), 0u) << lines[3];
  EXPECT_EQ(lines[4], "pooled IASetPrimitiveTopology 4");
  EXPECT_EQ(lists_.Allocator(CurrentSlotIndex(), 0).resets, 1u);
  EXPECT_EQ(lists_.Allocator(CurrentSlotIndex(), 1).resets, 1u);
  EXPECT_EQ(FrameSlotAt(CurrentSlotIndex()).pooledUsed, 2u);
}

TEST_F(Submission, ListsSubmittedFromRacingThreadsKeepEachThreadsOrder) {
  constexpr int kEach = 200;
  std::vector<std::unique_ptr<MockCommandList>> lists;
  for (int i = 0; i < 2 * kEach; ++i) {
    lists.push_back(std::make_unique<MockCommandList>());
    queue_.Name(lists.back().get(), (i < kEach ? "a" : "b") + std::to_string(i % kEach));
  }
  std::atomic<int> started{0};
  auto submit = [&](int first) {
    started.fetch_add(1);
    while (started.load() < 3) std::this_thread::yield();
    for (int i = 0; i < kEach; ++i) {
      ID3D12CommandList* one[] = {lists[first + i].get()};
      SubmitLists(1, one);
    }
  };
  std::thread a(submit, 0), b(submit, kEach);
  started.fetch_add(1);
  for (int i = 0; i < 50; ++i) ExecuteLists(0, nullptr);
  a.join();
  b.join();
  ExecuteLists(0, nullptr);

  int nextA = 0, nextB = 0;
  for (const std::string& call : queue_.Calls()) {
    ASSERT_EQ(call.rfind("execute ", 0), 0u) << call;
    size_t at = 8;
    while (at < call.size()) {
      size_t end = call.find(' ', at);
      if (end == std::string::npos) end = call.size();
      const std::string name = call.substr(at, end - at);
      int& next = name[0] == 'a' ? nextA : nextB;
      EXPECT_EQ(name.substr(1), std::to_string(next)) << "out of order in " << call;
      ++next;
      at = end + 1;
    }
  }
  EXPECT_EQ(nextA, kEach);
  EXPECT_EQ(nextB, kEach);
}

TEST_F(Submission, FencePointsOnlyAfterADrawOrForAWaitingWriteback) {
  AddFrameDraws(1);
  const uint64_t first = SignalFence(ctx_);
  ASSERT_NE(first, 0u);
  EXPECT_EQ(queue_.Calls(), (std::vector<std::string>{"execute main",
                                                      "signal " + std::to_string(first)}));
  queue_.Clear();

  EXPECT_EQ(SignalFence(ctx_), first) << "nothing drawn since";
  EXPECT_TRUE(queue_.Calls().empty());
  EXPECT_EQ(MainName(), Slot() + "p0") << "and no split";

  AddFrameDraws(1);
  const uint64_t second = SignalFence(ctx_);
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(queue_.Calls(), (std::vector<std::string>{"execute " + Slot() + "p0",
                                                      "signal " + std::to_string(second)}));
  queue_.Clear();

  // Three resolves: one fence point hands exactly those on; a later resolve goes behind the
  // next fence point alone.
  FakeReadback* readbacks[4];
  for (FakeReadback*& readback : readbacks) readback = &NewReadback();
  for (int i = 0; i < 3; ++i) Arm(*readbacks[i]);
  const uint64_t third = SignalFence(ctx_);
  EXPECT_EQ(third, second + 1);
  EXPECT_EQ(QueuedWritebackCount(), 3u);
  EXPECT_EQ(SignalFence(ctx_), third) << "the write-backs are queued already";
  Arm(*readbacks[3]);
  const uint64_t fourth = SignalFence(ctx_);
  EXPECT_EQ(fourth, third + 1);
  EXPECT_EQ(QueuedWritebackCount(), 4u);

  fence_.Complete(third);
  DrainWritebacks(third);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(readbacks[i]->maps.load(), 1u) << i;
  EXPECT_EQ(readbacks[3]->maps.load(), 0u) << "its fence has not been reached";
  fence_.Complete(fourth);
  DrainWritebacks(fourth);
  EXPECT_EQ(readbacks[3]->maps.load(), 1u);
  EXPECT_EQ(QueuedWritebackCount(), 0u);
}

TEST_F(Submission, NoFencePointBeforeTheRendererIsReady) {
  RendererGlobalValues().ready.store(false);
  AddFrameDraws(1);
  EXPECT_EQ(SignalFence(ctx_), 0u);
  EXPECT_TRUE(queue_.Calls().empty());
}

TEST_F(Submission, DrainRunsQueuedWritebacksUpToTheValue) {
  FakeReadback* readbacks[3] = {&NewReadback(), &NewReadback(), &NewReadback()};
  const uint64_t fences[] = {4, 5, 7};
  for (int i = 0; i < 3; ++i) {
    Arm(*readbacks[i]);
    EXPECT_EQ(QueueSlotWritebacks(CurrentSlotIndex(), fences[i]), 1u);
  }
  fence_.Complete(7);
  DrainWritebacks(5);
  EXPECT_EQ(readbacks[0]->maps.load(), 1u);
  EXPECT_EQ(readbacks[1]->maps.load(), 1u);
  EXPECT_EQ(readbacks[2]->maps.load(), 0u);
  EXPECT_EQ(QueuedWritebackCount(), 1u);
}

TEST_F(Submission, AfterAWaitThatRanOutOnlyCompletedWritebacksRun) {
  FakeReadback& done = NewReadback();
  FakeReadback& late = NewReadback();
  Arm(done);
  QueueSlotWritebacks(CurrentSlotIndex(), 4);
  Arm(late);
  QueueSlotWritebacks(CurrentSlotIndex(), 6);
  fence_.Complete(4);
  // The fence writer gave up waiting for 6: the GPU may still be copying the second resolve.
  DrainWritebacks(6);
  EXPECT_EQ(done.maps.load(), 1u);
  EXPECT_EQ(late.maps.load(), 0u);
  EXPECT_EQ(QueuedWritebackCount(), 1u);
  // The slot's next frame begin, past the slot's fence, runs what is left, and only that.
  fence_.Complete(6);
  RunSlotWritebacks(CurrentSlotIndex());
  EXPECT_EQ(done.maps.load(), 1u);
  EXPECT_EQ(late.maps.load(), 1u);
  EXPECT_EQ(QueuedWritebackCount(), 0u);
  EXPECT_EQ(ArmedWritebackCount(CurrentSlotIndex()), 0u);
}

// The fence writer and the frame begin race for the same records, generation after generation:
// each arming is copied exactly once.
TEST_F(Submission, RacingThreadsRunEachGenerationOnce) {
  constexpr uint32_t kRecords = 4;
  constexpr uint32_t kGenerations = 300;
  FakeReadback* readbacks[kRecords];
  for (FakeReadback*& readback : readbacks) readback = &NewReadback();
  const uint32_t slot = CurrentSlotIndex();
  for (uint32_t g = 1; g <= kGenerations; ++g) {
    for (FakeReadback* readback : readbacks) Arm(*readback);
    QueueSlotWritebacks(slot, g);
    fence_.Complete(g);
    std::atomic<int> gate{0};
    std::thread writer([&] {
      gate.fetch_add(1);
      while (gate.load() < 2) {
      }
      DrainWritebacks(g);
    });
    gate.fetch_add(1);
    while (gate.load() < 2) {
    }
    RunSlotWritebacks(slot);
    writer.join();
    for (uint32_t i = 0; i < kRecords; ++i)
      ASSERT_EQ(readbacks[i]->maps.load(), g) << "record " << i << " generation " << g;
  }
  EXPECT_EQ(QueuedWritebackCount(), 0u);
}

TEST(Writeback, RunCopiesOnlyTheReadyGenerationOnce) {
  FakeReadback readback;
  Writeback record;
  record.readback = &readback;
  record.state.store(4 * 3 + kWritebackReady);
  EXPECT_FALSE(record.Run(2)) << "an older arming";
  EXPECT_FALSE(record.Run(4)) << "a later one";
  EXPECT_EQ(readback.maps.load(), 0u);
  EXPECT_TRUE(record.Run(3));
  EXPECT_EQ(record.state.load(), 4u * 3 + kWritebackDone);
  EXPECT_EQ(readback.maps.load(), 1u);
  EXPECT_EQ(readback.unmaps.load(), 1u);
  EXPECT_FALSE(record.Run(3)) << "done already";
  record.state.store(4 * 3 + kWritebackRunning);
  EXPECT_FALSE(record.Run(3)) << "running on another thread";
  EXPECT_EQ(readback.maps.load(), 1u);
}

TEST(Writeback, AFailedMapIsCountedAndTheGenerationEnds) {
  FakeReadback readback;
  readback.failMap = true;
  Writeback record;
  record.readback = &readback;
  record.state.store(4);
  const uint64_t failuresBefore = WritebackMapFailures();
  EXPECT_TRUE(record.Run(1));
  EXPECT_EQ(record.state.load(), 4u + kWritebackDone);
  EXPECT_EQ(readback.unmaps.load(), 0u);
  EXPECT_EQ(WritebackMapFailures(), failuresBefore + 1);
}

// The record hands its fields to the conversion, the depth format among them: one depth pixel
// of 1.0 at guest address 0 as 24-bit unorm and as 20e4 float.
TEST(Writeback, RunWritesDepthInTheRecordsFormat) {
  const struct {
    uint8_t depthFormat;
    uint32_t word;
  } cases[] = {{kWritebackDepthUnorm24, 0xFFFFFF00u}, {kWritebackDepthFloat20e4, 0xF0000000u}};
  std::vector<uint8_t> guest(4096, 0xEE);
  InstallHost(Host{.guestBase = guest.data() - 0xA0000000u});
  for (const auto& c : cases) {
    FakeReadback readback;
    const float one = 1.0f;
    std::memcpy(readback.bytes, &one, 4);
    Writeback record;
    record.readback = &readback;
    record.rowPitch = 256;
    record.copyWidth = 1;
    record.copyRows = 1;
    record.format = 41;
    record.width = 32;
    record.rows = 1;
    record.x1 = 1;
    record.y1 = 1;
    record.depth = 1;
    record.depthFormat = c.depthFormat;
    record.state.store(4);
    ASSERT_TRUE(record.Run(1));
    uint32_t word;
    std::memcpy(&word, guest.data(), 4);
    EXPECT_EQ(word, c.word) << int{c.depthFormat};
  }
  InstallHost(Host{});
}

TEST_F(Submission, WaitQueueFenceReturnsOnceTheFenceIsReached) {
  fence_.Complete(3);
  WaitQueueFence(3, INFINITE);
  EXPECT_EQ(fence_.Arms(), 0u) << "a reached value needs no event";
  std::thread gpu([&] {
    while (fence_.Arms() == 0) std::this_thread::yield();
    fence_.Complete(5);
  });
  WaitQueueFence(5, INFINITE);
  gpu.join();
  EXPECT_GE(fence_.GetCompletedValue(), 5u);
}

TEST_F(Submission, WaitFenceReturnsOnceTheFenceIsReached) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::thread gpu([&] {
    while (fence_.Arms() == 0) std::this_thread::yield();
    fence_.Complete(9);
  });
  WaitFence(9, event);
  gpu.join();
  EXPECT_EQ(fence_.GetCompletedValue(), 9u);
  CloseHandle(event);
}

// Children: the switches are read once per process. Each prints the queue's calls, then what
// its case needs, one fact a line.
struct ChildRig {
  movratest::StandInLists lists{kPooledPerSlot};
  FakeFence& fence = lists.fence;
  DrawContext ctx;
  ChildRig() {
    lists.Install();
    lists.Begin();
  }
  void Print() {
    for (const std::string& call : lists.queue.Calls()) std::printf("%s\n", call.c_str());
    lists.queue.Clear();
  }
};

// The rig lives until the process ends: the frame slots and records keep references to it.
ChildRig& NewRig() { return *new ChildRig; }

MOVRA_CHILD(no_defer) {
  ChildRig& rig = NewRig();
  SplitCommandList(rig.ctx);
  std::printf("after split\n");
  rig.Print();
  ExecuteLists(0, nullptr);
  std::printf("after execute\n");
  rig.Print();
  return 0;
}

TEST(SubmissionSwitches, NoDeferListsExecutesEverySplitAtOnce) {
  const movratest::ChildResult result =
      movratest::RunChild("no_defer", {}, {{"MOVRA_NO_DEFER_LISTS", "1"}});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "after split\nexecute main\nafter execute\n");
}

// Prints the value of each fence point: after a draw, after a resolve, after a draw again.
MOVRA_CHILD(fence_modes) {
  ChildRig& rig = NewRig();
  FakeReadback& readback = *new FakeReadback;
  AddFrameDraws(1);
  std::printf("draw %llu\n", static_cast<unsigned long long>(SignalFence(rig.ctx)));
  ArmWriteback(CurrentSlotIndex()).readback = &readback;
  const uint64_t resolved = SignalFence(rig.ctx);
  std::printf("resolve %llu queued %zu\n", static_cast<unsigned long long>(resolved),
              QueuedWritebackCount());
  AddFrameDraws(1);
  std::printf("draw %llu\n", static_cast<unsigned long long>(SignalFence(rig.ctx)));
  return 0;
}

TEST(SubmissionSwitches, FenceModes) {
  const struct {
    const char* name;
    movratest::EnvChanges env;
    const char* out;
  } cases[] = {
      {"default", {}, "draw 1\nresolve 2 queued 1\ndraw 3\n"},
      {"early", {{"MOVRA_EARLY_FENCES", "1"}}, "draw 0\nresolve 1 queued 1\ndraw 0\n"},
      {"early but truthful",
       {{"MOVRA_EARLY_FENCES", "1"}, {"MOVRA_TRUTHFUL_FENCES", "1"}},
       "draw 1\nresolve 2 queued 1\ndraw 3\n"},
      {"early without write-back fences",
       {{"MOVRA_EARLY_FENCES", "1"}, {"MOVRA_NO_WRITEBACK_FENCES", "1"}},
       "draw 0\nresolve 0 queued 0\ndraw 0\n"},
      // Write-backs wait for their slot's frame begin and force no fence point.
      {"no fence write-backs", {{"MOVRA_NO_FENCE_WRITEBACKS", "1"}},
       "draw 1\nresolve 1 queued 0\ndraw 2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const movratest::ChildResult result = movratest::RunChild("fence_modes", {}, c.env);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, c.out);
  }
}

MOVRA_CHILD(time_outs) {
  ChildRig& rig = NewRig();
  rig.fence.Complete(2);
  WaitQueueFence(5, 0);
  FakeReadback& readback = *new FakeReadback;
  ArmWriteback(CurrentSlotIndex()).readback = &readback;
  QueueSlotWritebacks(CurrentSlotIndex(), 5);
  DrainWritebacks(5);
  std::printf("maps %u\n", readback.maps.load());
  WaitLogDrained();
  return 0;
}

TEST(SubmissionSwitches, TimeOutsAreLoggedAndLeaveTheWritebackAlone) {
  const movratest::ChildResult result = movratest::RunChild("time_outs");
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "maps 0\n");
  const std::vector<std::string> lines = movratest::Lines(result.err);
  EXPECT_EQ(movratest::MessagesWithPrefix(lines, "perf: "),
            std::vector<std::string>{
                "perf: a fence wait timed out after 0 ms (value 5, completed 2)"});
  EXPECT_EQ(movratest::MessagesWithPrefix(lines, "renderer: fence"),
            std::vector<std::string>{"renderer: fence 5 not reached (completed 2); its "
                                     "write-backs wait for their frame slot"});
}

}  // namespace
}  // namespace quab2gpu
