/*
 * Checks the RefPack decoder against hand-written streams, one long overlapping copy and
 * literal-only streams of many lengths. ExpandRefPack reports whether a stream expands to exactly
 * the size its header claims; DecodeRefPack gives the expanded bytes, or the input unchanged when
 * it does not.
 */
#include "formats/refpack.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/formats_samples.h"

namespace {

using namespace quab2gpu;
using movratest::formats::Bytes;
using movratest::formats::RefPackLiterals;

Bytes B(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}
Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

struct RefPackCase {
  const char* name;
  Bytes input;
  bool complete;
  std::string expanded;  // when complete
};

std::vector<RefPackCase> Cases() {
  // A plain header is 0x10, 0xFB and a three-byte big-endian expanded size. Command 0x01 0x00
  // takes one literal, then copies 3 bytes from distance 1: x becomes xxxx. 0xE0 gives 4 literals
  // and 0xFC to 0xFF end the stream with 0 to 3. 0x80 0x00 0x03 copies 4 bytes from distance 3 +
  // 1, and 0xC0 0x00 0x03 0x00 copies 5 from the same distance.
  return {
      {"end command with three literals", B({0x10, 0xFB, 0, 0, 3, 0xFF, 'a', 'b', 'c'}), true,
       "abc"},
      {"the same stream claiming four bytes", B({0x10, 0xFB, 0, 0, 4, 0xFF, 'a', 'b', 'c'}),
       false, ""},
      {"copy of distance 1 repeats the literal", B({0x10, 0xFB, 0, 0, 4, 0x01, 0x00, 'x', 0xFC}),
       true, "xxxx"},
      {"three-byte copy command", B({0x10, 0xFB, 0, 0, 8, 0xE0, 'a', 'b', 'c', 'd', 0x80, 0x00, 3}),
       true, "abcdabcd"},
      {"four-byte copy command",
       B({0x10, 0xFB, 0, 0, 9, 0xE0, 'a', 'b', 'c', 'd', 0xC0, 0x00, 3, 0x00, 0xFC}), true,
       "abcdabcda"},
      {"input ends on a command boundary", B({0x10, 0xFB, 0, 0, 4, 0xE0, 'w', 'x', 'y', 'z'}),
       true, "wxyz"},
      {"bytes after the end command are not read",
       B({0x10, 0xFB, 0, 0, 1, 0xFD, 'q', 0xE5, 0x01}), true, "q"},
      {"compressed-size field first (flags bit 0)",
       B({0x11, 0xFB, 9, 9, 9, 0, 0, 3, 0xFF, 'a', 'b', 'c'}), true, "abc"},
      {"four-byte sizes (flags bit 7)", B({0x90, 0xFB, 0, 0, 0, 3, 0xFF, 'a', 'b', 'c'}), true,
       "abc"},
      {"flags bits 5 and 6 are not tested", B({0x70, 0xFB, 0, 0, 3, 0xFF, 'a', 'b', 'c'}), true,
       "abc"},
      {"flags bits 1 to 4 other than 8", B({0x12, 0xFB, 0, 0, 3, 0xFF, 'a', 'b', 'c'}), false, ""},
      {"second byte not 0xFB", B({0x10, 0xFA, 0, 0, 3, 0xFF, 'a', 'b', 'c'}), false, ""},
      {"four bytes are too short", B({0x10, 0xFB, 0, 0}), false, ""},
      {"header longer than the input", B({0x91, 0xFB, 0, 0, 0}), false, ""},
      {"expanded size 0", B({0x10, 0xFB, 0, 0, 0, 0xFC}), false, ""},
      {"expanded size over 64 MiB", B({0x90, 0xFB, 0x04, 0, 0, 1, 0xFD, 'a'}), false, ""},
      {"more claimed than the commands can give",
       B({0x10, 0xFB, 0x01, 0x00, 0x00, 0xE0, 'a', 'b', 'c', 'd', 0xCF, 0x00, 0x00, 0xFF, 0xFC}),
       false, ""},
      {"copy reaches before the output", B({0x10, 0xFB, 0, 0, 4, 0x01, 0x01, 'x', 0xFC}), false,
       ""},
      {"copy grows past the expanded size", B({0x10, 0xFB, 0, 0, 3, 0x01, 0x00, 'x', 0xFC}),
       false, ""},
      {"literals grow past the expanded size", B({0x10, 0xFB, 0, 0, 2, 0xFF, 'a', 'b', 'c'}),
       false, ""},
      {"command bytes cut off", B({0x10, 0xFB, 0, 0, 4, 0xE0, 'a', 'b', 'c', 'd', 0x80, 0x00}),
       false, ""},
      {"literals cut off", B({0x10, 0xFB, 0, 0, 8, 0xE1, 'a', 'b', 'c'}), false, ""},
      {"stream ends short of the expanded size", B({0x10, 0xFB, 0, 0, 9, 0xE0, 'a', 'b', 'c', 'd'}),
       false, ""},
  };
}

TEST(RefPack, CompleteStreamsExpandOthersComeBackRaw) {
  for (const RefPackCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> out;
    EXPECT_EQ(ExpandRefPack(c.input, &out), c.complete);
    const std::vector<uint8_t> decoded = DecodeRefPack(c.input);
    if (c.complete)
      EXPECT_EQ(decoded, Text(c.expanded));
    else
      EXPECT_EQ(decoded, c.input);
  }
}

// The claimed size 0x0406 is 1030. In 0xCE the low two bits give 2 literals and bits 2 and 3 add
// 0x300 to the length, so the copy is 0x300 + 0xFF + 5 = 1028 bytes. It is longer than its
// distance and must go byte by byte, reading what it has just written.
TEST(RefPack, LongOverlappingCopiesRepeatTheirSource) {
  // "ab", then a four-byte command copying 1028 bytes from distance 2 (the longest such copy).
  Bytes input = B({0x10, 0xFB, 0x00, 0x04, 0x06, 0xCE, 0x00, 0x01, 0xFF, 'a', 'b', 0xFC});
  std::vector<uint8_t> out;
  ASSERT_TRUE(ExpandRefPack(input, &out));
  ASSERT_EQ(out.size(), 1030u);
  for (size_t k = 0; k < out.size(); ++k) ASSERT_EQ(out[k], k % 2 == 0 ? 'a' : 'b') << k;
}

// Starts at 1 because an expanded size of 0 is refused. Literal commands give multiples of 4 up to
// 112 bytes and the end command the last 0 to 3, so these lengths meet every remainder and need
// several commands. A refused stream would come back with its header and fail the comparison.
TEST(RefPack, LiteralStreamsOfEverySmallLengthRoundTrip) {
  // The fixed seed gives the same bytes on each run, so a failing length can be repeated.
  std::mt19937 random(11);
  for (size_t length = 1; length <= 300; ++length) {
    Bytes bytes(length);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    EXPECT_EQ(DecodeRefPack(RefPackLiterals(bytes)), bytes) << length;
  }
}

}  // namespace
