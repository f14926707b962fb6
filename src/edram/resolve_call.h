// One resolve as its steps see it: the registers it read, the rectangle it copies, the
// destination image it chose and the host size of the copy. Resolve fills it in the order of its
// steps and hands it to the destination search, the scene step, the write-back and the clears.
#pragma once

#include <cstdint>

#include "command_processor/draw_context.h"

namespace quab2gpu {

// Where the copy lands: the image that receives it and the row of that image it starts at.
struct ResolveDestination {
  bool placed = false;        // the copy is placed in its image (MOVRA_RESOLVE_IMAGE_BASE)
  bool column = false;        // a column of a wider image
  uint32_t columnOffset = 0;  // tiled byte offset of the column; 0 when no column
  uint32_t key = 0;           // address of the image (29 bits)
  uint32_t width = 0;         // image width, guest pixels
  uint32_t rows = 0;          // image rows
  uint32_t bandRow = 0;       // image row of surface row 0 when the copy is a band; else 0
  const char* columnLabel = "";  // the column trace's answer ("yes", "no (...)")
};

struct ResolveCall {
  // Registers, host order.
  uint32_t surfaceInfo = 0;    // RB_SURFACE_INFO
  uint32_t colorInfo = 0;      // RB_COLOR_INFO
  uint32_t depthInfo = 0;      // RB_DEPTH_INFO
  uint32_t windowOffset = 0;   // PA_SC_WINDOW_OFFSET
  uint32_t scissorTl = 0;      // PA_SC_WINDOW_SCISSOR_TL
  uint32_t scissorBr = 0;      // PA_SC_WINDOW_SCISSOR_BR
  uint32_t modeControl = 0;    // register 0x2205
  uint32_t copyControl = 0;    // RB_COPY_CONTROL
  uint32_t destBase = 0;       // RB_COPY_DEST_BASE as written
  uint32_t destPitch = 0;      // RB_COPY_DEST_PITCH
  uint32_t destInfo = 0;       // RB_COPY_DEST_INFO
  uint32_t colorClear = 0;     // RB_COLOR_CLEAR
  uint32_t colorClearLo = 0;   // RB_COLOR_CLEAR_LO
  uint32_t depthClear = 0;     // RB_DEPTH_CLEAR

  // The rectangle in guest pixels: the vertices' bounds as read, and rounded into the pass
  // scissor.
  float raw[4] = {};  // left, top, right, bottom
  GuestRect passScissor;
  GuestRect rect;

  bool depth = false;        // source select 4
  uint32_t destFormat = 0;   // RB_COPY_DEST_INFO bits 7-12
  uint32_t bpp = 4;          // bytes per pixel of the destination
  uint32_t tileBpp = 4;      // bytes per pixel of tiled offsets (4 with MOVRA_NO_TILE_BPP)
  uint32_t hostFormat = 28;  // DXGI format of the image: 28, 10 or 41
  uint64_t frame = 0;        // the renderer's frame counter
  bool traced = false;       // the current frame is the traced frame

  ResolveDestination destination;

  // The copy's host size and the factors it came from; set from the host-size step on.
  float kx = 1.0f;
  float ky = 1.0f;
  uint32_t hostWidth = 0;
  uint32_t hostHeight = 0;
  bool copied = false;  // the copy draw was recorded
};

// Register indices the resolve reads.
constexpr uint32_t kRegSurfaceInfo = 0x2000;
constexpr uint32_t kRegColorInfo = 0x2001;
constexpr uint32_t kRegDepthInfo = 0x2002;
constexpr uint32_t kRegWindowOffset = 0x2080;
constexpr uint32_t kRegWindowScissorTl = 0x2081;
constexpr uint32_t kRegWindowScissorBr = 0x2082;
constexpr uint32_t kRegModeControl2205 = 0x2205;
constexpr uint32_t kRegCopyControl = 0x2318;
constexpr uint32_t kRegCopyDestBase = 0x2319;
constexpr uint32_t kRegCopyDestPitch = 0x231A;
constexpr uint32_t kRegCopyDestInfo = 0x231B;
constexpr uint32_t kRegDepthClear = 0x231D;
constexpr uint32_t kRegColorClear = 0x231E;
constexpr uint32_t kRegColorClearLo = 0x231F;

}  // namespace quab2gpu
