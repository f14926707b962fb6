// The emitters' text building: numbers written as printf writes them (every value the fetch
// fields can hold, and the ones that take printf's own path), short copies of every length,
// and writers that grow past their chunk or meet a piece too long for them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "translator/text_writer.h"

namespace quab2gpu {
namespace {

std::string Printf(const char* format, double value) {
  char text[128];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

std::string Fixed(double value, int decimals) {
  char text[48];
  return std::string(text, WriteFixed(text, value, decimals));
}

TEST(TextWriter, FixedPointIsWhatPrintfWrites) {
  std::vector<double> values;
  // The LOD bias field: sixteenths from -4 to 3.9375; the texel offsets: halves from -8 to 7.5.
  for (int k = -64; k < 64; ++k) values.push_back(static_cast<float>(k) / 16.0f);
  for (int k = -16; k < 16; ++k) values.push_back(static_cast<float>(k) * 0.5f);
  // Values no field holds, which printf formats itself.
  const double inf = std::numeric_limits<double>::infinity();
  for (double v : {-0.0, 0.0625, 0.1, -2.675, 1e-7, 123456.5, 3.0e38, -3.0e38, inf, -inf,
                   std::numeric_limits<double>::quiet_NaN(), 1048576.0, 1048577.5, -70000.25})
    values.push_back(v);
  for (double v : values) {
    EXPECT_EQ(Fixed(v, 4), Printf("%.4f", v)) << v;
    EXPECT_EQ(Fixed(v, 1), Printf("%.1f", v)) << v;
    EXPECT_EQ(Fixed(v, 2), Printf("%.2f", v)) << v;
  }
}

TEST(TextWriter, DecimalsOfEveryWidth) {
  for (uint32_t v : {0u, 7u, 10u, 63u, 99u, 100u, 255u, 8388607u, 4294967295u}) {
    char text[10];
    EXPECT_EQ(std::string(text, WriteDecimal(text, v)), std::to_string(v));
  }
}

TEST(TextWriter, ShortCopiesOfEveryLength) {
  std::string source;
  for (int i = 0; i < 64; ++i) source += static_cast<char>('!' + i);
  for (size_t count = 0; count <= 64; ++count) {
    std::string target(80, '.');
    CopyShort(target.data() + 3, source.data(), count);
    EXPECT_EQ(target, std::string(3, '.') + source.substr(0, count) + std::string(77 - count, '.'))
        << count;
  }
}

TEST(TextWriter, GrowsPastItsChunkAndEndsAtTheLastPiece) {
  std::string text = "head:";
  std::string expected = text;
  {
    TextWriter out(text, 8);
    const std::string piece(100, 'x');
    for (uint32_t i = 0; i < 500; ++i) {
      out.Put(piece);
      out.Put(' ');
      out.Decimal(i);
      out.Put(DecimalText{i * 7});
      out.Blanks(3);
      out.Fixed(0.25 * i, 4);
      expected += piece + ' ' + std::to_string(i) + std::to_string(i * 7) + "   " +
                  Printf("%.4f", 0.25 * i);
    }
  }
  EXPECT_EQ(text, expected);

  // Finish ends the writing early; the destructor then leaves the text alone.
  std::string early;
  {
    TextWriter out(early);
    PutAll(out, "a", DecimalText{12}, 'b');
    out.Finish();
    EXPECT_EQ(early, "a12b");
    early += "!";
  }
  EXPECT_EQ(early, "a12b!");
}

TEST(TextWriter, FixedTextDropsWhatDoesNotFit) {
  FixedText text;
  EXPECT_TRUE(text.Empty());
  PutAll(text, "r[", DecimalText{63}, "].x");
  EXPECT_EQ(text.View(), "r[63].x");
  const std::string long60(60, 'y');
  text.Put(long60);
  text.Put('z');
  text.Decimal(123456);
  EXPECT_EQ(text.View(), "r[63].x" + long60.substr(0, 56));
  FixedText copy = text;
  EXPECT_EQ(copy.View(), text.View());
}

}  // namespace
}  // namespace quab2gpu
