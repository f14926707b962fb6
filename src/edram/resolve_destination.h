// Where a resolve's copy lands: an image of its own at the destination, a column of a wider
// image (a strip drawn with a negative window offset, or found by its destination address), or
// a band (whole rows) of an image resolved in the last frames; and the column traces that explain
// these decisions.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "edram/resolve_call.h"

namespace quab2gpu {

struct DrawContext;

// Drawing thread, ResolvedImageLock held. Fills call.destination from the call's registers,
// rectangle, bytes per pixel, host format and frame, the thread's BigPassWidth and the resolved
// images; logs the band lines on the traced frame and the column decision line.
void DecideResolveDestination(DrawContext& context, ResolveCall& call);

// Drawing thread. The column trace of a resolve whose rectangle is empty ("dropped: rect ...
// outside the tile").
void TraceResolveOutsideTile(const ResolveCall& call);
// Drawing thread. The column trace of a copy dropped for an empty copy rectangle or a full
// descriptor range ("column: blit to ... dropped").
void TraceResolveBlitDropped(const ResolveCall& call, const GuestRect& copyRect,
                             uint32_t usedDescriptors);

// Any thread. The trace counter shared by the decision line and the clear line: increments it
// and tells whether the line may be written (the counter was below the limit).
bool TakeColumnDecisionLine();

// --- The decision on plain values ------------------------------------------------------------

// The switches the search reads, as bits.
enum DestinationSwitch : uint32_t {
  kResolveImageBase = 1,   // MOVRA_RESOLVE_IMAGE_BASE: a copy inside its image is placed there
  kNoColumnTiles = 2,      // MOVRA_NO_COLUMN_TILES
  kColumnTileByDest = 4,   // MOVRA_COLUMN_TILE_BY_DEST
  kNoHeightKeep = 8,       // MOVRA_NO_HEIGHT_KEEP
  kNoResolveBands = 16,    // MOVRA_NO_RESOLVE_BANDS
};
// Any thread. The bits of the switches that are on now.
uint32_t DestinationSwitches();

// What the search takes from the resolve.
struct DestinationInputs {
  GuestRect rect;              // the copy's rectangle, clamped into the pass scissor
  uint32_t destBase = 0;       // RB_COPY_DEST_BASE as written
  uint32_t destPitch = 0;      // RB_COPY_DEST_PITCH: pitch bits 0-13, height bits 16-29
  uint32_t bpp = 4;            // bytes per pixel of the destination
  uint32_t tileBpp = 4;        // bytes per pixel of tiled offsets and row offsets
  uint32_t hostFormat = 28;    // DXGI format of the copy's image
  int32_t windowX = 0;         // PA_SC_WINDOW_OFFSET x, signed
  uint64_t frame = 0;          // the renderer's frame counter
  uint32_t bigPassWidth = 0;   // BigPassWidth of the resolving thread
  uint32_t switches = 0;       // DestinationSwitch bits
};

// A resolved image as the search sees it.
struct DestinationImage {
  uint32_t address = 0;  // 29 bits
  bool hasTexture = false;
  uint32_t width = 0;
  uint32_t rows = 0;
  uint32_t format = 28;
  uint32_t bytesPerPixel = 4;
  int64_t lastResolvedFrame = -1;
  uint64_t serial = 0;
};

// The resolved images the search looks at: the process-wide map (under ResolvedImageLock) or a
// test's table.
class DestinationImages {
 public:
  virtual ~DestinationImages() = default;
  // The image at the 29-bit `address`, or false.
  virtual bool Find(uint32_t address, DestinationImage& out) const = 0;
  // Every image, in the map's list order.
  virtual void Walk(const std::function<void(const DestinationImage&)>& visit) const = 0;
  // ResolveSerial: the serial of the image the most recent copy wrote.
  virtual uint64_t Serial() const = 0;
};

struct DestinationDecision {
  ResolveDestination destination;
  // The band search: the recent images the copy is a band of, and whether one took it.
  uint32_t bandMatches = 0;
  bool band = false;
  // The image at the key as it is now: it has a texture, and its last resolved frame (-1 when
  // there is no image).
  bool keyImageExists = false;
  int64_t keyImageLastResolvedFrame = -1;
};

// Any thread. Where the copy lands: placed, column (by window offset or by destination), key,
// width, rows, height keep and bands, with the column trace's label.
DestinationDecision DecideDestination(const DestinationInputs& in, const DestinationImages& images);

// The lines of the traced frame about a band (none when the copy is no band and not ambiguous).
std::vector<std::string> BandTraceLines(const DestinationInputs& in,
                                        const DestinationDecision& decision);
// The column trace lines of a resolve: its decision (the registers of `call`, the answer of
// `decision`), an empty rectangle, a dropped copy (the key and size of `call.destination`).
std::string ColumnDecisionLine(const ResolveCall& call, const DestinationDecision& decision);
std::string OutsideTileLine(const ResolveCall& call);
std::string BlitDroppedLine(const ResolveCall& call, const GuestRect& copyRect,
                            uint32_t usedDescriptors);

// Any thread: whether a column trace of the resolve's surface is written now
// (MOVRA_TRACE_COLUMN_TILES on, TraceColumnSurface, ColumnTraceActive), before its counter.
bool ColumnTraceWanted(uint32_t surfaceInfo);

}  // namespace quab2gpu
