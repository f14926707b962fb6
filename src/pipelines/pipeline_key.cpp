#include "pipelines/pipeline_key.h"

#include "common/environment.h"

namespace quab2gpu {

uint64_t PipelineKeyHash(const PipelineKey& key) {
  const uint64_t fields[] = {key.vsHash,   key.psHash,          key.blendControl,
                             key.depthControl, key.mode,               key.flags,
                             key.polyOffsetScale, key.polyOffset};
  uint64_t hash = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < sizeof(fields) / sizeof(fields[0]); ++i) {
    // The 32-bit fields add four bytes each, so the hash is the one of the 40 key bytes.
    const unsigned bytes = i < 2 ? 8 : 4;
    for (unsigned b = 0; b < bytes; ++b) {
      hash ^= (fields[i] >> (8 * b)) & 0xFF;
      hash *= 0x100000001b3ull;
    }
  }
  return hash;
}

bool ExactDepthBias() {
  static const bool exact = EnvironmentSet("MOVRA_EXACT_DEPTH_BIAS");
  return exact;
}

}  // namespace quab2gpu
