// One run of the texture code over an arbitrary fetch constant and source bytes, shared by the
// fuzzing target, its seeds and the test that replays the inputs that once broke it.
//
// Input layout: byte 0 holds the switches, byte 1 a mip level and choices, bytes 2 to 25 the six
// fetch-constant words (little-endian, host order), bytes 26 and 27 stored packed-tail offsets
// (0 to 255);
// the rest is the texture's source bytes, the only bytes the decoders may read.
//   byte 0 bits 0-6: TextureSwitches in declaration order; bit 7: sizes cut to 64 texels a side
//   byte 1 bits 0-3: the level RebaseToMip is asked for; bit 4: packedX/packedY come from bytes
//   26 and 27; bits 5-6: the untiling's row pitch beyond a row, in 16-byte steps; bit 7: levels
//   of more than a million texels are decoded too
// Every function of xenos/texture_fetch.h, texture_format.h and texture_decode.h runs on the
// fetch (the decoders also on its rebased level); a broken promise comes back as a text, and a
// read or write out of range is the sanitizers' to catch.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace movratest {

constexpr size_t kTextureFuzzHeader = 28;
constexpr uint8_t kTextureFuzzSmall = 0x80;
constexpr uint8_t kTextureFuzzStoredOffsets = 0x10;
constexpr uint8_t kTextureFuzzLarge = 0x80;

// The input for a fetch constant, its source bytes and the two control bytes.
std::vector<uint8_t> TextureFuzzInput(uint8_t switches, uint8_t control, const uint32_t words[6],
                                      const std::vector<uint8_t>& source, uint8_t packedX = 0,
                                      uint8_t packedY = 0);

// Runs one input; empty when every promise held.
std::string RunTextureInput(const uint8_t* data, size_t size);

// Inputs that reach every format, layout and correction, as (name, input).
std::vector<std::pair<std::string, std::vector<uint8_t>>> TextureFuzzSeeds();

}  // namespace movratest
