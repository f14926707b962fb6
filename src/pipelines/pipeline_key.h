// The key of a graphics pipeline: both shader hashes and the render state that goes into the
// pipeline state object. The manifest and the pipeline map both hash it with PipelineKeyHash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quab2gpu {

struct DrawContext;

struct PipelineKey {
  uint64_t vsHash = 0;
  uint64_t psHash = 0;
  uint32_t blendControl = 0;
  uint32_t depthControl = 0;
  uint32_t mode = 0;                // stencil masks, colour write mask, cull, front face
  uint32_t flags = 0;               // bit 10: motion-vector variant
  uint32_t polyOffsetScale = 0;     // float bits
  uint32_t polyOffset = 0;          // float bits

  bool operator==(const PipelineKey&) const = default;
};
static_assert(sizeof(PipelineKey) == 40, "the key is stored and hashed as 40 bytes");

constexpr uint32_t kPipelineFlagMotion = 1u << 10;

// The key hash of the pipeline map, the manifest's key set and the per-thread maps: the eight
// fields multiplied in pairs and folded.
uint64_t PipelineKeyHash(const PipelineKey& key);

// "P %llx %llx %x %x %x %x %x %x" of the eight fields, no newline.
std::string PipelineKeyText(const PipelineKey& key);

// Drawing thread (also the command processor's lookahead). The key of a draw from the
// context's register view (null: the live register file) and the render switches; sets flags
// bits 0 to 2 only. `depthOnly`: the draw goes into a depth-only pass (no colour write mask);
// `facing`: neither a point nor a rectangle list (culled, separate back-face stencil). The
// context keeps the thread's copy of MOVRA_POLY_OFFSET_SCALE, read again once a frame.
PipelineKey MakePipelineKey(DrawContext& context, uint64_t vsHash, uint64_t psHash,
                            bool depthOnly, bool facing);

// The draw range [first, end) of the no-depth-test debug window; off while end is 0.
struct ZTestRange {
  uint32_t first = 0;
  uint32_t end = 0;
};
// "first-end" in decimal; both 0 for null or a text that does not scan as two numbers.
ZTestRange ParseZTestRange(const char* text);

struct PipelineKeyHasher {
  size_t operator()(const PipelineKey& key) const {
    return static_cast<size_t>(PipelineKeyHash(key));
  }
};

// Any thread. MOVRA_EXACT_DEPTH_BIAS, read once per process: polygon offsets are kept exact.
bool ExactDepthBias();

// The polygon-offset word as keys carry it: sign, exponent and the top 4 mantissa bits, rounded
// to nearest (nearby depth biases share one pipeline), unless `exact` or the word is an
// infinity or a NaN.
inline uint32_t RoundPolygonOffset(uint32_t word, bool exact) {
  if (exact || (word & 0x7F800000u) == 0x7F800000u) return word;
  return (word + 0x40000u) & 0xFFF80000u;
}

}  // namespace quab2gpu
