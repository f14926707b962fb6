#include "renderer/host_scale.h"

#include <cstdlib>

#include "command_processor/register_file.h"
#include "edram/pass_placement.h"
#include "renderer/renderer.h"

namespace quab2gpu {
namespace {

constexpr uint32_t kSurfaceInfoRegister = 0x2000;
constexpr uint32_t kFullWidthPitch = 1280;

}  // namespace

// Both scales share the pass scale, whose cache check costs more than the rest: a draw that
// wants both reads it once.
void HostScales(DrawContext& context, const PassSizes& sizes, float& x, float& y) {
  const float passScale = PassScale(context, sizes);
  const float renderScale = RenderScaleFactor();
  const uint32_t pitch = ReadViewRegister(context, kSurfaceInfoRegister) & 0x3FFF;
  const float base = pitch == kFullWidthPitch ? static_cast<float>(sizes.outputWidth) / 1280.0f
                                              : static_cast<float>(sizes.outputHeight) / 720.0f;
  x = passScale * (base * renderScale);
  y = passScale * (static_cast<float>(sizes.outputHeight) / 720.0f * renderScale);
}

float HostScaleX(DrawContext& context) {
  float x, y;
  HostScales(context, CurrentPassSizes(), x, y);
  return x;
}

float HostScaleY(DrawContext& context) {
  float x, y;
  HostScales(context, CurrentPassSizes(), x, y);
  return y;
}

float DisplayAspectFactor() {
  const float width = static_cast<float>(OutputWidth());
  const float height = static_cast<float>(OutputHeight());
  if (height <= 0.0f) return 1.0f;  // no output size known yet
  return (width * 720.0f) / (height * 1280.0f);
}

float WideFovSetting(const char* text) {
  if (text == nullptr) return 100.0f;
  const float percentage = static_cast<float>(std::atof(text));
  if (!(percentage > 0.0f)) return 0.0f;  // also a text that is not a number
  return percentage < 100.0f ? percentage : 100.0f;
}

float WideFovFactor() {
  static const float percentage = WideFovSetting(std::getenv("MOVRA_WIDE_FOV"));
  const float aspect = DisplayAspectFactor();
  return ((aspect > 1.0f ? aspect : 1.0f) - 1.0f) * percentage / 100.0f + 1.0f;
}

}  // namespace quab2gpu
