// The renderer's entries that the draw and frame-end fronts call. Each is a slot, so the
// renderer plugs its own functions in when it starts and tests can watch what it receives;
// until then the defaults draw and present nothing.
#pragma once

#include <cstdint>

namespace quab2gpu {

struct DrawContext;

struct RendererEntries {
  // Drawing thread (command processor, draw worker or piece worker), with that thread's context:
  // one guest draw with the draw initiator and the index buffer's guest address and size.
  void (*draw)(DrawContext& context, uint32_t initiator, uint32_t indexBase, uint32_t indexSize);
  // Frame-ending thread, with its context: the end of guest frame `frame` (counted from 1) and
  // the front buffer's guest address from its swap packet.
  void (*swapFrame)(DrawContext& context, uint64_t frame, uint32_t frontBuffer);
};

// Process-wide; slots are replaced only while no drawing thread runs.
RendererEntries& Renderer();

// The defaults, for a stage or test that wants them back.
RendererEntries DefaultRenderer();

}  // namespace quab2gpu
