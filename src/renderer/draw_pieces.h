// The hand-off of the main list to the GPU every MOVRA_SUBMIT_DRAWS draws.
#pragma once

namespace quab2gpu {

struct DrawContext;

// Drawing thread, outside pieces and with no occlusion query open: closes the current list and
// submits it; recording goes on on a fresh list with the pass surfaces bound again.
void SplitPiece(DrawContext& context);

}  // namespace quab2gpu
