// The clears of a resolve: the bound host colour and depth surfaces cleared over the resolve's
// rectangle scaled to host pixels, extended to the pass where the guest clears whole rows of it,
// handed to the tile merge for the first predicated tile, and the aliased colour clear after a
// depth clear to zero.
#pragma once

#include <cstdint>
#include <string>

#include "edram/resolve_call.h"
#include "edram/tile_merge.h"

namespace quab2gpu {

struct DrawContext;

// Drawing thread, the resolve's last step (also when it copied nothing): the clears that
// RB_COPY_CONTROL bits 8 and 9 ask for, recorded on the thread's recorder.
void ResolveClears(DrawContext& context, const ResolveCall& call);

// --- The decision on plain values ------------------------------------------------------------

// The switches the clears read, as bits.
enum ResolveClearSwitch : uint32_t {
  kNoClearExtend = 1,          // MOVRA_NO_CLEAR_EXTEND
  kClearExtendColumns = 2,     // MOVRA_CLEAR_EXTEND_COLUMNS
  kOldClearColor = 4,          // MOVRA_OLD_CLEAR_COLOR: RB_COLOR_CLEAR as 8-bit A, R, G, B
  kNoAliasedDepthClear = 8,    // MOVRA_NO_ALIASED_DEPTH_CLEAR
};
// Any thread. The bits of the switches that are on now.
uint32_t ResolveClearSwitches();

struct ResolveClearInputs {
  uint32_t copyControl = 0;   // RB_COPY_CONTROL: bit 8 colour clear, bit 9 depth clear
  uint32_t surfaceInfo = 0;   // RB_SURFACE_INFO: pitch bits 0-13
  uint32_t colorInfo = 0;     // RB_COLOR_INFO: format bits 16-19
  uint32_t depthInfo = 0;     // RB_DEPTH_INFO: bit 16 float depth
  uint32_t colorClear = 0;    // RB_COLOR_CLEAR
  uint32_t colorClearLo = 0;  // RB_COLOR_CLEAR_LO
  uint32_t depthClear = 0;    // RB_DEPTH_CLEAR: depth bits 8-31, stencil bits 0-7
  GuestRect rect;             // the resolve's rectangle
  uint32_t passWidth = 1280;  // BigPassWidth, or 1280
  uint32_t passHeight = 720;  // PassHeight
  bool firstTile = false;     // the resolve of a merged pass's first tile
  uint32_t switches = 0;      // ResolveClearSwitch bits
};

struct ResolveClearPlan {
  bool colour = false;
  bool depth = false;
  GuestRect rect;          // guest pixels, extended where the guest clears whole rows
  bool merged = false;     // the first tile's: handed to the tile merge, not extended
  LaterClear handOver;     // what the tile merge keeps for the first tile (rect not set)
  float colourValue[4] = {};
  float depthValue = 0.0f;
  uint8_t stencil = 0;
  // A depth clear to 0 over the whole pass: the colour surface at the depth's EDRAM base is
  // cleared to zero at its next binding.
  bool aliased = false;
};

// Any thread. The clears of one resolve.
ResolveClearPlan PlanResolveClears(const ResolveClearInputs& in);
// The column trace line of a resolve's clears.
std::string ResolveClearTraceLine(const ResolveCall& call, const ResolveClearPlan& plan,
                                  uint32_t passWidth, uint32_t passHeight);

}  // namespace quab2gpu
