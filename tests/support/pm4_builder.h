// Builds PM4 packets for tests and places them in the stand-in's guest memory.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace movratest::pm4 {

// The header holds the count less one, so the count must be at least 1, and above 0x4000 it would
// spill into the type bits. Type0(0x2000, 2) is 0x00012000.
inline uint32_t Type0(uint32_t base, uint32_t count, bool oneRegister = false) {
  return ((count - 1) << 16) | (oneRegister ? 0x8000u : 0u) | (base & 0x7FFF);
}
// Type1(0x578, 0x1DD) is 0x400EED78: the second register sits 11 bits up, above the first.
inline uint32_t Type1(uint32_t first, uint32_t second) {
  return (1u << 30) | ((second & 0x7FF) << 11) | (first & 0x7FF);
}
constexpr uint32_t kType2 = 2u << 30;
// The count covers the data dwords without the header and must be at least 1. Type3(0x10, 2) is
// 0xC0011000.
inline uint32_t Type3(uint32_t opcode, uint32_t count, bool predicated = false) {
  return (3u << 30) | ((count - 1) << 16) | ((opcode & 0xFF) << 8) | (predicated ? 1u : 0u);
}

// A command stream as host-order dwords.
struct Stream {
  std::vector<uint32_t> words;

  // The list must not be empty, as the header cannot express a count of 0. The same holds for
  // Command.
  Stream& Registers(uint32_t base, std::initializer_list<uint32_t> values, bool oneRegister = false) {
    words.push_back(Type0(base, static_cast<uint32_t>(values.size()), oneRegister));
    words.insert(words.end(), values);
    return *this;
  }
  Stream& TwoRegisters(uint32_t first, uint32_t a, uint32_t second, uint32_t b) {
    words.insert(words.end(), {Type1(first, second), a, b});
    return *this;
  }
  Stream& Filler() {
    words.push_back(kType2);
    return *this;
  }
  Stream& Command(uint32_t opcode, std::initializer_list<uint32_t> data, bool predicated = false) {
    words.push_back(Type3(opcode, static_cast<uint32_t>(data.size()), predicated));
    words.insert(words.end(), data);
    return *this;
  }
  // In dwords, headers included.
  uint32_t size() const { return static_cast<uint32_t>(words.size()); }
};

// Stores host-order dwords big-endian at `base` (host address of guest offset `offset` is
// base + offset).
inline void StoreBig(uint8_t* base, uint32_t offset, const std::vector<uint32_t>& words) {
  for (size_t i = 0; i < words.size(); ++i) {
    // On a little-endian host 0x12345678 lands as bytes 12 34 56 78. The memcpy allows an
    // unaligned offset.
    uint32_t big = __builtin_bswap32(words[i]);
    std::memcpy(base + offset + 4 * i, &big, 4);
  }
}

inline uint32_t LoadBig(const uint8_t* base, uint32_t offset) {
  uint32_t big;
  std::memcpy(&big, base + offset, 4);
  return __builtin_bswap32(big);
}

}  // namespace movratest::pm4
