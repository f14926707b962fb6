// The draw path's debugging filters and traces: the MOVRA_DEBUG draw-number filter and dump
// ("out/draw_skip.txt"), the per-frame filters by draw number and vertex hash (MOVRA_SKIP_VS,
// MOVRA_SWEEP, MOVRA_SWEEP_ONLY, MOVRA_SKIP_DRAWS), MOVRA_CAPTURE_COMPOSITE with the traced
// frame's per-draw trace (its textures, indices, host state, bools, the vertex constants with
// MOVRA_TRACE_VC, the variant base, fetch records, vertex data with MOVRA_TRACE_VSTAT's
// statistic, guest scissors and viewport, alpha and pixel state, pixel constants), and the
// MOVRA_D3D12_DEBUG draw check.
//
// Frame numbers: the frame being drawn is FrameCounter() + 1. A draw's number is the frame
// draw count before it. The dump frame F of the per-frame filters is the live trace frame when
// one is set, else MOVRA_DUMP_FRAME.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace quab2gpu {

struct DrawContext;
struct DrawSetup;

// ---------------------------------------------------------------------------------------------
// The decisions, as pure functions of the settings and the draw (any thread).

// "out/draw_skip.txt": a skip range [skipFirst, skipEnd) of draw numbers ("%u %u", both 0 when
// the line does not parse), then "info N" (decimal draw number) or "infovs HASH" (hexadecimal
// vertex hash) selecting draws for the information dump; anything else selects nothing.
struct DrawSkipFile {
  enum Select : uint32_t { kSelectNone, kSelectDraw, kSelectVertexHash };
  uint32_t skipFirst = 0;
  uint32_t skipEnd = 0;
  Select select = kSelectNone;
  uint64_t value = 0;  // the draw number or vertex hash the selection names
  friend bool operator==(const DrawSkipFile&, const DrawSkipFile&) = default;
};
DrawSkipFile ParseDrawSkipFile(std::string_view text);
// The draw lies in the file's skip range.
bool DrawSkipFileSkips(const DrawSkipFile& file, uint32_t draw);
// The draw (or its vertex shader) is the one the file selects for the dump.
bool DrawSkipFileSelects(const DrawSkipFile& file, uint32_t draw, uint64_t vertexHash);

// MOVRA_SWEEP "start,step,count".
struct SweepSetting {
  uint32_t start = 0;
  uint32_t step = 0;
  uint32_t count = 0;
  friend bool operator==(const SweepSetting&, const SweepSetting&) = default;
};
SweepSetting ParseSweep(const char* text);  // null or malformed: fields left 0

// MOVRA_SKIP_DRAWS "first-end".
struct DrawRange {
  uint32_t first = 0;
  uint32_t end = 0;
  friend bool operator==(const DrawRange&, const DrawRange&) = default;
};
DrawRange ParseSkipDraws(const char* text);  // null or malformed: fields left 0

// MOVRA_SKIP_VS: hexadecimal hashes separated by commas; the list ends at the first number not
// followed by a comma.
std::vector<uint64_t> ParseHashList(const char* text);

// What the filters read once at their first use.
struct FrameFilterSettings {
  bool debugFile = false;                  // MOVRA_DEBUG: set, not empty, not beginning "0"
  std::vector<uint64_t> skipVertexHashes;  // MOVRA_SKIP_VS
  SweepSetting sweep;                      // MOVRA_SWEEP
  DrawRange skipDraws;                     // MOVRA_SKIP_DRAWS
  uint64_t dumpFrame = 0;                  // MOVRA_DUMP_FRAME, 0 for none
  uint32_t compositeTarget = 0;            // MOVRA_CAPTURE_COMPOSITE, 0 for none
};
// MOVRA_DEBUG's value turns the file filter on as it turns the debug server on.
bool DebugSwitchValueOn(const char* text);

// The per-frame filters of one draw. `frameCounter` is FrameCounter() (the frame being drawn is
// frameCounter + 1); `dumpFrame` is F; `sweepOnly` is MOVRA_SWEEP_ONLY. True leaves it out.
bool FrameFiltersLeaveOut(const FrameFilterSettings& settings, uint64_t dumpFrame,
                          uint64_t frameCounter, uint32_t draw, uint64_t vertexHash,
                          bool sweepOnly);
// The sweep alone: frame f (the frame being drawn) against F.
bool SweepLeavesOut(const SweepSetting& sweep, uint64_t dumpFrame, uint64_t frame, uint32_t draw,
                    bool sweepOnly);

// MOVRA_CAPTURE_COMPOSITE's count: frames whose first draw into a 2080-pitch surface came.
struct CompositeCount {
  uint64_t lastFrame = 0;  // the frame last counted
  uint32_t frames = 0;
  // A draw of frame `frame` into `surfaceInfo`: true when it makes the count reach `target`.
  bool Count(uint64_t frame, uint32_t surfaceInfo, uint32_t target);
};

// ---------------------------------------------------------------------------------------------
// The draw path's entries (drawing threads: command processor, draw worker, piece workers).

// First of the draw: the MOVRA_DEBUG file's filter and the information dump. True leaves the
// draw out, counted as drawn (never a resolve).
bool DebugDrawFilter(DrawContext& context, const DrawSetup& setup);
// After the index route: the per-frame filters. True leaves the draw out, counted as drawn.
bool FrameDrawFilters(DrawContext& context, const DrawSetup& setup);
// After the constants and tables are recorded: MOVRA_CAPTURE_COMPOSITE and, in the traced
// frame, the per-draw trace.
void TraceDrawComposite(DrawContext& context, const DrawSetup& setup);
// Before the draw call, under MOVRA_D3D12_DEBUG: the pipeline's origin checked against the draw.
void CheckDrawOrigin(DrawContext& context, const DrawSetup& setup);

// Tests: the settings the filters read once (replacing what the environment gave), and the
// filters' process-wide state back to its start (the skip file read again at the next draw).
void SetFrameFilterSettingsForTest(const FrameFilterSettings& settings);
void ResetDrawFiltersForTest();

}  // namespace quab2gpu
