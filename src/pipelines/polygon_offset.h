// The constant part of the guest's polygon offset, which the translated vertex shader adds to
// depth (vdepth.x × w) unless the pipeline carries it as a depth bias.
#pragma once

#include <cstdint>

namespace quab2gpu {

struct DrawContext;

// Drawing thread, once a draw. The constant for the context's register file (null: the live
// one), in the guest's depth units; 0 when the offset is off or carried by the pipeline.
float PolygonOffsetDepth(const DrawContext& context);
// The same from a register file of kRegisterCount words in guest byte order (null: the live
// one).
float PolygonOffsetDepth(const uint32_t* registers);

}  // namespace quab2gpu
