/*
 * Each format case masks its channels out of one or two raw words and writes all four outputs, so
 * the caller's array needs no preparation. Normalised channels are divided by their largest code,
 * while small floats and fixed-point values go through the file-local helpers. In the two-word
 * formats lo carries the first channels and hi the later ones; the other formats read hi alone.
 */
#include "xenos/clear_color.h"

#include <cmath>
#include <cstring>

namespace quab2gpu {

namespace {

// 10-bit float of the 7e3 render-target formats: 3-bit exponent biased by 3, 7-bit mantissa,
// no sign; exponent 0 is denormal.
float Float7e3(uint32_t value) {
  // Code 0x180 has exponent 3 and mantissa 0, giving 1.0; the largest code, 0x3FF, gives 31.875.
  const uint32_t exponent = (value >> 7) & 0x7u;
  const uint32_t mantissa = value & 0x7Fu;
  // The scale 2^-2 equals that of exponent 1, so 0x7F lies just below 0x80, which is 0.25.
  if (exponent == 0) return std::ldexp(static_cast<float>(mantissa) / 128.0f, -2);
  return std::ldexp(1.0f + static_cast<float>(mantissa) / 128.0f, static_cast<int>(exponent) - 3);
}

// The render targets' halves have no special values: exponent 31 scales like the others.
float EdramHalf(uint32_t value) {
  const uint32_t exponent = (value >> 10) & 0x1Fu;
  const float mantissa = static_cast<float>(value & 0x3FFu) / 1024.0f;
  // With no infinity case, 0x7C00 decodes to 65536.
  const float magnitude = exponent == 0
                              ? std::ldexp(mantissa, -14)
                              : std::ldexp(1.0f + mantissa, static_cast<int>(exponent) - 15);
  return (value & 0x8000u) ? -magnitude : magnitude;
}

// The mask lets callers pass a whole word. The int16_t cast restores the sign, and 0x7FFF gives
// exactly 32.
float Fixed16(uint32_t value) {
  return static_cast<float>(static_cast<int16_t>(value & 0xFFFFu)) * 32.0f / 32767.0f;
}

float BitsToFloat(uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

}  // namespace

void DecodeClearColor(uint32_t format, uint32_t lo, uint32_t hi, float rgba[4]) {
  switch (format) {
    case 2:
    case 10:
      rgba[0] = static_cast<float>(hi & 0x3FFu) / 1023.0f;
      rgba[1] = static_cast<float>((hi >> 10) & 0x3FFu) / 1023.0f;
      rgba[2] = static_cast<float>((hi >> 20) & 0x3FFu) / 1023.0f;
      rgba[3] = static_cast<float>(hi >> 30) / 3.0f;
      return;
    case 3:
    case 12:
      rgba[0] = Float7e3(hi & 0x3FFu);
      rgba[1] = Float7e3((hi >> 10) & 0x3FFu);
      rgba[2] = Float7e3((hi >> 20) & 0x3FFu);
      // Alpha stays a two-bit unorm with steps of a third, although the colours are floats.
      rgba[3] = static_cast<float>(hi >> 30) / 3.0f;
      return;
    case 4:
      rgba[0] = Fixed16(hi);
      rgba[1] = Fixed16(hi >> 16);
      rgba[2] = 0.0f;
      rgba[3] = 1.0f;
      return;
    case 5:
      rgba[0] = Fixed16(lo);
      rgba[1] = Fixed16(lo >> 16);
      rgba[2] = Fixed16(hi);
      rgba[3] = Fixed16(hi >> 16);
      return;
    case 6:
      rgba[0] = EdramHalf(hi & 0xFFFFu);
      rgba[1] = EdramHalf(hi >> 16);
      rgba[2] = 0.0f;
      rgba[3] = 1.0f;
      return;
    case 7:
      rgba[0] = EdramHalf(lo & 0xFFFFu);
      rgba[1] = EdramHalf(lo >> 16);
      rgba[2] = EdramHalf(hi & 0xFFFFu);
      rgba[3] = EdramHalf(hi >> 16);
      return;
    case 14:
      rgba[0] = BitsToFloat(hi);
      rgba[1] = 0.0f;
      rgba[2] = 0.0f;
      rgba[3] = 1.0f;
      return;
    case 15:
      rgba[0] = BitsToFloat(lo);
      rgba[1] = BitsToFloat(hi);
      rgba[2] = 0.0f;
      rgba[3] = 1.0f;
      return;
    // Unlisted formats land here too, with red in the lowest byte.
    default:
      rgba[0] = static_cast<float>(hi & 0xFFu) / 255.0f;
      rgba[1] = static_cast<float>((hi >> 8) & 0xFFu) / 255.0f;
      rgba[2] = static_cast<float>((hi >> 16) & 0xFFu) / 255.0f;
      rgba[3] = static_cast<float>(hi >> 24) / 255.0f;
      return;
  }
}

}  // namespace quab2gpu
