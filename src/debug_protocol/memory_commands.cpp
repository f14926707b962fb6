/*
 * Parses the arguments of memory commands, checks address ranges, and searches memory for text in
 * three encodings. ParsePeek and ParsePoke draw words from an ArgStream and convert them with
 * ReadUnsigned32. For a search, FindPatterns builds the byte patterns, SearchRegion adds matches
 * from one region to a shared hit list, and FindHitsBody formats that list as a JSON field.
 */
#include "debug_protocol/memory_commands.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <functional>

namespace quab2gpu {
namespace {

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

// Reads like C's strtoul with a 32-bit result: leading white space, a sign and a base prefix are
// accepted, and reading stops at the first character that is no digit of the base. A word without
// digits gives 0.
uint32_t ReadUnsigned32(std::string_view word, int base) {
  size_t i = 0;
  while (i < word.size() && IsSpace(word[i])) ++i;
  bool negative = false;
  if (i < word.size() && (word[i] == '+' || word[i] == '-')) negative = word[i++] == '-';
  // The prefix counts only when a hexadecimal digit follows it. A bare "0x" is therefore read as
  // the digit 0, with the x ending the number.
  const bool hexPrefix = i + 2 < word.size() && word[i] == '0' &&
                         (word[i + 1] == 'x' || word[i + 1] == 'X') &&
                         DigitValue(word[i + 2]) < 16;
  if (base == 0) {
    if (hexPrefix) {
      base = 16;
    } else if (i < word.size() && word[i] == '0') {
      base = 8;
    } else {
      base = 10;
    }
  }
  if (base == 16 && hexPrefix) i += 2;
  uint64_t value = 0;
  bool any = false;
  for (; i < word.size() && DigitValue(word[i]) < base; ++i) {
    any = true;
    value = value * base + DigitValue(word[i]);
    // Returning at once keeps the 64-bit value from overflowing on long input. The sign is not
    // applied to a saturated result.
    if (value > 0xFFFFFFFFull) return 0xFFFFFFFFu;
  }
  if (!any) return 0;
  const uint32_t result = static_cast<uint32_t>(value);
  // Negation wraps modulo 2^32, so "-1" gives 0xFFFFFFFF.
  return negative ? 0u - result : result;
}

PeekArguments ParsePeek(ArgStream& args) {
  PeekArguments peek;
  peek.address = ReadUnsigned32(args.Word(), 16);
  const std::string_view count = args.Word();
  // Base 0 lets the prefix choose: "16", "0x10" and "020" all mean sixteen. A missing count leaves
  // the default of PeekArguments in place.
  if (!count.empty()) peek.count = std::min(ReadUnsigned32(count, 0), kMaxPeekBytes);
  return peek;
}

bool ParsePoke(ArgStream& args, PokeArguments* poke) {
  poke->address = ReadUnsigned32(args.Word(), 16);
  const std::string_view hex = args.Word();
  poke->bytes.clear();
  // Two digits make one byte, so an odd count is refused. By then the address is already stored
  // and the bytes are cleared; a missing word passes with no bytes.
  if (hex.size() % 2 != 0) return false;
  poke->bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2)
    poke->bytes.push_back(static_cast<uint8_t>(ReadUnsigned32(hex.substr(i, 2), 16)));
  return true;
}

bool GuestRangeInPart(uint32_t address, uint32_t length) {
  // Address space is divided into parts of 0x20000000 bytes: for address 0x80001000 the part ends
  // at 0xA0000000. A range may end exactly there. The sums are 64-bit because the last part ends
  // at 0x100000000, which would wrap to 0 in 32 bits.
  const uint64_t partEnd = (static_cast<uint64_t>(address) & ~0x1FFFFFFFull) + 0x20000000ull;
  return static_cast<uint64_t>(address) + length <= partEnd;
}

std::string HexText(const uint8_t* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return out;
}

std::array<FindPattern, 3> FindPatterns(std::string_view text) {
  std::array<FindPattern, 3> patterns{{{"ascii", std::string(text)}, {"utf16be", {}},
                                       {"utf16le", {}}}};
  // Each byte is paired with a zero byte, so "A" becomes 00 41 in big-endian order and 41 00 in
  // little-endian order.
  for (char c : text) {
    patterns[1].bytes += '\0';
    patterns[1].bytes += c;
    patterns[2].bytes += c;
    patterns[2].bytes += '\0';
  }
  return patterns;
}

void SearchRegion(const uint8_t* data, size_t size, uint64_t regionAddress,
                  const std::array<FindPattern, 3>& patterns, std::vector<FindHit>& hits) {
  const char* begin = reinterpret_cast<const char*>(data);
  const char* end = begin + size;
  for (const FindPattern& pattern : patterns) {
    // An empty pattern would match at every position and fill the hit list.
    if (pattern.bytes.empty() || pattern.bytes.size() > size) continue;
    const std::boyer_moore_horspool_searcher searcher(pattern.bytes.begin(), pattern.bytes.end());
    // The limit covers the whole list, including hits from earlier patterns and regions, so an
    // early pattern can use up the room of later ones.
    for (const char* at = begin; hits.size() < kMaxFindHits;) {
      const char* match = std::search(at, end, searcher);
      if (match == end) break;
      hits.push_back({regionAddress + static_cast<uint64_t>(match - begin), pattern.name});
      // Advancing by one byte keeps overlapping matches: "aa" in "aaa" is found at offsets 0 and
      // 1.
      at = match + 1;
    }
  }
}

std::string FindHitsBody(const std::vector<FindHit>& hits) {
  std::string body = "\"hits\":[";
  char item[64];
  for (size_t i = 0; i < hits.size(); ++i) {
    std::snprintf(item, sizeof item, "%s{\"address\":\"%08llX\",\"as\":\"%s\"}", i ? "," : "",
                  static_cast<unsigned long long>(hits[i].address), hits[i].as);
    body += item;
  }
  body += ']';
  return body;
}

}  // namespace quab2gpu
