// The texture slots of a draw: the tinfo and tbias records of each slot either shader samples,
// memoised per thread, and the descriptor tables.
#pragma once

namespace quab2gpu {

struct DrawContext;
struct DrawSetup;

// Drawing thread, into the pixel block.
void FillTextureSlots(DrawContext& context, DrawSetup& setup);
// Drawing thread, after the constants are copied out: root tables 2, 3 and 4.
void RecordDescriptorTables(DrawContext& context, DrawSetup& setup);

}  // namespace quab2gpu
