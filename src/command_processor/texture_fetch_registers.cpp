// The register side of the texture fetch constants: kept apart from xenos/texture_fetch.cpp,
// whose pure decoding knows nothing of the command processor's register file.
#include "command_processor/texture_fetch_registers.h"

#include "command_processor/register_file.h"
#include "common/switches.h"

namespace quab2gpu {

void ReadTextureFetch(const DrawContext& context, TextureFetch& out, uint32_t slot) {
  static Switch keepOneDimensional("MOVRA_NO_1D_TEXTURES");
  const uint32_t first = reg::kTextureFetchBase + kTextureFetchWords * (slot % kTextureFetchSlots);
  uint32_t words[kTextureFetchWords];
  for (uint32_t i = 0; i < kTextureFetchWords; ++i) words[i] = ReadViewRegister(context, first + i);
  out = DecodeTextureFetch(words, keepOneDimensional.on);
}

}  // namespace quab2gpu
