// The write-back's conversion into guest memory against bytes worked out by hand: the guest's
// tiled layout, its endian modes, the red-blue swap, the box and point filters, the depth
// encodings, the 16-bit fixed formats as the resolve wrote them, and the edges of guest memory
// (the top of the physical view, a page that cannot be written). Over a physical view of the
// real size whose pages each case commits as it needs.
#include "edram/guest_writeback.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/host_table.h"
#include "support/live_switch.h"
#include "support/log_text.h"
#include "xenos/color_pack.h"
#include "xenos/texture_format.h"

namespace quab2gpu {
namespace {

using movratest::LinesSince;
using movratest::LogMark;

constexpr uint64_t kViewBytes = 0x20000000;
constexpr uint32_t kImage = 0x00100000;  // guest physical address of the cases' image
constexpr uint32_t kImageBytes = 0x10000;
constexpr uint8_t kUntouched = 0xEE;

uint8_t* View() {
  static uint8_t* view =
      static_cast<uint8_t*>(VirtualAlloc(nullptr, kViewBytes, MEM_RESERVE, PAGE_NOACCESS));
  return view;
}

void Commit(uint32_t offset, uint32_t bytes) {
  ASSERT_NE(VirtualAlloc(View() + offset, bytes, MEM_COMMIT, PAGE_READWRITE), nullptr);
  std::memset(View() + offset, kUntouched, bytes);
}

// Pixels of the read-back picture: bytes a texel (4 for RGBA8 and depth, 8 for RGBA16F), rows
// of `pitch` bytes (a multiple of 256, as a placed copy lays them out).
struct Source {
  uint32_t format = 28;
  uint32_t width = 1;
  uint32_t height = 1;
  uint32_t pitch = 256;
  std::vector<uint8_t> bytes;
  Source(uint32_t f, uint32_t w, uint32_t h) : format(f), width(w), height(h) {
    pitch = (w * (f == 10 ? 8 : 4) + 255) & ~255u;
    bytes.assign(size_t{pitch} * h, 0);
  }
  uint8_t* At(uint32_t x, uint32_t y) {
    return bytes.data() + size_t{y} * pitch + size_t{x} * (format == 10 ? 8 : 4);
  }
  void Rgba8(uint32_t x, uint32_t y, uint32_t rgbaLittle) { std::memcpy(At(x, y), &rgbaLittle, 4); }
  void Halves(uint32_t x, uint32_t y, uint16_t r, uint16_t g, uint16_t b, uint16_t a) {
    const uint16_t h[4] = {r, g, b, a};
    std::memcpy(At(x, y), h, 8);
  }
  void Depth(uint32_t x, uint32_t y, float d) { std::memcpy(At(x, y), &d, 4); }
};

// destInfo: endian bits 0-2, format bits 7-12, number format bits 13-15, swap bit 24.
constexpr uint32_t DestInfo(uint32_t format, uint32_t endian = 0, bool swap = false,
                            uint32_t numberFormat = 0) {
  return endian | format << 7 | numberFormat << 13 | (swap ? 1u << 24 : 0);
}

class GuestWriteback : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallHost(Host{.guestBase = View() - 0xA0000000u});
    Commit(kImage, kImageBytes);
  }
  void TearDown() override { VirtualFree(View() + kImage, kImageBytes, MEM_DECOMMIT); }

  static std::vector<uint8_t> Guest(uint32_t offset, uint32_t bytes) {
    return std::vector<uint8_t>(View() + kImage + offset, View() + kImage + offset + bytes);
  }
  // The bytes changed in the first `bytes` of the image, as (offset, value) pairs.
  static std::vector<std::pair<uint32_t, uint8_t>> Changed(uint32_t bytes = 4096) {
    std::vector<std::pair<uint32_t, uint8_t>> changed;
    for (uint32_t i = 0; i < bytes; ++i)
      if (View()[kImage + i] != kUntouched) changed.push_back({i, View()[kImage + i]});
    return changed;
  }
};

using Bytes = std::vector<std::pair<uint32_t, uint8_t>>;

Bytes At(uint32_t offset, std::initializer_list<uint8_t> values) {
  Bytes out;
  for (uint8_t v : values) out.push_back({offset++, v});
  return out;
}
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  std::sort(a.begin(), a.end());
  return a;
}

// One pixel (11 22 33 44 as R G B A) into 8_8_8_8 at (0, 0), in every endian mode: the bytes of
// each 16-, 32-, 64- or 128-bit unit reversed, or the 16-bit halves exchanged.
TEST_F(GuestWriteback, EveryEndianModePlacesThePixelsBytes) {
  const struct {
    uint32_t endian;
    Bytes expected;
  } cases[] = {
      {0, At(0, {0x11, 0x22, 0x33, 0x44})},  {1, At(0, {0x22, 0x11, 0x44, 0x33})},
      {2, At(0, {0x44, 0x33, 0x22, 0x11})},  {3, At(0, {0x33, 0x44, 0x11, 0x22})},
      {4, At(4, {0x44, 0x33, 0x22, 0x11})},  {5, At(12, {0x44, 0x33, 0x22, 0x11})},
      {6, At(0, {0x11, 0x22, 0x33, 0x44})},
  };
  for (const auto& c : cases) {
    for (uint32_t scale : {1u, 2u}) {  // one to one, and 2 x 2 texels of the same colour
      SCOPED_TRACE("endian " + std::to_string(c.endian) + " scale " + std::to_string(scale));
      std::memset(View() + kImage, kUntouched, 64);
      Source source(28, scale, scale);
      for (uint32_t y = 0; y < scale; ++y)
        for (uint32_t x = 0; x < scale; ++x) source.Rgba8(x, y, 0x44332211);
      WritebackToGuest(source.bytes.data(), source.pitch, 28, scale, scale, kImage, 32,
                       DestInfo(6, c.endian), 0, 0, 0, 1, 0, 1);
      EXPECT_EQ(Changed(64), c.expected);
    }
  }
}

// The guest layout is tiled with a pitch of the width rounded up to 32: pixels (x, y) of a
// 4-byte format at 0 (0, 0), 4 (1, 0), 16 (0, 1), 20 (1, 1), 32 (4, 0), 64 (8, 0), 256 (0, 2).
TEST_F(GuestWriteback, PixelsLandAtTheirTiledOffsets) {
  Source source(28, 9, 3);
  const struct {
    uint32_t x, y, offset;
  } pixels[] = {{0, 0, 0}, {1, 0, 4}, {0, 1, 16}, {1, 1, 20}, {4, 0, 32}, {8, 0, 64}, {0, 2, 256}};
  for (const auto& p : pixels) source.Rgba8(p.x, p.y, 0x01010101u * (p.offset / 4 + 1));
  WritebackToGuest(source.bytes.data(), source.pitch, 28, 9, 3, kImage, 20, DestInfo(6), 0, 0, 0, 9,
                   0, 3);
  for (const auto& p : pixels) {
    const uint8_t v = static_cast<uint8_t>(p.offset / 4 + 1);
    EXPECT_EQ(Guest(p.offset, 4), std::vector<uint8_t>(4, v)) << p.x << "," << p.y;
  }
  // Every pixel of the 9 x 3 rectangle was written: 27 of them, nothing else.
  EXPECT_EQ(Changed().size(), 27u * 4);
}

// Red and blue exchanged with bit 24; an RGBA16F picture is converted to the destination
// format; 8-bit and 2-byte formats pack their own layouts.
TEST_F(GuestWriteback, ColourConversions) {
  const struct {
    const char* name;
    uint32_t sourceFormat;
    uint16_t halves[4];   // RGBA16F texel
    uint32_t rgba8;       // or RGBA8 texel
    uint32_t destInfo;
    Bytes expected;
  } cases[] = {
      {"swap", 28, {}, 0x44332211, DestInfo(6, 0, true), At(0, {0x33, 0x22, 0x11, 0x44})},
      {"swap, endian 2", 28, {}, 0x44332211, DestInfo(6, 2, true),
       At(0, {0x44, 0x11, 0x22, 0x33})},
      {"half to 8888", 10, {0x3C00, 0x3800, 0x0000, 0x3C00}, 0, DestInfo(6),
       At(0, {0xFF, 0x80, 0x00, 0xFF})},
      {"half to 565", 10, {0x3C00, 0x3C00, 0x3C00, 0}, 0, DestInfo(4), At(0, {0xFF, 0xFF})},
      {"8 to k_8", 28, {}, 0x000000FF, DestInfo(2), At(0, {0xFF})},
      {"half to 16_16_FLOAT", 10, {0x3C00, 0xC000, 0, 0}, 0, DestInfo(31),
       At(0, {0x00, 0x3C, 0x00, 0xC0})},
      {"half to 32_FLOAT, endian 2", 10, {0x3C00, 0, 0, 0}, 0, DestInfo(36, 2),
       At(0, {0x3F, 0x80, 0x00, 0x00})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(View() + kImage, kUntouched, 64);
    Source source(c.sourceFormat, 1, 1);
    if (c.sourceFormat == 10)
      source.Halves(0, 0, c.halves[0], c.halves[1], c.halves[2], c.halves[3]);
    else
      source.Rgba8(0, 0, c.rgba8);
    WritebackToGuest(source.bytes.data(), source.pitch, c.sourceFormat, 1, 1, kImage, 32,
                     c.destInfo, 0, 0, 0, 1, 0, 1);
    EXPECT_EQ(Changed(64), c.expected);
  }
}

// The 16-bit fixed formats come back as the resolve wrote them: integers in the unsigned or
// signed 16-bit range, not unorm fractions of one.
TEST_F(GuestWriteback, SixteenBitFixedFormatsKeepTheResolvesIntegers) {
  const struct {
    const char* name;
    uint16_t halves[4];
    uint32_t destInfo;
    Bytes expected;
  } cases[] = {
      // 1000 and 2 (0x03E8, 0x0002) into 16_16, unsigned.
      {"16_16 unsigned", {0x63D0, 0x4000, 0, 0}, DestInfo(25), At(0, {0xE8, 0x03, 0x02, 0x00})},
      // -3 as 0xFFFD, signed (number format 1); 0.4 rounds to 0.
      {"16 signed", {0xC200, 0, 0, 0}, DestInfo(24, 0, false, 1), At(0, {0xFD, 0xFF})},
      {"16_16 signed, 0.4", {0x3666, 0xC200, 0, 0}, DestInfo(25, 0, false, 1),
       At(0, {0x00, 0x00, 0xFD, 0xFF})},
      // Unsigned keeps negative values at 0; 65504 (the largest half) stays.
      {"16_16 unsigned clamps", {0xC200, 0x7BFF, 0, 0}, DestInfo(25),
       At(0, {0x00, 0x00, 0xE0, 0xFF})},
      // 16_16_16_16: two words, B and A in the second; endian 2 swaps inside each.
      {"16_16_16_16 endian 2", {0x3C00, 0x4000, 0x4200, 0x4400}, DestInfo(26, 2),
       At(0, {0x00, 0x02, 0x00, 0x01, 0x00, 0x04, 0x00, 0x03})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(View() + kImage, kUntouched, 64);
    Source source(10, 1, 1);
    source.Halves(0, 0, c.halves[0], c.halves[1], c.halves[2], c.halves[3]);
    WritebackToGuest(source.bytes.data(), source.pitch, 10, 1, 1, kImage, 32, c.destInfo, 0, 0, 0,
                     1, 0, 1);
    EXPECT_EQ(Changed(64), c.expected);
  }
}

// A 4X-scaled picture (2 x 2 host texels a guest pixel) is averaged by the box filter; the
// point filter takes the texel at the pixel's centre, (1, 1).
TEST_F(GuestWriteback, BoxAveragesTwoByTwoAndPointTakesTheCentre) {
  Source source(28, 2, 2);
  source.Rgba8(0, 0, 0x00000000);
  source.Rgba8(1, 0, 0xFF080402);
  source.Rgba8(0, 1, 0xFF100804);
  source.Rgba8(1, 1, 0xFF180C06);
  WritebackToGuest(source.bytes.data(), source.pitch, 28, 2, 2, kImage, 32, DestInfo(6), 0, 0, 0,
                   1, 0, 1);
  // (0 + 2 + 4 + 6) / 4 = 3, 6, 12; alpha 765 / 4 = 191.25.
  EXPECT_EQ(Changed(64), At(0, {0x03, 0x06, 0x0C, 0xBF}));

  std::memset(View() + kImage, kUntouched, 64);
  {
    movratest::LiveSwitchOn point("MOVRA_WRITEBACK_POINT");
    WritebackToGuest(source.bytes.data(), source.pitch, 28, 2, 2, kImage, 32, DestInfo(6), 0, 0,
                     0, 1, 0, 1);
  }
  EXPECT_EQ(Changed(64), At(0, {0x06, 0x0C, 0x18, 0xFF}));

  // An average half way between two values rounds up, as the unorm packing's + 0.5 does.
  std::memset(View() + kImage, kUntouched, 64);
  Source pair(28, 2, 1);
  pair.Rgba8(0, 0, 0x00000000);
  pair.Rgba8(1, 0, 0x01030501);
  WritebackToGuest(pair.bytes.data(), pair.pitch, 28, 2, 1, kImage, 32, DestInfo(6), 0, 0, 0, 1,
                   0, 1);
  EXPECT_EQ(Changed(64), At(0, {0x01, 0x03, 0x02, 0x01}));
}

// The whole-number box of 8_8_8_8 texels against the general form (an RGBA16F picture of the
// same colours) on random pictures 2, 3 and 4 times the destination's size: the same bytes but
// where an average lies half way, which the float sums may round down.
TEST_F(GuestWriteback, TheWholeNumberBoxAgreesWithTheGeneralForm) {
  std::mt19937 random(11);
  const uint32_t width = 64, rows = 16;
  for (uint32_t scale : {2u, 3u, 4u}) {
    SCOPED_TRACE("scale " + std::to_string(scale));
    Source rgba8(28, scale * width, scale * rows);
    Source half(10, scale * width, scale * rows);
    for (uint32_t y = 0; y < scale * rows; ++y)
      for (uint32_t x = 0; x < scale * width; ++x) {
        const uint32_t texel = random();
        rgba8.Rgba8(x, y, texel);
        uint16_t h[4];
        for (int c = 0; c < 4; ++c) {
          const float rgba[4] = {((texel >> (8 * c)) & 0xFF) / 255.0f, 0, 0, 0};
          uint8_t packed[16];
          PackColor(30, rgba, packed);
          h[c] = static_cast<uint16_t>(packed[0] | packed[1] << 8);
        }
        half.Halves(x, y, h[0], h[1], h[2], h[3]);
      }
    const uint32_t bytes = 8192;
    WritebackToGuest(rgba8.bytes.data(), rgba8.pitch, 28, scale * width, scale * rows, kImage,
                     width, DestInfo(6, 2, true), 0, 0, 0, width, 0, rows);
    const std::vector<uint8_t> whole = Guest(0, bytes);
    WritebackToGuest(half.bytes.data(), half.pitch, 10, scale * width, scale * rows, kImage,
                     width, DestInfo(6, 2, true), 0, 0, 0, width, 0, rows);
    const std::vector<uint8_t> general = Guest(0, bytes);
    for (uint32_t i = 0; i < bytes; ++i)
      ASSERT_LE(std::abs(int{whole[i]} - int{general[i]}), 1) << i;
  }
}

// Depth: a 32-bit word a pixel with the stencil byte 0, point sampled, never swapped; unorm-24
// unless the surface is 20e4 float, where 1.0 is 0xF0000000 and 0.5 0xE0000000.
TEST_F(GuestWriteback, DepthInTheSurfacesOwnFormat) {
  const struct {
    float depth;
    uint8_t depthFormat;
    uint32_t endian;
    Bytes expected;
  } cases[] = {
      {1.0f, kWritebackDepthFloat20e4, 0, At(0, {0x00, 0x00, 0x00, 0xF0})},
      {0.5f, kWritebackDepthFloat20e4, 0, At(0, {0x00, 0x00, 0x00, 0xE0})},
      {1.0f, kWritebackDepthFloat20e4, 2, At(0, {0xF0, 0x00, 0x00, 0x00})},
      {2.0f, kWritebackDepthFloat20e4, 0, At(0, {0x00, 0x00, 0x00, 0xF0})},
      {1.0f, kWritebackDepthUnorm24, 0, At(0, {0x00, 0xFF, 0xFF, 0xFF})},
      {0.5f, kWritebackDepthUnorm24, 0, At(0, {0x00, 0x00, 0x00, 0x80})},
      {-1.0f, kWritebackDepthUnorm24, 0, At(0, {0x00, 0x00, 0x00, 0x00})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.depth) + " format " + std::to_string(c.depthFormat));
    std::memset(View() + kImage, kUntouched, 64);
    Source source(41, 2, 2);
    for (uint32_t y = 0; y < 2; ++y)
      for (uint32_t x = 0; x < 2; ++x) source.Depth(x, y, x == 1 && y == 1 ? c.depth : 0.25f);
    // The swap bit and a colour format in destInfo do not reach depth.
    WritebackToGuest(source.bytes.data(), source.pitch, 41, 2, 2, kImage, 32,
                     DestInfo(19, c.endian, true), 1, c.depthFormat, 0, 1, 0, 1);
    EXPECT_EQ(Changed(64), c.expected);
  }
  EXPECT_EQ(EncodeWritebackDepth(1.0f / 65536, kWritebackDepthFloat20e4), (1u << 20) >> 2 << 8)
      << "below 2^-14: exponent 0, mantissa d x 2^34";
  EXPECT_EQ(WritebackDepthFormatOf(0x10000), kWritebackDepthFloat20e4);
  EXPECT_EQ(WritebackDepthFormatOf(0xFFFEFFFF), kWritebackDepthUnorm24);
}

TEST_F(GuestWriteback, NothingForFormatsThePackerRefusesOrAnEmptyRectangle) {
  Source source(28, 1, 1);
  source.Rgba8(0, 0, 0x44332211);
  const struct {
    const char* name;
    uint32_t destInfo;
    uint32_t x0, x1, y0, y1;
  } cases[] = {
      {"format 19", DestInfo(19), 0, 1, 0, 1},
      {"format 35", DestInfo(35), 0, 1, 0, 1},
      {"no columns", DestInfo(6), 1, 1, 0, 1},
      {"no rows", DestInfo(6), 0, 1, 2, 1},
      {"past the width", DestInfo(6), 32, 40, 0, 1},
  };
  for (const auto& c : cases) {
    WritebackToGuest(source.bytes.data(), source.pitch, 28, 1, 1, kImage, 32, c.destInfo, 0, 0,
                     c.x0, c.x1, c.y0, c.y1);
    EXPECT_TRUE(Changed().empty()) << c.name;
  }
}

// The direct form for one-to-one 8_8_8_8 texels against the general one (an RGBA16F picture of
// the same colours, which converts exactly), on random pictures, rectangles, modes and swaps.
TEST_F(GuestWriteback, TheDirectFormWritesWhatTheGeneralOneWrites) {
  std::mt19937 random(7);
  for (int round = 0; round < 40; ++round) {
    const uint32_t width = 32 + random() % 80;
    const uint32_t x0 = random() % 20, y0 = random() % 10;
    const uint32_t x1 = x0 + 1 + random() % (width - x0);
    const uint32_t y1 = y0 + 1 + random() % 40;
    const uint32_t destInfo = DestInfo(random() % 2 ? 6 : 14, random() % 6, random() % 2);
    Source rgba8(28, x1 - x0, y1 - y0);
    Source half(10, x1 - x0, y1 - y0);
    for (uint32_t y = 0; y < y1 - y0; ++y)
      for (uint32_t x = 0; x < x1 - x0; ++x) {
        const uint32_t texel = random();
        rgba8.Rgba8(x, y, texel);
        uint16_t h[4];
        for (int c = 0; c < 4; ++c) {
          // The half nearest to byte / 255.
          const float value = ((texel >> (8 * c)) & 0xFF) / 255.0f;
          uint8_t packed[16];
          const float rgba[4] = {value, 0, 0, 0};
          PackColor(30, rgba, packed);
          h[c] = static_cast<uint16_t>(packed[0] | packed[1] << 8);
        }
        half.Halves(x, y, h[0], h[1], h[2], h[3]);
      }
    const uint32_t bytes = 64 * 1024;
    WritebackToGuest(rgba8.bytes.data(), rgba8.pitch, 28, x1 - x0, y1 - y0, kImage, width,
                     destInfo, 0, 0, x0, x1, y0, y1);
    const std::vector<uint8_t> direct = Guest(0, bytes);
    std::memset(View() + kImage, kUntouched, bytes);
    WritebackToGuest(half.bytes.data(), half.pitch, 10, x1 - x0, y1 - y0, kImage, width, destInfo,
                     0, 0, x0, x1, y0, y1);
    ASSERT_EQ(Guest(0, bytes), direct) << "round " << round;
    std::memset(View() + kImage, kUntouched, bytes);
  }
}

// An image named near the top of the physical view writes what fits below the top and says
// so once; a page it cannot write ends the write there, and the caller goes on.
TEST_F(GuestWriteback, TheTopOfThePhysicalViewAndUnwritablePages) {
  const uint32_t topPage = static_cast<uint32_t>(kViewBytes - 0x10000);
  Commit(topPage, 0x10000);
  const uint32_t address = static_cast<uint32_t>(kViewBytes - 64);  // 64 bytes of room
  Source source(28, 32, 4);
  for (uint32_t y = 0; y < 4; ++y)
    for (uint32_t x = 0; x < 32; ++x) source.Rgba8(x, y, 0xA0A0A0A0);
  const uint64_t clampedBefore = WritebackClampedCount();
  const uint64_t faultsBefore = WritebackFaultCount();
  const size_t mark = LogMark();
  WritebackToGuest(source.bytes.data(), source.pitch, 28, 32, 4, address | 0xE0000000, 32,
                   DestInfo(6), 0, 0, 0, 32, 0, 4);
  EXPECT_EQ(WritebackClampedCount(), clampedBefore + 1);
  EXPECT_EQ(WritebackFaultCount(), faultsBefore) << "nothing was written past the view";
  // The 64 bytes below the top: pixels (0-3, 0) and (0-3, 1) at 0-15 and 16-31, (4-7, 0) and
  // (4-7, 1) at 32-63.
  const std::vector<uint8_t> top(View() + address, View() + kViewBytes);
  EXPECT_EQ(top, std::vector<uint8_t>(64, 0xA0));
  const std::vector<std::string> lines = LinesSince(mark, "resolve: write-back to 1FFFFFC0");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "resolve: write-back to 1FFFFFC0 (32x4) runs past the top of guest memory; only what "
            "fits was written");
  VirtualFree(View() + topPage, 0x10000, MEM_DECOMMIT);

  // A read-only page under the image.
  DWORD old = 0;
  ASSERT_TRUE(VirtualProtect(View() + kImage, kImageBytes, PAGE_READONLY, &old));
  WritebackToGuest(source.bytes.data(), source.pitch, 28, 32, 4, kImage, 32, DestInfo(6), 0, 0, 0,
                   32, 0, 4);
  EXPECT_EQ(WritebackFaultCount(), faultsBefore + 1);
  ASSERT_TRUE(VirtualProtect(View() + kImage, kImageBytes, PAGE_READWRITE, &old));
  EXPECT_TRUE(Changed().empty());
}

}  // namespace
}  // namespace quab2gpu
