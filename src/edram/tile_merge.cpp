/*
 * Merges guest tiling: the first tile's scissor is widened to the union of a surface's tiles, and
 * later-tile draws that repeat a first-tile draw are dropped. NoteTileRect learns the rectangles
 * for use from the next frame on. WidenToMergedSurface enlarges matching scissors, while
 * TileDrawFilter counts first-tile draws by hash and spends those counts in later tiles. Tile
 * lists are replaced whole and read without a lock; the draw counts and hash table are plain
 * members, so TileDrawFilter calls must not overlap.
 */
#include "edram/tile_merge.h"

#include <algorithm>
#include <cstdio>

#include "command_processor/register_file.h"
#include "common/log.h"
#include "common/switches.h"
#include "edram/pass_placement.h"
#include "platform/file.h"
#include "renderer/frame_counters.h"

namespace quab2gpu {
namespace {

constexpr size_t kMaxRecords = 16;
constexpr uint32_t kMaxTiles = 4;
constexpr uint32_t kFirstSlots = 1024;
constexpr uint64_t kKeepRereadFrames = 60;
constexpr uint64_t kDropTraceEvery = 300;
constexpr uint32_t kPrimitiveRectangleList = 8;
constexpr uint32_t kRegColourInfo = 0x2001;
constexpr uint32_t kRegDepthInfo = 0x2002;
constexpr uint32_t kRegDepthControl = 0x2200;
constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

bool Inside(const GuestRect& r, const GuestRect& outer) {
  return r.left >= outer.left && r.top >= outer.top && r.right <= outer.right &&
         r.bottom <= outer.bottom;
}

void Grow(GuestRect& r, const GuestRect& by) {
  r.left = std::min(r.left, by.left);
  r.top = std::min(r.top, by.top);
  r.right = std::max(r.right, by.right);
  r.bottom = std::max(r.bottom, by.bottom);
}

GuestRect RectOf(const int32_t r[4]) { return {r[0], r[1], r[2], r[3]}; }

// The mask needs `slots` to be a power of two, which kFirstSlots and the doubling in InsertDraw
// keep true.
uint64_t SlotIndex(uint64_t k, size_t slots) {
  return (((k ^ (k >> 29)) * 0x9E3779B97F4A7C15ull) >> 20) & (slots - 1);
}

// "out/tile_keep.txt" in the current folder: two numbers, the keep range.
bool ReadKeepFile(uint32_t& lo, uint32_t& hi) {
  std::FILE* file = OpenStdioFile("out/tile_keep.txt", "r");
  if (file == nullptr) return false;
  unsigned a = 0, b = 0;
  const bool read = std::fscanf(file, "%u %u", &a, &b) == 2;
  std::fclose(file);
  if (!read) return false;
  lo = a;
  hi = b;
  return true;
}

uint32_t BasesOf(const DrawContext& context) {
  return (ReadViewRegister(context, kRegDepthInfo) & 0xFFF) |
         ((ReadViewRegister(context, kRegColourInfo) & 0xFFF) << 16);
}

}  // namespace

uint32_t TileMergeSwitches() {
  // In the order of TileMergeSwitch's bits.
  static SwitchBits<7> s{"MOVRA_NO_TILE_MERGE", "MOVRA_NO_TILE_MERGE_LATER_CLEAR",
                         "MOVRA_TILE_MERGE_DROP_RESOLVES", "MOVRA_TILE_MERGE_KEEP",
                         "MOVRA_TILE_MERGE_DROP_STENCIL", "MOVRA_TRACE_TILE_PHASE",
                         "MOVRA_TRACE_TILE_DROPS"};
  static_assert(kTraceDrops == 1u << 6);
  return s.Bits();
}

// FNV-1a's steps on whole 32-bit words in place of bytes, so the result differs from a bytewise
// FNV-1a of the same data.
uint64_t TileDrawHashOf(uint32_t word0, uint32_t word1, uint32_t word2,
                        const uint32_t fetchConstants[kTileHashFetchCount],
                        uint32_t programControl) {
  uint64_t h = kFnvOffset;
  auto add = [&h](uint32_t v) { h = (h ^ v) * kFnvPrime; };
  add(word0);
  add(word1);
  add(word2);
  for (uint32_t i = 0; i < kTileHashFetchCount; ++i) add(fetchConstants[i]);
  add(programControl);
  return h;
}

// Reads the fetch constants and program control as they stand now, so it has to run before the
// registers change for the next draw.
uint64_t TileDrawHash(const DrawContext& context, uint32_t word0, uint32_t word1,
                      uint32_t word2) {
  uint32_t fetch[kTileHashFetchCount];
  for (uint32_t i = 0; i < kTileHashFetchCount; ++i)
    fetch[i] = ReadViewRegister(context, kTileHashFetchFirst + i);
  return TileDrawHashOf(word0, word1, word2, fetch,
                        ReadViewRegister(context, kTileHashProgramControl));
}

TileMerger::TileMerger() : keepRangeReader_(ReadKeepFile) {}

TileMerger::~TileMerger() {
  for (TileList* list : lists_) delete list;
}

// Needs writeLock_ held. The release store comes after the list is filled in, so a reader sees it
// complete. Replaced lists stay in lists_ until the destructor, so a reader still walking one
// keeps valid memory.
void TileMerger::Publish(TileList* next) {
  lists_.push_back(next);
  list_.store(next, std::memory_order_release);
}

bool TileMerger::InRectClear(const TileList& list, uint32_t surfaceInfo) {
  return std::binary_search(list.rectClearSurfaces.begin(), list.rectClearSurfaces.end(),
                            surfaceInfo);
}

// True when an earlier frame already learned a union holding this tile. Say first tile
// 0,0-1280,256 comes with tiles 0,256-1280,512 and 0,512-1280,720 in frame 10: both calls return
// false and the union grows to 0,0-1280,720. In frame 11 both return true.
bool TileMerger::NoteTileRect(uint32_t surfaceInfo, const GuestRect& first,
                              const GuestRect& tile, uint64_t frame, uint32_t switches) {
  if (switches & kNoTileMerge) return false;
  std::lock_guard lock(writeLock_);
  auto findLast = [&](const std::vector<TileRecord>& records) -> int {
    for (int i = static_cast<int>(records.size()) - 1; i >= 0; --i)
      if (records[i].surfaceInfo == surfaceInfo && records[i].firstTile == first) return i;
    return -1;
  };
  const TileList* current = List();
  if (current != nullptr) {
    const int found = findLast(current->records);
    if (found >= 0) {
      const TileRecord& record = current->records[found];
      // In the frame that last noted the record the union may still be growing, so the call goes
      // on to learn.
      if (record.frame < frame && Inside(tile, record.tileUnion)) return true;
    }
  }
  // Readers hold no lock, so the change is made on a copy and a published list is never edited.
  TileList* copy = current != nullptr ? new TileList(*current) : new TileList;
  int at = findLast(copy->records);
  if (at < 0) {
    if (copy->records.size() >= kMaxRecords) {
      delete copy;
      return false;
    }
    TileRecord record;
    record.surfaceInfo = surfaceInfo;
    record.firstTile = record.tileUnion = first;
    copy->records.push_back(record);
    at = static_cast<int>(copy->records.size()) - 1;
  }
  TileRecord& record = copy->records[at];
  const bool known =
      std::find(record.tiles, record.tiles + record.tileCount, tile) != record.tiles + record.tileCount;
  // A tile past kMaxTiles still grows the union, but TileDrawFilter does not recognise its
  // scissor, so its draws are not dropped.
  if (!known && record.tileCount < kMaxTiles) record.tiles[record.tileCount++] = tile;
  Grow(record.tileUnion, tile);
  record.frame = frame;
  LogPrintf("tile merge: surface %08X first tile %d,%d-%d,%d, all tiles %d,%d-%d,%d",
            surfaceInfo, first.left, first.top, first.right, first.bottom,
            record.tileUnion.left, record.tileUnion.top, record.tileUnion.right,
            record.tileUnion.bottom);
  Publish(copy);
  return false;
}

// Replaces r with the tile union when r equals a recorded first tile exactly, and leaves it alone
// otherwise. `armed` may be null; it reports that this call also queued the clear of the remaining
// area.
bool TileMerger::WidenToMergedSurface(uint32_t surfaceInfo, GuestRect& r, uint32_t switches,
                                      bool* armed) {
  if (armed != nullptr) *armed = false;
  const TileList* list = List();
  if (list == nullptr || (switches & kNoTileMerge)) return false;
  const bool running = surfaceInfo == passSurface_.load(std::memory_order_acquire);
  // Once the first tile of the running pass is resolved nothing more is widened.
  if (running && firstResolved_.load(std::memory_order_acquire)) return false;
  if (InRectClear(*list, surfaceInfo)) return false;
  for (const TileRecord& record : list->records) {
    if (record.surfaceInfo != surfaceInfo || !(record.firstTile == r)) continue;
    // Queued at most once a pass, and only after StoreFirstTileClears reported a clear. The plain
    // load spares later calls the exchange; the exchange picks one winner when threads race.
    if (running && !(switches & kNoLaterClear) &&
        firstTileClears_.load(std::memory_order_acquire) &&
        !laterClearArmed_.load(std::memory_order_relaxed) &&
        !laterClearArmed_.exchange(true, std::memory_order_acq_rel)) {
      // Only the thread that armed it writes the rectangle.
      std::lock_guard lock(clearLock_);
      // The strip below the first tile across the union's width: first tile 0,0-1280,256 in union
      // 0,0-1280,720 gives 0,256-1280,720.
      laterClear_.rect = {record.tileUnion.left, record.firstTile.bottom, record.tileUnion.right,
                          record.tileUnion.bottom};
      laterClearPending_.store(true, std::memory_order_release);
      if (armed != nullptr) *armed = true;
    }
    r = record.tileUnion;
    return true;
  }
  return false;
}

// Traces the pass that ends and resets the per-pass state. tileIndex_ is left to the caller;
// firstTileClears_ and a clear already queued stay as they are.
void TileMerger::StartPass(uint32_t surfaceInfo, uint32_t switches) {
  const uint32_t old = passSurface_.load(std::memory_order_relaxed);
  if (old != 0 && (switches & kTracePhase))
    LogPrintf("tile pass %08X: first tile %u + %u draws (before/after its first resolve), later "
              "%u + %u; bases %08X / %08X",
              old, draws_[0], draws_[1], draws_[2], draws_[3], firstBases_, laterBases_);
  passSurface_.store(surfaceInfo, std::memory_order_release);
  firstResolved_.store(false, std::memory_order_release);
  inLaterTile_ = false;
  std::fill(std::begin(laterResolved_), std::end(laterResolved_), false);
  std::fill(slots_.begin(), slots_.end(), Slot{});
  entries_ = 0;
  std::fill(std::begin(draws_), std::end(draws_), 0u);
  firstBases_ = laterBases_ = 0;
  laterClearArmed_.store(false, std::memory_order_release);
}

void TileMerger::InsertDraw(uint64_t hash) {
  if (slots_.empty()) slots_.assign(kFirstSlots, Slot{});
  // Finding 512 entries in 1024 slots doubles them to 2048, whether or not this draw is new. Free
  // slots therefore always remain, which is what ends the probe loops here and in ConsumeTileKeep.
  if (2 * size_t{entries_} + 2 > slots_.size()) {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& slot : old) {
      if (slot.key == 0) continue;
      uint64_t i = SlotIndex(slot.key, slots_.size());
      while (slots_[i].key != 0) i = (i + 1) & (slots_.size() - 1);
      slots_[i] = slot;
    }
  }
  // Key 0 marks a free slot, so bit 0 is set; two hashes that differ in that bit alone share a
  // count.
  const uint64_t key = hash | 1;
  uint64_t i = SlotIndex(key, slots_.size());
  while (slots_[i].key != 0 && slots_[i].key != key) i = (i + 1) & (slots_.size() - 1);
  if (slots_[i].key == 0) {
    slots_[i].key = key;
    ++entries_;
  }
  ++slots_[i].count;
}

// True means the first tile issued this draw and a count was left to spend, so the repeat can go.
// A draw made twice there covers two repeats; a third returns false.
bool TileMerger::ConsumeTileKeep(uint64_t hash) {
  if (slots_.empty()) return false;
  const uint64_t key = hash | 1;
  uint64_t i = SlotIndex(key, slots_.size());
  while (slots_[i].key != 0 && slots_[i].key != key) i = (i + 1) & (slots_.size() - 1);
  if (slots_[i].key == 0 || slots_[i].count == 0) return false;
  // The key stays at count 0: freeing the slot would cut the probe chains that run through it.
  --slots_[i].count;
  return true;
}

// Later lists are copies that carry the entry on, so the surface stays out of both widening and
// filtering.
void TileMerger::AddRectClearSurface(uint32_t surfaceInfo) {
  std::lock_guard lock(writeLock_);
  const TileList* current = List();
  if (current != nullptr && InRectClear(*current, surfaceInfo)) return;
  TileList* copy = current != nullptr ? new TileList(*current) : new TileList;
  auto at = std::lower_bound(copy->rectClearSurfaces.begin(), copy->rectClearSurfaces.end(),
                             surfaceInfo);
  copy->rectClearSurfaces.insert(at, surfaceInfo);
  Publish(copy);
  LogPrintf("tile merge: surface %08X clears its tiles with rectangles, not merged", surfaceInfo);
}

// Looks at the file at most once in 60 frames. The range is emptied first, so a missing or
// malformed file leaves 0 to 0, which matches no draw.
void TileMerger::ReadKeepRange(uint64_t frame) {
  if (frame < keepReadFrame_ + kKeepRereadFrames) return;
  keepReadFrame_ = frame;
  keepLo_ = keepHi_ = 0;
  uint32_t lo = 0, hi = 0;
  if (keepRangeReader_ != nullptr && keepRangeReader_(lo, hi)) {
    keepLo_ = lo;
    keepHi_ = hi;
  }
}

// True means the draw or resolve is to be dropped. The scissor decides which tile it belongs to;
// the inLaterTile argument reaches the trace alone, while the member inLaterTile_ steers the pass.
bool TileMerger::TileDrawFilter(const DrawContext& context, uint32_t surfaceInfo,
                                const GuestRect& scissor, bool isCopy, uint32_t word0,
                                bool inLaterTile, uint32_t word1, uint32_t word2, uint64_t frame,
                                uint32_t switches) {
  if (isCopy && (switches & kTracePhase))
    LogPrintf("tile resolve: surface %08X (pass %08X) scissor %d,%d-%d,%d replay %d current %d "
              "first resolved %d later resolved %d, draws %u %u %u %u",
              surfaceInfo, passSurface_.load(std::memory_order_relaxed), scissor.left,
              scissor.top, scissor.right, scissor.bottom, inLaterTile ? 1 : 0, tileIndex_,
              firstResolved_.load(std::memory_order_relaxed) ? 1 : 0, laterResolved_[0] ? 1 : 0,
              draws_[0], draws_[1], draws_[2], draws_[3]);
  const TileList* list = List();
  if (list == nullptr || (switches & kNoTileMerge) || InRectClear(*list, surfaceInfo))
    return false;
  for (const TileRecord& record : list->records) {
    // A record noted in this frame waits for the next: first-tile draws may have gone out before
    // the union was complete, and dropping their repeats would leave holes.
    if (record.surfaceInfo != surfaceInfo || record.frame >= frame) continue;
    if (scissor == record.firstTile) {
      // A first tile on another surface, or after a later tile (the next frame's): a new pass.
      if (surfaceInfo != passSurface_.load(std::memory_order_relaxed) || inLaterTile_)
        StartPass(surfaceInfo, switches);
      tileIndex_ = 0;
      const bool resolved = firstResolved_.load(std::memory_order_relaxed);
      ++draws_[resolved ? 1 : 0];
      // Draws after the first resolve are not widened, so they add no count that a later tile
      // could spend.
      if (!isCopy && !resolved) InsertDraw(TileDrawHash(context, word0, word1, word2));
      firstBases_ = BasesOf(context);
      if (isCopy) {
        firstTileResolve_.store(true, std::memory_order_release);
        firstResolved_.store(true, std::memory_order_release);
      }
      return false;
    }
    for (uint32_t n = 0; n < record.tileCount; ++n) {
      if (!(scissor == record.tiles[n])) continue;
      if (surfaceInfo != passSurface_.load(std::memory_order_relaxed)) return false;
      inLaterTile_ = true;
      tileIndex_ = static_cast<int32_t>(n) + 1;
      ++draws_[laterResolved_[n] ? 3 : 2];
      laterBases_ = BasesOf(context);
      if (isCopy) {
        if (switches & kDropResolves) {
          dropped_.fetch_add(1, std::memory_order_relaxed);
          return true;
        }
        laterResolved_[n] = true;
        return false;
      }
      if ((word0 & 0x3F) == kPrimitiveRectangleList && !laterResolved_[n]) {
        // The guest clears its tiles with rectangles: merging would lose those clears.
        AddRectClearSurface(surfaceInfo);
        return false;
      }
      ReadKeepRange(frame);
      // Numbers the later tiles' draws from 0, dropped ones included, so a file holding 10 20
      // keeps 10 to 19. After a resolve draws_[2] can be 0 and the index wraps, but
      // laterResolved_[n] then decides.
      const uint32_t index = draws_[2] - 1;
      if ((keepLo_ <= index && index < keepHi_) || laterResolved_[n] || (switches & kKeepAll))
        return false;
      const uint32_t depthControl = ReadViewRegister(context, kRegDepthControl);
      if ((depthControl & 1) && !(switches & kDropStencil)) return false;
      // Last of the tests because it spends a count: a draw kept by an earlier test must leave its
      // count alone.
      if (!ConsumeTileKeep(TileDrawHash(context, word0, word1, word2))) return false;
      if ((switches & kTraceDrops) && frame % kDropTraceEvery == 0)
        LogPrintf("tile drop: frame %llu #%u tile %d vs %016llx ps %016llx prim %u depthctl %08X "
                  "colour %03X depth %03X",
                  static_cast<unsigned long long>(frame), index, tileIndex_,
                  static_cast<unsigned long long>(context.vertexHash),
                  static_cast<unsigned long long>(context.pixelHash), word0 & 0x3F, depthControl,
                  ReadViewRegister(context, kRegColourInfo) & 0xFFF,
                  ReadViewRegister(context, kRegDepthInfo) & 0xFFF);
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
  }
  // A resolve of the running pass in none of its tiles' scissors ends the tile it is in.
  if (isCopy && surfaceInfo == passSurface_.load(std::memory_order_relaxed) && tileIndex_ >= 0) {
    // tileIndex_ is 0 for the first tile and n + 1 for later ones, hence the - 1 below.
    // firstTileResolve_ is not set here, so TakeFirstTileResolve does not report such a resolve.
    if (tileIndex_ == 0)
      firstResolved_.store(true, std::memory_order_release);
    else
      laterResolved_[tileIndex_ - 1] = true;
  }
  return false;
}

bool TileMerger::TakeFirstTileResolve() {
  return firstTileResolve_.exchange(false, std::memory_order_acq_rel);
}

// Takes everything from `clears` but its rectangle, which WidenToMergedSurface writes and may
// already have queued. With neither colour nor depth cleared, no later clear gets armed.
void TileMerger::StoreFirstTileClears(const LaterClear& clears) {
  std::lock_guard lock(clearLock_);
  const GuestRect rect = laterClear_.rect;
  laterClear_ = clears;
  laterClear_.rect = rect;
  firstTileClears_.store(clears.colour || clears.depth, std::memory_order_release);
}

// The flag is tested without the lock first so that calls with nothing queued stay cheap, and
// again under it because another thread may have taken the clear in between.
bool TileMerger::TakeLaterClear(LaterClear& out) {
  if (!laterClearPending_.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(clearLock_);
  if (!laterClearPending_.load(std::memory_order_relaxed)) return false;
  laterClearPending_.store(false, std::memory_order_relaxed);
  // Empty when the first tile already reaches the union's bottom, as with tiles side by side: the
  // flag is spent and there is nothing to clear.
  if (laterClear_.rect.top >= laterClear_.rect.bottom) return false;
  out = laterClear_;
  laterClear_.rect.bottom = laterClear_.rect.top;
  return true;
}

std::vector<TileRecord> TileMerger::Records() const {
  const TileList* list = List();
  return list != nullptr ? list->records : std::vector<TileRecord>{};
}

bool TileMerger::IsRectClearSurface(uint32_t surfaceInfo) const {
  const TileList* list = List();
  return list != nullptr && InRectClear(*list, surfaceInfo);
}

TileMerger& ProcessTileMerger() {
  // Never destroyed: drawing threads may widen scissors while the process exits.
  static TileMerger* merger = new TileMerger;
  return *merger;
}

bool NoteTileRect(uint32_t surfaceInfo, const int32_t first[4], const int32_t current[4]) {
  return ProcessTileMerger().NoteTileRect(surfaceInfo, RectOf(first), RectOf(current),
                                          FrameCounter(), TileMergeSwitches());
}

bool TileDrawFilter(DrawContext& context, uint32_t surfaceInfo, const int32_t scissor[4],
                    bool isCopy, uint32_t initiator, bool inLaterTile, uint32_t indexBase,
                    uint32_t indexSize) {
  return ProcessTileMerger().TileDrawFilter(context, surfaceInfo, RectOf(scissor), isCopy,
                                            initiator, inLaterTile, indexBase, indexSize,
                                            FrameCounter(), TileMergeSwitches());
}

// 0: `out` is the plain window scissor; 1: it is widened to the tile union; 2: widened, and this
// call also queued the clear that TakeLaterClear hands out.
uint32_t TileMergeMode(DrawContext& context, GuestRect& out) {
  constexpr uint32_t kRegSurfaceInfo = 0x2000;
  WindowScissor(context, out);
  bool armed = false;
  if (!ProcessTileMerger().WidenToMergedSurface(ReadViewRegister(context, kRegSurfaceInfo), out,
                                                TileMergeSwitches(), &armed))
    return 0;
  return armed ? 2 : 1;
}

bool WidenToMergedSurface(uint32_t surfaceInfo, GuestRect& r) {
  return ProcessTileMerger().WidenToMergedSurface(surfaceInfo, r, TileMergeSwitches());
}

bool ConsumeTileKeep(uint64_t hash) { return ProcessTileMerger().ConsumeTileKeep(hash); }
bool TakeFirstTileResolve() { return ProcessTileMerger().TakeFirstTileResolve(); }
void StoreFirstTileClears(const LaterClear& clears) {
  ProcessTileMerger().StoreFirstTileClears(clears);
}
bool TakeLaterClear(LaterClear& out) { return ProcessTileMerger().TakeLaterClear(out); }

}  // namespace quab2gpu
