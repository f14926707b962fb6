// The guest-memory commands' arguments and texts: peek and poke addresses, counts and data, the
// find patterns, their search over one readable region and the replies' hex texts. Free of
// Windows headers: the region tests and the guarded accesses belong to the caller.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "debug_protocol/command_line.h"

namespace quab2gpu {

constexpr uint32_t kMaxPeekBytes = 4096;
constexpr size_t kMaxFindHits = 64;
// find scans the guest space from here to its top.
constexpr uint32_t kFindStart = 0x10000;

// A word read as C's strtoul reads it in the given base (16, or 0 for 0x hexadecimal, leading-0
// octal and decimal) on Windows: optional white space and sign, optional 0x, digits up to the
// first other byte; a value past 32 bits gives 0xFFFFFFFF; a minus sign negates modulo 2^32;
// nothing readable gives 0.
uint32_t ReadUnsigned32(std::string_view word, int base);

struct PeekArguments {
  uint32_t address = 0;
  uint32_t count = 64;  // at most kMaxPeekBytes
};
PeekArguments ParsePeek(ArgStream& args);

struct PokeArguments {
  uint32_t address = 0;
  std::vector<uint8_t> bytes;
};
// false when HEX has an odd number of characters; a pair that is no hex number writes 0.
bool ParsePoke(ArgStream& args, PokeArguments* poke);

// Whether [address, address + length) stays inside its 512 MiB part of the guest space (the
// physical view at 0xA0000000 is one), so no access leaves the view it starts in or the guest
// space. A length of 0 always does.
bool GuestRangeInPart(uint32_t address, uint32_t length);

// Upper-case hexadecimal digits, two per byte.
std::string HexText(const uint8_t* bytes, size_t size);

struct FindPattern {
  const char* name;  // "ascii", "utf16be", "utf16le"
  std::string bytes;
};
// The three patterns of a find text, in search order.
std::array<FindPattern, 3> FindPatterns(std::string_view text);

struct FindHit {
  uint64_t address;  // guest address of the match
  const char* as;    // pattern name
};
// Searches [data, data + size), a region at guest address `regionAddress`, for every
// occurrence of each pattern in turn (overlapping ones too), appending hits until `hits` holds
// kMaxFindHits.
void SearchRegion(const uint8_t* data, size_t size, uint64_t regionAddress,
                  const std::array<FindPattern, 3>& patterns, std::vector<FindHit>& hits);
// The body "hits":[...] of a find reply.
std::string FindHitsBody(const std::vector<FindHit>& hits);

}  // namespace quab2gpu
