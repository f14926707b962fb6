// The register side of the texture fetch constants: a slot's record from the registers a drawing
// thread draws from. Free of Windows headers.
#pragma once

#include <cstdint>

#include "xenos/texture_fetch.h"

namespace quab2gpu {

struct DrawContext;

// Drawing thread. Slot 0 to 31 (taken modulo 32) of the register file `context` draws from,
// decoded by DecodeTextureFetch under the live switch MOVRA_NO_1D_TEXTURES. Cannot fail.
void ReadTextureFetch(const DrawContext& context, TextureFetch& out, uint32_t slot);

}  // namespace quab2gpu
