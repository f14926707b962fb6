// The per-draw constant blocks: the vertex block (b0, and b2 as the previous frame's for a
// motion draw) and the pixel block (b1), laid out as the translated shaders' prelude declares
// them, and the steps of the draw path that allocate, fill, copy out and bind them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "renderer/draw_setup.h"

namespace quab2gpu {

struct DrawContext;

// The vertex block; the previous frame's block of a motion draw has the same layout.
struct VSConstants {
  float vc[256][4];        // vertex float constants
  uint32_t vb[2][4];       // 256 bool constants
  uint32_t vl[8][4];       // 32 loop constants
  uint32_t vf[96][4];      // vertex fetch slots: offset or address, endian, in place, dwords
  uint32_t vinfo[4];       // converted index offset, point draw, pass width and height
  float vpoint[4];         // point width and height, minimum and maximum size
  float vscale[4];         // viewport scales, horizontal multisample factor
  float voffset[4];        // viewport offsets, vertical multisample factor
  uint32_t vte[4];         // PA_CL_VTE_CNTL with flags, index source, address and offset
  uint32_t vfl[32][4];     // the vertex shader's fetch records
  float vuser[4][4];       // the host's draw hook
  float vdepth[4];         // polygon offset constant
  float vwide[4];          // wide field of view and HUD squeeze
  float vjitter[4];        // jitter pair, reactive values
};
using VSPrevious = VSConstants;

// The pixel block.
struct PSConstants {
  float pc[256][4];        // pixel float constants
  uint32_t pb[2][4];       // the bool constants again
  uint32_t pl[8][4];       // the loop constants again
  uint32_t pinfo[4];       // alpha function, position register, flags, exponent bias
  float pinfo2[4];         // alpha reference, inverse host scales, colour ceiling
  uint32_t tinfo[32][4];   // per texture slot: flags, width, height, dimension and swizzle
  float tbias[32][4];      // per texture slot: LOD bias, descriptor index, resolved share
};

static_assert(sizeof(VSConstants) == kVsConstantBytes);
static_assert(offsetof(VSConstants, vb) == 4096);
static_assert(offsetof(VSConstants, vl) == 4128);
static_assert(offsetof(VSConstants, vf) == 4256);
static_assert(offsetof(VSConstants, vinfo) == 5792);
static_assert(offsetof(VSConstants, vpoint) == 5808);
static_assert(offsetof(VSConstants, vscale) == 5824);
static_assert(offsetof(VSConstants, voffset) == 5840);
static_assert(offsetof(VSConstants, vte) == 5856);
static_assert(offsetof(VSConstants, vfl) == 5872);
static_assert(offsetof(VSConstants, vuser) == 6384);
static_assert(offsetof(VSConstants, vdepth) == 6448);
static_assert(offsetof(VSConstants, vwide) == 6464);
static_assert(offsetof(VSConstants, vjitter) == 6480);
static_assert(sizeof(PSConstants) == kPsConstantBytes);
static_assert(offsetof(PSConstants, pb) == 4096);
static_assert(offsetof(PSConstants, pl) == 4128);
static_assert(offsetof(PSConstants, pinfo) == 4256);
static_assert(offsetof(PSConstants, pinfo2) == 4272);
static_assert(offsetof(PSConstants, tinfo) == 4288);
static_assert(offsetof(PSConstants, tbias) == 4800);

// The blocks the fields are built in (staging or ring, DrawSetup::vs and ::ps).
inline VSConstants& VertexBlock(DrawSetup& setup) {
  return *reinterpret_cast<VSConstants*>(setup.vs);
}
inline PSConstants& PixelBlock(DrawSetup& setup) {
  return *reinterpret_cast<PSConstants*>(setup.ps);
}

// Drawing thread. Both blocks from the frame's upload ring; false when the ring is full.
bool AllocateConstantBlocks(DrawContext& context, DrawSetup& setup);
// Drawing thread. Float, bool and loop constants of both stages, and whether the draw is hooked.
void FillGuestConstants(DrawContext& context, DrawSetup& setup);
// Drawing thread, after the vertex fetch records. The vertex block's own fields (vwide x-z,
// vfl, vinfo x, y, z, w, vdepth, vscale, voffset with w 0, vpoint) and the pixel block's
// pixel-position register (pinfo y). Then the host hooks (vuser, Host::onDraw,
// Host::clearBeforeDraw).
void FillVertexInfo(DrawContext& context, DrawSetup& setup);
void RunDrawHooks(DrawContext& context, DrawSetup& setup);
// Drawing thread, last of the fills: vwide w.
void FinishConstantFill(DrawContext& context, DrawSetup& setup);
// Drawing thread, a motion draw: the previous frame's vertex block and the reactive values.
void FillPreviousFrameConstants(DrawContext& context, DrawSetup& setup);
// Drawing thread. Copies the staged fields into the ring blocks and records the root
// constant-buffer views.
void CopyOutConstants(DrawContext& context, DrawSetup& setup);
void RecordConstantViews(DrawContext& context, DrawSetup& setup);

// MOVRA_FORCE_BOOL ("bit:value", both decimal): one bool constant forced in both blocks.
struct ForcedBool {
  bool active = false;  // a well-formed value with a bit below 256
  uint32_t bit = 0;
  bool value = false;
};
// Any thread. Null, malformed text or a bit of 256 or more give an inactive setting.
ForcedBool ParseForcedBool(const char* text);
// Drawing thread. The bool and loop constants of `registers` (the register file, guest byte
// order) into both blocks, with the forced bit applied; FillGuestConstants passes the setting
// read once from the environment.
void FillBoolAndLoopConstants(const uint32_t* registers, const ForcedBool& forced,
                              VSConstants& vertex, PSConstants& pixel);

// Motion draws counted by FillPreviousFrameConstants, for the temporal statistics: draws that
// write motion and, of those, draws that found last frame's vertex block.
struct MotionConstantCounts {
  std::atomic<uint64_t> writingMotion{0};
  std::atomic<uint64_t> motionKnown{0};
};
// Any thread; lives for the process.
MotionConstantCounts& MotionConstantStatistics();

}  // namespace quab2gpu
