// The EDRAM copy of a draw packet in edram mode 6 (a resolve). Copies are not performed yet:
// the entry counts them, so that the draws that reach it are seen.
#pragma once

#include <cstdint>

namespace quab2gpu {

struct DrawContext;

// Drawing thread, for a draw whose edram mode is 6: the copy the registers describe.
void Resolve(DrawContext& context);

// Any thread. Resolves so far (each call starts a new resolve generation).
uint64_t ResolveGeneration();

}  // namespace quab2gpu
