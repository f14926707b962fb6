// Predicated-tile merge. A guest that renders a frame larger than EDRAM runs the same indirect
// buffer once per tile with another window offset and scissor, resolving each tile. The host
// surfaces hold the whole frame, so the first tile's draws are widened to the union of all tiles
// and the later tiles' repeats of the same draws are dropped. This learns the tiles of each
// surface, widens the first tile's scissor, decides per draw and resolve of a later tile whether
// it is dropped, arms a clear of the area below the first tile, and tells the resolve when it
// resolves the first tile. The merge runs only while MOVRA_NO_TILE_MERGE is off.
//
// TileMerger is the state machine on plain values (a frame number, a scissor, the draw's words
// and its register file), so tests drive instances of their own; the free functions work on
// the process-wide instance with the renderer's frame counter.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "command_processor/draw_context.h"

namespace quab2gpu {

// One learned tiled pass.
struct TileRecord {
  uint32_t surfaceInfo = 0;
  GuestRect firstTile;   // the first tile's window scissor
  GuestRect tileUnion;   // all tiles seen
  GuestRect tiles[4];    // the later tiles
  uint32_t tileCount = 0;
  uint64_t frame = 0;    // frame counter at the record's last update
};

// What the resolve records when it resolves the first tile, and the later clear's rectangle.
struct LaterClear {
  bool colour = false;
  bool depth = false;
  uint32_t colourFormat = 0;
  uint32_t colourLo = 0;  // RB_COLOR_CLEAR_LO
  uint32_t colourHi = 0;  // RB_COLOR_CLEAR
  uint32_t depthWord = 0; // RB_DEPTH_CLEAR
  bool floatDepth = false;
  GuestRect rect;         // guest pixels below the first tile
};

// The switches the merge reads, as bits.
enum TileMergeSwitch : uint32_t {
  kNoTileMerge = 1,           // MOVRA_NO_TILE_MERGE
  kNoLaterClear = 2,          // MOVRA_NO_TILE_MERGE_LATER_CLEAR
  kDropResolves = 4,          // MOVRA_TILE_MERGE_DROP_RESOLVES
  kKeepAll = 8,               // MOVRA_TILE_MERGE_KEEP
  kDropStencil = 16,          // MOVRA_TILE_MERGE_DROP_STENCIL
  kTracePhase = 32,           // MOVRA_TRACE_TILE_PHASE
  kTraceDrops = 64,           // MOVRA_TRACE_TILE_DROPS
};
// Any thread. The bits of the switches that are on now.
uint32_t TileMergeSwitches();

// Texture-fetch constants and SQ_PROGRAM_CNTL, the registers a draw's identity covers.
constexpr uint32_t kTileHashFetchFirst = 0x4800;
constexpr uint32_t kTileHashFetchCount = 48;
constexpr uint32_t kTileHashProgramControl = 0x2180;

// FNV-1a 64 over the three draw words, the 48 fetch-constant registers and SQ_PROGRAM_CNTL,
// all in host order.
uint64_t TileDrawHashOf(uint32_t word0, uint32_t word1, uint32_t word2,
                        const uint32_t fetchConstants[kTileHashFetchCount],
                        uint32_t programControl);
// Drawing thread. The same over the thread's registers.
uint64_t TileDrawHash(const DrawContext& context, uint32_t word0, uint32_t word1,
                      uint32_t word2);

class TileMerger {
 public:
  TileMerger();
  ~TileMerger();
  TileMerger(const TileMerger&) = delete;
  TileMerger& operator=(const TileMerger&) = delete;

  // Command-processor thread: a buffer first run at window offset 0 runs again at another
  // offset on the same surface. True when `tile` lies inside an already learned pass's union
  // (the buffer replays a later tile); else learns the tile and returns false.
  bool NoteTileRect(uint32_t surfaceInfo, const GuestRect& first, const GuestRect& tile,
                    uint64_t frame, uint32_t switches);
  // Any drawing thread: widens a first tile's scissor `r` to its pass's union. Sets `armed`
  // when this call armed the later clear.
  bool WidenToMergedSurface(uint32_t surfaceInfo, GuestRect& r, uint32_t switches,
                            bool* armed = nullptr);
  // Command-processor thread, per draw packet: true drops the draw (or the resolve). The
  // registers come from `context` (its draw state, depth control and bases).
  bool TileDrawFilter(const DrawContext& context, uint32_t surfaceInfo, const GuestRect& scissor,
                      bool isCopy, uint32_t word0, bool inLaterTile, uint32_t word1,
                      uint32_t word2, uint64_t frame, uint32_t switches);
  // Command-processor thread: one first-tile draw of this state used up; false when none is
  // left to drop.
  bool ConsumeTileKeep(uint64_t hash);

  // The resolve: read and reset whether the resolve at hand is the first tile's.
  bool TakeFirstTileResolve();
  // The resolve, after the first tile's resolve: its clears (the rectangle is not taken).
  void StoreFirstTileClears(const LaterClear& clears);
  // The draw path, on a draw with a non-empty scissor: the armed later clear, once.
  bool TakeLaterClear(LaterClear& out);

  // Where the keep range comes from (tests replace it): true with lo and hi when read.
  using KeepRangeReader = bool (*)(uint32_t& lo, uint32_t& hi);
  void SetKeepRangeReader(KeepRangeReader reader) { keepRangeReader_ = reader; }

  // Reads of the state, for tests and traces.
  std::vector<TileRecord> Records() const;
  bool IsRectClearSurface(uint32_t surfaceInfo) const;
  bool LaterClearArmed() const { return laterClearArmed_.load(std::memory_order_acquire); }
  uint32_t PassSurface() const { return passSurface_.load(std::memory_order_acquire); }
  int32_t TileIndex() const { return tileIndex_; }
  uint32_t DrawCount(uint32_t phase) const { return phase < 4 ? draws_[phase] : 0; }
  // Any thread. Draws and resolves dropped so far.
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  // The published lists never change; a writer copies, changes and publishes the copy.
  struct TileList {
    std::vector<TileRecord> records;
    std::vector<uint32_t> rectClearSurfaces;  // sorted; never merged
  };
  struct Slot {
    uint64_t key = 0;  // hash | 1; 0 empty
    int32_t count = 0;
  };

  const TileList* List() const { return list_.load(std::memory_order_acquire); }
  // Under writeLock_: publishes `next`, keeping every earlier list alive (readers may hold one).
  void Publish(TileList* next);
  static bool InRectClear(const TileList& list, uint32_t surfaceInfo);
  void StartPass(uint32_t surfaceInfo, uint32_t switches);
  void InsertDraw(uint64_t hash);
  void AddRectClearSurface(uint32_t surfaceInfo);
  void ReadKeepRange(uint64_t frame);

  std::atomic<const TileList*> list_{nullptr};
  mutable std::mutex writeLock_;
  std::vector<TileList*> lists_;  // every list published, freed with the merger

  // The pass being replayed. Written by the command-processor thread; drawing threads read
  // passSurface_ and firstResolved_ and arm the later clear.
  std::atomic<uint32_t> passSurface_{0};
  std::atomic<bool> firstResolved_{false};
  bool inLaterTile_ = false;
  bool laterResolved_[4] = {};
  int32_t tileIndex_ = -1;
  std::vector<Slot> slots_;
  uint32_t entries_ = 0;
  uint32_t draws_[4] = {};
  uint32_t firstBases_ = 0;
  uint32_t laterBases_ = 0;
  std::atomic<bool> laterClearArmed_{false};

  std::atomic<bool> firstTileResolve_{false};
  // The later clear: the first tile's clears (firstTileClears_ says whether there is one) and
  // its rectangle, pending until the draw path takes it.
  std::atomic<bool> firstTileClears_{false};
  std::atomic<bool> laterClearPending_{false};
  std::mutex clearLock_;
  LaterClear laterClear_;

  uint32_t keepLo_ = 0;
  uint32_t keepHi_ = 0;
  uint64_t keepReadFrame_ = 0;
  KeepRangeReader keepRangeReader_;
  std::atomic<uint64_t> dropped_{0};
};

// The process-wide merger; lives for the process.
TileMerger& ProcessTileMerger();

// Command-processor thread (the executor's tile tracking): NoteTileRect at the current frame.
bool NoteTileRect(uint32_t surfaceInfo, const int32_t first[4], const int32_t current[4]);
// Command-processor thread, for each draw packet that does not go through the draw worker: the
// window scissor `scissor`, isCopy when RB_MODECONTROL's EDRAM mode is 6, the packet's words.
bool TileDrawFilter(DrawContext& context, uint32_t surfaceInfo, const int32_t scissor[4],
                    bool isCopy, uint32_t initiator, bool inLaterTile, uint32_t indexBase,
                    uint32_t indexSize);
// Command-processor thread, for a draw it records into a segment: `out` = the window scissor,
// widened to a merged pass. 0 not widened, 2 widened and this call armed the later clear, else 1.
uint32_t TileMergeMode(DrawContext& context, GuestRect& out);
// Any drawing thread (PassScissor).
bool WidenToMergedSurface(uint32_t surfaceInfo, GuestRect& r);
bool ConsumeTileKeep(uint64_t hash);
// The resolve and the draw path, on the process-wide merger.
bool TakeFirstTileResolve();
void StoreFirstTileClears(const LaterClear& clears);
bool TakeLaterClear(LaterClear& out);

}  // namespace quab2gpu
