// Stand-in for the frame begin until its own file lands: fence points find the frame open.
#include "renderer/frame_begin.h"

namespace quab2gpu {

void BeginFrame(DrawContext&) {}

}  // namespace quab2gpu
