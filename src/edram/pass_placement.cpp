/*
 * Works out where a guest pass lands on the host: its scissor, its extent and its scale from guest
 * to host pixels. Functions that take the registers as plain values do the arithmetic, and those
 * that take a DrawContext read the registers and cache the costly results in it. Two process-wide
 * memories feed them: the last tall pass, noted by PassScissor, and the MSAA mode last recorded
 * for EDRAM locations, stored by RecordMsaaLocation. Both can change the result for later passes
 * whose own registers stay the same, so the cache keys include them. PlacePass leaves the final
 * scissor and window offsets in the context.
 */
#include "edram/pass_placement.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <utility>
#include <vector>

#include "command_processor/register_file.h"
#include "common/log.h"
#include "common/switches.h"
#include "edram/surface_keys.h"
#include "edram/tile_merge.h"
#include "renderer/frame_counters.h"

namespace quab2gpu {
namespace {

// Word indices into the register file, used both on the thread's raw copy and through
// ReadViewRegister.
constexpr uint32_t kRegSurfaceInfo = 0x2000;
constexpr uint32_t kRegColourInfo = 0x2001;
constexpr uint32_t kRegDepthInfo = 0x2002;
constexpr uint32_t kRegWindowOffset = 0x2080;
constexpr uint32_t kRegScissorTopLeft = 0x2081;
constexpr uint32_t kRegScissorBottomRight = 0x2082;
constexpr uint32_t kRegDepthControl = 0x2200;
constexpr uint32_t kRegScModeControl = 0x2205;
constexpr uint32_t kRegModeControl = 0x2208;

// Tested in the mode control word kRegScModeControl, while the disable bit below is tested in the
// scissor's top-left word, not in the window offset register.
constexpr uint32_t kVertexWindowOffset = 1u << 16;
constexpr uint32_t kWindowOffsetDisable = 1u << 31;
// Scissor bottoms that make a pass tall, both ends included: 720 is still an ordinary screen, 721
// is the first tall one.
constexpr int32_t kTallMin = 721;
constexpr int32_t kTallMax = 2048;
// Limits the height too, since a big pass uses its width as its height.
constexpr uint32_t kBigPassMax = 2048;
constexpr size_t kLoggedTallPasses = 64;
// No recorded location: its key part can equal no pass's key (at most 27 bits).
constexpr uint32_t kNoMsaaEntry = 0xFFFFFFFFu;

// Shared by all threads that draw. The fields are atomics so that a draw takes no lock to read
// them; the mutex guards only loggedTall.
struct PlacementState {
  std::atomic<uint32_t> tallSurfaceInfo{0};
  // 0 means that no tall pass has been noted yet. Otherwise it lies in kTallMin..kTallMax and
  // stays until another tall pass replaces it.
  std::atomic<int32_t> tallBottom{0};
  std::atomic<uint32_t> tallColourKey{0};
  std::atomic<uint32_t> tallDepthKey{0};
  std::mutex tallLogLock;
  std::vector<std::pair<int32_t, uint32_t>> loggedTall;  // (bottom, surface info)
  std::atomic<bool> captureTallTaken{false};
  std::atomic<bool> tallPassSeen{false};

  std::atomic<uint32_t> colourTable[kMsaaTableSlots];
  std::atomic<uint32_t> depthTable[kMsaaTableSlots];
  // Counts changes of the colour table, so that a cached width or scale can tell that it may be
  // out of date.
  std::atomic<uint32_t> generation{0};
  std::atomic<float> renderScale{1.0f};

  PlacementState() { ClearTables(); }
  // The tables can't simply be zeroed: 0 would read as a real entry, location key 0 in mode 0.
  void ClearTables() {
    for (uint32_t i = 0; i < kMsaaTableSlots; ++i) {
      colourTable[i].store(kNoMsaaEntry, std::memory_order_relaxed);
      depthTable[i].store(kNoMsaaEntry, std::memory_order_relaxed);
    }
  }
};

// Never destroyed: drawing threads may still ask while the process exits.
PlacementState& State() {
  static PlacementState* state = new PlacementState;
  return *state;
}

// Shifts bit 14 up to the sign bit and back down, copying it into the upper bits: 0x3FFF stays
// 16383, 0x4000 becomes -16384 and 0x7FFF becomes -1.
int32_t SignExtend15(uint32_t v) { return static_cast<int32_t>(v << 17) >> 17; }

int32_t Clamp(int32_t v, int32_t lo, int32_t hi) { return std::min(std::max(v, lo), hi); }

// Keeps just the switches that affect the big-pass width, so that changing another one does not
// discard BigPassWidthCache.
uint32_t BigPassSwitches(uint32_t switches) { return switches & (kNoBigPass | kNoForeignMsaa); }

// Makes this the current tall pass, which then affects the height and scale of other passes
// through TallPassNow. The lock and the search are reached only when surface info or bottom
// differs from the last note, so a run of draws in one tall pass costs a few relaxed loads and
// stores. Each distinct pair is logged once, until the list is full.
void NoteTallPass(const PassRegisters& r, const GuestRect& rect, uint32_t switches) {
  PlacementState& state = State();
  if (r.surfaceInfo != state.tallSurfaceInfo.load(std::memory_order_relaxed) ||
      rect.bottom != state.tallBottom.load(std::memory_order_relaxed)) {
    std::lock_guard lock(state.tallLogLock);
    const std::pair<int32_t, uint32_t> pass{rect.bottom, r.surfaceInfo};
    if (state.loggedTall.size() < kLoggedTallPasses &&
        std::find(state.loggedTall.begin(), state.loggedTall.end(), pass) ==
            state.loggedTall.end()) {
      state.loggedTall.push_back(pass);
      LogPrintf("tall pass: scissor y %d..%d x %d..%d window offset %d,%d vertexOffset %d "
                "surface %08X",
                rect.top, rect.bottom, rect.left, rect.right, WindowOffsetX(r.windowOffset),
                WindowOffsetY(r.windowOffset), (r.scModeControl & kVertexWindowOffset) ? 1 : 0,
                r.surfaceInfo);
    }
  }
  state.tallSurfaceInfo.store(r.surfaceInfo, std::memory_order_relaxed);
  state.tallBottom.store(rect.bottom, std::memory_order_relaxed);
  state.tallColourKey.store(LocationKey(r.surfaceInfo, r.colourInfo), std::memory_order_relaxed);
  state.tallDepthKey.store(LocationKey(r.surfaceInfo, r.depthInfo), std::memory_order_relaxed);
  // The switch is tested first, so the one-time latch is not used up while capture is off. The
  // exchange lets a single thread through, and the trace frame is set before the flag is released,
  // so whoever takes the flag finds it in place.
  if ((switches & kCaptureTall) && !state.captureTallTaken.exchange(true)) {
    SetDrawTraceFrame(FrameCounter() + 1);
    state.tallPassSeen.store(true, std::memory_order_release);
  }
}

// Compares every input of PassScaleOf and of the steps before it, leaving out only `valid` and
// `result`. A new input to the scale must be added here and to the key in PassScale, or a stale
// scale is returned.
bool SameScaleKeys(const PassScaleCache& a, const PassScaleCache& b) {
  return a.surfaceInfo == b.surfaceInfo && a.colourBase == b.colourBase &&
         a.generation == b.generation && a.tallSurfaceInfo == b.tallSurfaceInfo &&
         a.tallBottom == b.tallBottom && a.outputWidth == b.outputWidth &&
         a.outputHeight == b.outputHeight && a.renderScale == b.renderScale &&
         a.depthBase == b.depthBase && a.depthBits == b.depthBits &&
         a.tallColourKey == b.tallColourKey && a.tallDepthKey == b.tallDepthKey &&
         a.surfaceRows == b.surfaceRows && a.rowsSetting == b.rowsSetting &&
         a.switches == b.switches;
}

// PassHeight for the big-pass width the caller has just read.
uint32_t PassHeightFor(const DrawContext& context, uint32_t big) {
  if (big != 0) return big;
  const TallPassState tall = TallPassNow();
  if (tall.bottom == 0) return kNormalPassHeight;
  return PassHeightOf(0, ReadViewRegister(context, kRegSurfaceInfo), tall, TallView(context));
}

// The pass extent of the thread's registers.
void PassExtent(DrawContext& context, uint32_t& width, uint32_t& height) {
  const uint32_t big = BigPassWidth(context);
  width = big != 0 ? big : kNormalPassWidth;
  height = PassHeightFor(context, big);
}

}  // namespace

// Both branches must fill the same nine registers: one added to a single branch would keep its
// initial value in the other.
PassRegisters ReadPassRegisters(const DrawContext& context) {
  PassRegisters r;
  if (const uint32_t* file = context.registerFile) {
    // The thread's own copy, read as ReadViewRegister reads it (guest order, plain loads), but
    // without a call a word: placement reads these nine words several times a draw.
    r.surfaceInfo = __builtin_bswap32(file[kRegSurfaceInfo]);
    r.colourInfo = __builtin_bswap32(file[kRegColourInfo]);
    r.depthInfo = __builtin_bswap32(file[kRegDepthInfo]);
    r.windowOffset = __builtin_bswap32(file[kRegWindowOffset]);
    r.scissorTopLeft = __builtin_bswap32(file[kRegScissorTopLeft]);
    r.scissorBottomRight = __builtin_bswap32(file[kRegScissorBottomRight]);
    r.depthControl = __builtin_bswap32(file[kRegDepthControl]);
    r.scModeControl = __builtin_bswap32(file[kRegScModeControl]);
    r.modeControl = __builtin_bswap32(file[kRegModeControl]);
    return r;
  }
  r.surfaceInfo = ReadViewRegister(context, kRegSurfaceInfo);
  r.colourInfo = ReadViewRegister(context, kRegColourInfo);
  r.depthInfo = ReadViewRegister(context, kRegDepthInfo);
  r.windowOffset = ReadViewRegister(context, kRegWindowOffset);
  r.scissorTopLeft = ReadViewRegister(context, kRegScissorTopLeft);
  r.scissorBottomRight = ReadViewRegister(context, kRegScissorBottomRight);
  r.depthControl = ReadViewRegister(context, kRegDepthControl);
  r.scModeControl = ReadViewRegister(context, kRegScModeControl);
  r.modeControl = ReadViewRegister(context, kRegModeControl);
  return r;
}

uint32_t PlacementSwitches() {
  // Made together: one static guard for a draw's dozen reads instead of seven. In the order of
  // PlacementSwitch's bits, which is the order they were always registered in.
  static SwitchBits<7> s{"MOVRA_NO_BIG_PASS", "MOVRA_NO_FOREIGN_MSAA", "MOVRA_NO_TALL_VIEW",
                         "MOVRA_NO_TALL_DEPTH_VIEW", "MOVRA_FRACTIONAL_TALL_SCALE",
                         "MOVRA_NO_TALL_PASS", "MOVRA_CAPTURE_TALL"};
  static_assert(kCaptureTall == 1u << 6);
  return s.Bits();
}

int32_t WindowOffsetX(uint32_t windowOffset) { return SignExtend15(windowOffset & 0x7FFF); }
int32_t WindowOffsetY(uint32_t windowOffset) {
  return SignExtend15((windowOffset >> 16) & 0x7FFF);
}

// Gives the scissor in guest pixels, not clipped, so edges may be negative. The two offset steps
// cancel when both apply: with rows 0..720 and a y offset of -512, the first gives -512..208 and
// the second brings back 0..720. The 14-bit masks also keep the disable bit out of the top edge.
GuestRect WindowScissorOf(const PassRegisters& r) {
  GuestRect rect{static_cast<int32_t>(r.scissorTopLeft & 0x3FFF),
                 static_cast<int32_t>((r.scissorTopLeft >> 16) & 0x3FFF),
                 static_cast<int32_t>(r.scissorBottomRight & 0x3FFF),
                 static_cast<int32_t>((r.scissorBottomRight >> 16) & 0x3FFF)};
  const int32_t x = WindowOffsetX(r.windowOffset);
  const int32_t y = WindowOffsetY(r.windowOffset);
  if (!(r.scissorTopLeft & kWindowOffsetDisable)) {
    rect.left += x;
    rect.right += x;
    rect.top += y;
    rect.bottom += y;
  }
  if (r.scModeControl & kVertexWindowOffset) {
    rect.left -= x;
    rect.right -= x;
    rect.top -= y;
    rect.bottom -= y;
  }
  return rect;
}

// Returns the MSAA mode recorded for this location when it differs from the pass's own, else -1.
// The key comparison comes first because different locations can share a slot, and the entry may
// belong to another one. Mode 0 counts for depth but not for colour.
int32_t ForeignModeOf(uint32_t entry, uint32_t surfaceInfo, uint32_t base, bool depth) {
  if ((entry >> 2) != LocationKey(surfaceInfo, base)) return -1;
  const int32_t mode = static_cast<int32_t>(entry & 3);
  if (mode == static_cast<int32_t>(MsaaFieldOf(surfaceInfo))) return -1;
  if (mode == 0 && !depth) return -1;
  return mode;
}

// Returns 0 for a pass that is not big. A foreign mode first corrects the pitch: a surface in mode
// 2 with pitch 1040, recorded in mode 1, counts as 2080 wide, which 64/65 turns into 2048. Both
// shifts can't apply together, because ForeignModeOf never returns the surface's own mode.
uint32_t BigPassWidthOf(uint32_t surfaceInfo, int32_t foreignMode, bool noBigPass) {
  uint32_t w = PitchOf(surfaceInfo);
  if (foreignMode >= 0) {
    if (MsaaFieldOf(surfaceInfo) == 2) w <<= 1;
    if (foreignMode == 2) w >>= 1;
  }
  if (noBigPass || w < kNormalPassWidth + 1) return 0;
  return std::min(w * 64 / 65, kBigPassMax);
}

// True when a pass reaches the tall pass's EDRAM location with other surface info and another MSAA
// mode, so that it has to share the tall height and scale. A colour match is enough; depth is
// compared only if one of the low three depth control bits is set, as otherwise the depth base
// says nothing about this draw.
bool TallViewOf(const PassRegisters& r, const TallPassState& tall, uint32_t switches) {
  if ((switches & kNoTallView) || tall.bottom == 0 || r.surfaceInfo == tall.surfaceInfo ||
      MsaaFieldOf(r.surfaceInfo) == MsaaFieldOf(tall.surfaceInfo))
    return false;
  if (LocationKey(r.surfaceInfo, r.colourInfo) == tall.colourKey) return true;
  if ((switches & kNoTallDepthView) || (r.depthControl & 7) == 0) return false;
  return LocationKey(r.surfaceInfo, r.depthInfo) == tall.depthKey;
}

// The big pass is tested first and is square, so it wins even when the same surface is also the
// tall one.
uint32_t PassHeightOf(uint32_t bigPassWidth, uint32_t surfaceInfo, const TallPassState& tall,
                      bool tallView) {
  if (bigPassWidth != 0) return bigPassWidth;
  if (tall.bottom == 0) return kNormalPassHeight;
  if (surfaceInfo == tall.surfaceInfo || tallView) return static_cast<uint32_t>(tall.bottom);
  return kNormalPassHeight;
}

// Shrinks the pass to fit rowsSetting rows and the normal width. For a tall pass it then adjusts
// the result so that one guest pixel covers a whole number of host pixels, unless that number
// would be below one or fractional scales are switched on.
float PassScaleOf(uint32_t surfaceInfo, uint32_t bigPassWidth, uint32_t passHeight,
                  bool tallView, const TallPassState& tall, const PassSizes& sizes,
                  float renderScale, uint32_t switches) {
  const float rows = static_cast<float>(sizes.rowsSetting);
  const uint32_t width = bigPassWidth != 0 ? bigPassWidth : kNormalPassWidth;
  const uint32_t height = std::max(passHeight, 1u);
  float s = std::min(rows / static_cast<float>(height),
                     static_cast<float>(kNormalPassWidth) / static_cast<float>(width));
  if ((switches & kFractionalTallScale) || bigPassWidth != 0) return s;
  const int32_t h = (surfaceInfo == tall.surfaceInfo || tallView) ? tall.bottom : 0;
  if (h < kTallMin) return s;
  // Host pixels per guest pixel at this scale. At or below 1 there is no whole number to aim for,
  // and past that test n is at least 1.
  const float e = static_cast<float>(sizes.outputHeight) / 720.0f * renderScale * s;
  if (e <= 1.0f) return s;
  // Rounds up first and falls back to rounding down if the enlarged pass would not fit the host
  // surface. With s 0.5, output height 2160 and render scale 1, e is 1.5 and n is 2; 1440 rows
  // would then need 2880, so with 2160 surface rows n becomes 1 and the result is 0.333. The 0.001
  // absorbs float error, so 2.0005 is not pushed to 3.
  float n = std::ceil(e - 0.001f);
  const uint64_t surfaceWidth = HostSurfaceWidth(sizes.outputWidth, sizes.outputHeight);
  if (static_cast<double>(passHeight) * n > static_cast<double>(sizes.surfaceRows) ||
      static_cast<double>(PitchOf(surfaceInfo)) * n > static_cast<double>(surfaceWidth))
    n = std::floor(e + 0.001f);
  return s * n / e;
}

// A pass of normal pitch is stretched to the output's width, while other pitches use the vertical
// factor and keep their pixels square. On a 2560x1080 output with both scales 1, x = 100 becomes
// 200 in the first case and 150 in the second.
int32_t GuestToHostX(int32_t x, float passScale, uint32_t pitch, const PassSizes& sizes,
                     float renderScale) {
  const float f = pitch == kNormalPassWidth
                      ? static_cast<float>(sizes.outputWidth) / 1280.0f
                      : static_cast<float>(sizes.outputHeight) / 720.0f;
  const float k = passScale * f * renderScale;
  return static_cast<int32_t>(std::lround(static_cast<double>(k) * x));
}

int32_t GuestToHostY(int32_t y, float passScale, const PassSizes& sizes, float renderScale) {
  const float k = passScale * (static_cast<float>(sizes.outputHeight) / 720.0f * renderScale);
  return static_cast<int32_t>(std::lround(static_cast<double>(k) * y));
}

// Gives the raw scissor, without override, merge or clamping, and returns the vertical window
// offset whether or not it was applied.
int32_t WindowScissor(const DrawContext& context, GuestRect& out) {
  const PassRegisters r = ReadPassRegisters(context);
  out = WindowScissorOf(r);
  return WindowOffsetY(r.windowOffset);
}

void PassScissor(DrawContext& context, GuestRect& out) {
  uint32_t width, height;
  PassScissor(context, out, width, height);
}

// Takes the rectangle from the override if one is active, else from the registers, where a merged
// surface may widen it. placementMerged is set on both paths because PlacePass reads it
// afterwards.
void PassScissor(DrawContext& context, GuestRect& out, uint32_t& width, uint32_t& height) {
  const PassRegisters r = ReadPassRegisters(context);
  GuestRect rect = WindowScissorOf(r);
  if (context.placementOverride.active) {
    context.placementMerged = context.placementOverride.merged;
    rect = context.placementOverride.rect;
  } else {
    context.placementMerged = WidenToMergedSurface(r.surfaceInfo, rect);
  }
  const uint32_t switches = PlacementSwitches();
  // A pitch below 1280 whose scissor reaches past 720 rows: the pass is taller than a screen.
  if (!(switches & kNoTallPass) && rect.bottom >= kTallMin && rect.bottom <= kTallMax &&
      (r.surfaceInfo & 0x3F00) <= 0x4FF)
    NoteTallPass(r, rect, switches);
  // Must follow NoteTallPass: the extent depends on the noted bottom, and the first draw of a tall
  // pass would otherwise be cut to the normal height.
  PassExtent(context, width, height);
  const int32_t w = static_cast<int32_t>(width), h = static_cast<int32_t>(height);
  // A rectangle wholly outside the pass collapses onto its border and comes out empty, not
  // inverted.
  out = {Clamp(rect.left, 0, w), Clamp(rect.top, 0, h), Clamp(rect.right, 0, w),
         Clamp(rect.bottom, 0, h)};
}

// Acts only when the low three bits of mode control are 4 or 5. The rectangle reaches PassScissor
// through the context's override, which is switched off straight afterwards so that later calls
// see the draw's own scissor again.
void PlacePass(DrawContext& context, bool merged, const GuestRect* rect) {
  const PassRegisters r = ReadPassRegisters(context);
  const uint32_t mode = r.modeControl & 7;
  if (mode != 4 && mode != 5) return;
  // Without a recorded rectangle the draw's own scissor (and merge) is placed.
  SetPlacementOverride(context, rect != nullptr, merged, rect);
  GuestRect s;
  PassScissor(context, s);
  const bool widened = context.placementMerged;
  context.placementOverride.active = false;
  context.placementOverride.merged = false;
  uint32_t width, height;
  PassExtent(context, width, height);
  // A scissor that covers the whole pass needs no placement, so context.placement keeps what it
  // held. A merged one is stored even then.
  if (s.left <= 0 && s.top <= 0 && s.right >= static_cast<int32_t>(width) &&
      s.bottom >= static_cast<int32_t>(height) && !widened)
    return;
  const bool vertexOffset = (r.scModeControl & kVertexWindowOffset) != 0;
  // Negated to undo the offset that the guest adds to its vertices: an offset of -512 is stored as
  // 512. It is 0 when vertices are not offset.
  context.placement.negWindowOffsetY = vertexOffset ? -WindowOffsetY(r.windowOffset) : 0;
  context.placement.negWindowOffsetX = vertexOffset ? -WindowOffsetX(r.windowOffset) : 0;
  context.placement.passScissor = s;
  context.placement.surfaceInfo = r.surfaceInfo;
}

uint32_t BigPassWidth(DrawContext& context) {
  const uint32_t surfaceInfo = ReadViewRegister(context, kRegSurfaceInfo);
  const uint32_t colourBase = ReadViewRegister(context, kRegColourInfo) & 0xFFF;
  // Read before the table entry. If another thread records a location in between, the result is
  // cached under the old number and worked out again on the next call; read afterwards, an old
  // result could pass as current.
  const uint32_t generation = MsaaTableGeneration();
  const uint32_t switches = BigPassSwitches(PlacementSwitches());
  BigPassWidthCache& cache = context.bigPassWidthCache;
  if (cache.valid && cache.surfaceInfo == surfaceInfo && cache.colourBase == colourBase &&
      cache.generation == generation && cache.switches == switches)
    return cache.result;
  const int32_t foreign = ForeignMsaaMode(context);
  cache = {true, surfaceInfo, colourBase, generation, switches,
           BigPassWidthOf(surfaceInfo, foreign, (switches & kNoBigPass) != 0)};
  return cache.result;
}

uint32_t PassHeight(DrawContext& context) { return PassHeightFor(context, BigPassWidth(context)); }

int32_t ForeignMsaaMode(const DrawContext& context) {
  if (PlacementSwitches() & kNoForeignMsaa) return -1;
  const uint32_t surfaceInfo = ReadViewRegister(context, kRegSurfaceInfo);
  const uint32_t base = ReadViewRegister(context, kRegColourInfo) & 0xFFF;
  const uint32_t entry = MsaaColourEntry(MsaaSlotOf(surfaceInfo, base));
  return ForeignModeOf(entry, surfaceInfo, base, false);
}

// Unlike the colour lookup, this one does not consult kNoForeignMsaa, and it can return mode 0.
int32_t ForeignDepthMsaaMode(const DrawContext& context) {
  const uint32_t surfaceInfo = ReadViewRegister(context, kRegSurfaceInfo);
  const uint32_t base = ReadViewRegister(context, kRegDepthInfo) & 0xFFF;
  const uint32_t entry = MsaaDepthEntry(MsaaSlotOf(surfaceInfo, base));
  return ForeignModeOf(entry, surfaceInfo, base, true);
}

bool TallView(const DrawContext& context) {
  const TallPassState tall = TallPassNow();
  if (tall.bottom == 0) return false;
  return TallViewOf(ReadPassRegisters(context), tall, PlacementSwitches());
}

// The tall state is read once and serves both the key and the calculation, so a stored result fits
// its key even if another thread notes a tall pass meanwhile.
float PassScale(DrawContext& context, const PassSizes& sizes) {
  const PassRegisters r = ReadPassRegisters(context);
  const TallPassState tall = TallPassNow();
  const uint32_t switches = PlacementSwitches();
  const float renderScale = RenderScaleFactor();
  PassScaleCache key;
  key.valid = true;
  key.surfaceInfo = r.surfaceInfo;
  key.colourBase = r.colourInfo & 0xFFF;
  // Taken before BigPassWidth reads the table, for the same reason as in that function.
  key.generation = MsaaTableGeneration();
  key.tallSurfaceInfo = tall.surfaceInfo;
  key.tallBottom = tall.bottom;
  key.outputWidth = sizes.outputWidth;
  key.outputHeight = sizes.outputHeight;
  key.renderScale = renderScale;
  key.depthBase = r.depthInfo & 0xFFF;
  key.depthBits = r.depthControl & 7;
  key.tallColourKey = tall.colourKey;
  key.tallDepthKey = tall.depthKey;
  key.surfaceRows = sizes.surfaceRows;
  key.rowsSetting = sizes.rowsSetting;
  key.switches = switches;
  PassScaleCache& cache = context.passScaleCache;
  if (cache.valid && SameScaleKeys(cache, key)) return cache.result;
  const uint32_t big = BigPassWidth(context);
  const bool tallView = TallViewOf(r, tall, switches);
  const uint32_t height = PassHeightOf(big, r.surfaceInfo, tall, tallView);
  key.result = PassScaleOf(r.surfaceInfo, big, height, tallView, tall, sizes, renderScale,
                           switches);
  cache = key;
  return key.result;
}

// Uses the horizontal output factor whatever the pitch, so on an output that is not 16:9 it
// differs from the factor GuestToHostX applies to other pitches.
float PassHostScale(DrawContext& context, const PassSizes& sizes) {
  return static_cast<float>(sizes.outputWidth) / 1280.0f * RenderScaleFactor() *
         PassScale(context, sizes);
}

// Scales edges, not sizes, so rectangles that share a guest edge share the host edge too, with no
// gap from rounding.
void ScaleGuestRect(DrawContext& context, const PassSizes& sizes, GuestRect& out,
                    const GuestRect& in) {
  const float scale = PassScale(context, sizes);
  const float renderScale = RenderScaleFactor();
  const uint32_t pitch = PitchOf(ReadViewRegister(context, kRegSurfaceInfo));
  out.left = GuestToHostX(in.left, scale, pitch, sizes, renderScale);
  out.right = GuestToHostX(in.right, scale, pitch, sizes, renderScale);
  out.top = GuestToHostY(in.top, scale, sizes, renderScale);
  out.bottom = GuestToHostY(in.bottom, scale, sizes, renderScale);
}

// Remembers the pass's MSAA mode at its colour location, and at its depth location if depth
// control uses it. A location that falls into the same slot replaces the older one.
void RecordMsaaLocation(const DrawContext& context) {
  PlacementState& state = State();
  const PassRegisters r = ReadPassRegisters(context);
  const uint32_t colourBase = r.colourInfo & 0xFFF;
  const uint32_t entry = MsaaEntryOf(r.surfaceInfo, colourBase);
  std::atomic<uint32_t>& colour = state.colourTable[MsaaSlotOf(r.surfaceInfo, colourBase)];
  // Most draws find their own entry: only a change is written and counted.
  if (colour.load(std::memory_order_relaxed) != entry &&
      colour.exchange(entry, std::memory_order_acq_rel) != entry)
    state.generation.fetch_add(1, std::memory_order_acq_rel);
  if ((r.depthControl & 7) != 0) {
    const uint32_t depthBase = r.depthInfo & 0xFFF;
    std::atomic<uint32_t>& depth = state.depthTable[MsaaSlotOf(r.surfaceInfo, depthBase)];
    const uint32_t depthEntry = MsaaEntryOf(r.surfaceInfo, depthBase);
    // No generation step here: the cached width and scale depend on the colour table alone.
    if (depth.load(std::memory_order_relaxed) != depthEntry)
      depth.exchange(depthEntry, std::memory_order_acq_rel);
  }
}

uint32_t MsaaTableGeneration() { return State().generation.load(std::memory_order_acquire); }

// The modulo keeps any slot number inside the table.
uint32_t MsaaColourEntry(uint32_t slot) {
  return State().colourTable[slot % kMsaaTableSlots].load(std::memory_order_acquire);
}

uint32_t MsaaDepthEntry(uint32_t slot) {
  return State().depthTable[slot % kMsaaTableSlots].load(std::memory_order_acquire);
}

TallPassState TallPassNow() {
  PlacementState& state = State();
  // The four words may come from two different tall passes for a moment.
  return {state.tallSurfaceInfo.load(std::memory_order_relaxed),
          state.tallBottom.load(std::memory_order_relaxed),
          state.tallColourKey.load(std::memory_order_relaxed),
          state.tallDepthKey.load(std::memory_order_relaxed)};
}

float RenderScaleFactor() { return State().renderScale.load(std::memory_order_relaxed); }

// Needs no cache reset, because PassScale has the factor in its key.
void SetRenderScaleFactor(float scale) {
  State().renderScale.store(scale, std::memory_order_relaxed);
}

// Clears the flag as it reads it, so a capture is reported to one caller only.
bool TakeTallPassSeen() { return State().tallPassSeen.exchange(false); }

void ResetPlacementStateForTest() {
  PlacementState& state = State();
  state.tallSurfaceInfo = 0;
  state.tallBottom = 0;
  state.tallColourKey = 0;
  state.tallDepthKey = 0;
  {
    std::lock_guard lock(state.tallLogLock);
    state.loggedTall.clear();
  }
  state.captureTallTaken = false;
  state.tallPassSeen = false;
  state.ClearTables();
  // Stepped on, not set back to 0, so that results cached in a context before the reset no longer
  // match.
  state.generation.fetch_add(1);
  state.renderScale = 1.0f;
}

}  // namespace quab2gpu
