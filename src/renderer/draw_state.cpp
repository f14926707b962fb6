/*
 * Turns the guest's registers into the constants and the recorded host state of one draw, passing
 * results along in DrawSetup. FillViewportFlags stores the host scales that FillPixelInfo inverts,
 * and FillPixelInfo zeroes the flag word that FillPixelFlags then fills, so they need to run in
 * that order. RecordDrawState works out scissor and viewport, records clears that must land before
 * the draw, then sets root signature, targets and pipeline. Two things outlive a draw: the
 * placement in the context, which lets a full-pass draw follow an earlier tile, and the draw
 * cache, which suppresses state commands that would repeat the last value.
 */
#include "renderer/draw_state.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "command_processor/draw_context.h"
#include "command_processor/register_file.h"
#include "command_processor/texture_fetch_registers.h"
#include "common/log.h"
#include "common/switches.h"
#include "edram/blit_pipelines.h"
#include "edram/column_traces.h"
#include "edram/pass_placement.h"
#include "edram/pass_surfaces.h"
#include "edram/tile_merge.h"
#include "pipelines/compiled_shader.h"
#include "platform/clock.h"
#include "platform/guarded_copy.h"
#include "renderer/command_recorder.h"
#include "renderer/draw_constants.h"
#include "renderer/draw_setup.h"
#include "renderer/frame_counters.h"
#include "renderer/host_scale.h"
#include "renderer/renderer.h"
#include "renderer/renderer_globals.h"
#include "uploads/guest_range_hash.h"
#include "xenos/clear_color.h"

namespace quab2gpu {
namespace {

constexpr uint32_t kRegSurfaceInfo = 0x2000;
constexpr uint32_t kRegColourInfo = 0x2001;
constexpr uint32_t kRegDepthInfo = 0x2002;
constexpr uint32_t kRegWindowOffset = 0x2080;
constexpr uint32_t kRegColourMask = 0x2104;
constexpr uint32_t kRegBlendRed = 0x2105;  // red, green, blue, alpha: 0x2105-0x2108
constexpr uint32_t kRegStencilRef = 0x210D;
constexpr uint32_t kRegAlphaRef = 0x210E;
constexpr uint32_t kRegDepthControl = 0x2200;
constexpr uint32_t kRegBlendControl = 0x2201;
constexpr uint32_t kRegColourControl = 0x2202;
constexpr uint32_t kRegScModeControl = 0x2205;
constexpr uint32_t kRegVteControl = 0x2206;
constexpr uint32_t kRegModeControl = 0x2208;
constexpr uint32_t kRegHalfPixel = 0x2302;
constexpr uint32_t kVertexFetchBase = 0x4800;  // vertex fetch constant k: two words at 2k

constexpr uint32_t kEdramDepthOnly = 5;
constexpr uint32_t kVertexWindowOffset = 1u << 16;
constexpr uint32_t kAlphaAlways = 7;

// vte x flag bits.
constexpr uint32_t kVteOldDepthW = 1u << 29;
constexpr uint32_t kVteRectSnap = 1u << 30;
constexpr uint32_t kVteOldClearShift = 1u << 31;
constexpr uint32_t kVteHalfPixel = 1u << 28;

// pinfo z flag bits.
constexpr uint32_t kPixelNoExports = 1u << 2;
constexpr uint32_t kPixelExpBias = 1u << 3;
constexpr uint32_t kPixelAlpha2 = 1u << 5;
constexpr uint32_t kPixelAlphaDither = 1u << 6;
constexpr uint32_t kPixelPosition = 1u << 16;
constexpr uint32_t kPixelMinMaxSrcAlpha = 1u << 17;
constexpr uint32_t kPixelMinMaxAlphaSrc = 1u << 18;

// RB_DEPTHCONTROL: stencil, depth test, depth write and the function "always" (bits 0-2, 4-6);
// for the clear also the stencil pass operation "replace" (bits 14-16 = 2).
constexpr uint32_t kFillDepthControl = 0x77;
constexpr uint32_t kClearDepthMask = 0x1C077;
constexpr uint32_t kClearDepthControl = 0x8077;

// Caps the trace lines of the fill for the whole run, because the counter that is compared with it
// is static and is not reset.
constexpr uint32_t kAliasedFillLines = 64;

// Blend factor numbers of RB_BLENDCONTROL0.
constexpr uint32_t kFactorOne = 1;
constexpr uint32_t kFactorSrcColour = 4;
constexpr uint32_t kFactorSrcAlpha = 6;
constexpr uint32_t kFactorInvSrcAlpha = 7;
constexpr uint32_t kFactorSrcAlphaSaturate = 16;

// Raw register fields, not host enums: the factors are five bits wide and the operations three,
// and they are compared directly with the kFactor numbers and with 2 and 3 in IsMinMax.
struct BlendFields {
  uint32_t colourSrc, colourOp, colourDst, alphaSrc, alphaOp, alphaDst;
};

// Colour sits in the low half and alpha in the high half with the same layout. For example
// 0x00010166 gives colour source 6, operation 3, destination 1, and alpha source 1, operation 0,
// destination 0.
BlendFields BlendFieldsOf(uint32_t b) {
  return {b & 31, (b >> 5) & 7, (b >> 8) & 31, (b >> 16) & 31, (b >> 21) & 7, (b >> 24) & 31};
}

bool IsMinMax(uint32_t op) { return op == 2 || op == 3; }
bool ReadsSourceAlpha(uint32_t factor) {
  return factor == kFactorSrcAlpha || factor == kFactorInvSrcAlpha ||
         factor == kFactorSrcAlphaSaturate;
}

float FloatOf(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

uint32_t ColourFormatOf(uint32_t colourInfo) { return (colourInfo >> 16) & 15; }

int32_t ExponentBiasOf(uint32_t colourInfo) {
  // The left shift puts bit 25 in the sign position, so the arithmetic right shift extends it: a
  // field of 0x3F gives -1 and 0x20 gives -32.
  return static_cast<int32_t>(colourInfo << 6) >> 26;  // bits 20-25, signed
}

// The mode the memory under this pass was last drawn with in another multisample mode: the
// tall pass's when the pass views it, else the colour table's; -1 for none.
int32_t ForeignColourMode(const DrawContext& context) {
  if (TallView(context)) return static_cast<int32_t>(MsaaFieldOf(TallPassNow().surfaceInfo));
  return ForeignMsaaMode(context);
}

// The ratio of samples per axis between the current mode m and the earlier mode f: mode 2 doubles
// both axes, mode 1 only the vertical. m = 2 over f = 0 gives 2 and 2, m = 2 over f = 1 gives 2
// and 1, and m = 0 over f = 1 gives 1 and 0.5. The caller filters out a negative f, which would
// otherwise count as mode 0.
void FactorsFor(uint32_t m, int32_t f, float& horizontal, float& vertical) {
  horizontal = (m == 2 ? 2.0f : 1.0f) / (f == 2 ? 2.0f : 1.0f);
  vertical = (m >= 1 ? 2.0f : 1.0f) / (f >= 1 ? 2.0f : 1.0f);
}

// A missing shader counts as sampling nothing, so a draw without a pixel shader can still pass the
// untextured tests in FillViewportFlags.
uint32_t ShaderTextureMask(const CompiledShader* shader) {
  return shader != nullptr ? shader->translated.textureSlotMask : 0;
}

// Compares bytes, not values: 0.0 and -0.0 count as different, which costs one redundant command,
// while a NaN with the same bits counts as equal and is not recorded again for each draw.
bool Differs(const void* a, const void* b, size_t bytes) { return std::memcmp(a, b, bytes) != 0; }

// Swaps in place by endian mode. 0x11223344 becomes 0x22114433 in mode 1 (bytes within halves),
// 0x44332211 in mode 2 (all bytes) and 0x33441122 in mode 3 (halves); other modes leave it alone.
void SwapWords(uint32_t* words, uint32_t count, uint32_t endian) {
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t w = words[i];
    switch (endian) {
      case 1: w = ((w & 0x00FF00FFu) << 8) | ((w >> 8) & 0x00FF00FFu); break;
      case 2: w = __builtin_bswap32(w); break;
      case 3: w = (w << 16) | (w >> 16); break;
      default: break;
    }
    words[i] = w;
  }
}

// The z of the first vertex of a rectangle list: the third float of the data of the first
// vertex fetch slot the vertex shader lists, when the slot holds at least 12 bytes. The read is
// clamped to the physical view and goes through the guarded copy.
bool FirstVertexZ(const DrawContext& context, const DrawSetup& setup, float& z) {
  if (setup.primitive != kPrimRectangleList || setup.vertex == nullptr) return false;
  const std::vector<uint32_t>& slots = setup.vertex->translated.vertexFetchConstants;
  // Each slot takes two registers, so the limit of 96 keeps the reads within 192 registers from
  // the base: slot 95 ends at offset 191.
  if (slots.empty() || slots[0] >= 96) return false;
  const uint32_t word0 = ReadViewRegister(context, kVertexFetchBase + 2 * slots[0]);
  const uint32_t word1 = ReadViewRegister(context, kVertexFetchBase + 2 * slots[0] + 1);
  // The size field counts dwords from bit 2 up, so the 12 bytes needed for x, y and z are a count
  // of 3. The low two bits of this word are the endian mode used below.
  const uint32_t dwords = (word1 >> 2) & 0xFFFFFF;
  if (dwords < 3) return false;
  const PhysicalRange range = ClampToPhysicalView(word0 & 0xFFFFFFFCu, 12);
  // Clamping can shorten the range at the end of the view, so the length is tested again even
  // though the fetch constant promised enough data.
  if (range.host == nullptr || range.length < 12) return false;
  uint32_t words[3] = {};
  if (!GuardedCopy(words, range.host, 3)) return false;
  SwapWords(words, 3, word1 & 3);
  z = FloatOf(words[2]);
  // A NaN has to be refused here because the callers clamp z or compare it with a threshold.
  return !std::isnan(z);
}

void AppendClearRtv(CommandRecorder& recorder, uint64_t view, const float colour[4],
                    const D3D12_RECT& rect) {
  recorder.Append(kOpClearRtv,
                  rec::ClearRtv{view, {colour[0], colour[1], colour[2], colour[3]}, 1}, &rect,
                  sizeof rect);
}

D3D12_RECT HostRectOf(const GuestRect& r) {
  return D3D12_RECT{r.left, r.top, r.right, r.bottom};
}

// Rounded to the nearest integer, halves away from zero.
LONG RecentredX(int32_t x, float hostScaleY, float passHostScale) {
  // Scales the distance from the centre column 640 by the draw's scale and puts the centre where
  // the pass scale has it. With a draw scale of 1.5 and a pass scale of 2, x = 640 lands on 1280
  // and x = 320 on 800, where plain scaling by 1.5 would give 480.
  const double v = static_cast<double>(x - 640) * hostScaleY +
                   static_cast<double>(passHostScale) * 640.0;
  return static_cast<LONG>(std::lround(v));
}

// The aliased depth fill and clear: a full-screen rectangle into a colour surface that shares
// its EDRAM base with the depth surface, while drawing depth only.
void RecordAliasedDepthFill(DrawContext& context, const DrawSetup& setup, uint32_t stencilRef) {
  static Switch noFill("MOVRA_NO_ALIASED_DEPTH_FILL");
  static Switch exact("MOVRA_ALIASED_DEPTH_FILL_EXACT");
  static Switch traceClears("MOVRA_TRACE_CLEARS");
  if (noFill.on || setup.edramMode != kEdramDepthOnly) return;
  const uint32_t colourInfo = ReadViewRegister(context, kRegColourInfo);
  const uint32_t depthInfo = ReadViewRegister(context, kRegDepthInfo);
  // The low 12 bits are the EDRAM base. Unless both surfaces start at the same base, the depth
  // write does not alias this colour surface and there is nothing to mirror.
  if ((colourInfo & 0xFFF) != (depthInfo & 0xFFF)) return;
  RecordingState& state = CurrentRecordingState(context);
  if (state.colourView == 0) return;
  const uint32_t depthControl = ReadViewRegister(context, kRegDepthControl);
  const D3D12_RECT& host = setup.hostScissor;
  const uint32_t colourBase = colourInfo & 0xFFF;
  const uint32_t format = ColourFormatOf(colourInfo);

  // A fill needs stencil, depth test and depth write on with the function "always", so each
  // covered sample is overwritten whatever was there. The colour is plain white unless the exact
  // switch is on and the first vertex gives a depth.
  if ((depthControl & kFillDepthControl) == kFillDepthControl && stencilRef == 0xFF) {
    const bool floatDepth = (depthInfo >> 16) & 1;
    float z = 1.0f;
    float colour[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    bool exactColour = false;
    if (exact.on && FirstVertexZ(context, setup, z)) {
      z = std::clamp(z, 0.0f, 1.0f);
      exactColour = true;
    }
    // EncodeDepthWord returns 24 bits without a stencil byte. For the exact colour they are moved
    // up by 8 and the stencil reference goes in the low byte, giving the 32-bit word as it lies in
    // EDRAM, which is then decoded in the colour surface's format.
    const uint32_t word = EncodeDepthWord(z, floatDepth);
    if (exactColour) DecodeClearColor(format, 0, (word << 8) | stencilRef, colour);
    static std::atomic<uint32_t> lines{0};
    // The counter advances only while a trace switch is on, so fills made before tracing starts do
    // not use up the quota.
    if ((traceClears.on || LiveSwitches().traceColumnTiles.on) &&
        lines.fetch_add(1, std::memory_order_relaxed) < kAliasedFillLines)
      LogPrintf("aliased depth fill: z %g word %08X -> colour %g %g %g %g, colour base %03X "
                "surface %08X host %ld,%ld-%ld,%ld",
                z, word, colour[0], colour[1], colour[2], colour[3], colourBase,
                setup.surfaceInfo, static_cast<long>(host.left), static_cast<long>(host.top),
                static_cast<long>(host.right), static_cast<long>(host.bottom));
    AppendClearRtv(*state.recorder, state.colourView, colour, host);
    return;
  }
  // The clear case is narrower than the fill: the stencil must be replaced by 0, the draw must be
  // a rectangle list and the colour format 0 or 1. Together with a depth near zero this makes the
  // aliased colour zero in all channels.
  if ((depthControl & kClearDepthMask) == kClearDepthControl && stencilRef == 0 &&
      setup.primitive == kPrimRectangleList && format <= 1) {
    float z;
    // This depth is required, not optional as in the fill: without a readable first vertex, or
    // with a z that is not practically 0, the colour surface is left as it is.
    if (!FirstVertexZ(context, setup, z) || !(std::fabs(z) < 0.000001f)) return;
    const float zero[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    if (traceClears.on)
      LogPrintf("aliased depth clear: colour base %03X surface %08X host %ld,%ld-%ld,%ld",
                colourBase, setup.surfaceInfo, static_cast<long>(host.left),
                static_cast<long>(host.top), static_cast<long>(host.right),
                static_cast<long>(host.bottom));
    AppendClearRtv(*state.recorder, state.colourView, zero, host);
  }
}

}  // namespace

// Takes a full depth-stencil word and ignores its stencil byte; the counterpart EncodeDepthWord
// yields the upper 24 bits already shifted down. The fixed-point case maps 0xFFFFFF to exactly 1.
float DecodeDepthClear(uint32_t word, bool floatDepth) {
  const uint32_t v = word >> 8;
  if (!floatDepth) return static_cast<float>(static_cast<double>(v) / 16777215.0);
  // The float form has 20 mantissa bits and a 4-bit exponent with bias 15. 0xE00000 is 2^-1 = 0.5
  // and 0xF00000 is 1. Exponent 0 has no implied leading one and counts in steps of 2^-34.
  const uint32_t mantissa = v & 0xFFFFF;
  const int32_t exponent = static_cast<int32_t>(v >> 20);
  double depth;
  if (exponent == 0)
    depth = std::ldexp(static_cast<double>(mantissa), -20 - 14);
  else
    depth = std::ldexp(1.0 + std::ldexp(static_cast<double>(mantissa), -20), exponent - 15);
  // Exponent 15 with a mantissa goes above 1, for example 0xF80000 is 1.5, so the result is
  // clamped to the range a depth clear takes.
  return static_cast<float>(std::clamp(depth, 0.0, 1.0));
}

// The inputs are clamped to 0 to 1 first, which keeps the float exponent at or below 15. Fixed
// point rounds to the nearest step, while the float form truncates the mantissa.
uint32_t EncodeDepthWord(float z, bool floatDepth) {
  const double d = std::clamp(static_cast<double>(z), 0.0, 1.0);
  if (!floatDepth) return static_cast<uint32_t>(std::lround(d * 16777215.0));
  // Values below 2^-14 use exponent 0, and d times 2^34 is then under 2^20, so it fits the
  // mantissa: 2^-15 gives 0x80000. The ranges join without a gap, as 2^-14 itself encodes to
  // 0x100000 below.
  if (d < std::ldexp(1.0, -14)) return static_cast<uint32_t>(std::trunc(std::ldexp(d, 34)));
  // d = f x 2^k with f in [0.5, 1): floor(log2 d) is k - 1, exactly.
  int k = 0;
  (void)std::frexp(d, &k);
  const int32_t e = k - 1;
  const int64_t mantissa = std::min<int64_t>(
      static_cast<int64_t>(std::trunc((std::ldexp(d, -e) - 1.0) * 1048576.0)), 0xFFFFF);
  // The exponent term is added signed, in 64 bits, because e is zero or negative here. For 0.75, e
  // is -1 and the mantissa 0x80000, so the sum is 0x80000 - 0x100000 + 0xF00000 = 0xE80000.
  return static_cast<uint32_t>(mantissa + int64_t{e} * 0x100000 + 0xF00000);
}

bool MotionTargetViews(uint64_t views[2]) {
  // The frame's upscaler set-up makes no motion-vector or reactive-mask targets yet.
  views[0] = 0;
  views[1] = 0;
  return false;
}

void FillViewportFlags(DrawContext& context, DrawSetup& setup) {
  static Switch oldDepthW("MOVRA_OLD_DEPTH_W");
  static Switch noViewRectSnap("MOVRA_NO_VIEW_RECT_SNAP");
  static Switch noHalfPixel("MOVRA_NO_3D_HALF_PIXEL");
  static Switch noDepthViewScale("MOVRA_NO_DEPTH_VIEW_SCALE");
  RendererSwitches& live = LiveSwitches();
  HostScales(context, CurrentPassSizes(), setup.hostScaleX, setup.hostScaleY);
  const bool noTexture =
      ShaderTextureMask(setup.vertex) == 0 && ShaderTextureMask(setup.pixel) == 0;

  // Multisample factors.
  float horizontal = 0.0f, vertical = 0.0f;
  // Both factors stay 0 when no correction is chosen, and that pair of zeros is what the vertex
  // block then receives.
  if (!live.noMsaaScale.on) {
    const uint32_t surfaceInfo = ReadViewRegister(context, kRegSurfaceInfo);
    const uint32_t m = MsaaFieldOf(surfaceInfo);
    const bool rectangles = setup.primitive == kPrimRectangleList;
    // A rectangle that writes no colour, on a surface whose pitch is below 1000: the mask drops
    // the low three bits, so 999 passes as 992 and 1000 fails. The factors then come from the
    // current mode alone, and mode 0 leaves them at 0.
    if (rectangles && (ReadViewRegister(context, kRegColourMask) & 15) == 0 &&
        (surfaceInfo & 0x3FF8) <= 999) {
      if (m == 1) {
        horizontal = 1.0f;
        vertical = 2.0f;
      } else if (m == 2) {
        horizontal = 2.0f;
        vertical = 2.0f;
      }
    } else if (rectangles && noTexture) {
      int32_t f = ForeignColourMode(context);
      // The colour history has priority. The depth history is asked only when that has no answer
      // and the draw uses stencil, depth test or depth write (bits 0-2), since otherwise the depth
      // surface's earlier mode does not matter.
      if (f < 0 && !noDepthViewScale.on &&
          (ReadViewRegister(context, kRegDepthControl) & 7) != 0)
        f = ForeignDepthMsaaMode(context);
      if (f >= 0) FactorsFor(m, f, horizontal, vertical);
    } else {
      // Draws that took one of the two rectangle branches do not reach this, so a rectangle that
      // corrects for an earlier mode does not itself replace the record of that mode.
      RecordMsaaLocation(context);
    }
  }
  VSConstants& vs = VertexBlock(setup);
  vs.vscale[3] = horizontal;
  vs.voffset[3] = vertical;

  uint32_t vte = ReadViewRegister(context, kRegVteControl);
  if (live.oldClearShift.on) vte |= kVteOldClearShift;
  if (oldDepthW.on) vte |= kVteOldDepthW;
  const bool scaled = setup.hostScaleX != 1.0f || setup.hostScaleY != 1.0f;
  // Counts only enlargement: 2 and 2 or 1 and 2 pass, while 0.5 and 0.5, 1 and 1, and the zero
  // pair of an uncorrected draw do not.
  const bool msaaScaled = horizontal >= 1.0f && vertical >= 1.0f &&
                          (horizontal > 1.0f || vertical > 1.0f);
  // Both routes to the snap need a draw that samples no texture. One answers to a host scale other
  // than 1, the other to enlarged multisample factors, and the old clear shift disables only the
  // second.
  if ((!live.noRectSnap.on && noTexture && scaled) ||
      (!noViewRectSnap.on && !live.oldClearShift.on && noTexture && msaaScaled))
    vte |= kVteRectSnap;
  // The flag marks the register bit being clear, not set.
  if (!noHalfPixel.on && (ReadViewRegister(context, kRegHalfPixel) & 1) == 0) vte |= kVteHalfPixel;
  vs.vte[0] = vte;
}

void FillPixelInfo(DrawContext& context, DrawSetup& setup) {
  static Switch noColorExpBias("MOVRA_NO_COLOR_EXP_BIAS");
  RendererSwitches& live = LiveSwitches();
  PSConstants& ps = PixelBlock(setup);
  const uint32_t colourControl = ReadViewRegister(context, kRegColourControl);
  const uint32_t colourInfo = ReadViewRegister(context, kRegColourInfo);

  // Matters only for depth-only draws, since the test below lets others through regardless. The
  // first matching rule decides: the switch that forbids the test beats the one that forces it,
  // then textures of the pixel shader count, and those of the vertex shader only with their own
  // switch.
  bool depthAlphaTest = false;
  if (live.noDepthAlphaTest.on)
    depthAlphaTest = false;
  else if (live.depthAlphaTestAll.on)
    depthAlphaTest = true;
  else if (TextureFetchMask(context, setup.edramMode, ShaderTextureMask(setup.pixel)) != 0)
    depthAlphaTest = true;
  else if (live.depthAlphaTestVs.on)
    depthAlphaTest =
        TextureFetchMask(context, setup.edramMode, ShaderTextureMask(setup.vertex)) != 0;
  const bool alphaTest = (colourControl & 8) != 0;
  // Bit 3 enables the alpha test and bits 0-2 are its function. A register value of 0xC gives
  // function 4 in a colour pass, but 7, "always", in a depth-only pass where the test was not
  // granted.
  ps.pinfo[0] = alphaTest && (setup.edramMode != kEdramDepthOnly || depthAlphaTest)
                    ? colourControl & 7
                    : kAlphaAlways;

  ps.pinfo2[0] = FloatOf(ReadViewRegister(context, kRegAlphaRef));
  // Reciprocals of the scales that FillViewportFlags stored; before it runs they are still the
  // default 1. A host scale of 2 becomes 0.5.
  ps.pinfo2[1] = 1.0f / setup.hostScaleX;
  ps.pinfo2[2] = 1.0f / setup.hostScaleY;
  const uint32_t format = ColourFormatOf(colourInfo);
  // Three outcomes: -1 for formats 0, 1, 2 and 10, 31.875 for formats 3 and 12, and 0 for the
  // rest. The switch gives the first group the same 0 as the rest.
  float ceiling = 0.0f;
  if (format == 0 || format == 1 || format == 2 || format == 10)
    ceiling = live.noUnormClamp.on ? 0.0f : -1.0f;
  else if (format == 3 || format == 12)
    ceiling = 31.875f;
  ps.pinfo2[3] = ceiling;
  // Clears the word that FillPixelFlags stores whole, so calling this afterwards would wipe the
  // flags.
  ps.pinfo[2] = 0;
  // The cast keeps the two's complement bits of a negative bias: -2 is stored as 0xFFFFFFFE.
  ps.pinfo[3] = noColorExpBias.on ? 0u : static_cast<uint32_t>(ExponentBiasOf(colourInfo));
}

void FillPixelFlags(DrawContext& context, DrawSetup& setup) {
  static Switch noColorExpBias("MOVRA_NO_COLOR_EXP_BIAS");
  static Switch noAlpha2("MOVRA_NO_ALPHA2");
  static Switch noMinMaxFactors("MOVRA_NO_MINMAX_FACTORS");
  static Switch noAlphaDither("MOVRA_NO_ALPHA_DITHER");
  static Switch oldPixelPos("MOVRA_OLD_PIXEL_POS");
  static std::atomic<bool> minMaxLogged{false};
  const uint32_t colourInfo = ReadViewRegister(context, kRegColourInfo);
  const uint32_t colourControl = ReadViewRegister(context, kRegColourControl);
  const uint32_t blendControl = ReadViewRegister(context, kRegBlendControl);
  const uint32_t format = ColourFormatOf(colourInfo);
  const BlendFields b = BlendFieldsOf(blendControl);
  const bool depthOnly = setup.edramMode == kEdramDepthOnly;
  uint32_t flags = 0;

  // Leaves out the lowest bit of the format field, so one comparison matches both format 4 and
  // format 5.
  if (((colourInfo >> 17) & 7) == 2 && !noColorExpBias.on) flags |= kPixelExpBias;
  // Looks at the two colour factors only. If either reads the source alpha, the flag stays off for
  // formats 3 and 12, because that factor depends on the alpha the shader puts out.
  if (!noAlpha2.on && (format == 3 || format == 12) && !ReadsSourceAlpha(b.colourSrc) &&
      !ReadsSourceAlpha(b.colourDst))
    flags |= kPixelAlpha2;

  const bool colourMinMax = IsMinMax(b.colourOp);
  const bool alphaMinMax = IsMinMax(b.alphaOp);
  // Direct3D ignores blend factors for min and max, so only those operations need the shader to
  // stand in for a factor. The other cases, depth-only passes and the switched-off emulation take
  // the plain branch.
  if ((!colourMinMax && !alphaMinMax) || depthOnly || noMinMaxFactors.on) {
    // A zero low half of the output mask means that the vertex shader passes nothing on; the flag
    // is limited to depth-only draws.
    if (depthOnly && !LiveSwitches().noKillSkip.on && setup.vertex != nullptr &&
        (setup.vertex->translated.outputMask & 0xFFFF) == 0)
      flags |= kPixelNoExports;
    setup.blendTest = !depthOnly;
  } else {
    // An ordinary colour blend that reads the source alpha needs it unmodified. Multiplying it in
    // the shader for the alpha min or max would change that colour result, so such a draw does not
    // get the alpha flag.
    const bool readsAlpha =
        !colourMinMax && (ReadsSourceAlpha(b.colourSrc) || ReadsSourceAlpha(b.colourDst));
    const bool alphaSrcColourOrAlpha =
        b.alphaSrc == kFactorSrcColour || b.alphaSrc == kFactorSrcAlpha;
    if (b.colourSrc == kFactorSrcAlpha && colourMinMax) flags |= kPixelMinMaxSrcAlpha;
    if (alphaMinMax && alphaSrcColourOrAlpha && !readsAlpha) flags |= kPixelMinMaxAlphaSrc;
    // A destination factor cannot be applied in the shader, so anything but ONE is lost; of the
    // source factors only ONE and SRC_ALPHA survive. Source 6, operation 3, destination 1 sets the
    // flag above and loses nothing.
    const bool colourLost =
        colourMinMax && ((b.colourSrc != kFactorSrcAlpha && b.colourSrc != kFactorOne) ||
                         b.colourDst != kFactorOne);
    const bool alphaLost =
        alphaMinMax && (b.alphaDst != kFactorOne ||
                        (b.alphaSrc != kFactorOne && !alphaSrcColourOrAlpha) ||
                        (alphaSrcColourOrAlpha && readsAlpha));
    // The exchange comes last, so a draw whose factors are fully handled does not use up the
    // single message.
    if ((colourLost || alphaLost) && !minMaxLogged.exchange(true, std::memory_order_relaxed))
      LogPrintf("renderer: min / max blending with factors that are not emulated "
                "(RB_BLENDCONTROL0 %08X): a SRC_ALPHA source factor is applied (SRC_COLOR too "
                "for alpha, unless a colour blend other than min / max reads the source alpha); "
                "other source factors and every destination factor but ONE are ignored (logged "
                "once)",
                blendControl);
    setup.blendTest = true;
  }

  // Needs blendTest, which both branches above have set by now. The top byte of the register moves
  // to bits 8-15, clear of the other flags: 0x1B000010 adds 0x1B00 and the dither bit 0x40.
  if ((colourControl & 16) && !noAlphaDither.on && setup.blendTest && AntiAliasingLevel() <= 1)
    flags |= kPixelAlphaDither | (((colourControl >> 24) & 0xFF) << 8);
  if (!oldPixelPos.on) flags |= kPixelPosition;
  PixelBlock(setup).pinfo[2] = flags;
}

void RecordPendingClear(DrawContext& context, const LaterClear& clear) {
  // An empty or inverted height means that there is nothing to clear. The rectangle is in guest
  // units until ScaleGuestRect converts it.
  if (clear.rect.bottom <= clear.rect.top) return;
  const PassSizes sizes = CurrentPassSizes();
  GuestRect host;
  ScaleGuestRect(context, sizes, host, clear.rect);
  const D3D12_RECT rect = HostRectOf(host);
  RecordingState& state = CurrentRecordingState(context);
  if (clear.colour && state.colourView != 0) {
    float colour[4];
    DecodeClearColor(clear.colourFormat, clear.colourLo, clear.colourHi, colour);
    // Direct3D requires the resource to be in the render target state when the clear executes, so
    // the transition is recorded ahead of it.
    TransitionBoundSurface(context, D3D12_RESOURCE_STATE_RENDER_TARGET);
    AppendClearRtv(*state.recorder, state.colourView, colour, rect);
  }
  if (clear.depth && state.depthView != 0) {
    // One word carries both values: the upper 24 bits are the depth and the low byte the stencil,
    // so 0xFFFFFF00 in fixed point clears to depth 1 and stencil 0.
    const rec::ClearDsv args{state.depthView,
                             D3D12_CLEAR_FLAG_DEPTH | D3D12_CLEAR_FLAG_STENCIL,
                             DecodeDepthClear(clear.depthWord, clear.floatDepth),
                             static_cast<uint8_t>(clear.depthWord & 0xFF), 1};
    state.recorder->Append(kOpClearDsv, args, &rect, sizeof rect);
  }
}

bool RecordDrawState(DrawContext& context, DrawSetup& setup) {
  static Switch columnTileOriginX("MOVRA_COLUMN_TILE_ORIGIN_X");
  RendererSwitches& live = LiveSwitches();
  const PassSizes sizes = CurrentPassSizes();
  HostScales(context, sizes, setup.hostScaleX, setup.hostScaleY);
  const float hostScaleX = setup.hostScaleX;
  const float hostScaleY = setup.hostScaleY;
  const uint32_t surfaceInfo = ReadViewRegister(context, kRegSurfaceInfo);
  const uint32_t windowOffset = ReadViewRegister(context, kRegWindowOffset);
  const bool windowOffsets =
      (ReadViewRegister(context, kRegScModeControl) & kVertexWindowOffset) != 0;

  // Pass placement.
  GuestRect scissor;
  uint32_t passWidth, passHeight;
  PassScissor(context, scissor, passWidth, passHeight);
  // Tells a draw that covers the whole pass from one confined to a tile; touching or passing all
  // four edges counts as whole.
  const bool fullPass = scissor.left <= 0 && scissor.top <= 0 &&
                        scissor.right >= static_cast<int32_t>(passWidth) &&
                        scissor.bottom >= static_cast<int32_t>(passHeight);
  const int32_t x = windowOffsets ? WindowOffsetX(windowOffset) : 0;
  const int32_t y = windowOffsets ? WindowOffsetY(windowOffset) : 0;
  float shiftX = 0.0f, shiftY = 0.0f;
  const GuestRect guestScissorBefore = scissor;
  if (!fullPass || context.placementMerged) {
    // A tile draw, or any draw while placements are merged, leaves its scissor and negated window
    // offset for later full-pass draws. This happens before the empty-scissor test, so a draw that
    // is then skipped still updates the placement.
    context.placement = PassPlacement{-y, scissor, surfaceInfo, -x};
  } else {
    const PassPlacement& stored = context.placement;
    const bool originX = columnTileOriginX.on;
    // A stored placement applies only if it had an offset and belongs to this surface. The value
    // 0xFFFFFFFF fits any surface, and a different surface value is accepted when the memory was
    // last drawn in another multisample mode.
    if ((stored.negWindowOffsetY != 0 || (originX && stored.negWindowOffsetX != 0)) &&
        (stored.surfaceInfo == 0xFFFFFFFFu || stored.surfaceInfo == surfaceInfo ||
         (!live.noForeignTile.on && ForeignMsaaMode(context) >= 0))) {
      // The intersection keeps a full-pass draw inside the tile. If the two do not overlap, it
      // comes out empty and the draw is refused below.
      scissor.left = std::max(scissor.left, stored.passScissor.left);
      scissor.top = std::max(scissor.top, stored.passScissor.top);
      scissor.right = std::min(scissor.right, stored.passScissor.right);
      scissor.bottom = std::min(scissor.bottom, stored.passScissor.bottom);
      // Only the difference between the offsets is applied. After a tile with offset -256, a draw
      // with offset 0 moves down 256 guest lines, while one that already has -256 does not move.
      if (stored.negWindowOffsetY != 0)
        shiftY = static_cast<float>(stored.negWindowOffsetY + y);
      if (originX && stored.negWindowOffsetX + x != 0)
        shiftX = static_cast<float>(stored.negWindowOffsetX + x);
    }
  }
  setup.guestScissor = scissor;

  // Viewport: the whole pass, shifted to the tile's origin.
  setup.viewport = D3D12_VIEWPORT{shiftX * hostScaleX,
                                  shiftY * hostScaleY,
                                  hostScaleX * static_cast<float>(passWidth),
                                  hostScaleY * static_cast<float>(passHeight),
                                  0.0f,
                                  1.0f};

  // Returns before any command is recorded and before the pending clear is asked for, so a skipped
  // draw leaves the recorder and its cache untouched.
  if (scissor.right <= scissor.left || scissor.bottom <= scissor.top) return false;
  GuestRect host;
  ScaleGuestRect(context, sizes, host, scissor);

  if (live.traceColumnTiles.on) {
    uint32_t flags = 0;
    if (fullPass) flags |= kColumnDrawFullScissor;
    if (shiftX != 0.0f) flags |= kColumnDrawMovedX;
    if (shiftY != 0.0f) flags |= kColumnDrawMovedY;
    const ColumnRect guestRect{guestScissorBefore.left, guestScissorBefore.top,
                               guestScissorBefore.right, guestScissorBefore.bottom};
    const ColumnRect hostRect{host.left, host.top, host.right, host.bottom};
    TraceColumnDraws(context, windowOffset, guestRect, hostRect, flags,
                     static_cast<int32_t>(shiftX), FrameCounter(), ColumnTraceGates{});
  }

  // The clear a resolve left for the pass.
  LaterClear pending;
  // Must come before the draw's own clears and the draw itself, or it would wipe what they write.
  // It uses its own rectangle, not this draw's scissor.
  if (TakeLaterClear(pending)) RecordPendingClear(context, pending);
  if (live.traceTileWiden.on && context.placementMerged) {
    static std::atomic<uint64_t> tracedFrame{~0ull};
    const uint64_t frame = FrameCounter();
    // The exchange stores the frame number and returns the previous one, so only the first merged
    // draw of a frame is logged.
    if (tracedFrame.exchange(frame, std::memory_order_relaxed) != frame)
      LogPrintf("tile merge draw: scissor %ld,%ld-%ld,%ld host %ld,%ld-%ld,%ld viewport y %g h %g "
                "shift %g pass %ux%u",
                static_cast<long>(scissor.left), static_cast<long>(scissor.top),
                static_cast<long>(scissor.right), static_cast<long>(scissor.bottom),
                static_cast<long>(host.left), static_cast<long>(host.top),
                static_cast<long>(host.right), static_cast<long>(host.bottom),
                setup.viewport.TopLeftY, setup.viewport.Height, shiftY, passWidth, passHeight);
  }

  setup.hostScissor = HostRectOf(host);
  // Wide outputs: a part-width draw into a full-width surface keeps its place about the centre.
  if (PitchOf(surfaceInfo) == kNormalPassWidth && !context.sampledResolvedScene &&
      (scissor.right < 1280 || scissor.left > 0)) {
    const float passHostScale = PassHostScale(context, sizes);
    // With equal scales the centring formula reduces to x times the scale, so there would be
    // nothing to move. Only left and right change; the vertical edges keep their scaling.
    if (passHostScale != hostScaleY) {
      setup.hostScissor.left = RecentredX(scissor.left, hostScaleY, passHostScale);
      setup.hostScissor.right = RecentredX(scissor.right, hostScaleY, passHostScale);
    }
  }

  CommandRecorder& recorder = CurrentRecorder(context);
  CachedDrawState& cache = CurrentDrawCache(context);
  // Flattened to six floats so that it can be compared with the cache in one go. Each cached value
  // below is updated only together with its command; otherwise a later draw would skip a command
  // it needs.
  const float viewport[6] = {setup.viewport.TopLeftX, setup.viewport.TopLeftY,
                             setup.viewport.Width,    setup.viewport.Height,
                             setup.viewport.MinDepth, setup.viewport.MaxDepth};
  if (Differs(viewport, cache.viewport, sizeof viewport)) {
    recorder.Append(kOpViewport, rec::Count{1}, &setup.viewport, sizeof setup.viewport);
    std::memcpy(cache.viewport, viewport, sizeof viewport);
  }
  const int32_t rect[4] = {static_cast<int32_t>(setup.hostScissor.left),
                           static_cast<int32_t>(setup.hostScissor.top),
                           static_cast<int32_t>(setup.hostScissor.right),
                           static_cast<int32_t>(setup.hostScissor.bottom)};
  if (Differs(rect, cache.scissor, sizeof rect)) {
    recorder.Append(kOpScissor, rec::Count{1}, &setup.hostScissor, sizeof setup.hostScissor);
    std::memcpy(cache.scissor, rect, sizeof rect);
  }
  const uint32_t stencilRef = ReadViewRegister(context, kRegStencilRef) & 0xFF;
  if (stencilRef != cache.stencilRef) {
    recorder.Append(kOpStencilRef, rec::Value{stencilRef});
    cache.stencilRef = stencilRef;
  }

  // The host's clear-before-draw hook.
  RecordingState& state = CurrentRecordingState(context);
  if (setup.clearBeforeDraw && state.colourView != 0)
    AppendClearRtv(recorder, state.colourView, setup.clearColour, setup.hostScissor);

  // Uses the final, possibly recentred host scissor as its clear rectangle, so it has to follow
  // that adjustment.
  RecordAliasedDepthFill(context, setup, stencilRef);

  rec::BlendFactor blend;
  for (uint32_t i = 0; i < 4; ++i)
    blend.factor[i] = FloatOf(ReadViewRegister(context, kRegBlendRed + i));
  if (Differs(blend.factor, cache.blendFactor, sizeof blend.factor)) {
    recorder.Append(kOpBlendFactor, blend);
    std::memcpy(cache.blendFactor, blend.factor, sizeof blend.factor);
  }

  // Root signature.
  RendererObjects& objects = RendererState();
  ID3D12RootSignature* root =
      setup.motion ? objects.motionRootSignature.Get() : objects.rootSignature.Get();
  // The recorder's own memory is compared too, since a root signature set past this cache would
  // leave the cached flag out of date. Setting a different root signature drops the bound root
  // arguments in Direct3D, so the cached tables are zeroed to make later code bind them again.
  if (cache.motionRoot != setup.motion || recorder.lastRootSignature != root) {
    recorder.SetGraphicsRootSignature(root);
    cache.viewTable = 0;
    cache.sharedViewTable = 0;
    cache.motionRoot = setup.motion;
    cache.recorderEpoch = recorder.epoch;
  }

  // Render targets: a motion draw adds its motion-vector and reactive-mask targets.
  uint64_t motionViews[2];
  const bool motionTargets =
      setup.motion && state.colourView != 0 && MotionTargetViews(motionViews);
  if (setup.motion && !motionTargets) {
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true, std::memory_order_relaxed))
      LogPrintf("renderer: a motion draw found no motion-vector and reactive-mask targets: it "
                "draws into its colour target only");
  }
  // Targets are bound again only when a draw switches between the layouts with and without motion
  // targets; otherwise the existing binding stays.
  if (cache.motionTargets != motionTargets) {
    // The motion views are read only behind motionTargets, because the array stays unset for a
    // draw that did not ask for them.
    const D3D12_CPU_DESCRIPTOR_HANDLE targets[3] = {
        {static_cast<SIZE_T>(state.colourView)},
        {static_cast<SIZE_T>(motionTargets ? motionViews[0] : 0)},
        {static_cast<SIZE_T>(motionTargets ? motionViews[1] : 0)}};
    const D3D12_CPU_DESCRIPTOR_HANDLE depth{static_cast<SIZE_T>(state.depthView)};
    // Binds three targets with motion, one without, and none when there is no colour view. Passing
    // false makes them separate handles, not one contiguous descriptor range.
    recorder.OMSetRenderTargets(state.colourView != 0 ? (motionTargets ? 3 : 1) : 0, targets,
                                false, state.depthView != 0 ? &depth : nullptr);
    cache.motionTargets = motionTargets;
  }

  // Pipeline.
  if (setup.pipeline != cache.pipeline || setup.pipeline != recorder.lastPipeline) {
    const bool timed = LoadSwitches().perf;
    const int64_t start = timed ? NowNs() : 0;
    recorder.Append(kOpPipeline, rec::Pipeline{setup.pipeline});
    // Both the recorder's and the cache's memory are updated, since a mismatch in either one makes
    // the next draw record the pipeline again.
    recorder.lastPipeline = setup.pipeline;
    cache.pipeline = setup.pipeline;
    if (timed) {
      const double ms = static_cast<double>(NowNs() - start) / 1e6;
      if (ms > 1.0)
        LogPrintf("perf: SetPipelineState took %.1f ms (vs %016llx ps %016llx)", ms,
                  static_cast<unsigned long long>(context.vertexHash),
                  static_cast<unsigned long long>(context.pixelHash));
    }
  }
  return true;
}

}  // namespace quab2gpu
