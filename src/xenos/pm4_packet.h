// PM4 packet headers, the GPU's comparison functions and its endian-swap modes. Free of Windows
// headers; shared by the command processor, the lookahead and the tests.
#pragma once

#include <cstdint>

namespace quab2gpu::pm4 {

enum PacketType : uint32_t {
  kType0 = 0,  // register range
  kType1 = 1,  // two registers
  kType2 = 2,  // filler
  kType3 = 3,  // command
};

constexpr uint32_t kMaxPacketDwords = 16385;  // a type-0 or type-3 header with the largest count

constexpr uint32_t Type(uint32_t header) { return header >> 30; }

// Data words after the header of a type-0 or type-3 packet.
constexpr uint32_t Count(uint32_t header) { return ((header >> 16) & 0x3FFF) + 1; }

// Dwords the packet occupies, header included (at most kMaxPacketDwords).
constexpr uint32_t PacketDwords(uint32_t header) {
  switch (Type(header)) {
    case kType0:
    case kType3:
      return Count(header) + 1;
    case kType1:
      return 3;
    default:
      return 1;
  }
}

// Dwords of the packet whose header is the first of `available` dwords, header included; 0 when
// the header claims more than are left, so a reader bounded by a span never reads past it.
constexpr uint32_t PacketDwordsWithin(uint32_t header, uint32_t available) {
  const uint32_t dwords = PacketDwords(header);
  return dwords <= available ? dwords : 0;
}

// Type 0: the first register, and whether every word goes to that one register.
constexpr uint32_t Type0Base(uint32_t header) { return header & 0x7FFF; }
constexpr bool Type0OneRegister(uint32_t header) { return (header >> 15) & 1; }

// Type 1: the registers of the first and second data word.
constexpr uint32_t Type1First(uint32_t header) { return header & 0x7FF; }
constexpr uint32_t Type1Second(uint32_t header) { return (header >> 11) & 0x7FF; }

// Type 3: the seven-bit opcode and the predicated flag.
constexpr uint32_t Opcode(uint32_t header) { return (header >> 8) & 0x7F; }
constexpr bool Predicated(uint32_t header) { return header & 1; }

// The first register of the constant packets (SET_CONSTANT, LOAD_CONSTANTS): the block in bits
// 16 to 23 (0 ALU constants, 1 fetch constants, 2 booleans, 3 loop constants, 4 registers from
// 0x2000; any other block starts at register 0) plus the offset in bits 0 to 10.
constexpr uint32_t ConstantBlockBase(uint32_t block) {
  switch (block) {
    case 0: return 0x4000;
    case 1: return 0x4800;
    case 2: return 0x4900;
    case 3: return 0x4908;
    case 4: return 0x2000;
    default: return 0;
  }
}
constexpr uint32_t ConstantRegister(uint32_t word) {
  return ConstantBlockBase((word >> 16) & 0xFF) + (word & 0x7FF);
}

// Comparison of WAIT_REG_MEM and the conditional write: f is the low three bits of the
// packet's first word, x the polled value after its mask. Unsigned.
constexpr bool Compare(uint32_t function, uint32_t x, uint32_t reference) {
  switch (function & 7) {
    case 0: return false;
    case 1: return x < reference;
    case 2: return x <= reference;
    case 3: return x == reference;
    case 4: return x != reference;
    case 5: return x >= reference;
    case 6: return x > reference;
    default: return true;
  }
}

// The value of a dword read in an endian mode (the low two bits of its address word), given the
// dword's bytes as a little-endian u32. The same function maps a value back to the stored
// little-endian u32, since every mode is its own inverse.
constexpr uint32_t SwapForMode(uint32_t littleEndian, uint32_t mode) {
  switch (mode & 3) {
    case 0:
      return littleEndian;
    case 1:
      return ((littleEndian & 0x00FF00FF) << 8) | ((littleEndian >> 8) & 0x00FF00FF);
    case 2:
      return __builtin_bswap32(littleEndian);
    default:
      return (littleEndian << 16) | (littleEndian >> 16);
  }
}

// Type-3 opcodes the command processor gives a meaning.
enum Op : uint32_t {
  kNop = 0x10,
  kRegRmw = 0x21,
  kDrawIndex = 0x22,
  kImLoad = 0x27,
  kImLoadImmediate = 0x2B,
  kSetConstant = 0x2D,
  kLoadConstants = 0x2F,
  kDrawIndexAuto = 0x36,
  kIndirectBuffer = 0x37,
  kWaitRegMem = 0x3C,
  kMemWrite = 0x3D,
  kIndirectBufferPfd = 0x3F,
  kCondWrite = 0x45,
  kSetPredMask = 0x50,
  kSetPredSelect = 0x51,
  kInterrupt = 0x54,
  kSetRegisters = 0x55,
  kEventWrite = 0x58,
  kEventWriteExtent = 0x5A,
  kEventWriteZpd = 0x5B,
  kPredMaskLow = 0x60,
  kPredMaskHigh = 0x61,
  kPredSelectLow = 0x62,
  kPredSelectHigh = 0x63,
  kSwap = 0x64,
};

}  // namespace quab2gpu::pm4
