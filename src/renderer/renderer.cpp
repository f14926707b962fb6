#include "renderer/renderer.h"

namespace quab2gpu {
namespace {

void NoDraw(DrawContext&, uint32_t, uint32_t, uint32_t) {}
void NoSwap(DrawContext&, uint64_t, uint32_t) {}

}  // namespace

RendererEntries DefaultRenderer() { return RendererEntries{NoDraw, NoSwap}; }

RendererEntries& Renderer() {
  static RendererEntries entries = DefaultRenderer();
  return entries;
}

}  // namespace quab2gpu
