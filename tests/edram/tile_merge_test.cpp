#include "edram/tile_merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "command_processor/draw_context.h"
#include "common/log.h"
#include "edram/pass_placement.h"
#include "renderer/frame_counters.h"
#include "support/log_text.h"

namespace quab2gpu {
namespace {

constexpr uint32_t kSurface = 0x00020280;  // pitch 640, 4X
constexpr uint32_t kMergeOn = 0;           // MOVRA_NO_TILE_MERGE off, nothing else
constexpr uint32_t kTriangles = 4;
constexpr uint32_t kRectangles = 8;
const GuestRect kFirst{0, 0, 1280, 360};
const GuestRect kLater{0, 360, 1280, 720};
const GuestRect kUnion{0, 0, 1280, 720};

// One draw packet of a scripted tile: its draw words tell draw states apart.
struct Packet {
  enum Kind { kDraw, kResolve } kind;
  uint32_t state;  // index base: the draw's identity
  uint32_t primitive = kTriangles;
};

// The command processor's side of a tiled pass, on a merger of its own: the first tile's
// buffer, then the later tile's buffer run again at another window offset.
class TiledPass {
 public:
  TiledPass() {
    context.registerFile = file_.data();
    merger.SetKeepRangeReader([](uint32_t&, uint32_t&) { return false; });
  }
  void Set(uint32_t index, uint32_t value) { file_[index] = __builtin_bswap32(value); }

  // Runs one tile's packets; returns, in order, whether each was dropped.
  std::vector<bool> Tile(uint32_t surface, const GuestRect& scissor, bool inLaterTile,
                         const std::vector<Packet>& packets, uint64_t frame,
                         uint32_t switches = kMergeOn) {
    std::vector<bool> dropped;
    for (const Packet& p : packets) {
      const bool copy = p.kind == Packet::kResolve;
      dropped.push_back(merger.TileDrawFilter(context, surface, scissor, copy,
                                              (3u << 16) | p.primitive, inLaterTile, p.state,
                                              64, frame, switches));
      // The resolve reads and resets the first-tile flag and records the tile's clears.
      if (copy && merger.TakeFirstTileResolve()) {
        LaterClear clears;
        clears.colour = true;
        clears.colourHi = 0xFF00FF80;
        merger.StoreFirstTileClears(clears);
        ++firstTileResolves;
      }
    }
    return dropped;
  }
  // The executor's tile tracking: the later tile's buffer runs again at another offset.
  bool Replay(uint32_t surface, uint64_t frame, uint32_t switches = kMergeOn) {
    return merger.NoteTileRect(surface, kFirst, kLater, frame, switches);
  }

  TileMerger merger;
  DrawContext context;
  int firstTileResolves = 0;

 private:
  std::vector<uint32_t> file_ = std::vector<uint32_t>(0x8000, 0);
};

// How many of the kept log lines are `message`.
size_t LinesNow(const std::string& message) {
  const std::vector<std::string> lines = movratest::MessagesWithPrefix(RecentLogLines(2000), "");
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), message));
}

const Packet A{Packet::kDraw, 1};
const Packet B{Packet::kDraw, 2};
const Packet C{Packet::kDraw, 3};
const Packet Resolve{Packet::kResolve, 0};

TEST(TileMerge, RepeatedDrawsOfTheLaterTileAreDroppedFromTheFrameAfterTheTileWasLearned) {
  TiledPass pass;
  const std::vector<Packet> firstTile = {A, B, B, Resolve, C};
  const std::vector<Packet> laterTile = {A, B, C, B, B, Resolve, A};
  const std::vector<bool> none(laterTile.size(), false);

  // Frame 1: nothing known yet; the second run learns the tile and nothing is dropped.
  EXPECT_EQ(pass.Tile(kSurface, kFirst, false, firstTile, 1), std::vector<bool>(5, false));
  EXPECT_FALSE(pass.Replay(kSurface, 1));
  EXPECT_EQ(pass.Tile(kSurface, kLater, false, laterTile, 1), none);
  ASSERT_EQ(pass.merger.Records().size(), 1u);
  EXPECT_EQ(pass.merger.Records()[0].tileUnion, kUnion);
  EXPECT_EQ(pass.merger.Records()[0].tileCount, 1u);
  // The first tile's scissor is widened as soon as the record exists.
  GuestRect r = kFirst;
  EXPECT_TRUE(pass.merger.WidenToMergedSurface(kSurface, r, kMergeOn));
  EXPECT_EQ(r, kUnion);
  EXPECT_EQ(pass.firstTileResolves, 0);

  // Frame 2: the later tile repeats A once and B twice before its resolve, as the first tile
  // drew them before its own: exactly those are dropped. C was drawn after the first tile's
  // resolve, the third B never, and nothing after the later resolve is dropped.
  EXPECT_EQ(pass.Tile(kSurface, kFirst, false, firstTile, 2), std::vector<bool>(5, false));
  EXPECT_EQ(pass.firstTileResolves, 1);
  r = kFirst;
  EXPECT_FALSE(pass.merger.WidenToMergedSurface(kSurface, r, kMergeOn))
      << "the first tile is resolved: nothing more is widened";
  EXPECT_TRUE(pass.Replay(kSurface, 2));
  EXPECT_EQ(pass.Tile(kSurface, kLater, true, laterTile, 2),
            (std::vector<bool>{true, true, false, true, false, false, false}));
  EXPECT_EQ(pass.merger.Dropped(), 3u);
  EXPECT_EQ(pass.merger.DrawCount(0), 4u);  // first tile up to its resolve (the resolve too)
  EXPECT_EQ(pass.merger.DrawCount(1), 1u);
  EXPECT_EQ(pass.merger.DrawCount(2), 6u);
  EXPECT_EQ(pass.merger.DrawCount(3), 1u);
}

TEST(TileMerge, TheLaterClearIsArmedOnceAPassAndTakenOnce) {
  TiledPass pass;
  const std::vector<Packet> firstTile = {A, Resolve};
  const std::vector<Packet> laterTile = {A, Resolve};
  pass.Tile(kSurface, kFirst, false, firstTile, 1);
  pass.Replay(kSurface, 1);
  pass.Tile(kSurface, kLater, false, laterTile, 1);
  // Frame 2 records the first tile's clears at its resolve.
  pass.Tile(kSurface, kFirst, false, firstTile, 2);
  pass.Replay(kSurface, 2);
  pass.Tile(kSurface, kLater, true, laterTile, 2);
  LaterClear clear;
  EXPECT_FALSE(pass.merger.TakeLaterClear(clear));

  for (uint64_t frame = 3; frame <= 4; ++frame) {
    // The first draw of the first tile starts a new pass; its widened draws arm the clear once.
    pass.Tile(kSurface, kFirst, false, {A}, frame);
    int armedCalls = 0;
    for (int draw = 0; draw < 3; ++draw) {
      GuestRect r = kFirst;
      bool armed = false;
      EXPECT_TRUE(pass.merger.WidenToMergedSurface(kSurface, r, kMergeOn, &armed));
      armedCalls += armed ? 1 : 0;
    }
    EXPECT_EQ(armedCalls, 1) << "frame " << frame;
    ASSERT_TRUE(pass.merger.TakeLaterClear(clear)) << "frame " << frame;
    EXPECT_EQ(clear.rect, (GuestRect{0, 360, 1280, 720}));
    EXPECT_TRUE(clear.colour);
    EXPECT_EQ(clear.colourHi, 0xFF00FF80u);
    EXPECT_FALSE(pass.merger.TakeLaterClear(clear)) << "taken once";
    pass.Tile(kSurface, kFirst, false, {Resolve}, frame);
    pass.Replay(kSurface, frame);
    pass.Tile(kSurface, kLater, true, laterTile, frame);
  }

  // MOVRA_NO_TILE_MERGE_LATER_CLEAR widens without arming.
  pass.Tile(kSurface, kFirst, false, {A}, 5);
  GuestRect r = kFirst;
  bool armed = true;
  EXPECT_TRUE(pass.merger.WidenToMergedSurface(kSurface, r, kNoLaterClear, &armed));
  EXPECT_FALSE(armed);
  EXPECT_FALSE(pass.merger.TakeLaterClear(clear));
}

TEST(TileMerge, ASurfaceThatClearsItsLaterTilesWithRectanglesIsNeverMergedAgain) {
  TiledPass pass;
  const Packet clearRect{Packet::kDraw, 9, kRectangles};
  const std::vector<Packet> firstTile = {clearRect, A, Resolve};
  const std::vector<Packet> laterTile = {clearRect, A, Resolve};
  const std::string line = "tile merge: surface 00020280 clears its tiles with rectangles, not merged";
  const size_t before = LinesNow(line);
  pass.Tile(kSurface, kFirst, false, firstTile, 1);
  pass.Replay(kSurface, 1);
  pass.Tile(kSurface, kLater, false, laterTile, 1);
  pass.Tile(kSurface, kFirst, false, firstTile, 2);
  pass.Replay(kSurface, 2);
  EXPECT_EQ(pass.Tile(kSurface, kLater, true, laterTile, 2),
            (std::vector<bool>{false, false, false}));
  EXPECT_TRUE(pass.merger.IsRectClearSurface(kSurface));

  for (uint64_t frame = 3; frame <= 4; ++frame) {
    GuestRect r = kFirst;
    EXPECT_FALSE(pass.merger.WidenToMergedSurface(kSurface, r, kMergeOn));
    EXPECT_EQ(pass.Tile(kSurface, kFirst, false, firstTile, frame), std::vector<bool>(3, false));
    pass.Replay(kSurface, frame);
    EXPECT_EQ(pass.Tile(kSurface, kLater, true, laterTile, frame), std::vector<bool>(3, false));
  }
  EXPECT_EQ(pass.merger.Dropped(), 0u);
  EXPECT_EQ(LinesNow(line), before + 1) << "logged once";
}

struct FilterCase {
  const char* what;
  uint32_t switches;
  uint32_t depthControl;
  std::vector<Packet> laterTile;
  std::vector<bool> dropped;
};

TEST(TileMerge, SwitchesAndStencilDecideWhatALaterTileKeeps) {
  const std::vector<Packet> firstTile = {A, A, Resolve};
  const FilterCase cases[] = {
      {"dropped twice, drawn the third time", 0, 0, {A, A, A}, {true, true, false}},
      {"a later resolve is executed; nothing after it is dropped", 0, 0, {A, Resolve, A},
       {true, false, false}},
      {"MOVRA_TILE_MERGE_DROP_RESOLVES", kDropResolves, 0, {A, Resolve, A},
       {true, true, true}},
      {"MOVRA_TILE_MERGE_KEEP", kKeepAll, 0, {A, A}, {false, false}},
      {"stencil on keeps", 0, 1, {A, A}, {false, false}},
      {"MOVRA_TILE_MERGE_DROP_STENCIL", kDropStencil, 1, {A, A}, {true, true}},
      {"MOVRA_NO_TILE_MERGE", kNoTileMerge, 0, {A, A}, {false, false}},
  };
  for (const FilterCase& c : cases) {
    TiledPass pass;
    pass.Tile(kSurface, kFirst, false, firstTile, 1);
    pass.Replay(kSurface, 1);
    pass.Tile(kSurface, kLater, false, firstTile, 1);
    pass.Tile(kSurface, kFirst, false, firstTile, 2, c.switches);
    pass.Set(0x2200, c.depthControl);
    EXPECT_EQ(pass.Tile(kSurface, kLater, true, c.laterTile, 2, c.switches), c.dropped)
        << c.what;
  }
}

TEST(TileMerge, TheKeepRangeKeepsLaterDrawsByTheirIndex) {
  TiledPass pass;
  pass.merger.SetKeepRangeReader([](uint32_t& lo, uint32_t& hi) {
    lo = 3;
    hi = 5;
    return true;
  });
  const std::vector<Packet> six(6, A);
  pass.Tile(kSurface, kFirst, false, six, 60);
  pass.Replay(kSurface, 60);
  pass.Tile(kSurface, kLater, false, six, 60);
  pass.Tile(kSurface, kFirst, false, six, 61);
  EXPECT_EQ(pass.Tile(kSurface, kLater, true, six, 61),
            (std::vector<bool>{true, true, true, false, false, true}));
}

TEST(TileMerge, LearningCopiesTheListAndStopsAtSixteenPasses) {
  TiledPass pass;
  for (uint32_t i = 0; i < 17; ++i)
    EXPECT_FALSE(pass.merger.NoteTileRect(0x100 + i, kFirst, kLater, 1, kMergeOn));
  EXPECT_EQ(pass.merger.Records().size(), 16u);
  // A tile outside the union grows it (and is learned again); up to four tiles are kept.
  for (int32_t i = 0; i < 6; ++i) {
    const GuestRect tile{0, 360 * (i + 1), 1280, 360 * (i + 2)};
    EXPECT_FALSE(pass.merger.NoteTileRect(0x100, kFirst, tile, 1, kMergeOn));
  }
  const TileRecord record = pass.merger.Records()[0];
  EXPECT_EQ(record.tileCount, 4u);
  EXPECT_EQ(record.tileUnion, (GuestRect{0, 0, 1280, 360 * 7}));
  // Known in a later frame and inside the union: a replay.
  EXPECT_TRUE(pass.merger.NoteTileRect(0x100, kFirst, kLater, 2, kMergeOn));
  EXPECT_FALSE(pass.merger.NoteTileRect(0x100, kFirst, kLater, 2, kNoTileMerge));
  const std::vector<std::string> lines =
      movratest::MessagesWithPrefix(RecentLogLines(200), "tile merge: surface 00000100 first");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "tile merge: surface 00000100 first tile 0,0-1280,360, all tiles "
                          "0,0-1280,2520");
}

TEST(TileMerge, DrawHashCoversTheDrawWordsFetchConstantsAndProgramControl) {
  uint32_t fetch[kTileHashFetchCount] = {};
  const uint64_t base = TileDrawHashOf(1, 2, 3, fetch, 0);
  // FNV-1a 64 over 52 words.
  uint64_t h = 0xcbf29ce484222325ull;
  const uint32_t words[3] = {1, 2, 3};
  for (uint32_t w : words) h = (h ^ w) * 0x100000001b3ull;
  for (uint32_t i = 0; i < kTileHashFetchCount + 1; ++i) h = h * 0x100000001b3ull;
  EXPECT_EQ(base, h);
  fetch[47] = 1;
  EXPECT_NE(TileDrawHashOf(1, 2, 3, fetch, 0), base);
  fetch[47] = 0;
  EXPECT_NE(TileDrawHashOf(1, 2, 3, fetch, 1), base);
  EXPECT_NE(TileDrawHashOf(1, 2, 4, fetch, 0), base);
}

TEST(TileMerge, DrawingThreadsWidenWhileTheCommandProcessorLearnsAndOnlyOneArms) {
  TiledPass pass;
  pass.Tile(kSurface, kFirst, false, {A, Resolve}, 1);
  pass.Replay(kSurface, 1);
  pass.Tile(kSurface, kLater, false, {A, Resolve}, 1);
  pass.Tile(kSurface, kFirst, false, {A, Resolve}, 2);  // records the first tile's clears
  pass.Replay(kSurface, 2);
  pass.Tile(kSurface, kLater, true, {A, Resolve}, 2);
  pass.Tile(kSurface, kFirst, false, {A}, 3);  // the pass of frame 3 starts

  std::atomic<bool> go{false};
  std::atomic<int> armedCalls{0};
  std::atomic<int> notWidened{0};
  std::vector<std::thread> drawers;
  for (int t = 0; t < 4; ++t) {
    drawers.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 2000; ++i) {
        GuestRect r = kFirst;
        bool armed = false;
        if (!pass.merger.WidenToMergedSurface(kSurface, r, kMergeOn, &armed) || !(r == kUnion))
          notWidened.fetch_add(1);
        if (armed) armedCalls.fetch_add(1);
      }
    });
  }
  go = true;
  // Meanwhile the command processor learns passes of other surfaces (new lists published).
  for (uint32_t i = 0; i < 15; ++i) pass.merger.NoteTileRect(0x900 + i, kFirst, kLater, 3, 0);
  for (std::thread& t : drawers) t.join();
  EXPECT_EQ(armedCalls.load(), 1);
  EXPECT_EQ(notWidened.load(), 0);
  LaterClear clear;
  EXPECT_TRUE(pass.merger.TakeLaterClear(clear));
  EXPECT_EQ(clear.rect, (GuestRect{0, 360, 1280, 720}));
  EXPECT_EQ(pass.merger.Records().size(), 16u);
}

// The process-wide merger through the command processor's entries, at the renderer's frames.
TEST(TileMerge, TileMergeModeSaysWhichDrawArmedTheLaterClear) {
  // A surface of its own at each run in the process: the merger keeps what it learned.
  static uint32_t run = 0;
  const uint32_t surface = kSurface + 0x10000000 * ++run;
  DrawContext context;
  std::vector<uint32_t> file(0x8000, 0);
  context.registerFile = file.data();
  auto set = [&file](uint32_t index, uint32_t value) { file[index] = __builtin_bswap32(value); };
  set(0x2000, surface);
  set(0x2081, 0);
  set(0x2082, (360u << 16) | 1280u);
  const int32_t first[4] = {0, 0, 1280, 360};
  const int32_t later[4] = {0, 360, 1280, 720};
  const uint64_t frame = FrameCounter();
  EXPECT_FALSE(NoteTileRect(surface, first, later));
  GuestRect out;
  const bool mergeWasOff = (TileMergeSwitches() & kNoTileMerge) != 0;
  ASSERT_FALSE(mergeWasOff) << "the test process leaves MOVRA_NO_TILE_MERGE unset";
  AdvanceFrameCounter();
  // The first tile's draw starts the pass; its resolve records the clears.
  EXPECT_FALSE(TileDrawFilter(context, surface, first, false, 4, false, 1, 1));
  LaterClear clears;
  clears.depth = true;
  StoreFirstTileClears(clears);
  EXPECT_EQ(TileMergeMode(context, out), 2u);
  EXPECT_EQ(out, kUnion);
  EXPECT_EQ(TileMergeMode(context, out), 1u);
  set(0x2082, (200u << 16) | 1280u);
  EXPECT_EQ(TileMergeMode(context, out), 0u);
  EXPECT_EQ(out, (GuestRect{0, 0, 1280, 200}));
  LaterClear taken;
  EXPECT_TRUE(TakeLaterClear(taken));
  EXPECT_TRUE(taken.depth);
  EXPECT_GT(FrameCounter(), frame);
}

}  // namespace
}  // namespace quab2gpu
