// Segment recording and its flush: the piece starts of a run, the run rule against the previous
// frame's sizes, the read pointer held while a run is recorded, occlusion records across a
// segment cut, and the replay on several threads at once (every draw sees the registers it was
// recorded with). The renderer's entries and the route ends are stand-ins that log what reaches
// them; the stand-in piece runner replays pieces on threads of its own.
#include "command_processor/segment_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "command_processor/downstream.h"
#include "command_processor/draw_context.h"
#include "command_processor/draw_routing.h"
#include "command_processor/occlusion_packets.h"
#include "command_processor/register_file.h"
#include "command_processor/renderer_entries.h"
#include "command_processor/ring_reader.h"
#include "common/guest_memory.h"
#include "common/log.h"
#include "common/switches.h"
#include "platform/process.h"
#include "jovruntime/standin.h"
#include "support/log_text.h"

namespace quab2gpu {
namespace {

constexpr uint32_t kMarkRegister = 0x4000;  // a plain constant register: each draw's number
constexpr uint32_t kRecordPhysical = 0x01250000;
constexpr uint32_t kRecordOffset = 0xA0000000 | kRecordPhysical;
constexpr uint8_t kEndMarker[4] = {0xFF, 0xFF, 0xFE, 0xED};

struct Seen {
  std::mutex lock;
  // Per draw: its initiator, the mark register it saw, and the piece's thread.
  struct Draw {
    uint32_t initiator;
    uint32_t mark;
    uint32_t mergeRectLeft;
  };
  std::vector<Draw> draws;
  std::vector<std::string> calls;  // queries, piece runs, shader loads on replay
  std::vector<uint32_t> pieceCounts;
  uint32_t workers = 4;
  uint32_t threads = 1;  // piece threads of the stand-in runner
  bool allowed = true;
};
Seen& S() {
  static Seen* seen = new Seen;
  return *seen;
}

void Log(const std::string& call) {
  std::lock_guard<std::mutex> hold(S().lock);
  S().calls.push_back(call);
}

// Replays the pieces on `threads` threads (the caller among them), handing them out by an
// atomic counter as the renderer does.
void RunPiecesOnThreads(DrawContext& caller, uint32_t count, PieceFunction piece, void* arg) {
  {
    std::lock_guard<std::mutex> hold(S().lock);
    S().pieceCounts.push_back(count);
  }
  std::atomic<uint32_t> next{0};
  auto take = [&](DrawContext& context) {
    for (uint32_t i; (i = next.fetch_add(1)) < count;) piece(context, i, arg);
  };
  std::vector<std::thread> helpers;
  for (uint32_t t = 1; t < S().threads; ++t)
    helpers.emplace_back([&] {
      DrawContext own;
      take(own);
    });
  take(caller);
  for (std::thread& helper : helpers) helper.join();
}

class SegmentStream : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SetGuestBase(jovstandin::Dispatcher()->memory()->virtual_membase());
    SetEnvironmentValue("MOVRA_DRAW_THREAD", nullptr);
    InstallRenderer(RendererEntries{
        .reserveOcclusionQuery = [](DrawContext&) { return 7u; },
        .answerFor =
            [](DrawContext&, uint32_t* passed, uint32_t* covered, uint32_t, uint32_t,
               uint32_t* sequence) {
              *passed = *covered = 5;
              *sequence = 3;
              return true;
            },
        .resumeOcclusionQuery =
            [](DrawContext&, uint32_t number) { Log("resume " + std::to_string(number)); },
        .endQueryWithKey =
            [](DrawContext&, uint32_t kind, uint32_t sequence) {
              char text[48];
              std::snprintf(text, sizeof text, "end %08X %u", kind, sequence);
              Log(text);
            },
        .drawWorkerCount = [] { return S().workers; },
        .piecesAllowed = [] { return S().allowed; },
        .runPieces = RunPiecesOnThreads,
    });
    CpDownstream down;
    down.recording = SegmentRecording;
    down.appendSegmentRecord = AppendSegmentRecord;
    down.flushSegments = FlushSegments;
    down.endSegmentFrame = EndSegmentFrame;
    InstallDownstream(down);
    InstallRouteEnds(RouteEnds{
        .shaderIntake = [](DrawContext& context, uint32_t type, const uint32_t* words, uint32_t,
                           uint32_t address) {
          // The replaying thread's shader: kept on its context as the draw path keeps it.
          (type == 0 ? context.vertexHash : context.pixelHash) = words[0] ^ address;
        },
        .drawFront =
            [](DrawContext& context, uint32_t initiator, uint32_t, uint32_t) {
              const uint32_t mark = ReadViewRegister(context, kMarkRegister);
              std::lock_guard<std::mutex> hold(S().lock);
              S().draws.push_back({initiator, mark, static_cast<uint32_t>(context.placementOverride.rect.left)});
            },
    });
    ASSERT_TRUE(ParallelSegmentsEnabled());
  }
  static void TearDownTestSuite() {
    InstallRenderer(DefaultRenderer());
    InstallDownstream(DefaultDownstream());
    InstallRouteEnds(RouteEnds{});
  }

  void SetUp() override {
    ResetSegmentsForTest();
    ResetOcclusionPacketsForTest();
    SetEnvironmentValue("MOVRA_DRAW_PIECES", nullptr);
    std::lock_guard<std::mutex> hold(S().lock);
    S().draws.clear();
    S().calls.clear();
    S().pieceCounts.clear();
    S().workers = 4;
    S().threads = 1;
    S().allowed = true;
    WriteRegister(reg::kModeControl, 0);
  }
  void TearDown() override { FlushSegments(); }

  // One draw whose number the mark register carries.
  void Draw(uint32_t number) {
    WriteRegister(kMarkRegister, number);
    HandleDraw(context_, number, 0, 3, false);
  }
  void Draws(uint32_t from, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) Draw(from + i);
  }
  void Zpd(bool end) {
    uint8_t record[32] = {};
    if (end) {
      std::memcpy(record + 16, kEndMarker, 4);
      std::memcpy(record + 20, kEndMarker, 4);
    }
    std::memcpy(jovstandin::GuestPointer(kRecordOffset), record, sizeof record);
    WriteRegister(kRegZpdRecord, kRecordPhysical);
    HandleZpdEvent(context_);
  }
  // A frame whose runs hold these draws (each ended by a flush), then the frame end.
  void Frame(std::initializer_list<uint32_t> runs) {
    for (uint32_t size : runs) {
      Draws(0, size);
      FlushSegments();
    }
    FlushSegments();
    EndSegmentFrame();
  }

  DrawContext context_;
};

TEST(PieceStarts, RunsAreCutAtSegmentBoundaries) {
  struct Case {
    const char* name;
    std::vector<uint32_t> firstDraws;
    uint32_t draws;
    uint32_t pieces;
    std::vector<uint32_t> starts;
  };
  const Case cases[] = {
      {"1000 draws, 8 segments, 5 pieces", {0, 128, 256, 384, 512, 640, 768, 896}, 1000, 5,
       {0, 1, 3, 4, 6}},
      {"191 draws stay on one thread", {0, 128}, 191, 5, {}},
      {"192 draws make two targets in one segment", {0, 128}, 192, 5, {0}},
      {"256 draws make two pieces", {0, 128}, 256, 5, {0, 1}},
      {"two targets in one segment give one piece", {0, 128, 256}, 300, 3, {0, 1}},
      {"one segment never splits", {0}, 1000, 8, {}},
      {"a long segment of a query", {0, 600}, 700, 4, {0}},
      {"the pieces set by MOVRA_DRAW_PIECES", {0, 128, 256, 384}, 512, 2, {0, 2}},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> starts(16);
    const uint32_t n = ChoosePieceStarts(c.firstDraws.data(),
                                         static_cast<uint32_t>(c.firstDraws.size()), c.draws,
                                         c.pieces, starts.data());
    starts.resize(n);
    EXPECT_EQ(starts, c.starts) << c.name;
  }
}

TEST_F(SegmentStream, ARunOf1000DrawsReplaysInFivePiecesWithItsRegisters) {
  SetEnvironmentValue("MOVRA_DRAW_PIECES", "5");
  S().threads = 3;
  Draws(0, 1000);
  const SegmentCounters recorded = SegmentCountersNow();
  EXPECT_EQ(recorded.segmentCount, 8u);
  EXPECT_EQ(recorded.drawsInRun, 1000u);
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(SegmentFirstDrawForTest(i), 128 * i);
  EXPECT_TRUE(S().draws.empty());  // nothing drawn while recorded
  FlushSegments();
  ASSERT_EQ(S().pieceCounts, std::vector<uint32_t>{5});
  ASSERT_EQ(LastPieceStartCount(), 5u);
  const uint32_t expected[5] = {0, 1, 3, 4, 6};
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(LastPieceStart(i), expected[i]);
  ASSERT_EQ(S().draws.size(), 1000u);
  std::vector<Seen::Draw> draws = S().draws;
  std::sort(draws.begin(), draws.end(),
            [](const Seen::Draw& a, const Seen::Draw& b) { return a.initiator < b.initiator; });
  for (uint32_t i = 0; i < 1000; ++i) {
    EXPECT_EQ(draws[i].initiator, i);
    EXPECT_EQ(draws[i].mark, i) << "draw " << i << " saw another draw's registers";
  }
  EXPECT_EQ(SegmentCountersNow().streamWords, 0u);
  EXPECT_EQ(RunSize(false, 0), 1000u);
}

TEST_F(SegmentStream, SmallRunsAreDrawnDirectlyByThePreviousFramesSizes) {
  Frame({300, 12, 250});
  ASSERT_EQ(RunSizeCount(true), 3u);
  // Run 1 (12 draws last frame) is drawn as it comes; runs 0 and 2 are recorded.
  Draws(0, 10);
  EXPECT_EQ(SegmentCountersNow().drawsInRun, 10u);
  FlushSegments();
  S().draws.clear();
  Draws(0, 10);
  EXPECT_EQ(S().draws.size(), 10u);
  EXPECT_EQ(SegmentCountersNow().unrecordedDraws, 10u);
  FlushSegments();
  Draws(0, 10);
  EXPECT_EQ(SegmentCountersNow().drawsInRun, 10u);
  FlushSegments();

  // 150 draws in a frame's run 0 keep the next frame's run 0 direct; 192 let it be recorded.
  EndSegmentFrame();
  Frame({150});
  Draw(0);
  EXPECT_EQ(SegmentCountersNow().unrecordedDraws, 1u);
  FlushSegments();
  EndSegmentFrame();
  Frame({192});
  Draw(0);
  EXPECT_EQ(SegmentCountersNow().drawsInRun, 1u);
}

// With MOVRA_TRACE_SEGMENTS the frame end lists the frame's run sizes every 300th frame; with
// MOVRA_LOG_ALL_SEGMENTS even runs whose counterpart was small are recorded.
TEST_F(SegmentStream, TheTraceAndTheRecordAllSwitch) {
  SetSwitch("MOVRA_TRACE_SEGMENTS", true);
  Frame({300, 12});
  for (int k = 1; k < 300; ++k) EndSegmentFrame();
  Frame({7});
  SetSwitch("MOVRA_TRACE_SEGMENTS", false);
  const std::vector<std::string> traced =
      movratest::MessagesWithPrefix(RecentLogLines(4000), "segments:");
  ASSERT_GE(traced.size(), 2u);
  EXPECT_EQ(traced[traced.size() - 2], "segments: 300 12");
  EXPECT_EQ(traced.back(), "segments: 7");

  EndSegmentFrame();
  Frame({12});  // the next frame's run 0 would be drawn directly
  SetSwitch("MOVRA_LOG_ALL_SEGMENTS", true);
  Draw(0);
  SetSwitch("MOVRA_LOG_ALL_SEGMENTS", false);
  EXPECT_TRUE(SegmentRecording());
}

TEST_F(SegmentStream, TheReadPointerIsHeldUntilTheFlush) {
  // 40 draws drawn directly (run 0 had 12 last frame): counted, and nothing published.
  Frame({12});
  WriteRegister(reg::kRingReadPointer, 0xDEAD);
  Draws(0, 40);
  FlushSegments();
  EXPECT_EQ(RunSize(false, 0), 40u);
  EXPECT_EQ(ReadRegister(reg::kRingReadPointer), 0xDEADu);
  // A recorded run (its counterpart had 300 draws): the guest sees the read pointer only once
  // the run is flushed.
  EndSegmentFrame();
  Frame({300});
  Draws(0, 5);
  EXPECT_TRUE(SegmentRecording());
  EXPECT_EQ(ReadRegister(reg::kRingReadPointer), 0xDEADu);
  FlushSegments();
  EXPECT_FALSE(SegmentRecording());
  EXPECT_EQ(ReadRegister(reg::kRingReadPointer), RingReadPointer());
}

TEST_F(SegmentStream, AnOpenQueryKeepsItsDrawsInOneSegmentAndTheFlushEndsIt) {
  Draws(0, 100);
  Zpd(false);  // begin: recorded as {4: 0, 7}
  Draws(100, 200);
  EXPECT_EQ(SegmentCountersNow().segmentCount, 1u);  // 300 draws, no cut inside the query
  Zpd(true);   // end: recorded as {4: 1, record, 3}
  Draws(300, 10);
  EXPECT_EQ(SegmentCountersNow().segmentCount, 2u);
  EXPECT_EQ(SegmentFirstDrawForTest(1), 300u);
  Zpd(false);  // still open at the flush: the flush appends {4: 1, 0, 0}
  Draws(310, 5);
  S().workers = 0;  // pieces = 1: replayed on this thread, in order
  FlushSegments();
  char end[48];
  std::snprintf(end, sizeof end, "end %08X 3", kRecordOffset);
  const std::vector<std::string> expected = {"resume 7", end, "resume 7", "end 00000000 0"};
  EXPECT_EQ(S().calls, expected);
  EXPECT_EQ(S().draws.size(), 315u);
  EXPECT_FALSE(SegmentQueryOpen());
}

TEST_F(SegmentStream, DrawsThatCannotBeRecordedEndTheRunAndDrawAtOnce) {
  Draws(0, 3);
  WriteRegister(reg::kModeControl, 6);  // a resolve
  Draw(3);
  EXPECT_FALSE(SegmentRecording());
  ASSERT_EQ(S().draws.size(), 4u);
  EXPECT_EQ(S().draws[3].initiator, 3u);
  WriteRegister(reg::kModeControl, 0);
  S().allowed = false;
  Draw(4);
  EXPECT_FALSE(SegmentRecording());
  EXPECT_EQ(S().draws.size(), 5u);
}

TEST_F(SegmentStream, ShaderLoadsAreRecordedAndCopiedIntoEverySegment) {
  std::vector<uint32_t> words(70000, 0x11);
  words[0] = 0x100;
  RouteShaderLoad(context_, 0, words.data(), 70000, 0x2000);
  Draws(0, 2);
  words[0] = 0x200;
  RouteShaderLoad(context_, 1, words.data(), 70000, 0x3000);  // recorded, cut to 65536
  const uint32_t* stream = SegmentStreamWordsForTest();
  bool found = false;
  for (uint64_t at = 0; at < SegmentCountersNow().streamWords;) {
    const uint32_t header = stream[at];
    if (header >> 24 == 2) {
      EXPECT_EQ(header & 0xFFFFFF, 65536u + 3);
      EXPECT_EQ(stream[at + 3], 65536u);
      found = true;
    }
    at += (header & 0xFFFFFF) + 1;
  }
  EXPECT_TRUE(found);
  Draws(2, 200);
  S().workers = 0;
  FlushSegments();
  // The replay on this thread ends with the run's last shaders.
  EXPECT_EQ(context_.vertexHash, 0x100u ^ 0x2000u);
  EXPECT_EQ(context_.pixelHash, 0x200u ^ 0x3000u);
}

// Many short runs, on more threads than pieces: each piece writes only its own register copy
// and reads the stream the command processor no longer changes (run under TSan too).
TEST_F(SegmentStream, ManyShortRunsOnMoreThreadsThanPieces) {
  S().threads = 8;
  S().workers = 2;  // 3 pieces
  uint32_t next = 0;
  // Within one frame every run is recorded (no previous frame's sizes).
  for (uint32_t run = 0; run < 40; ++run) {
    Draws(next, 400);
    next += 400;
    FlushSegments();
  }
  ASSERT_EQ(S().draws.size(), next);
  for (uint32_t count : S().pieceCounts) EXPECT_EQ(count, 3u);
  for (const Seen::Draw& d : S().draws) ASSERT_EQ(d.mark, d.initiator);
}

}  // namespace
}  // namespace quab2gpu
