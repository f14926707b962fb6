#include "xenos/texture_decode.h"

namespace quab2gpu {

// The untiling and the per-format block decoders fill this in; until they exist no texture
// decodes, so every user falls back to its "cannot decode" path.
bool DecodeTexture(const TextureFetch&, std::vector<uint8_t>& out) {
  out.clear();
  return false;
}

}  // namespace quab2gpu
