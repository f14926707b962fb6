/*
 * Both overloads run one decision over a register reader: the context's view, the live file, or an
 * array in guest byte order. The result is 0 when either switch is on, neither enable bit is set,
 * or bit 1 of the depth control is clear.
 */
#include "pipelines/polygon_offset.h"

#include <bit>

#include "command_processor/draw_context.h"
#include "command_processor/register_file.h"
#include "common/switches.h"

namespace quab2gpu {

namespace {

constexpr uint32_t kSurfaceInfo = 0x2002;  // bit 16: the offset is halved
constexpr uint32_t kDepthControl = 0x2200;
constexpr uint32_t kModeControl = 0x2205;
constexpr uint32_t kFrontOffset = 0x2381;
constexpr uint32_t kBackOffset = 0x2383;
constexpr uint32_t kFrontOffsetEnable = 1u << 11;
constexpr uint32_t kBackOffsetEnable = 1u << 12;

// No constant for the shader: the offset is off, or the pipeline's depth bias carries it.
bool ShaderOffsetOff() {
  static Switch noPolyOffset("MOVRA_NO_POLY_OFFSET");
  static Switch fixedPolyOffset("MOVRA_FIXED_POLY_OFFSET");
  return noPolyOffset.on || fixedPolyOffset.on;
}

template <typename Read>
float OffsetFromRegisters(Read read) {
  if (ShaderOffsetOff()) return 0.0f;
  const uint32_t modeControl = read(kModeControl);
  if ((modeControl & (kFrontOffsetEnable | kBackOffsetEnable)) == 0) return 0.0f;
  if ((read(kDepthControl) & 2u) == 0) return 0.0f;
  // With both sides enabled the front constant wins. Raw word 0x40000000 is 2.0, and 1.0 is
  // returned when bit 16 halves it.
  const bool front = (modeControl & kFrontOffsetEnable) != 0;
  const float offset = std::bit_cast<float>(read(front ? kFrontOffset : kBackOffset));
  return (read(kSurfaceInfo) & (1u << 16)) != 0 ? offset * 0.5f : offset;
}

}  // namespace

float PolygonOffsetDepth(const DrawContext& context) {
  return OffsetFromRegisters(
      [&context](uint32_t index) { return ReadViewRegister(context, index); });
}

float PolygonOffsetDepth(const uint32_t* registers) {
  if (registers == nullptr) return OffsetFromRegisters(ReadRegister);
  // Each word is swapped first, since the bit tests and the float cast need host order.
  return OffsetFromRegisters(
      [registers](uint32_t index) { return __builtin_bswap32(registers[index]); });
}

}  // namespace quab2gpu
