/*
 * Packs float colours by walking a table in which each row gives a format's pixel size, encoding
 * and bit fields. FormatBytesLog2 and PackColor find their row through the same lookup, so they
 * accept the same formats. PackColor leaves the bytes in little-endian order; applying
 * EndianSwizzle to the byte positions is up to the caller. HalfToFloat stands apart and does not
 * use the table.
 */
#include "xenos/color_pack.h"

#include <cmath>
#include <cstring>

namespace quab2gpu {

namespace {

// A field of one packed word: the channel it takes (0 R, 1 G, 2 B, 3 A), its width in bits,
// the bit it starts at and the word it lies in.
struct Field {
  uint8_t channel;
  uint8_t bits;
  uint8_t shift;
  uint8_t word;
};

// One encoding covers all fields of a format. The half and float paths ignore a field's width, so
// their rows must use 16-bit and 32-bit fields.
enum class Encoding : uint8_t { kUnorm, kHalf, kFloat };

struct PackedFormat {
  uint32_t format;
  // Must agree with the fields by hand, since nothing derives one from the other.
  uint32_t log2Bytes;
  Encoding encoding;
  uint8_t fieldCount;
  Field fields[4];
};

// Red takes the lowest bits in every row. Format 4, for instance, has 5 + 6 + 5 = 16 bits, hence
// log2Bytes 1. Channels without a field are dropped when packing.
constexpr PackedFormat kPackedFormats[] = {
    {2, 0, Encoding::kUnorm, 1, {{0, 8, 0, 0}}},
    {8, 0, Encoding::kUnorm, 1, {{0, 8, 0, 0}}},
    {9, 0, Encoding::kUnorm, 1, {{0, 8, 0, 0}}},
    {3, 1, Encoding::kUnorm, 4, {{0, 5, 0, 0}, {1, 5, 5, 0}, {2, 5, 10, 0}, {3, 1, 15, 0}}},
    {4, 1, Encoding::kUnorm, 3, {{0, 5, 0, 0}, {1, 6, 5, 0}, {2, 5, 11, 0}}},
    {5, 1, Encoding::kUnorm, 3, {{0, 5, 0, 0}, {1, 5, 5, 0}, {2, 6, 10, 0}}},
    {6, 2, Encoding::kUnorm, 4, {{0, 8, 0, 0}, {1, 8, 8, 0}, {2, 8, 16, 0}, {3, 8, 24, 0}}},
    {14, 2, Encoding::kUnorm, 4, {{0, 8, 0, 0}, {1, 8, 8, 0}, {2, 8, 16, 0}, {3, 8, 24, 0}}},
    {7, 2, Encoding::kUnorm, 4, {{0, 10, 0, 0}, {1, 10, 10, 0}, {2, 10, 20, 0}, {3, 2, 30, 0}}},
    {10, 1, Encoding::kUnorm, 2, {{0, 8, 0, 0}, {1, 8, 8, 0}}},
    {15, 1, Encoding::kUnorm, 4, {{0, 4, 0, 0}, {1, 4, 4, 0}, {2, 4, 8, 0}, {3, 4, 12, 0}}},
    {16, 2, Encoding::kUnorm, 3, {{0, 11, 0, 0}, {1, 11, 11, 0}, {2, 10, 22, 0}}},
    {17, 2, Encoding::kUnorm, 3, {{0, 10, 0, 0}, {1, 11, 10, 0}, {2, 11, 21, 0}}},
    {24, 1, Encoding::kUnorm, 1, {{0, 16, 0, 0}}},
    {25, 2, Encoding::kUnorm, 2, {{0, 16, 0, 0}, {1, 16, 16, 0}}},
    {26, 3, Encoding::kUnorm, 4, {{0, 16, 0, 0}, {1, 16, 16, 0}, {2, 16, 0, 1}, {3, 16, 16, 1}}},
    {30, 1, Encoding::kHalf, 1, {{0, 16, 0, 0}}},
    {31, 2, Encoding::kHalf, 2, {{0, 16, 0, 0}, {1, 16, 16, 0}}},
    {32, 3, Encoding::kHalf, 4, {{0, 16, 0, 0}, {1, 16, 16, 0}, {2, 16, 0, 1}, {3, 16, 16, 1}}},
    {36, 2, Encoding::kFloat, 1, {{0, 32, 0, 0}}},
    {37, 3, Encoding::kFloat, 2, {{0, 32, 0, 0}, {1, 32, 0, 1}}},
    {38, 4, Encoding::kFloat, 4, {{0, 32, 0, 0}, {1, 32, 0, 1}, {2, 32, 0, 2}, {3, 32, 0, 3}}},
};

const PackedFormat* FindPackedFormat(uint32_t format) {
  for (const PackedFormat& entry : kPackedFormats) {
    if (entry.format == format) return &entry;
  }
  return nullptr;
}

uint32_t FloatBits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

float BitsToFloat(uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Expects a width below 32, as the shift needs; the table's widest unorm field is 16.
uint32_t PackUnorm(float value, uint32_t bits) {
  // A NaN fails both comparisons of the clamp and would reach the integer cast, which is undefined
  // for it.
  if (std::isnan(value)) return 0;
  value = value < 0.0f ? 0.0f : (value > 1.0f ? 1.0f : value);
  const float maximum = static_cast<float>((1u << bits) - 1u);
  // Adding a half before truncation rounds to nearest: 0.5 in 8 bits becomes 127.5 + 0.5 = 128,
  // and 1.0 stays at 255.
  return static_cast<uint32_t>(value * maximum + 0.5f);
}

uint32_t FloatToHalf(float value) {
  const uint32_t bits = FloatBits(value);
  const uint32_t sign = (bits >> 16) & 0x8000u;
  const uint32_t magnitude = bits & 0x7FFFFFFFu;
  if (magnitude > 0x7F800000u) return sign | 0x7E00u;   // NaN: the quiet one
  if (magnitude >= 0x477FF000u) return sign | 0x7C00u;  // rounds past 65504: infinity
  // From 2^-14 upwards the result is a normal half. 1.0 (0x3F800000) becomes 0x3C00. The tie
  // 0x3F801000 rounds down to 0x3C00, while 0x3F803000 rounds up to 0x3C02. A mantissa carry runs
  // into the exponent, which is the correct next value.
  if (magnitude > 0x387FFFFFu) {
    // Rebias the exponent and round the 13 dropped mantissa bits to nearest even.
    return sign | ((magnitude - 0x38000000u + 0xFFFu + ((bits >> 13) & 1u)) >> 13);
  }
  // Below 2^-14: a subnormal half, mantissa = |x| x 2^24 (exact in double), ties to even.
  const double scaled = static_cast<double>(BitsToFloat(magnitude)) * 16777216.0;
  // nearbyint follows the current rounding mode, so ties go to even under the default one. A
  // result of 1024 is 0x400, already the bit pattern of the smallest normal half.
  return sign | static_cast<uint32_t>(std::nearbyint(scaled));
}

}  // namespace

bool FormatBytesLog2(uint32_t format, uint32_t& log2) {
  const PackedFormat* entry = FindPackedFormat(format);
  if (!entry) return false;
  log2 = entry->log2Bytes;
  return true;
}

uint32_t DestinationBytesPerPixel(uint32_t format) {
  uint32_t log2 = 0;
  if (FormatBytesLog2(format, log2)) return 1u << log2;
  // Formats the packer does not write still size the memory a resolve covers.
  switch (format) {
    case 34:
      return 8;
    case 35:
      return 16;
    default:
      return 4;
  }
}

bool PackColor(uint32_t format, const float rgba[4], uint8_t bytes[16]) {
  // Clearing comes before the lookup so that a refused format also leaves zeros.
  std::memset(bytes, 0, 16);
  const PackedFormat* entry = FindPackedFormat(format);
  if (!entry) return false;
  uint32_t words[4] = {};
  for (uint32_t i = 0; i < entry->fieldCount; ++i) {
    const Field& field = entry->fields[i];
    const float value = rgba[field.channel];
    uint32_t packed = 0;
    switch (entry->encoding) {
      case Encoding::kUnorm:
        packed = PackUnorm(value, field.bits);
        break;
      case Encoding::kHalf:
        packed = FloatToHalf(value);
        break;
      case Encoding::kFloat:
        packed = FloatBits(value);
        break;
    }
    // OR suffices because the words start at zero and no packed value exceeds its field. In format
    // 4, (1, 0, 1) gives 0x1F | 0xF800 = 0xF81F, stored as bytes 1F F8.
    words[field.word] |= packed << field.shift;
  }
  for (uint32_t i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(words[i / 4] >> (8 * (i % 4)));
  return true;
}

// XOR keeps a byte inside its own aligned group: in mode 2, byte 5 goes to 6. The group can be
// larger than a pixel, so the index must count from an aligned start, not from each pixel.
// Applying the same mode twice restores the index.
uint64_t EndianSwizzle(uint64_t byteIndex, uint32_t endian) {
  switch (endian) {
    case 1:
      return byteIndex ^ 1u;
    case 2:
      return byteIndex ^ 3u;
    case 3:
      return byteIndex ^ 2u;
    case 4:
      return byteIndex ^ 7u;
    case 5:
      return byteIndex ^ 15u;
    default:
      return byteIndex;
  }
}

float HalfToFloat(uint16_t half) {
  const uint32_t sign = static_cast<uint32_t>(half & 0x8000u) << 16;
  const uint32_t exponent = (half >> 10) & 0x1Fu;
  const uint32_t mantissa = half & 0x3FFu;
  if (exponent == 31) return BitsToFloat(sign | 0x7F800000u | (mantissa << 13));
  // Negating the magnitude keeps the sign of zero, so 0x8000 gives -0.0.
  if (exponent == 0) {
    const float magnitude = std::ldexp(static_cast<float>(mantissa), -24);
    return sign ? -magnitude : magnitude;
  }
  // 112 is the difference of the exponent biases, 127 - 15; 0x3C00 has exponent 15 and becomes
  // 127, which is 1.0.
  return BitsToFloat(sign | ((exponent + 112u) << 23) | (mantissa << 13));
}

}  // namespace quab2gpu
