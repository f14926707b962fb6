/*
 * Checks the renderer's draw diagnostics: summaries of skipped draws, the hash of a draw's state,
 * the comparison of each frame with the one two before it, and the record that comparison works
 * on. A DrawThread supplies the context and registers, the tests advance the frame counter by
 * hand, and the results are read back from the log. A frame is reported when a call arrives in a
 * later frame, so most tests end with one more skip or an empty frame. Counter, log and line
 * limits are shared by the process, so fixtures reset what they can and expected frame numbers are
 * counted from the test's start.
 */
#include "renderer/skip_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "command_processor/draw_context.h"
#include "common/content_hash.h"
#include "common/guest_memory.h"
#include "common/log.h"
#include "jovruntime/standin.h"
#include "pipelines/compiled_shader.h"
#include "renderer/draw_constants.h"
#include "renderer/draw_setup.h"
#include "renderer/frame_counters.h"
#include "renderer/index_preparation.h"
#include "renderer/renderer_globals.h"
#include "support/live_switch.h"
#include "support/log_text.h"

namespace quab2gpu {
namespace {

// The standard 64-bit FNV-1a starting value. Some hashes below start from it and others from 0,
// and the expected values must follow that difference.
constexpr uint64_t kBasis = 0xCBF29CE484222325ull;
// One FNV-1a step over a whole 64-bit value instead of a byte. The product wraps at 64 bits, and
// since each step feeds the next, the order of the values matters.
uint64_t Mix(uint64_t h, uint64_t v) { return (h ^ v) * 0x100000001B3ull; }

// A drawing thread's context over a register file of its own.
class DrawThread {
 public:
  // The context points into this object's own vector, so a copied DrawThread would go on reading
  // the registers of the one it was copied from.
  DrawThread() { context.registerFile = file_.data(); }
  // Registers are kept in the guest's big-endian order, so the value is swapped on the way in and
  // the code under test swaps it back.
  void Set(uint32_t index, uint32_t value) { file_[index] = __builtin_bswap32(value); }

  DrawContext context;

 private:
  // Room for 0x8000 registers, all zero, which covers the highest index the tests touch, 0x4980.
  std::vector<uint32_t> file_ = std::vector<uint32_t>(0x8000, 0);
};

std::vector<std::string> Lines(const char* prefix) {
  return movratest::MessagesWithPrefix(RecentLogLines(2000), prefix);
}

// ---- skip log ----

// The renderer's live switches exist before one of them is turned on.
const char* Registered(const char* name) {
  LiveSwitches();
  return name;
}

// Runs with MOVRA_LOG_SKIPS on and no traced frame, starting from a cleared skip log.
class SkipLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RendererGlobalValues();  // its first use sets the traced frame from the environment
    SetDrawTraceFrame(0);
    ResetSkipLogForTest();
  }
  // The traced frame is a global value, so it is switched off again for the tests that follow.
  void TearDown() override { SetDrawTraceFrame(0); }

  // Members are built before SetUp runs, so the registration has to happen inside this
  // initialiser.
  movratest::LiveSwitchOn logSkips{Registered("MOVRA_LOG_SKIPS")};
  DrawThread thread;
};

// Skips are counted by reason and the counts are listed in alphabetical order, while the samples
// keep the order of the calls. A sample shows the upper 32 bits of each hash, so
// 0x1111222233334444 appears as 11112222.
TEST_F(SkipLogTest, OneSummaryPerFrameWithSkipsInKeyOrderAndFourSamples) {
  const uint64_t first = FrameCounter();
  thread.context.vertexHash = 0x1111222233334444ull;
  thread.context.pixelHash = 0x5555666677778888ull;
  LogSkip(thread.context, "shader", 0);
  thread.context.vertexHash = 0xAAAABBBB00000000ull;
  LogSkip(thread.context, "compiling", 0);
  LogSkip(thread.context, "shader", 0);
  LogSkip(thread.context, "compiling", 0);
  LogSkip(thread.context, "compiling", 0);  // fifth: counted, no sample
  AdvanceFrameCounter();
  AdvanceFrameCounter();  // the frame between has no skips
  const std::string longReason(120, 'r');
  LogSkip(thread.context, longReason.c_str(), 0);
  AdvanceFrameCounter();
  // Sends out the summary of frame first + 2. This skip's own frame gets no summary, because no
  // skip comes after it, which leaves two lines in all.
  LogSkip(thread.context, "ring full", 0);  // ends the frame of the long reason

  const std::vector<std::string> lines = Lines("skips: ");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], movratest::Text(
                          "skips: frame %llu: compiling x3; shader x2; shader vs 11112222 ps "
                          "55556666; compiling vs aaaabbbb ps 55556666; shader vs aaaabbbb ps "
                          "55556666; compiling vs aaaabbbb ps 55556666; ",
                          static_cast<unsigned long long>(first)));
  // The sample is cut at 95 characters; the reason in the count is whole.
  const std::string sample = (longReason + " vs aaaabbbb ps 55556666").substr(0, 95);
  // The reason has 120 characters, so the cut sample is 95 times the letter r and the hashes fall
  // away completely.
  EXPECT_EQ(lines[1], movratest::Text("skips: frame %llu: ", static_cast<unsigned long long>(
                                                                  first + 2)) +
                          longReason + " x1; " + sample + "; ");
}

TEST_F(SkipLogTest, AtMost600SummariesThenSilent) {
  const uint64_t first = FrameCounter();
  // 603 frames with a skip each, and the skip after the loop ends the last of them. Without the
  // limit there would be 603 summaries.
  for (int frame = 0; frame < 603; ++frame) {
    LogSkip(thread.context, "primitive", 0);
    AdvanceFrameCounter();
  }
  LogSkip(thread.context, "primitive", 0);
  size_t ours = 0;
  for (const std::string& line : Lines("skips: frame ")) {
    // "skips: frame " is 13 characters long, so the number begins there.
    const uint64_t frame = std::strtoull(line.c_str() + 13, nullptr, 10);
    // Summaries left in the log by earlier tests carry lower frame numbers and are not counted.
    if (frame >= first) ++ours;
    EXPECT_LT(frame, first + 600) << line;
  }
  EXPECT_EQ(ours, 600u);
}

TEST_F(SkipLogTest, SwitchOffCollectsNothing) {
  const uint64_t first = FrameCounter();
  // While the switch is off a skip is neither counted nor remembered, so the one summary belongs
  // to frame first + 1 and does not mention "edram mode".
  SetNamedSwitch("MOVRA_LOG_SKIPS", false);
  LogSkip(thread.context, "edram mode", 0);
  AdvanceFrameCounter();
  SetNamedSwitch("MOVRA_LOG_SKIPS", true);
  LogSkip(thread.context, "shader", 0);
  AdvanceFrameCounter();
  LogSkip(thread.context, "shader", 0);
  const std::vector<std::string> lines = Lines("skips: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], movratest::Text("skips: frame %llu: shader x1; shader vs 00000000 ps "
                                      "00000000; ",
                                      static_cast<unsigned long long>(first + 1)));
}

// The traced frame logs each skipped draw, whatever MOVRA_LOG_SKIPS says; other frames do not.
TEST_F(SkipLogTest, TracedFrameLogsEachSkippedDraw) {
  SetNamedSwitch("MOVRA_LOG_SKIPS", false);
  // The mode is the low three bits: 0x1D is binary 11101, which ends in 101. The higher bits are
  // set so that printing the whole value would show.
  thread.Set(0x2208, 0x1D);  // edram mode 5
  thread.context.vertexHash = 0x0123456789ABCDEFull;
  thread.context.pixelHash = 0xFEDCBA9876543210ull;
  // The traced frame is given as FrameCounter() + 1, so + 2 names the frame after this one and the
  // first skip logs nothing. The offset keeps 0 free to mean that no frame is traced.
  SetDrawTraceFrame(FrameCounter() + 2);
  LogSkip(thread.context, "empty scissor", 0x00070044);
  SetDrawTraceFrame(FrameCounter() + 1);
  // The count is the upper 16 bits, 7, and the primitive type the low six: 0x44 without bit 6 is
  // 4. In the next call 0xFFFF gives 65535, so the count is printed unsigned.
  LogSkip(thread.context, "empty scissor", 0x00070044);
  LogSkip(thread.context, "strip cut", 0xFFFF0006);
  const std::vector<std::string> lines = Lines("skip draw ");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "skip draw (empty scissor): prim 4 count 7 mode 5 vs 0123456789abcdef ps "
            "fedcba9876543210");
  EXPECT_EQ(lines[1],
            "skip draw (strip cut): prim 6 count 65535 mode 5 vs 0123456789abcdef ps "
            "fedcba9876543210");
  EXPECT_TRUE(Lines("skips: ").empty());
}

// ---- draw state hash ----

TEST(DrawStateHash, MixesArgumentsShadersAndBothRegisterRangesButTheWindowOffset) {
  DrawThread thread;
  thread.Set(0x2001, 0x11223344);
  thread.Set(0x4800, 0x00100003);
  // FNV-1a over whole values: the arguments, then the two ranges in host byte order.
  uint64_t expected = kBasis;
  // The five arguments go in first and in this order, so the same values in other places give
  // another hash.
  for (uint64_t v : {1ull, 2ull, 3ull, 4ull, 5ull}) expected = Mix(expected, v);
  // Registers that are zero are mixed in as well; each still multiplies the hash, so a value's
  // position in the range counts.
  for (uint32_t index = 0x2000; index < 0x2400; ++index)
    if (index != 0x2080)
      expected = Mix(expected, index == 0x2001 ? 0x11223344u : 0u);
  for (uint32_t index = 0x4000; index < 0x4980; ++index)
    expected = Mix(expected, index == 0x4800 ? 0x00100003u : 0u);
  const uint64_t base = DrawStateHash(thread.context, 1, 2, 3, 4, 5);
  EXPECT_EQ(base, expected);

  // Changes one argument at a time to show that each of the five takes part.
  EXPECT_NE(DrawStateHash(thread.context, 9, 2, 3, 4, 5), base);
  EXPECT_NE(DrawStateHash(thread.context, 1, 9, 3, 4, 5), base);
  EXPECT_NE(DrawStateHash(thread.context, 1, 2, 9, 4, 5), base);
  EXPECT_NE(DrawStateHash(thread.context, 1, 2, 3, 9, 5), base);
  EXPECT_NE(DrawStateHash(thread.context, 1, 2, 3, 4, 9), base);

  // A register and whether changing it must change the hash. The cases sit on both sides of each
  // range's ends and around the one register that is left out.
  struct RegisterCase {
    uint32_t index;
    bool counts;
  };
  const RegisterCase cases[] = {
      {0x1FFF, false}, {0x2000, true}, {0x207F, true}, {0x2080, false}, {0x2081, true},
      {0x23FF, true},  {0x2400, false}, {0x3FFF, false}, {0x4000, true}, {0x4801, true},
      {0x497F, true},  {0x4980, false},
  };
  for (const RegisterCase& c : cases) {
    thread.Set(c.index, 0x00010000);
    EXPECT_EQ(DrawStateHash(thread.context, 1, 2, 3, 4, 5) != base, c.counts)
        << std::hex << c.index;
    // Puts the register back, so each case differs from the base in one place. The check after the
    // loop confirms that nothing was left behind.
    thread.Set(c.index, c.index == 0x4800 ? 0x00100003 : 0);
  }
  EXPECT_EQ(DrawStateHash(thread.context, 1, 2, 3, 4, 5), base);
}

// ---- unstable-draw check ----

DrawRecord Record(uint64_t input, uint64_t vertices = 0) {
  // The arguments set what the tests vary. The shaders, initiator, fetch and index words are fixed
  // because the log prints them, and the remaining compared fields stay at zero.
  DrawRecord record;
  record.input = input;
  record.vertices = vertices;
  record.vertexShader = 0x0123456789ABCDEFull;
  record.pixelShader = 0x1122334455667788ull;
  record.initiator = 0x00030004;
  record.vertexFetch = 0x00100003;
  record.indexBase = 0x00200000;
  record.indexSize = 0x40000003;
  return record;
}

// Starts each test with no recorded frames. Register 0x4801 is set because the log reads the
// second vertex fetch word from the registers and takes the first from the record.
class UnstableCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RendererGlobalValues();
    ResetUnstableCheck();
    thread.Set(0x4801, 0x00000402);
  }
  // One frame as the draw path records it: the check before each draw's record.
  void Frame(const std::vector<DrawRecord>& draws) {
    // Made even when the frame has no draws, because the first check in a new frame is what
    // compares the two finished frames. Frame({}) at the end of a test relies on this.
    CheckUnstableFrame(thread.context);
    for (const DrawRecord& draw : draws) {
      CheckUnstableFrame(thread.context);
      AppendDrawRecord(draw);
    }
    AdvanceFrameCounter();
  }
  DrawThread thread;
};

TEST_F(UnstableCheckTest, FirstCheckAfterResetOnlyRotates) {
  // After a reset -1 stands for no check yet; the first check puts the current frame number there.
  EXPECT_EQ(RendererGlobalValues().lastUnstableCheckFrame.load(), -1);
  CheckUnstableFrame(thread.context);
  EXPECT_EQ(RendererGlobalValues().lastUnstableCheckFrame.load(),
            static_cast<int64_t>(FrameCounter()));
}

TEST_F(UnstableCheckTest, CountThatDiffersLogsOnlyTheCountLine) {
  // The third frame is the one reported: it is compared with the first, two before it, and the
  // frame between plays no part.
  const uint64_t compared = FrameCounter() + 2;
  Frame({Record(1, 10), Record(2, 20)});
  Frame({Record(7)});
  Frame({Record(1, 11), Record(2, 21), Record(3)});  // same inputs, other vertices, one more
  // Starts a fourth frame, whose first check compares the third with the first. With 3 draws
  // against 2 the count line is all there is, though the vertices of draws 0 and 1 differ as well.
  Frame({});
  const std::vector<std::string> lines = Lines("unstable: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], movratest::Text("unstable: frame %llu has 3 draws, two frames before 2",
                                      static_cast<unsigned long long>(compared)));
}

TEST_F(UnstableCheckTest, SameInputDifferencesAreLoggedTwelveAtMost) {
  const uint64_t compared = FrameCounter() + 2;
  std::vector<DrawRecord> before;
  std::vector<DrawRecord> now;
  // Draw 0: another input, not compared. Draws 1-9: vertices and index data differ.
  before.push_back(Record(100, 1));
  now.push_back(Record(101, 2));
  // Nine draws with two differences each would give 18 lines. The limit of 12 per frame lets draws
  // 1 to 6 through, so the last line is the index data of draw 6.
  for (uint64_t j = 1; j < 10; ++j) {
    DrawRecord a = Record(j, 0x10);
    DrawRecord b = Record(j, 0x20);
    a.indexData = 5;
    b.indexData = 6;
    before.push_back(a);
    now.push_back(b);
  }
  Frame(before);
  Frame({Record(1), Record(2), Record(3)});
  Frame(now);
  Frame({});
  const std::vector<std::string> lines = Lines("unstable: ");
  ASSERT_EQ(lines.size(), 12u);
  const auto frame = static_cast<unsigned long long>(compared);
  EXPECT_EQ(lines[0], movratest::Text(
                          "unstable: frame %llu draw 1 (vs 0123456789abcdef ps 1122334455667788, "
                          "initiator 00030004, vertex fetch 00100003 00000402, indices 00200000 "
                          "40000003): same input, vertices differ (0000000000000010 -> "
                          "0000000000000020)",
                          frame));
  EXPECT_EQ(lines[1], movratest::Text(
                          "unstable: frame %llu draw 1 (vs 0123456789abcdef ps 1122334455667788, "
                          "initiator 00030004, vertex fetch 00100003 00000402, indices 00200000 "
                          "40000003): same input, index data (the game rewrote it) differ "
                          "(0000000000000005 -> 0000000000000006)",
                          frame));
  EXPECT_NE(lines[11].find(" draw 6 "), std::string::npos) << lines[11];
  EXPECT_NE(lines[11].find("index data (the game rewrote it) differ"), std::string::npos);
}

TEST_F(UnstableCheckTest, EveryFieldIsNamed) {
  // The input stays the same while eight fields go from 0 to 1, so one draw gives eight lines, in
  // the order of the names below.
  const uint64_t compared = FrameCounter() + 2;
  DrawRecord a = Record(1);
  DrawRecord b = Record(1);
  b.vertices = 1;
  b.indices = 1;
  b.textures = 1;
  b.pipeline = 1;
  b.scissor = 1;
  b.tileMerge = 1;
  b.vertexData = 1;
  b.indexData = 1;
  Frame({a});
  Frame({a});
  Frame({b});
  Frame({});
  const char* const names[] = {"vertices", "indices", "textures", "pipeline", "scissor",
                               "tile merge", "vertex data (the game rewrote it)",
                               "index data (the game rewrote it)"};
  const std::vector<std::string> lines = Lines("unstable: ");
  ASSERT_EQ(lines.size(), std::size(names));
  for (size_t i = 0; i < std::size(names); ++i)
    EXPECT_NE(lines[i].find(movratest::Text(
                  "frame %llu draw 0 (", static_cast<unsigned long long>(compared))),
              std::string::npos);
  for (size_t i = 0; i < std::size(names); ++i)
    EXPECT_NE(lines[i].find(std::string("same input, ") + names[i] +
                            " differ (0000000000000000 -> 0000000000000001)"),
              std::string::npos)
        << lines[i];
}

// The 400 lines are shared with the occlusion-query trace; the trace turning on gives them back.
TEST_F(UnstableCheckTest, FourHundredLinesThenNoneUntilTheTraceTurnsOn) {
  // Uses up the whole budget, so the differing vertices in the frames below cannot be logged.
  for (int i = 0; i < 400; ++i) ASSERT_TRUE(TakeUnstableLine());
  EXPECT_FALSE(TakeUnstableLine());
  Frame({Record(1, 1)});
  Frame({});
  Frame({Record(1, 2)});
  Frame({});
  EXPECT_TRUE(Lines("unstable: ").empty());

  ASSERT_FALSE(TraceUnstable());
  // With the trace off this check stores the current frame number, so the -1 seen later must come
  // from the reset made when the trace turned on.
  CheckUnstableFrame(thread.context);
  movratest::LiveSwitchOn trace("MOVRA_TRACE_UNSTABLE");
  EXPECT_TRUE(TraceUnstable());
  EXPECT_EQ(RendererGlobalValues().lastUnstableCheckFrame.load(), -1);
  EXPECT_TRUE(TakeUnstableLine());
  EXPECT_TRUE(TraceUnstable());  // still on: no second reset
  // Starts at 1 because one line was taken above: 1 + 399 makes the 400, and the next request is
  // refused.
  for (int i = 1; i < 400; ++i) ASSERT_TRUE(TakeUnstableLine());
  EXPECT_FALSE(TakeUnstableLine());
}

// Pieces record on several threads at once: no record is lost or torn.
TEST_F(UnstableCheckTest, DrawsOnSeveralThreadsKeepEveryRecord) {
  constexpr int kThreads = 4;
  constexpr int kDraws = 500;
  const uint64_t compared = FrameCounter() + 2;
  // Records one frame from several threads at once. Only thread 0 draws fewer, by less, so the
  // frame's total is 4 × perThread - less.
  auto drawFrame = [this](int perThread, int less) {
    CheckUnstableFrame(thread.context);
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t)
      workers.emplace_back([perThread, less, t] {
        DrawThread own;
        const int count = perThread - (t == 0 ? less : 0);
        for (int i = 0; i < count; ++i) {
          CheckUnstableFrame(own.context);
          // The inputs of different threads lie 100000 apart and a thread makes at most 500 draws,
          // so each record of a frame has an input of its own.
          AppendDrawRecord(Record(static_cast<uint64_t>(t) * 100000 + i));
        }
      });
    // The workers must finish before the counter moves on, or late records would fall into the
    // next frame.
    for (std::thread& worker : workers) worker.join();
    AdvanceFrameCounter();
  };
  drawFrame(kDraws, 0);
  Frame({Record(1)});
  // One draw fewer than in the first frame, 1999 against 2000. The count line this forces shows
  // both totals, so a lost record would change its numbers.
  drawFrame(kDraws, 1);
  Frame({});
  const std::vector<std::string> lines = Lines("unstable: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            movratest::Text("unstable: frame %llu has %d draws, two frames before %d",
                            static_cast<unsigned long long>(compared), kThreads * kDraws - 1,
                            kThreads * kDraws));
}

// ---- the draw's record ----

uint8_t* Physical(uint32_t address) { return GuestPointer(PhysicalOffset(address)); }

// Writes a pattern that steps by 7 and wraps at 256. The regions use different seeds, so reading
// the wrong one gives other bytes.
void Fill(uint32_t address, uint32_t length, uint8_t seed) {
  for (uint32_t i = 0; i < length; ++i) Physical(address)[i] = static_cast<uint8_t>(seed + i * 7);
}

TEST(DrawRecordFill, HashesTheSetupsFieldsAndTheGuestData) {
  // Must come before the first use of Physical, which turns guest addresses into host pointers
  // from this base.
  SetGuestBase(jovstandin::Dispatcher()->memory()->virtual_membase());
  DrawThread thread;
  // Slot 3 is read in place; slot 1 is copied and runs past the end of the physical view.
  thread.Set(0x4806, 0x00100000 | 3);
  // Each slot has two registers from 0x4800 on, so slot 3 uses 0x4806 and 0x4807. The low two bits
  // of both words are not part of the address or the size, which leaves 256 bytes.
  thread.Set(0x4807, 256 | 2);
  thread.Set(0x4802, 0x1FFFFF00 | 3);
  // The slot claims 4096 bytes, but from 0x1FFFFF00 only 256 remain before the view ends at
  // 0x20000000, so the expected hashes cover 256.
  thread.Set(0x4803, 4096);
  Fill(0x00100000, 256, 1);
  Fill(0x1FFFFF00, 256, 2);
  Fill(0x00300000, 64, 3);
  thread.context.vertexHash = 0xAAAA0000BBBB1111ull;
  thread.context.pixelHash = 0xCCCC0000DDDD2222ull;
  thread.context.placementMerged = true;

  CompiledShader vertex;
  // Slot 3 stands before slot 1, and the expected hashes follow this list, not the slot numbers.
  vertex.translated.vertexFetchConstants = {3, 1};
  auto vs = std::make_unique<VSConstants>();
  auto ps = std::make_unique<PSConstants>();
  std::memset(vs.get(), 0, sizeof *vs);
  std::memset(ps.get(), 0, sizeof *ps);
  // The third word tells the two kinds apart: 1 for a slot read in place, whose first word is then
  // its address, and 0 for a copied one.
  const uint32_t inPlace[4] = {0x00100000, 2, 1, 64};
  const uint32_t copied[4] = {0x400, 0, 0, 1024};
  std::memcpy(vs->vf[3], inPlace, sizeof inPlace);
  std::memcpy(vs->vf[1], copied, sizeof copied);
  for (uint32_t i = 0; i < 4; ++i) {
    ps->tinfo[0][i] = 0x100 + i;
    ps->tinfo[5][i] = 0x500 + i;
    ps->tinfo[6][i] = 0x600 + i;  // not used by the draw
    ps->tbias[0][i] = 0.5f * static_cast<float>(i);
    ps->tbias[5][i] = 1.0f + static_cast<float>(i);
  }
  IndexListEntry converted;
  converted.ringOffset = 0x500;

  DrawSetup setup;
  setup.initiator = 0x00060004;
  setup.indexBase = 0x00300003;  // aligned down to 0x00300002 for 16-bit indices
  setup.indexSize = 5;
  setup.bufferCount = 5;
  setup.vertex = &vertex;
  setup.vs = reinterpret_cast<uint8_t*>(vs.get());
  setup.ps = reinterpret_cast<uint8_t*>(ps.get());
  setup.textureMask = (1u << 0) | (1u << 5);
  setup.converted = &converted;
  setup.indexBufferCount = 6;
  setup.indexView.BufferLocation = 0x0000123400005000ull;
  // A made-up address that must not be followed; the record keeps the pointer's number.
  setup.pipeline = reinterpret_cast<ID3D12PipelineState*>(uintptr_t{0x7000});
  setup.hostScissor = D3D12_RECT{-4, 2, 100, 50};
  setup.viewport.TopLeftX = 1.5f;
  setup.viewport.TopLeftY = -2.0f;

  DrawRecord record;
  FillDrawRecord(thread.context, setup, record);

  // The input hash takes the index base as given, 0x00300003; the alignment applies when the index
  // data is read.
  EXPECT_EQ(record.input, DrawStateHash(thread.context, 0x00060004, 0x00300003, 5,
                                        0xAAAA0000BBBB1111ull, 0xCCCC0000DDDD2222ull));
  uint64_t vertices = kBasis;
  vertices = Mix(Mix(Mix(vertices, 3), 1), 0x00100000);
  // For a copied slot the content is mixed in and the ring offset 0x400 is not, so the same data
  // copied to another place gives the same hash.
  vertices = Mix(Mix(Mix(vertices, 1), 0), ContentHash(Physical(0x1FFFFF00), 256, 64));
  EXPECT_EQ(record.vertices, vertices);
  EXPECT_EQ(record.vertexData, Mix(Mix(0, ContentHash(Physical(0x00100000), 256, 4)),
                                   ContentHash(Physical(0x1FFFFF00), 256, 4)));
  // Starts from 0 and mixes the index count, the buffer's address, the address of the converted
  // list and its ring offset.
  EXPECT_EQ(record.indices,
            Mix(Mix(Mix(Mix(0, 6), 0x0000123400005000ull),
                    static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&converted))),
                0x500));
  uint64_t textures = 0;
  for (int slot : {0, 5}) {
    // Each slot gives 32 bytes, mixed as four 64-bit values: two from tinfo, then two from tbias.
    // Slot 6 is filled but not in the mask, so using it would change the result.
    uint64_t halves[4];
    std::memcpy(halves, ps->tinfo[slot], 16);
    std::memcpy(halves + 2, ps->tbias[slot], 16);
    for (uint64_t half : halves) textures = Mix(textures, half);
  }
  EXPECT_EQ(record.textures, textures);
  EXPECT_EQ(record.pipeline, 0x7000u);
  uint64_t scissor = 0;
  // The sides are widened with their sign, so -4 goes in as 0xFFFFFFFFFFFFFFFC.
  for (int64_t side : {-4, 2, 100, 50}) scissor = Mix(scissor, static_cast<uint64_t>(side));
  // The viewport corner is xored in as raw float bits after the mixing. X is multiplied and Y
  // moved to the upper half, so swapping the two gives another value.
  scissor ^= uint64_t{0x3FC00000} * 0x9E3779B97F4A7C15ull;  // 1.5f
  scissor ^= uint64_t{0xC0000000} << 32;                    // -2.0f
  EXPECT_EQ(record.scissor, scissor);
  EXPECT_EQ(record.tileMerge, 1u);
  // Five 16-bit indices are 10 bytes, read from the aligned address.
  EXPECT_EQ(record.indexData, ContentHash(Physical(0x00300002), 10, 4));
  EXPECT_EQ(record.vertexShader, 0xAAAA0000BBBB1111ull);
  EXPECT_EQ(record.pixelShader, 0xCCCC0000DDDD2222ull);
  EXPECT_EQ(record.initiator, 0x00060004u);
  EXPECT_EQ(record.vertexFetch, 0u);  // slot 0's first word
  EXPECT_EQ(record.indexBase, 0x00300003u);
  EXPECT_EQ(record.indexSize, 5u);

  // A rewrite of in-place data moves the vertex data, not the slots' hash.
  Physical(0x00100000)[8] ^= 0xFF;
  DrawRecord again;
  FillDrawRecord(thread.context, setup, again);
  EXPECT_EQ(again.vertices, record.vertices);
  EXPECT_NE(again.vertexData, record.vertexData);

  // 32-bit indices align to 4 bytes; no index base or no indices: no index data.
  setup.indices32 = true;
  FillDrawRecord(thread.context, setup, again);
  // With 32-bit indices 0x00300003 aligns down to 0x00300000, and five of them are 20 bytes.
  EXPECT_EQ(again.indexData, ContentHash(Physical(0x00300000), 20, 4));
  setup.indexBase = 0;
  FillDrawRecord(thread.context, setup, again);
  EXPECT_EQ(again.indexData, 0u);
  // The base is restored before the count goes to zero, so each condition is tested without the
  // other.
  setup.indexBase = 0x00300000;
  setup.bufferCount = 0;
  FillDrawRecord(thread.context, setup, again);
  EXPECT_EQ(again.indexData, 0u);
}

}  // namespace
}  // namespace quab2gpu
