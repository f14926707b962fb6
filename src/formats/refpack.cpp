#include "formats/refpack.h"

#include <cstring>

namespace quab2gpu {
namespace {

// Bits 1 to 4 of the flags read as a number must be 8; bit 7 widens the size fields to four
// bytes; bit 0 puts a compressed-size field first.
bool FlagsValid(uint8_t flags) { return ((flags >> 1) & 0xF) == 8; }

}  // namespace

bool ExpandRefPack(std::span<const uint8_t> input, std::vector<uint8_t>* out) {
  const uint8_t* in = input.data();
  const size_t size = input.size();
  if (size <= 4 || in[1] != 0xFB || !FlagsValid(in[0])) return false;
  const size_t width = (in[0] & 0x80) != 0 ? 4 : 3;
  const size_t sizeField = 2 + ((in[0] & 1) != 0 ? width : 0);
  const size_t headerBytes = sizeField + width;
  if (size < headerBytes) return false;
  uint32_t expanded = 0;
  for (size_t k = 0; k < width; ++k) expanded = expanded << 8 | in[sizeField + k];
  if (expanded < 1 || expanded > kRefPackMaxExpanded) return false;
  // No command gives more than 257 bytes for each of its own (four bytes copying 1028): a
  // larger claim can never complete, and is refused before its output is made.
  if (expanded > 257 * static_cast<uint64_t>(size - headerBytes)) return false;

  // Sized once at E (the output can never be longer); `written` is the output so far.
  out->resize(expanded);
  uint8_t* const dst = out->data();
  size_t written = 0;
  size_t p = headerBytes;
  while (p < size) {
    const uint8_t a = in[p];
    size_t commandBytes, literals, copy = 0, distance = 0;
    bool last = false;
    if (a < 0x80) {
      commandBytes = 2;
      if (size - p < 2) return false;
      const uint8_t b1 = in[p + 1];
      literals = a & 3;
      copy = ((a >> 2) & 7) + 3;
      distance = ((a & 0x60u) << 3) + b1 + 1;
    } else if (a < 0xC0) {
      commandBytes = 3;
      if (size - p < 3) return false;
      const uint8_t b1 = in[p + 1], b2 = in[p + 2];
      literals = b1 >> 6;
      copy = (a & 0x3F) + 4;
      distance = ((b1 & 0x3Fu) << 8) + b2 + 1;
    } else if (a < 0xE0) {
      commandBytes = 4;
      if (size - p < 4) return false;
      const uint8_t b1 = in[p + 1], b2 = in[p + 2], b3 = in[p + 3];
      literals = a & 3;
      copy = ((a & 0x0Cu) << 6) + b3 + 5;
      distance = ((a & 0x10u) << 12) + (static_cast<size_t>(b1) << 8) + b2 + 1;
    } else if (a <= 0xFB) {
      commandBytes = 1;
      literals = ((a & 0x1Fu) + 1) * 4;
    } else {
      commandBytes = 1;
      literals = a & 3;
      last = true;
    }
    p += commandBytes;
    if (literals > size - p || literals > expanded - written) return false;
    std::memcpy(dst + written, in + p, literals);
    written += literals;
    p += literals;
    if (copy != 0) {
      if (distance > written || copy > expanded - written) return false;
      const uint8_t* from = dst + written - distance;
      if (distance >= copy) {
        std::memcpy(dst + written, from, copy);
      } else {
        // The copy overlaps its own output: byte by byte repeats the last `distance` bytes.
        for (size_t k = 0; k < copy; ++k) dst[written + k] = from[k];
      }
      written += copy;
    }
    if (last) break;
  }
  return written == expanded;
}

std::vector<uint8_t> DecodeRefPack(std::span<const uint8_t> input) {
  std::vector<uint8_t> out;
  if (ExpandRefPack(input, &out)) return out;
  return std::vector<uint8_t>(input.begin(), input.end());
}

}  // namespace quab2gpu
