// Temporary: replaced when the real steps land.
// Stand-ins for the draw's steps that are declared but not built yet: each leaves the draw as
// it is and lets it go on, so that the draw path's own exits and counts can be run.
#include "command_processor/draw_context.h"
#include "renderer/draw_setup.h"
#include "renderer/draw_vertex_data.h"

namespace quab2gpu {

bool ChooseIndexRoute(DrawContext&, DrawSetup& setup) { return setup.indexCount != 0; }
bool CopyConvertedIndices(DrawContext&, DrawSetup&) { return true; }
bool FillVertexFetches(DrawContext&, DrawSetup&) { return true; }
bool SetUpIndexBuffer(DrawContext&, DrawSetup&) { return true; }
void RecordTopologyAndIndexBuffer(DrawContext&, DrawSetup&) {}
float EvalFetchExpr(const DrawContext&, const std::vector<ReachNode>&, uint32_t, float x) {
  return x;
}

}  // namespace quab2gpu
