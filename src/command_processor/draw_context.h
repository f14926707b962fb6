// The per-thread renderer record: what a drawing thread (command processor, draw worker, piece
// worker) has set up for its next draw. It starts with the current shaders; the renderer adds
// its own state. Free of Windows headers.
#pragma once

#include <cstdint>
#include <vector>

namespace quab2gpu {

struct DrawContext {
  // Current shaders: their first L microcode dwords (L the program length) in guest byte order,
  // and their shader hashes. Written only by SetCurrentShader, read by the next draw.
  std::vector<uint32_t> vertexMicrocode;
  std::vector<uint32_t> pixelMicrocode;
  uint64_t vertexShaderHash = 0;
  uint64_t pixelShaderHash = 0;
};

// Any thread. The calling thread's DrawContext: its own when it set one, else the process-wide
// default of the command-processor thread.
DrawContext& CurrentDrawContext();

// Any thread. The process-wide default DrawContext; lives until the process ends.
DrawContext& DefaultDrawContext();

// Any thread; affects only the calling thread. Names its own DrawContext, or with null sends it
// back to the default. The caller keeps ownership and keeps the record alive while it is named.
void SetThreadDrawContext(DrawContext* context);

}  // namespace quab2gpu
