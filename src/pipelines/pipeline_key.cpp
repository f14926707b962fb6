/*
 * Packs two shader hashes and the render registers a pipeline depends on into one fixed-size key,
 * and hashes or prints it. MakePipelineKey reads the registers through the context's view, lets
 * the debug window and the switches alter the depth word, and adds the polygon offset last,
 * because that step tests the depth bit the earlier ones leave. State a draw does not use is left
 * at zero, so draws that differ only there share a pipeline.
 */
#include "pipelines/pipeline_key.h"

#include <bit>
#include <cstdio>
#include <cstdlib>

#include "command_processor/draw_context.h"
#include "command_processor/register_file.h"
#include "common/environment.h"
#include "common/switches.h"
#include "renderer/frame_counters.h"
#include "renderer/frame_end.h"

namespace quab2gpu {

namespace {

// The render registers a pipeline bakes in.
constexpr uint32_t kColourMask = 0x2104;      // bits 0-3: target 0's write mask
constexpr uint32_t kStencilRefMask = 0x210D;  // 0-7 reference, 8-15 read mask, 16-23 write mask
constexpr uint32_t kDepthControl = 0x2200;
constexpr uint32_t kBlendControl0 = 0x2201;
constexpr uint32_t kColourControl = 0x2202;  // bit 4: alpha to mask
constexpr uint32_t kClipControl = 0x2204;    // bit 16: clipping disabled
constexpr uint32_t kModeControl = 0x2205;    // 0-2 cull and face, 11/12 front/back offset
constexpr uint32_t kFrontOffsetScale = 0x2380;
constexpr uint32_t kFrontOffset = 0x2381;
constexpr uint32_t kBackOffsetScale = 0x2382;
constexpr uint32_t kBackOffset = 0x2383;

constexpr uint32_t kDepthTestBit = 1u << 1;
constexpr uint32_t kDepthWriteBit = 1u << 2;
constexpr uint32_t kDepthFuncAlways = 7u << 4;
constexpr uint32_t kFrontOffsetEnable = 1u << 11;
constexpr uint32_t kBackOffsetEnable = 1u << 12;

const ZTestRange& NoZTestRange() {
  static const ZTestRange range = ParseZTestRange(std::getenv("MOVRA_NO_ZTEST"));
  return range;
}

// MOVRA_DUMP_FRAME, decimal; 0 when unset.
uint64_t DumpFrame() {
  static const uint64_t frame = [] {
    const char* text = std::getenv("MOVRA_DUMP_FRAME");
    return text != nullptr ? std::strtoull(text, nullptr, 10) : 0ull;
  }();
  return frame;
}

// The debug window: from draw `first` to before draw `end` of the frame MOVRA_DUMP_FRAME
// names, draws lose their depth test (or, with MOVRA_NO_ZWRITE, their depth writes).
uint32_t ApplyZTestWindow(uint32_t depthControl) {
  const ZTestRange& range = NoZTestRange();
  if (range.end == 0) return depthControl;
  // The counter is compared one ahead: MOVRA_DUMP_FRAME=100 matches while FrameCounter() still
  // reads 99.
  if (FrameCounter() + 1 != DumpFrame()) return depthControl;
  const uint32_t draw = FrameDrawCount().load(std::memory_order_relaxed);
  // With the text "3-5", draws 3 and 4 are altered and draw 5 is not.
  if (draw < range.first || draw >= range.end) return depthControl;
  return depthControl & ~(EnvironmentSet("MOVRA_NO_ZWRITE") ? kDepthWriteBit : kDepthTestBit);
}

}  // namespace

// Each pair of 32-bit fields fills one 64-bit word, so no bits overlap before the multiplication.
// The closing shift folds high bits into the low ones, which a hash table is likely to use.
// Colliding keys are still told apart by operator==.
uint64_t PipelineKeyHash(const PipelineKey& key) {
  const uint64_t states = (uint64_t{key.blendControl} << 32) | key.depthControl;
  const uint64_t modes = (uint64_t{key.mode} << 32) | key.flags;
  const uint64_t offsets = (uint64_t{key.polyOffsetScale} << 32) | key.polyOffset;
  uint64_t hash = key.vsHash * 0x9E3779B97F4A7C15ull;
  hash ^= states * 0xC2B2AE3D27D4EB4Full;
  hash ^= modes * 0x165667B19E3779F9ull;
  hash ^= offsets * 0x9E3779B97F4A7C15ull;
  hash ^= key.psHash;
  return hash ^ (hash >> 29);
}

std::string PipelineKeyText(const PipelineKey& key) {
  // The longest text is 1 + 2 * 17 + 6 * 9 = 89 characters plus the terminator, so it fits uncut.
  char text[128];
  std::snprintf(text, sizeof(text), "P %llx %llx %x %x %x %x %x %x",
                static_cast<unsigned long long>(key.vsHash),
                static_cast<unsigned long long>(key.psHash), key.blendControl, key.depthControl,
                key.mode, key.flags, key.polyOffsetScale, key.polyOffset);
  return text;
}

ZTestRange ParseZTestRange(const char* text) {
  unsigned first = 0;
  unsigned end = 0;
  if (text == nullptr || std::sscanf(text, "%u-%u", &first, &end) != 2) return {};
  return {first, end};
}

PipelineKey MakePipelineKey(DrawContext& context, uint64_t vsHash, uint64_t psHash, bool depthOnly,
                            bool facing) {
  static Switch zfuncAlways("MOVRA_ZFUNC_ALWAYS");
  static Switch depthClipAlways("MOVRA_DEPTH_CLIP_ALWAYS");
  static Switch noPolyOffset("MOVRA_NO_POLY_OFFSET");
  static Switch fixedPolyOffset("MOVRA_FIXED_POLY_OFFSET");
  auto read = [&context](uint32_t index) { return ReadViewRegister(context, index); };

  PipelineKey key;
  key.vsHash = vsHash;
  key.psHash = psHash;
  key.blendControl = read(kBlendControl0);
  key.depthControl = ApplyZTestWindow(read(kDepthControl));
  // Sets all three compare bits whatever was there; it does not turn the depth test on.
  if (zfuncAlways.on) key.depthControl |= kDepthFuncAlways;

  const uint32_t modeControl = read(kModeControl);
  // Cull and face bits move to 28-30 and the stencil masks stay at 8-23. The stencil reference,
  // bits 0-7, is dropped, so it does not split pipelines. Mode bits 2, stencil word 0x00FFFF01 and
  // colour mask 0xF give 0x2FFFFF00.
  key.mode = ((modeControl & 7u) << 28) | (read(kStencilRefMask) & 0x00FFFF00u);
  if (!depthOnly) key.mode |= (read(kColourMask) & 0xFu) << 24;

  key.flags = ((read(kColourControl) >> 4) & 1u) | (facing ? 2u : 0u);
  if (!depthClipAlways.on) key.flags |= ((read(kClipControl) >> 16) & 1u) << 2;

  // Tests the key's depth word, not the register, so a draw whose depth test the debug window
  // removed gets no offset either.
  const bool offsetOn = (modeControl & (kFrontOffsetEnable | kBackOffsetEnable)) != 0 &&
                        !noPolyOffset.on && (key.depthControl & kDepthTestBit) != 0;
  if (!offsetOn) return key;
  // Front wins when both faces have their offset enabled.
  const bool front = (modeControl & kFrontOffsetEnable) != 0;
  key.polyOffsetScale = read(front ? kFrontOffsetScale : kBackOffsetScale);
  // Without the fixed offset the constant reaches depth through the vertex constants, added as
  // an absolute amount as the console adds it; a depth bias would scale it.
  if (!fixedPolyOffset.on) return key;
  // For example 1.05, word 0x3F866666, becomes 0x3F880000, which is 1.0625, unless exact biases
  // are on.
  key.polyOffset = RoundPolygonOffset(read(front ? kFrontOffset : kBackOffset), ExactDepthBias());
  if (key.polyOffset != 0) {
    // Scaling comes after rounding, so the product is not rounded again. Text that is not a number
    // reads as 0 and cancels the offset.
    if (const char* scale = context.polyOffsetScale.Read(FrameCounter())) {
      const float factor = static_cast<float>(std::atof(scale));
      key.polyOffset = std::bit_cast<uint32_t>(factor * std::bit_cast<float>(key.polyOffset));
    }
  }
  return key;
}

bool ExactDepthBias() {
  static const bool exact = EnvironmentSet("MOVRA_EXACT_DEPTH_BIAS");
  return exact;
}

}  // namespace quab2gpu
