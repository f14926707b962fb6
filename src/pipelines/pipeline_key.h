// The key of a graphics pipeline: both shader hashes and the render state that goes into the
// pipeline state object. The manifest and the pipeline map both hash it with PipelineKeyHash.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quab2gpu {

struct PipelineKey {
  uint64_t vertexHash = 0;
  uint64_t pixelHash = 0;
  uint32_t blendControl = 0;
  uint32_t depthControl = 0;
  uint32_t mode = 0;                // stencil masks, colour write mask, cull, front face
  uint32_t flags = 0;               // bit 10: motion-vector variant
  uint32_t polygonOffsetScale = 0;  // float bits
  uint32_t polygonOffset = 0;       // float bits

  bool operator==(const PipelineKey&) const = default;
};
static_assert(sizeof(PipelineKey) == 40, "the key is stored and hashed as 40 bytes");

constexpr uint32_t kPipelineFlagMotion = 1u << 10;

// FNV-1a 64 over the eight fields in key order.
uint64_t PipelineKeyHash(const PipelineKey& key);

struct PipelineKeyHasher {
  size_t operator()(const PipelineKey& key) const {
    return static_cast<size_t>(PipelineKeyHash(key));
  }
};

// Any thread. MOVRA_EXACT_DEPTH_BIAS, read once per process: polygon offsets are kept exact.
bool ExactDepthBias();

// The polygon-offset word as keys carry it: rounded to 13 mantissa bits (nearby depth biases
// share one pipeline), unless `exact` or the word is an infinity or a NaN.
inline uint32_t RoundPolygonOffset(uint32_t word, bool exact) {
  if (exact || (word & 0x7F800000u) == 0x7F800000u) return word;
  return (word + 0x40000u) & 0xFFF80000u;
}

}  // namespace quab2gpu
