#include "command_processor/renderer_entries.h"

namespace quab2gpu {
namespace {

void NoDraw(uint32_t, uint32_t, uint32_t) {}
void NoSwap(uint64_t, uint32_t) {}

}  // namespace

RendererEntries DefaultRenderer() { return RendererEntries{NoDraw, NoSwap}; }

RendererEntries& Renderer() {
  static RendererEntries entries = DefaultRenderer();
  return entries;
}

}  // namespace quab2gpu
