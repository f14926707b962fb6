// The draw path's debugging filters and traces: the MOVRA_DEBUG draw-number filter and dump,
// the per-frame filters by draw number and vertex hash (MOVRA_SKIP_VS, MOVRA_SWEEP,
// MOVRA_SWEEP_ONLY, MOVRA_SKIP_DRAWS), MOVRA_CAPTURE_COMPOSITE with the traced frame's per-draw
// trace, and the MOVRA_D3D12_DEBUG draw check. None is made yet: no draw is filtered, nothing
// is traced.
#pragma once

namespace quab2gpu {

struct DrawContext;
struct DrawSetup;

// Drawing thread, first of the draw: true leaves the draw out, counted as drawn (never for a
// resolve).
inline bool DebugDrawFilter(DrawContext&, const DrawSetup&) { return false; }
// Drawing thread, after the index route: true leaves the draw out, counted as drawn.
inline bool FrameDrawFilters(DrawContext&, const DrawSetup&) { return false; }
// Drawing thread, after the constants and tables are recorded.
inline void TraceDrawComposite(DrawContext&, const DrawSetup&) {}
// Drawing thread, before the draw call: the pipeline's origin checked.
inline void CheckDrawOrigin(DrawContext&, const DrawSetup&) {}

}  // namespace quab2gpu
