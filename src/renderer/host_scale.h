// Host scale and wide field of view: how many host pixels a guest pixel of the current pass
// covers, and how much wider than 16:9 the output is.
#pragma once

namespace quab2gpu {

struct DrawContext;
struct PassSizes;

// Any drawing thread.
float HostScaleX(DrawContext& context);
float HostScaleY(DrawContext& context);
// Both at once, for the sizes the caller has just read (CurrentPassSizes).
void HostScales(DrawContext& context, const PassSizes& sizes, float& x, float& y);
float DisplayAspectFactor();
float WideFovFactor();
// MOVRA_WIDE_FOV's percentage (null: unset), clamped to 0-100; 100 when unset.
float WideFovSetting(const char* text);

}  // namespace quab2gpu
