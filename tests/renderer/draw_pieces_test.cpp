// Parallel draw pieces on stand-ins: a run's lists reach the queue as old main list, pre-pieces
// list, the pieces in index order (whatever thread recorded each), with texture uploads of a
// piece going to the pre-pieces list; the worker count's parse, the start-up rule of
// PiecesAllowed, and the list split behind the replay.
#include "renderer/draw_pieces.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "command_processor/draw_context.h"
#include "platform/process.h"
#include "renderer/command_recorder.h"
#include "renderer/frame_begin.h"
#include "renderer/frame_slot.h"
#include "renderer/renderer.h"
#include "renderer/submission.h"
#include "support/stand_in_lists.h"

namespace quab2gpu {
namespace {

constexpr uint32_t kPooledPerSlot = 24;
constexpr uint32_t kWorkers = 3;

// What each piece saw: its list, whether it recorded as a piece, and the pre-pieces recorder.
struct PieceSeen {
  ID3D12GraphicsCommandList* list = nullptr;
  bool inPiece = false;
  CommandRecorder* prePieces = nullptr;
  ID3D12GraphicsCommandList* preList = nullptr;
  CommandRecorder* own = nullptr;
};
struct RunSeen {
  std::mutex lock;
  std::vector<PieceSeen> pieces;
};

void NotePiece(DrawContext& context, uint32_t index, void* argument) {
  RunSeen& seen = *static_cast<RunSeen*>(argument);
  RecordingState& state = CurrentRecordingState(context);
  CommandRecorder* pre = PrePiecesRecorder();
  PieceSeen piece{state.recorder->commandList, state.inPiece, pre,
                  pre != nullptr ? pre->commandList : nullptr, state.recorder};
  std::lock_guard<std::mutex> hold(seen.lock);
  seen.pieces[index] = piece;
}

class DrawPieces : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Read once, at the first count.
    SetEnvironmentValue("MOVRA_DRAW_WORKERS", "3");
    ASSERT_EQ(DrawWorkerCount(), kWorkers);
  }
  void SetUp() override {
    lists_.Install();
    lists_.Begin();
  }
  void TearDown() override {
    ExecuteLists(0, nullptr);
    lists_.Uninstall();
  }

  movratest::StandInLists lists_{kPooledPerSlot};
  DrawContext ctx_;
};

TEST_F(DrawPieces, NoPiecesNoSplit) {
  RunSeen seen;
  const PieceRunCounters before = PieceRunCountersNow();
  RunPieces(ctx_, 0, NotePiece, &seen);
  EXPECT_EQ(MainRecorder().commandList, &lists_.main);
  EXPECT_EQ(FrameSlotAt(CurrentSlotIndex()).pooledUsed, 0u);
  EXPECT_EQ(PieceRunCountersNow().runs, before.runs);
}

// Whatever threads record them, the batch holds the old main list, the pre-pieces list and the
// pieces in index order; the main recorder goes on on a list of its own.
TEST_F(DrawPieces, EightPiecesOnThreeWorkersReachTheQueueInPieceOrder) {
  for (uint32_t round = 0; round < 20; ++round) {
    RunSeen seen;
    seen.pieces.resize(8);
    FrameSlotAt(CurrentSlotIndex()).pooledUsed = 0;
    CommandRecorder::Init(&MainRecorder(), &lists_.main, true);
    lists_.queue.Clear();
    RunPieces(ctx_, 8, NotePiece, &seen);
    EXPECT_EQ(PrePiecesRecorder(), nullptr);
    EXPECT_EQ(ctx_.recordingState, nullptr) << "the caller's recording state is given back";
    std::string expected = "execute main";
    const std::string mainNow = lists_.NameOf(MainRecorder().commandList);
    ASSERT_NE(seen.pieces[0].prePieces, nullptr);
    expected += " " + lists_.NameOf(seen.pieces[0].preList);
    for (const PieceSeen& piece : seen.pieces) {
      ASSERT_TRUE(piece.inPiece);
      EXPECT_EQ(piece.prePieces, seen.pieces[0].prePieces) << "one pre-pieces recorder a run";
      EXPECT_NE(piece.own, piece.prePieces);
      expected += " " + lists_.NameOf(piece.list);
    }
    ExecuteLists(0, nullptr);
    ASSERT_EQ(lists_.queue.Calls().size(), 1u);
    EXPECT_EQ(lists_.queue.Calls()[0], expected) << "round " << round;
    EXPECT_EQ(expected.find(" " + mainNow + " "), std::string::npos)
        << "the new main list comes after the run";
  }
}

// The caller and the woken workers race for the pieces: a run of one piece is recorded exactly
// once, by whichever thread claims it, and its list follows the pre-pieces list.
TEST_F(DrawPieces, APieceOfOneIsRecordedOnceByWhicheverThreadClaimsIt) {
  for (uint32_t round = 0; round < 50; ++round) {
    RunSeen seen;
    seen.pieces.resize(1);
    std::atomic<uint32_t> calls{0};
    struct Counted {
      RunSeen* seen;
      std::atomic<uint32_t>* calls;
    } counted{&seen, &calls};
    FrameSlotAt(CurrentSlotIndex()).pooledUsed = 0;
    CommandRecorder::Init(&MainRecorder(), &lists_.main, true);
    lists_.queue.Clear();
    RunPieces(
        ctx_, 1,
        [](DrawContext& context, uint32_t index, void* argument) {
          Counted& c = *static_cast<Counted*>(argument);
          c.calls->fetch_add(1);
          NotePiece(context, index, c.seen);
        },
        &counted);
    ASSERT_EQ(calls.load(), 1u) << "round " << round;
    EXPECT_NE(LastRunPieceThread(0), 0u);
    ExecuteLists(0, nullptr);
    ASSERT_EQ(lists_.queue.Calls().size(), 1u);
    EXPECT_EQ(lists_.queue.Calls()[0], "execute main " + lists_.NameOf(seen.pieces[0].preList) +
                                           " " + lists_.NameOf(seen.pieces[0].list))
        << "round " << round;
  }
}

TEST(DrawWorkers, TheCountIsCappedAtTheHardwareThreads) {
  struct Case {
    const char* text;
    uint32_t hardware;
    uint32_t workers;
  };
  const Case cases[] = {
      {nullptr, 16, 0}, {"0", 16, 0}, {"3", 16, 3}, {"-1", 16, 16},
      {"99", 16, 16},   {"5", 2, 2},  {"2", 1, 2},  {"x", 16, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ReadDrawWorkers(c.text, c.hardware), c.workers)
        << (c.text ? c.text : "unset") << " on " << c.hardware;
}

TEST(DrawWorkers, PiecesWaitFourSecondsAfterTheWarmUpOrFrame600) {
  constexpr int64_t kSecond = 1'000'000'000;
  struct Case {
    const char* name;
    int64_t warmUpEnd;
    int64_t now;
    uint64_t frame;
    bool over;
  };
  const Case cases[] = {
      {"warm-up 3.9 s ago, frame 700", 100 * kSecond, 100 * kSecond + 39 * kSecond / 10, 700,
       false},
      {"warm-up 4.1 s ago, frame 10", 100 * kSecond, 100 * kSecond + 41 * kSecond / 10, 10, true},
      {"no warm-up, frame 600", 0, 5 * kSecond, 600, false},
      {"no warm-up, frame 601", 0, 5 * kSecond, 601, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PiecesStartupOver(c.warmUpEnd, c.now, c.frame), c.over) << c.name;
}

TEST_F(DrawPieces, ASplitHandsTheListOverBehindTheReplay) {
  SplitPiece(ctx_);
  EXPECT_NE(MainRecorder().commandList, &lists_.main);
  EXPECT_EQ(lists_.queue.Calls(), std::vector<std::string>{"execute main"});
  EXPECT_GE(MainRecorder().epoch, 1u);
}

}  // namespace
}  // namespace quab2gpu
