// Pass placement and scale: how large the current guest pass is (normal 1280 x 720, "tall" or
// "big"), which rectangle of it a draw may touch (the pass scissor, with the window offset and
// the predicated-tile merge), how guest pixels map to host pixels, and the MSAA mode last drawn
// at each EDRAM location. The decisions are plain functions of register values and sizes (the
// *Of functions), so they are tested as tables; the drawing-thread forms read the thread's
// registers (its DrawContext snapshot, else the live file) and the process-wide state here.
#pragma once

#include <cstdint>

#include "command_processor/draw_context.h"

namespace quab2gpu {

// The registers placement reads, in host order.
struct PassRegisters {
  uint32_t surfaceInfo = 0;         // RB_SURFACE_INFO: pitch 0-13, MSAA 16-17 (0 1X, 1 2X, 2 4X)
  uint32_t colourInfo = 0;          // RB_COLOR_INFO: colour base 0-11
  uint32_t depthInfo = 0;           // RB_DEPTH_INFO: depth base 0-11
  uint32_t windowOffset = 0;        // PA_SC_WINDOW_OFFSET: x 0-14, y 16-30, signed
  uint32_t scissorTopLeft = 0;      // PA_SC_WINDOW_SCISSOR_TL; bit 31 window offset disable
  uint32_t scissorBottomRight = 0;  // PA_SC_WINDOW_SCISSOR_BR
  uint32_t depthControl = 0;        // RB_DEPTHCONTROL: bits 0-2 stencil, z, z write
  uint32_t scModeControl = 0;       // PA_SU_SC_MODE_CNTL: bit 16 vertex window offset
  uint32_t modeControl = 0;         // RB_MODECONTROL: EDRAM mode 0-2
};

// Drawing thread. The registers of the thread's register file.
PassRegisters ReadPassRegisters(const DrawContext& context);

// The sizes placement works with: the output size, the surfaces' rows (SurfaceRows) and the
// rows setting (MOVRA_SURFACE_ROWS, clamped).
struct PassSizes {
  uint32_t outputWidth = 1280;
  uint32_t outputHeight = 720;
  uint32_t surfaceRows = 1024;
  uint32_t rowsSetting = 1024;
};

// Any thread. The sizes now: the renderer's output size and the surfaces' rows.
PassSizes CurrentPassSizes();

// The last tall pass seen (process-wide); bottom 0 while none was.
struct TallPassState {
  uint32_t surfaceInfo = 0;
  int32_t bottom = 0;
  uint32_t colourKey = 0;
  uint32_t depthKey = 0;
};

// The switches placement reads, as bits (also part of the per-thread cache keys).
enum PlacementSwitch : uint32_t {
  kNoBigPass = 1,            // MOVRA_NO_BIG_PASS
  kNoForeignMsaa = 2,        // MOVRA_NO_FOREIGN_MSAA
  kNoTallView = 4,           // MOVRA_NO_TALL_VIEW
  kNoTallDepthView = 8,      // MOVRA_NO_TALL_DEPTH_VIEW
  kFractionalTallScale = 16, // MOVRA_FRACTIONAL_TALL_SCALE
  kNoTallPass = 32,          // MOVRA_NO_TALL_PASS
  kCaptureTall = 64,         // MOVRA_CAPTURE_TALL
};
// Any thread. The bits of the switches that are on now.
uint32_t PlacementSwitches();

constexpr uint32_t kNormalPassWidth = 1280;
constexpr uint32_t kNormalPassHeight = 720;
constexpr uint32_t kMsaaTableSlots = 4096;

// --- Decisions on plain values -----------------------------------------------------------

inline uint32_t PitchOf(uint32_t surfaceInfo) { return surfaceInfo & 0x3FFF; }
inline uint32_t MsaaFieldOf(uint32_t surfaceInfo) { return (surfaceInfo >> 16) & 3; }
// The pitch a surface takes in EDRAM: doubled at 4X.
inline uint32_t EffectivePitch(uint32_t surfaceInfo) {
  return PitchOf(surfaceInfo) << (MsaaFieldOf(surfaceInfo) == 2 ? 1 : 0);
}
// The location key of a pass at an EDRAM base (the surfaces' key rule without its switches).
inline uint32_t LocationKey(uint32_t surfaceInfo, uint32_t base) {
  return (EffectivePitch(surfaceInfo) << 12) | (base & 0xFFF);
}
int32_t WindowOffsetX(uint32_t windowOffset);
int32_t WindowOffsetY(uint32_t windowOffset);

// The window scissor: TL/BR, plus the window offset unless TL bit 31 disables it, minus it
// again when the vertex window offset is on.
GuestRect WindowScissorOf(const PassRegisters& r);

// MSAA location table: the slot of a location and the entry that records `mode` there.
inline uint32_t MsaaSlotOf(uint32_t surfaceInfo, uint32_t base) {
  return (EffectivePitch(surfaceInfo) & 0xFFF) ^ (base & 0xFFF);
}
inline uint32_t MsaaEntryOf(uint32_t surfaceInfo, uint32_t base) {
  return (LocationKey(surfaceInfo, base) << 2) | MsaaFieldOf(surfaceInfo);
}
// The mode recorded in `entry` for this pass's location when it differs from the pass's own,
// else -1. For colour (`depth` false) a recorded mode 0 also gives -1; for depth it gives 0.
int32_t ForeignModeOf(uint32_t entry, uint32_t surfaceInfo, uint32_t base, bool depth);

// 0, or the square extent of a big pass (pitch, corrected for a foreign MSAA mode, above 1280).
uint32_t BigPassWidthOf(uint32_t surfaceInfo, int32_t foreignMode, bool noBigPass);
// Whether the pass views the tall pass's surface with another MSAA mode.
bool TallViewOf(const PassRegisters& r, const TallPassState& tall, uint32_t switches);
uint32_t PassHeightOf(uint32_t bigPassWidth, uint32_t surfaceInfo, const TallPassState& tall,
                      bool tallView);
// Host pixels per guest pixel relative to the output scale; for a tall pass (unless fractional
// or big) made such that the vertical host scale is a whole number where the surface has room.
float PassScaleOf(uint32_t surfaceInfo, uint32_t bigPassWidth, uint32_t passHeight,
                  bool tallView, const TallPassState& tall, const PassSizes& sizes,
                  float renderScale, uint32_t switches);
// Guest to host pixels: x by output width / 1280 for a pitch of exactly 1280, else by output
// height / 720; y by output height / 720. The float factors are multiplied in single precision,
// the coordinate in double, then rounded.
int32_t GuestToHostX(int32_t x, float passScale, uint32_t pitch, const PassSizes& sizes,
                     float renderScale);
int32_t GuestToHostY(int32_t y, float passScale, const PassSizes& sizes, float renderScale);

// --- Drawing-thread forms -----------------------------------------------------------------

// The window scissor of the thread's registers; returns the window offset y.
int32_t WindowScissor(const DrawContext& context, GuestRect& out);
// The current draw's scissor in guest pixels, clamped to the pass extent. Sets the thread's
// merged flag (the override's, or whether the tile merge widened it) and notes tall passes.
void PassScissor(DrawContext& context, GuestRect& out);
// The same, also giving the pass extent (BigPassWidth or 1280, PassHeight) it clamped to, as
// those read right after it would.
void PassScissor(DrawContext& context, GuestRect& out, uint32_t& width, uint32_t& height);
// Command-processor thread, for a draw it records into a segment: stores the thread's
// PassPlacement when the pass is colour-and-depth or depth-only and the scissor is not the
// whole pass (or the tile merge widened it). `rect` is the scissor recorded with the draw and
// `merged` whether TileMergeMode widened it; a null rect places the draw's own scissor.
void PlacePass(DrawContext& context, bool merged, const GuestRect* rect);
uint32_t BigPassWidth(DrawContext& context);
uint32_t PassHeight(DrawContext& context);
int32_t ForeignMsaaMode(const DrawContext& context);
int32_t ForeignDepthMsaaMode(const DrawContext& context);
bool TallView(const DrawContext& context);
float PassScale(DrawContext& context, const PassSizes& sizes);
// Output width / 1280 x RenderScaleFactor x PassScale.
float PassHostScale(DrawContext& context, const PassSizes& sizes);
void ScaleGuestRect(DrawContext& context, const PassSizes& sizes, GuestRect& out,
                    const GuestRect& in);

// Drawing thread, for a pass it draws: records its MSAA mode at its colour location (counting
// MsaaTableGeneration when the entry changes) and, when RB_DEPTHCONTROL bits 0-2 are not all
// clear, at its depth location.
void RecordMsaaLocation(const DrawContext& context);

// Any thread. The process-wide state.
uint32_t MsaaTableGeneration();
uint32_t MsaaColourEntry(uint32_t slot);
uint32_t MsaaDepthEntry(uint32_t slot);
TallPassState TallPassNow();
// Set by frame begin, the frame end and the scene step: the active upscaler's render scale.
float RenderScaleFactor();
void SetRenderScaleFactor(float scale);
// Frame end: whether a tall pass was seen with MOVRA_CAPTURE_TALL on since the last call.
bool TakeTallPassSeen();

// Tests: the tall pass, the MSAA tables and the logged tall passes back to their start.
void ResetPlacementStateForTest();

}  // namespace quab2gpu
