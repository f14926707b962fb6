/*
 * Turns the clear bits of a resolve into clears on the host surfaces. ResolveClears gathers the
 * call's registers and the pass size into plain inputs, PlanResolveClears computes a plan from
 * them without touching the device, and the rest of ResolveClears carries the plan out. For a
 * merged pass's first tile the plan also holds values for the tile merge, which are stored before
 * anything can return early. The plan stays in guest pixels until just before recording, when its
 * rectangle is scaled to host pixels.
 */
#include "edram/resolve_clears.h"

#include <algorithm>
#include <cstdio>

#include "common/log.h"
#include "common/switches.h"
#include "edram/pass_placement.h"
#include "edram/pass_surfaces.h"
#include "edram/resolve_destination.h"
#include "renderer/command_recorder.h"
#include "renderer/draw_state.h"
#include "xenos/clear_color.h"

namespace quab2gpu {
namespace {

constexpr uint32_t kColourClearBit = 1u << 8;
constexpr uint32_t kDepthClearBit = 1u << 9;
constexpr uint32_t kFloatDepthBit = 1u << 16;

uint32_t ColourFormatOf(uint32_t colorInfo) { return (colorInfo >> 16) & 0xF; }

D3D12_RECT HostRect(const GuestRect& r) { return D3D12_RECT{r.left, r.top, r.right, r.bottom}; }

}  // namespace

uint32_t ResolveClearSwitches() {
  // In the order of the switch bits.
  static SwitchBits<4> s{"MOVRA_NO_CLEAR_EXTEND", "MOVRA_CLEAR_EXTEND_COLUMNS",
                         "MOVRA_OLD_CLEAR_COLOR", "MOVRA_NO_ALIASED_DEPTH_CLEAR"};
  // A name's place in the list decides its bit, so a name added or moved there needs the same
  // change in ResolveClearSwitch.
  static_assert(kNoAliasedDepthClear == 1u << 3);
  return s.Bits();
}

ResolveClearPlan PlanResolveClears(const ResolveClearInputs& in) {
  ResolveClearPlan plan;
  plan.colour = (in.copyControl & kColourClearBit) != 0;
  plan.depth = (in.copyControl & kDepthClearBit) != 0;
  plan.rect = in.rect;
  const bool floatDepth = (in.depthInfo & kFloatDepthBit) != 0;
  const uint32_t format = ColourFormatOf(in.colorInfo);
  const int64_t pitch = in.surfaceInfo & 0x3FFF;
  // Widened before subtracting, so extreme 32-bit edges cannot overflow.
  const int64_t width = static_cast<int64_t>(in.rect.right) - in.rect.left;
  // A pitch of 0 must not extend: any rectangle starting at column 0 would pass the width test
  // below. With pitch 1280 and a 720-row pass, a clear of 0,0-1280,256 becomes 0,0-1280,720.
  const bool extend = pitch != 0 && !(in.switches & kNoClearExtend);

  if (in.firstTile) {
    // The tile merge clears the rest of the union below the first tile at the pass's next draw.
    plan.merged = true;
    // The clear words go over undecoded, together with the colour format and the depth kind needed
    // to read them later.
    plan.handOver.colour = plan.colour;
    plan.handOver.depth = plan.depth;
    plan.handOver.colourFormat = format;
    plan.handOver.colourLo = in.colorClearLo;
    plan.handOver.colourHi = in.colorClear;
    plan.handOver.depthWord = in.depthClear;
    plan.handOver.floatDepth = floatDepth;
  } else {
    // A clear across the pass's width clears the rows below it as well.
    if (extend && in.rect.left == 0 && width >= std::min<int64_t>(pitch, 1280))
      plan.rect.bottom = static_cast<int32_t>(in.passHeight);
    // Covers a pass wider than the surface pitch: with pitch 640 and pass width 1280, a clear of
    // columns 0-640 reaches 1280. The maximum keeps a right edge that is already further out.
    if (extend && (in.switches & kClearExtendColumns) && pitch < in.passWidth && width >= pitch)
      plan.rect.right = std::max(plan.rect.right, static_cast<int32_t>(in.passWidth));
  }

  if (plan.colour) {
    // This path ignores the colour format: 0x80FF0000 gives red 1.0, green and blue 0, and alpha
    // 128/255.
    if (in.switches & kOldClearColor) {
      const uint32_t v = in.colorClear;
      plan.colourValue[0] = static_cast<float>((v >> 16) & 255) / 255.0f;
      plan.colourValue[1] = static_cast<float>((v >> 8) & 255) / 255.0f;
      plan.colourValue[2] = static_cast<float>(v & 255) / 255.0f;
      plan.colourValue[3] = static_cast<float>(v >> 24) / 255.0f;
    } else {
      DecodeClearColor(format, in.colorClearLo, in.colorClear, plan.colourValue);
    }
  }
  if (plan.depth) {
    plan.depthValue = DecodeDepthClear(in.depthClear, floatDepth);
    plan.stencil = static_cast<uint8_t>(in.depthClear & 0xFF);
    // The whole word must be 0, so a nonzero stencil value rules this out too. The test uses the
    // rectangle after extension, so a clear of the top rows that was extended to the pass height
    // counts, while a first tile counts only if its own rectangle reaches that far.
    plan.aliased = in.depthClear == 0 && !(in.switches & kNoAliasedDepthClear) &&
                   plan.rect.left == 0 && plan.rect.top == 0 &&
                   plan.rect.bottom >= static_cast<int32_t>(in.passHeight);
  }
  return plan;
}

std::string ResolveClearTraceLine(const ResolveCall& call, const ResolveClearPlan& plan,
                                  uint32_t passWidth, uint32_t passHeight) {
  const GuestRect& c = plan.rect;
  const GuestRect& r = call.rect;
  char line[512];
  const int length = std::snprintf(
      line, sizeof line,
      "column: resolve to %08X clears%s%s rect %ld,%ld-%ld,%ld (copy rect %ld,%ld-%ld,%ld, "
      "surface pitch %u, pass %ux%u%s)",
      call.destBase, plan.colour ? " colour" : "", plan.depth ? " depth/stencil" : "",
      static_cast<long>(c.left), static_cast<long>(c.top), static_cast<long>(c.right),
      static_cast<long>(c.bottom), static_cast<long>(r.left), static_cast<long>(r.top),
      static_cast<long>(r.right), static_cast<long>(r.bottom), call.surfaceInfo & 0x3FFF,
      passWidth, passHeight, plan.merged ? ", merged" : "");
  // A negative length means formatting failed and gives an empty string; a line too long for the
  // buffer is cut but still terminated.
  return length > 0 ? std::string(line) : std::string();
}

void ResolveClears(DrawContext& context, const ResolveCall& call) {
  static Switch traceClears("MOVRA_TRACE_CLEARS");
  ResolveClearInputs in;
  in.copyControl = call.copyControl;
  in.surfaceInfo = call.surfaceInfo;
  in.colorInfo = call.colorInfo;
  in.depthInfo = call.depthInfo;
  in.colorClear = call.colorClear;
  in.colorClearLo = call.colorClearLo;
  in.depthClear = call.depthClear;
  in.rect = call.rect;
  // Every resolve that gets here ends the first tile's resolve, whether it clears or not.
  in.firstTile = TakeFirstTileResolve();
  const uint32_t bigPassWidth = BigPassWidth(context);
  in.passWidth = bigPassWidth != 0 ? bigPassWidth : kNormalPassWidth;
  in.passHeight = PassHeight(context);
  in.switches = ResolveClearSwitches();
  const ResolveClearPlan plan = PlanResolveClears(in);
  // Stored ahead of the early return, so a first tile that clears nothing is handed over as well,
  // with both flags false.
  if (in.firstTile) StoreFirstTileClears(plan.handOver);
  if (!plan.colour && !plan.depth) return;

  // The wanted test comes first so that unwanted lines use up none of the budget shared with the
  // destination's decision line.
  if (ColumnTraceWanted(call.surfaceInfo) && TakeColumnDecisionLine())
    LogPrintf("%s", ResolveClearTraceLine(call, plan, in.passWidth, in.passHeight).c_str());

  RecordingState& list = CurrentRecordingState(context);
  if (list.recorder == nullptr) return;
  GuestRect host;
  ScaleGuestRect(context, CurrentPassSizes(), host, plan.rect);
  const D3D12_RECT rect = HostRect(host);

  // A clear of a surface kind the list has not bound is left out: a view handle of 0 names no
  // descriptor, and the clear would write through it.
  if (plan.colour && list.colourView != 0 && list.colourResource) {
    // D3D12 requires the render target state for this clear, so the transition has to be recorded
    // ahead of it.
    TransitionBoundSurface(context, D3D12_RESOURCE_STATE_RENDER_TARGET);
    if (traceClears.on)
      LogPrintf("resolve clear: %08X rect %ld,%ld-%ld,%ld host %ld,%ld-%ld,%ld colour base %03X "
                "surface %08X worker %d",
                call.colorClear, static_cast<long>(plan.rect.left),
                static_cast<long>(plan.rect.top), static_cast<long>(plan.rect.right),
                static_cast<long>(plan.rect.bottom), static_cast<long>(host.left),
                static_cast<long>(host.top), static_cast<long>(host.right),
                static_cast<long>(host.bottom), list.colourKey, call.surfaceInfo,
                list.keepSurfaceState ? 1 : 0);
    const float* v = plan.colourValue;
    list.recorder->Append(kOpClearRtv, rec::ClearRtv{list.colourView, {v[0], v[1], v[2], v[3]}, 1},
                          &rect, sizeof rect);
  }
  // Depth and stencil are cleared together. No transition is recorded here; RecordSceneDepthCopy
  // likewise puts the depth surface back into the depth write state after reading it.
  if (plan.depth && list.depthView != 0 && list.depthResource) {
    const rec::ClearDsv args{list.depthView, D3D12_CLEAR_FLAG_DEPTH | D3D12_CLEAR_FLAG_STENCIL,
                             plan.depthValue, plan.stencil, 1};
    list.recorder->Append(kOpClearDsv, args, &rect, sizeof rect);
    // Reached only after the depth clear is recorded, so an unbound depth surface leaves no colour
    // clear pending. The key identifies the surface by its depth binding.
    if (plan.aliased)
      PendingAliasedClear().store(static_cast<int32_t>(list.depthKey), std::memory_order_release);
  }
}

}  // namespace quab2gpu
