#include "renderer/draw_pieces.h"

#include "renderer/submission.h"

namespace quab2gpu {

// The synchronous form of the split: the list is closed and submitted here.
void SplitPiece(DrawContext& context) { SplitCommandList(context); }

}  // namespace quab2gpu
