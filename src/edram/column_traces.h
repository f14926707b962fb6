// The column traces: diagnostic lines, written only with MOVRA_TRACE_COLUMN_TILES on, that show
// which draws land in column-tiled surfaces (a summary of the draw shapes of every 120th frame)
// and which texture fetches read resolved images or the guest memory under them (one line per
// distinct fetch). The decisions and the texts are plain-value classes the tests drive; the
// process-wide traces of the draw path sit behind TraceColumnDraws and TraceColumnFetch. The
// caller hands in what lives elsewhere: the frame counter, the two gates of the traces (the
// surface filter and the start delay) and the resolved images. Free of Windows headers.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/log_budget.h"
#include "xenos/texture_fetch.h"

namespace quab2gpu {

struct DrawContext;

// A rectangle in pixels, right and bottom exclusive.
struct ColumnRect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
  auto operator<=>(const ColumnRect&) const = default;
};

// The flags of a traced draw: the first two come from its registers, the others from the
// caller.
enum ColumnDrawFlag : uint32_t {
  kColumnDrawVertexWindowOffset = 1,    // PA_SU_SC_MODE_CNTL bit 16
  kColumnDrawScissorOffsetDisable = 2,  // PA_SC_WINDOW_SCISSOR_TL bit 31
  kColumnDrawFullScissor = 4,
  kColumnDrawMovedX = 8,
  kColumnDrawMovedY = 16,
};

// One distinct draw shape of a frame; the member order is the summary's order.
struct ColumnDrawShape {
  uint32_t depthControl = 0;  // RB_DEPTHCONTROL
  ColumnRect host;
  ColumnRect guest;
  int32_t offsetX = 0;
  uint32_t colourBase = 0;  // RB_COLOR_INFO bits 0-11
  uint32_t flags = 0;
  uint32_t windowOffset = 0;
  uint32_t surfaceInfo = 0;  // RB_SURFACE_INFO
  auto operator<=>(const ColumnDrawShape&) const = default;
};

using ColumnDrawCounts = std::map<ColumnDrawShape, uint32_t>;

// Any thread. The summary lines of one frame's draws: the first 64 shapes in map order (a 65th
// adds " ..."), cut into lines of a little more than 1700 characters of shapes, the last line
// with the legend of the flags.
std::vector<std::string> FormatColumnDrawSummary(uint64_t frame, const ColumnDrawCounts& draws);

// The draw shapes of the current frame.
class ColumnDrawTrace {
 public:
  // Any thread. Counts `shape` in frame `frame`. When `frame` is not the frame held, the held
  // frame's summary is appended to `lines` first, when that frame is a non-zero multiple of
  // 120, it has draws, active() (null: always) holds and fewer than `lineLimit` summaries were
  // written; then the held draws are dropped.
  void Record(const ColumnDrawShape& shape, uint64_t frame, bool (*active)(), uint64_t lineLimit,
              std::vector<std::string>& lines);

 private:
  std::mutex lock_;
  ColumnDrawCounts draws_;
  uint64_t frame_ = 0;
  LogBudget summaries_;
};

// What the fetch trace reads of a resolved image, copied out by the caller.
struct ColumnImage {
  uint32_t address = 0;  // guest physical address (29 bits)
  uint32_t width = 0;    // guest pixels
  uint32_t rows = 0;
  uint32_t hostWidth = 0;
  uint32_t hostHeight = 0;
  uint32_t bytesPerPixel = 0;
  int64_t lastResolvedFrame = -1;
  bool hasResource = false;  // the image has its texture
};

// Any thread. Whether `base` lies strictly inside an image with a texture: address < base <
// address + width x rows x max(bytesPerPixel, 1).
bool ColumnImageHolds(const ColumnImage& image, uint32_t base);

// The caller's search of the resolved images: the first image, in the map's order, that
// ColumnImageHolds for `base`, copied into `found`; false when none does.
using ColumnImageSearch = bool (*)(uint32_t base, ColumnImage* found);

// The texture fetches already traced.
class ColumnFetchTrace {
 public:
  // Any thread. The line for one texture fetch, or false: only while active() (null: always);
  // each (base, width, height) once, at most 4097 of them; without `image` only a fetch inside
  // an image that `search` finds (searched without the trace's lock); at most `lineLimit` lines.
  bool Trace(const TextureFetch& fetch, const ColumnImage* image, ColumnImageSearch search,
             uint64_t frame, bool (*active)(), uint64_t lineLimit, std::string& line);

 private:
  std::mutex lock_;
  std::unordered_set<uint64_t> logged_;
  LogBudget lines_;
};

// Any thread. The line budget of the column traces, the resolve's among them:
// MOVRA_TRACE_COLUMN_TILES_MAX read once as a decimal number (unset or empty: 600; negative: 0).
uint64_t ColumnTraceLineLimit();
// Any thread. The same rule for a given text (null: unset).
uint64_t ColumnTraceLineLimitFrom(const char* text);

// The two gates of the column traces, owned by the resolved images: whether a surface (its
// RB_SURFACE_INFO) is traced, and whether the start delay has passed.
struct ColumnTraceGates {
  bool (*surface)(uint32_t surfaceInfo) = nullptr;  // null: every surface
  bool (*active)() = nullptr;                       // null: always
};

// Drawing thread, with MOVRA_TRACE_COLUMN_TILES on (the renderer's traceColumnTiles). Counts the
// current draw (registers of `context`) in the process-wide draw trace of frame `frame` (the
// renderer's frame counter) and logs the summary that a new frame brings. `flags` holds the
// caller's ColumnDrawFlag values.
void TraceColumnDraws(const DrawContext& context, uint32_t windowOffset, const ColumnRect& guest,
                      const ColumnRect& host, uint32_t flags, int32_t offsetX, uint64_t frame,
                      const ColumnTraceGates& gates);

// Drawing thread, with MOVRA_TRACE_COLUMN_TILES on. Logs one texture fetch through the
// process-wide fetch trace: `image` is the resolved image the fetch samples, or null, and then
// `search` looks for an image the fetch lies inside. `frame` is the renderer's frame counter.
void TraceColumnFetch(const TextureFetch& fetch, const ColumnImage* image, ColumnImageSearch search,
                      uint64_t frame, const ColumnTraceGates& gates);

}  // namespace quab2gpu
