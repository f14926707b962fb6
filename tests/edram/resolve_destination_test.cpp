// Where a resolve's copy lands: the column and band decisions as tables over images of the
// test's own, the trace lines' texts, and the drawing-thread entry over the process-wide images
// (textures made small on Wine's device) with its log lines.
#include "edram/resolve_destination.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"
#include "edram/resolved_images.h"
#include "edram/surface_test_device.h"
#include "renderer/renderer.h"
#include "support/live_switch.h"
#include "support/log_text.h"

namespace {

using quab2gpu::DestinationDecision;
using quab2gpu::DestinationImage;
using quab2gpu::DestinationInputs;
using quab2gpu::GuestRect;
using quab2gpu::ResolveCall;

// The low 28 bits are clear, so offsets can be read straight off an address: 360 rows of kRow are
// 360 * 5120 = 0x1C2000, hence the 101C2000 in the trace texts.
constexpr uint32_t kBase = 0x10000000;
constexpr uint32_t kRow = 1280 * 4;        // one row of a 1280-pitch RGBA8 destination
// Tiled memory steps across a surface in blocks of 32 x 32 pixels. x 640 is block 20, and 20 * 32
// * 32 * 4 bytes = 0x14000; at 2 bytes a pixel the same sum gives 0xA000.
constexpr uint32_t kColumn640 = 0x14000;   // tiled offset of x 640 in a 1280-pitch, 4-byte surface
constexpr uint32_t kColumn640Bpp2 = 0xA000;
// The tables count image ages back from this frame, so it must stay larger than the oldest age
// they use, which is 3.
constexpr uint64_t kFrame = 100;

// The pitch takes the low 16 bits and the height the high 16, so a pitch above 65535 would spill
// into the height.
uint32_t DestPitch(uint32_t pitch, uint32_t height) { return pitch | (height << 16); }

// Feeds DecideDestination from a plain list instead of the process-wide map, so a table row
// controls each image field and the serial and needs no lock, device or texture.
class TableImages final : public quab2gpu::DestinationImages {
 public:
  TableImages(std::vector<DestinationImage> images, uint64_t serial)
      : images_(std::move(images)), serial_(serial) {}
  // The first entry with exactly this address wins. An address inside an image is not found here;
  // the decision has to use Walk to find the image that contains a band.
  bool Find(uint32_t address, DestinationImage& out) const override {
    for (const DestinationImage& image : images_) {
      if (image.address == address) {
        out = image;
        return true;
      }
    }
    return false;
  }
  void Walk(const std::function<void(const DestinationImage&)>& visit) const override {
    for (const DestinationImage& image : images_) visit(image);
  }
  // The serial of the last copy. An image whose own serial equals it is the one written last,
  // which is how the band cases settle a tie between two images.
  uint64_t Serial() const override { return serial_; }

 private:
  std::vector<DestinationImage> images_;
  uint64_t serial_;
};

// A recent RGBA8 image with a texture.
DestinationImage Recent(uint32_t address, uint32_t rows, int64_t lastFrame, uint64_t serial,
                        uint32_t width = 1280, uint32_t format = 28, uint32_t bpp = 4) {
  // lastFrame is signed because -1 stands for an image that was never resolved. The fields are
  // filled by position, so this list must follow the member order of DestinationImage.
  return {address, true, width, rows, format, bpp, lastFrame, serial};
}

// A 1280-pitch RGBA8 resolve of `rect` to `base`, `height` rows declared.
DestinationInputs Copy(uint32_t base, GuestRect rect, uint32_t height, int32_t windowX = 0) {
  // Fields not set here keep the defaults of DestinationInputs. The expected offsets rely on bpp
  // and tileBpp defaulting to 4, so a case with other pixel sizes has to set both.
  DestinationInputs in;
  in.rect = rect;
  in.destBase = base;
  in.destPitch = DestPitch(1280, height);
  in.windowX = windowX;
  in.frame = kFrame;
  return in;
}

// The expected decision of one table row, in the order column, offset, key, width, rows, band row,
// label. The label is the reason that the trace line prints, so a right address reached for the
// wrong reason still fails.
struct Want {
  bool column;
  uint32_t columnOffset;
  uint32_t key;
  uint32_t width;
  uint32_t rows;
  uint32_t bandRow;
  const char* label;
  // Last and defaulted, so that the rows can leave it out; just the placed-in-image case spells it
  // true.
  bool placed = false;
};

struct Case {
  const char* what;
  DestinationInputs in;
  std::vector<DestinationImage> images;
  // The serial of the last copy as the decision sees it, independent of the serials stored in the
  // images. A row can thus say that none of its images was written last.
  uint64_t serial;
  Want want;
};

// Runs one table row. The trace names the row in a failure, since all rows share these
// expectations and the line number alone would not tell them apart.
void Check(const Case& c) {
  SCOPED_TRACE(c.what);
  // The temporary image table dies at the end of this statement, while the decision is read
  // afterwards, so a decision must not keep pointers or references into the images it was given.
  const DestinationDecision decision =
      quab2gpu::DecideDestination(c.in, TableImages(c.images, c.serial));
  const quab2gpu::ResolveDestination& d = decision.destination;
  EXPECT_EQ(d.placed, c.want.placed);
  EXPECT_EQ(d.column, c.want.column);
  EXPECT_EQ(d.columnOffset, c.want.columnOffset);
  EXPECT_EQ(d.key, c.want.key);
  EXPECT_EQ(d.width, c.want.width);
  EXPECT_EQ(d.rows, c.want.rows);
  EXPECT_EQ(d.bandRow, c.want.bandRow);
  EXPECT_STREQ(d.columnLabel, c.want.label);
}

// Replaces the switches instead of adding to them, so a caller that wants two must combine them
// itself. The inputs come by value, which leaves a shared base case unchanged for the next row.
DestinationInputs With(DestinationInputs in, uint32_t switches) {
  in.switches = switches;
  return in;
}

// A column is recognised when the rectangle's left edge equals minus the window x offset, is a
// multiple of 32 and lies inside the pitch. Its tiled offset is then taken off the address:
// 0x10014000 - 0x14000 gives kBase, the key of the left column. A resolve that fails a check keeps
// its own address, and the label names the check.
TEST(ResolveDestination, ColumnsByWindowOffsetLandAtTheBaseOfTheLeftColumn) {
  // The address still lies 0x14000 past kBase, but a 2-byte column at x 640 is only 0xA000 in. The
  // key therefore comes out at 0x10014000 - 0xA000 = 0x1000A000 and not at kBase.
  DestinationInputs bpp2 = Copy(kBase + kColumn640, {640, 0, 1280, 720}, 720, -640);
  bpp2.bpp = bpp2.tileBpp = 2;
  DestinationInputs noTileBpp = bpp2;
  noTileBpp.tileBpp = 4;  // MOVRA_NO_TILE_BPP: tiled and row offsets with 4 bytes
  // The rectangle starts at row 100, and the rows above it are taken off the address: 100 * 1280 *
  // 2 with 2-byte rows leaves kBase + 0x3E800, while 4-byte rows take off the full 0x7D000 and
  // leave kBase. The image then needs 100 + 100 = 200 rows.
  DestinationInputs below = Copy(kBase + 100 * 1280 * 4, {0, 100, 1280, 200}, 100);
  below.bpp = below.tileBpp = 2;
  const Case cases[] = {
      {"the left column", Copy(kBase, {0, 0, 640, 720}, 720), {}, 0,
       {false, 0, kBase, 1280, 720, 0, "no (window x offset >= 0)"}},
      {"x 640 at window offset -640", Copy(kBase + kColumn640, {640, 0, 1280, 720}, 720, -640),
       {}, 0, {true, kColumn640, kBase, 1280, 720, 0, "yes"}},
      {"the same column after the left one was resolved",
       Copy(kBase + kColumn640, {640, 0, 1280, 720}, 720, -640), {Recent(kBase, 720, kFrame, 1)},
       1, {true, kColumn640, kBase, 1280, 720, 0, "yes"}},
      {"window offset -600 is no column",
       Copy(kBase + kColumn640, {640, 0, 1280, 720}, 720, -600), {}, 0,
       {false, 0, kBase + kColumn640, 1280, 720, 0, "no (rect left != -window x)"}},
      {"left not 32-aligned", Copy(kBase + 0x100, {650, 0, 1280, 720}, 720, -650), {}, 0,
       {false, 0, kBase + 0x100, 1280, 720, 0, "no (rect left not 32-aligned)"}},
      {"left past the pitch",
       [] {
         // Left edge and window offset agree and 640 is a multiple of 32, so the pitch is the one
         // check left to fail: a 640-pixel pitch has no column at x 640.
         DestinationInputs in = Copy(kBase, {640, 0, 1280, 720}, 720, -640);
         in.destPitch = DestPitch(640, 720);
         return in;
       }(),
       {}, 0, {false, 0, kBase, 640, 720, 0, "no (rect left past the pitch)"}},
      {"MOVRA_NO_COLUMN_TILES",
       With(Copy(kBase + kColumn640, {640, 0, 1280, 720}, 720, -640), quab2gpu::kNoColumnTiles),
       {}, 0, {false, 0, kBase + kColumn640, 1280, 720, 0, "no (MOVRA_NO_COLUMN_TILES)"}},
      {"2 bytes a pixel", bpp2, {}, 0,
       {true, kColumn640Bpp2, kBase + kColumn640 - kColumn640Bpp2, 1280, 720, 0, "yes"}},
      {"2 bytes a pixel with 4-byte tile offsets", noTileBpp, {}, 0,
       {true, kColumn640, kBase, 1280, 720, 0, "yes"}},
      {"rows above the rectangle with 4-byte tile offsets",
       [&] {
         DestinationInputs in = below;
         in.tileBpp = 4;
         return in;
       }(),
       {}, 0, {false, 0, kBase, 1280, 200, 0, "no (window x offset >= 0)"}},
      {"rows above the rectangle with the destination's 2 bytes", below, {}, 0,
       {false, 0, kBase + 100 * 1280 * 2, 1280, 200, 0, "no (window x offset >= 0)"}},
      {"placed in its image",
       With(Copy(kBase + 360 * kRow, {0, 360, 1000, 720}, 720), quab2gpu::kResolveImageBase),
       {}, 0, {false, 0, kBase + 360 * kRow, 1280, 720, 0, "no (placed in image)", true}},
      {"not placed when as wide as the pitch",
       With(Copy(kBase + 360 * kRow, {0, 360, 1280, 720}, 720), quab2gpu::kResolveImageBase),
       {}, 0, {false, 0, kBase, 1280, 1080, 0, "no (window x offset >= 0)"}},
  };
  for (const Case& c : cases) Check(c);
}

// With a window offset of 0 nothing in the registers marks a column, so it must be inferred from
// the address: an image at the address less the column offset has to have a texture, the same
// width and pixel size, and a resolve in this frame or the one before. Each failing row changes
// one of these conditions or a switch.
TEST(ResolveDestination, AColumnByDestinationNeedsARecentImageOfItsWidthAndBytes) {
  // Bands off: x 640 of a 1280-pitch RGBA8 destination lies a whole 16 rows past the base too.
  const uint32_t byDestOnly = quab2gpu::kColumnTileByDest | quab2gpu::kNoResolveBands;
  const DestinationInputs in =
      With(Copy(kBase + kColumn640, {640, 0, 1280, 720}, 720), byDestOnly);
  // Same result as a column by window offset, except for the label, which tells a reader of the
  // trace that the address decided it.
  const Want byDest{true, kColumn640, kBase, 1280, 720, 0, "yes (by dest)"};
  const Want own{false, 0, kBase + kColumn640, 1280, 720, 0, "no (window x offset >= 0)"};
  // Resolved in the current frame with the right size, so the absent texture alone must turn it
  // down.
  DestinationImage noTexture = Recent(kBase, 720, kFrame, 1);
  noTexture.hasTexture = false;
  const Case cases[] = {
      {"resolved last frame", in, {Recent(kBase, 720, kFrame - 1, 1)}, 1, byDest},
      {"resolved two frames ago", in, {Recent(kBase, 720, kFrame - 2, 1)}, 1, own},
      {"never resolved", in, {Recent(kBase, 720, -1, 1)}, 1, own},
      {"no texture", in, {noTexture}, 1, own},
      {"another width", in, {Recent(kBase, 720, kFrame, 1, 1000)}, 1, own},
      {"another bytes per pixel", in, {Recent(kBase, 720, kFrame, 1, 1280, 28, 2)}, 1, own},
      {"switch off", With(in, quab2gpu::kNoResolveBands), {Recent(kBase, 720, kFrame, 1)}, 1,
       own},
      {"MOVRA_NO_COLUMN_TILES", With(in, byDestOnly | quab2gpu::kNoColumnTiles),
       {Recent(kBase, 720, kFrame, 1)}, 1,
       {false, 0, kBase + kColumn640, 1280, 720, 0, "no (MOVRA_NO_COLUMN_TILES)"}},
      {"resolved two frames ago, with bands: a band at row 16",
       With(in, quab2gpu::kColumnTileByDest), {Recent(kBase, 720, kFrame - 2, 1)}, 1,
       {false, 0, kBase, 1280, 720, 16, own.label}},
  };
  for (const Case& c : cases) Check(c);
}

// A band is a resolve whose address lies a whole number of rows inside an existing image:
// (0x101C2000 - 0x10000000) / 5120 = 360. It takes that image's key and rows and records the start
// row. An image may be up to two frames old here, one more than a column by destination allows.
TEST(ResolveDestination, BandsLandInTheRowsOfARecentImage) {
  const uint32_t band = kBase + 360 * kRow;
  // The rectangle starts at row 0, so nothing is taken off the address and the band row depends on
  // the image base alone. The case that starts at row 10 loses the match and gets an image of 10 +
  // 360 = 370 rows.
  const DestinationInputs in = Copy(band, {0, 0, 1280, 360}, 360);
  const Want own{false, 0, band, 1280, 360, 0, "no (window x offset >= 0)"};
  // Two images hold the band's address: at 360 rows of the first and 260 of the second.
  const DestinationImage first = Recent(kBase, 720, kFrame, 4);
  // Starts 100 rows into the first image and has 620 rows, so both end at the same place and both
  // hold the band. The serial passed with the case (5, 4 or 6) then selects the second, the first
  // or neither.
  const DestinationImage second = Recent(kBase + 100 * kRow, 620, kFrame, 5);
  // The band must come out at row 360. Stepping by 4-byte rows would divide the same 360 * 2560
  // bytes by 5120 and land it at row 180.
  DestinationInputs bpp2 = Copy(kBase + 360 * 1280 * 2, {0, 0, 1280, 360}, 360);
  bpp2.bpp = 2;
  bpp2.tileBpp = 4;  // MOVRA_NO_TILE_BPP: the bands still step by the destination's rows
  const Case cases[] = {
      {"360 rows below an image of this frame", in, {Recent(kBase, 720, kFrame, 1)}, 9,
       {false, 0, kBase, 1280, 720, 360, own.label}},
      {"of two frames ago", in, {Recent(kBase, 720, kFrame - 2, 1)}, 9,
       {false, 0, kBase, 1280, 720, 360, own.label}},
      {"of three frames ago", in, {Recent(kBase, 720, kFrame - 3, 1)}, 9, own},
      {"not a whole number of rows past", Copy(band + 4, {0, 0, 1280, 360}, 360),
       {Recent(kBase, 720, kFrame, 1)}, 9, {false, 0, band + 4, 1280, 360, 0, own.label}},
      {"past the image's rows", in, {Recent(kBase, 360, kFrame, 1)}, 9, own},
      {"an image of another width", in, {Recent(kBase, 720, kFrame, 1, 1000)}, 9, own},
      {"an image of another format", in, {Recent(kBase, 720, kFrame, 1, 1280, 10)}, 9, own},
      {"the rectangle starts below row 0", Copy(band, {0, 10, 1280, 360}, 360),
       {Recent(kBase, 720, kFrame, 1)}, 9,
       {false, 0, band - 10 * kRow, 1280, 370, 0, own.label}},
      {"MOVRA_NO_RESOLVE_BANDS", With(in, quab2gpu::kNoResolveBands),
       {Recent(kBase, 720, kFrame, 1)}, 9, own},
      {"two images: the one written by the last copy", in, {first, second}, 5,
       {false, 0, second.address, 1280, 620, 260, own.label}},
      {"two images, the first written last", in, {first, second}, 4,
       {false, 0, kBase, 1280, 720, 360, own.label}},
      {"two images, neither written last", in, {first, second}, 6, own},
      {"2-byte rows with 4-byte tile offsets", bpp2, {Recent(kBase, 720, kFrame, 1, 1280, 28, 2)},
       9, {false, 0, kBase, 1280, 720, 360, own.label}},
  };
  for (const Case& c : cases) Check(c);
}

// The rectangle covers rows 360 to 720, so its address goes back 360 rows to kBase. Adding the
// declared 720 rows to those 360 asks for 1080, although the rectangle ends at 720; an existing
// image that already reaches row 720 keeps its size instead of being made again taller.
TEST(ResolveDestination, AShorterResolveKeepsTheRowsOfItsTallerImage) {
  const DestinationInputs in = Copy(kBase + 360 * kRow, {0, 360, 1280, 720}, 720);
  // The kept image has last frame -1 and serial 0: unlike the column and band rules, this one does
  // not ask how recent the image is, just whether it has a texture and enough rows.
  const Want kept{false, 0, kBase, 1280, 720, 0, "no (window x offset >= 0)"};
  // 360 rows above the rectangle plus 720 declared. The 700-row image falls here because the
  // rectangle's bottom edge, 720, is past its end.
  const Want grown{false, 0, kBase, 1280, 1080, 0, "no (window x offset >= 0)"};
  DestinationImage noTexture = Recent(kBase, 720, kFrame, 1);
  noTexture.hasTexture = false;
  const Case cases[] = {
      {"an image of 720 rows", in, {Recent(kBase, 720, -1, 0)}, 0, kept},
      {"an image too short for the rectangle", in, {Recent(kBase, 700, kFrame, 1)}, 1, grown},
      {"an image without a texture", in, {noTexture}, 1, grown},
      {"no image", in, {}, 0, grown},
      {"MOVRA_NO_HEIGHT_KEEP", With(in, quab2gpu::kNoHeightKeep), {Recent(kBase, 720, kFrame, 1)},
       1, grown},
  };
  for (const Case& c : cases) Check(c);
}

// Without a big pass the width stops at 1280, so a 2560 pitch gives 1280; a big pass of 2560 lets
// it through. Rows are the rectangle's top plus the declared height, held between 1 and 2048: 2000
// + 100 = 2100 becomes 2048, and a zero pitch and height become 1 x 1.
TEST(ResolveDestination, WidthFollowsTheBigPassAndThePitchAndRowsAreBounded) {
  struct Size {
    uint32_t pitch, height, bigPassWidth;
    int32_t top;
    uint32_t width, rows;
  };
  for (const Size& s : {Size{1280, 720, 0, 0, 1280, 720}, Size{1000, 720, 0, 0, 1000, 720},
                        Size{2560, 2560, 2560, 0, 2560, 2048}, Size{2560, 720, 0, 0, 1280, 720},
                        Size{0, 0, 0, 0, 1, 1}, Size{1280, 100, 0, 2000, 1280, 2048}}) {
    SCOPED_TRACE(movratest::Text("pitch %u height %u big %u top %d", s.pitch, s.height,
                                 s.bigPassWidth, s.top));
    DestinationInputs in = Copy(kBase, {0, s.top, 64, s.top + 64}, s.height);
    // Replaces the 1280 pitch that Copy put in, which would otherwise hide the pitch under test.
    in.destPitch = DestPitch(s.pitch, s.height);
    in.bigPassWidth = s.bigPassWidth;
    const DestinationDecision decision = quab2gpu::DecideDestination(in, TableImages({}, 0));
    EXPECT_EQ(decision.destination.width, s.width);
    EXPECT_EQ(decision.destination.rows, s.rows);
  }
}

// A call with a distinct value in nearly every register, so that a trace text that prints the
// wrong field or the wrong order shows up in the comparison.
ResolveCall ColumnCall() {
  ResolveCall call;
  // The high address bits are set on purpose: the column line prints the address without them as
  // 10014000, while the line for a dropped copy prints the register as it stands, B0014000.
  call.destBase = 0xA0000000u | (kBase + kColumn640);
  call.copyControl = 0x00000100;
  call.rect = {640, 0, 1280, 720};
  const float raw[4] = {639.5f, 0.0f, 1280.0f, 720.25f};
  std::copy(raw, raw + 4, call.raw);
  call.passScissor = {0, 0, 1280, 720};
  // The x offset is a 15-bit signed field: 0x7D80 is 32128, and 32128 - 32768 = -640.
  call.windowOffset = 0x7D80;  // x -640
  call.modeControl = 0x00010000;
  call.scissorTl = 0x80000000;
  // Bottom 0x2D0 = 720 in the high half and right 0x500 = 1280 in the low half, which matches the
  // tile 0,0-1280,720 in the texts.
  call.scissorBr = 0x02D00500;
  call.surfaceInfo = 0x00000500;
  call.colorInfo = 0x00000123;
  call.destPitch = DestPitch(1280, 720);
  call.frame = kFrame;
  return call;
}

// The texts are compared whole, since they are what a reader of the log searches for; a change of
// wording has to be made here as well. The line builders return strings and are called here
// without the log.
TEST(ResolveDestination, TheTraceLinesSayWhatWasDecided) {
  ResolveCall call = ColumnCall();
  // The inputs are built by hand beside the call, so rectangle, pitch and window offset must agree
  // with ColumnCall or the text would mix two different resolves.
  DestinationInputs in = Copy(call.destBase, call.rect, 720, -640);
  DestinationDecision decision =
      quab2gpu::DecideDestination(in, TableImages({Recent(kBase, 720, kFrame - 1, 3)}, 3));
  EXPECT_EQ(quab2gpu::ColumnDecisionLine(call, decision),
            "column: resolve to 10014000 control 00000100 rect 640,0-1280,720 (raw "
            "639.5,0-1280,720.25, tile 0,0-1280,720) window offset -640,0 (00007D80) mode cntl "
            "00010000 scissor 80000000 02D00500 surface 00000500 colour 00000123 pitch 1280 "
            "declared 720 bpp 4: column yes, bytes 14000, row base 10000000 -> image 10000000 "
            "1280x720 row 0 (frame 100, image exists, last resolved frame 99)");
  // Without an image the line still has to print a last frame, and -1 stands for none. The rest of
  // the text is covered by the full comparison above.
  decision = quab2gpu::DecideDestination(in, TableImages({}, 0));
  const std::string line = quab2gpu::ColumnDecisionLine(call, decision);
  EXPECT_NE(line.find("(frame 100, image new, last resolved frame -1)"), std::string::npos)
      << line;

  EXPECT_EQ(quab2gpu::OutsideTileLine(call),
            "column: resolve to B0014000 control 00000100 dropped: rect 639.5,0-1280,720.25 "
            "outside the tile 0,0-1280,720 (window offset 00007D80 scissor 80000000 02D00500 mode "
            "cntl 00010000 surface 00000500)");

  // The dropped-blit line takes its image from the call's own destination, which no decision has
  // filled in this test, so it is set by hand.
  call.destination.key = kBase;
  call.destination.width = 1280;
  call.destination.rows = 720;
  EXPECT_EQ(quab2gpu::BlitDroppedLine(call, {640, 0, 1280, 720}, 8192),
            "column: blit to 10000000 dropped: image rect 640,0-1280,720 of 1280x720, "
            "descriptors 8192 of 8192");

  // Bands on the traced frame: one image, two with the last one written, two with neither.
  const uint32_t band = kBase + 360 * kRow;
  const DestinationInputs bandIn = Copy(band, {0, 0, 1280, 360}, 360);
  const DestinationImage first = Recent(kBase, 720, kFrame, 4);
  const DestinationImage second = Recent(kBase + 100 * kRow, 620, kFrame, 5);
  using Lines = std::vector<std::string>;
  EXPECT_EQ(quab2gpu::BandTraceLines(
                bandIn, quab2gpu::DecideDestination(bandIn, TableImages({first}, 4))),
            (Lines{"resolve: 101C2000 is rows 360-720 of the 1280x720 image at 10000000"}));
  // Both images hold the address, at rows 360 and 260. Serial 5 belongs to the second, so the tie
  // is reported first and then rows 260 to 260 + 360 = 620 of that image.
  EXPECT_EQ(quab2gpu::BandTraceLines(
                bandIn, quab2gpu::DecideDestination(bandIn, TableImages({first, second}, 5))),
            (Lines{"resolve: 101C2000 is a row of 2 recent images: the band goes to the one "
                   "resolved last",
                   "resolve: 101C2000 is rows 260-620 of the 1280x620 image at 1007D000"}));
  EXPECT_EQ(quab2gpu::BandTraceLines(
                bandIn, quab2gpu::DecideDestination(bandIn, TableImages({first, second}, 6))),
            (Lines{"resolve: 101C2000 is a row of 2 recent images: ambiguous, kept as an image "
                   "of its own"}));
  // A decision that found no band must add no line to the trace.
  EXPECT_EQ(quab2gpu::BandTraceLines(in, decision), Lines{});
}

// The entry over the process-wide images and the thread's registers.
class ResolveDestinationEntry : public ::testing::Test {
 protected:
  // The device has to exist before MakeImage creates textures. The output size and a plain 1280
  // pass give each test a known starting state, so a big pass set by one test does not widen the
  // next.
  void SetUp() override {
    movratest::SurfaceTestDevice::Get();
    quab2gpu::StoreOutputSize(1280, 720);
    thread_.Pass(1280, 0, 0, 0);
  }

  // A recent 1280 x `rows` RGBA8 image at `address` with its texture, written by a copy.
  void MakeImage(uint32_t address, uint32_t rows) {
    // Held from the lookup to the last field, because the reference points into the shared map and
    // the serial counter is shared too.
    std::lock_guard<std::mutex> hold(quab2gpu::ResolvedImageLock);
    quab2gpu::ResolvedImage& image = quab2gpu::GetResolvedImage(address);
    quab2gpu::CreateResolveTarget(image, 1280, rows, 1280, rows, 28);
    image.lastResolvedFrame = static_cast<int64_t>(kFrame);
    // Raising the counter and storing the result makes this image the one written last, as a real
    // copy would; of two images made in a row, the second holds the newest serial.
    image.serial = ++quab2gpu::ResolveSerial();
  }

  // The entry reads the process-wide images, so the caller holds their lock around it. The mutex
  // is not recursive: a test must not hold it when it calls this.
  void Decide(ResolveCall& call) {
    std::lock_guard<std::mutex> hold(quab2gpu::ResolvedImageLock);
    quab2gpu::DecideResolveDestination(thread_.context, call);
  }

  movratest::SurfaceTestThread thread_;
};

// Decides the same call twice, untraced and then traced, to show that the trace adds lines to the
// log. The images stay in the process-wide map, so the tests of this fixture use addresses well
// apart from one another.
TEST_F(ResolveDestinationEntry, ABandOfAnImageInTheMapIsLoggedOnTheTracedFrame) {
  constexpr uint32_t kImage = 0x0A000000;
  MakeImage(0x09000000, 720);  // an image before it in the map's order that holds no band
  MakeImage(kImage, 720);
  ResolveCall call;
  call.destBase = kImage + 360 * kRow;
  call.destPitch = DestPitch(1280, 360);
  call.rect = {0, 0, 1280, 360};
  call.surfaceInfo = 1280;
  call.frame = kFrame;

  size_t mark = movratest::LogMark();
  Decide(call);
  EXPECT_EQ(call.destination.key, kImage);
  EXPECT_EQ(call.destination.rows, 720u);
  EXPECT_EQ(call.destination.bandRow, 360u);
  // The call is not traced yet, so the band is found and nothing is written.
  EXPECT_EQ(movratest::LinesSince(mark, "resolve: "), std::vector<std::string>{});
  EXPECT_EQ(movratest::LinesSince(mark, "column: "), std::vector<std::string>{});

  movratest::LiveSwitchOn trace("MOVRA_TRACE_COLUMN_TILES");
  call.traced = true;
  // A new mark, so that the lines counted below belong to the second decision alone.
  mark = movratest::LogMark();
  Decide(call);
  EXPECT_EQ(movratest::LinesSince(mark, "resolve: "),
            std::vector<std::string>{
                "resolve: 0A1C2000 is rows 360-720 of the 1280x720 image at 0A000000"});
  const std::vector<std::string> column = movratest::LinesSince(mark, "column: ");
  ASSERT_EQ(column.size(), 1u);
  // Just the part that depends on the decision is searched for; the register values before it are
  // covered by the comparison of the whole text. The rectangle starts at row 0, so the row base
  // equals the resolve's address.
  EXPECT_NE(column[0].find(": column no (window x offset >= 0), bytes 0, row base 0A1C2000 -> "
                           "image 0A000000 1280x720 row 360 (frame 100, image exists, last "
                           "resolved frame 100)"),
            std::string::npos)
      << column[0];

  // The empty and dropped copies.
  mark = movratest::LogMark();
  quab2gpu::TraceResolveOutsideTile(call);
  quab2gpu::TraceResolveBlitDropped(call, {0, 360, 1280, 720}, 8192);
  const std::vector<std::string> dropped = movratest::LinesSince(mark, "column: ");
  ASSERT_EQ(dropped.size(), 2u);
  // Comparing with the line builders shows that the trace functions log the built text unchanged,
  // one line for each dropped copy.
  EXPECT_EQ(dropped[0], quab2gpu::OutsideTileLine(call));
  EXPECT_EQ(dropped[1], quab2gpu::BlitDroppedLine(call, {0, 360, 1280, 720}, 8192));
}

// The pitch of 1950 includes padding, while the image should get the 1920 pixels that the pass
// draws. The declared 2560 rows are cut to 2048, as in the table test of the bounds.
TEST_F(ResolveDestinationEntry, TheWidthComesFromTheThreadsBigPass) {
  thread_.Pass(1950, 0, 0, 0);  // a big pass of 1950 x 64 / 65 = 1920
  ResolveCall call;
  call.destBase = 0x0B000000;
  call.destPitch = DestPitch(1950, 2560);
  call.rect = {0, 0, 1920, 1920};
  call.surfaceInfo = 1950;
  Decide(call);
  EXPECT_EQ(call.destination.key, 0x0B000000u);
  EXPECT_EQ(call.destination.width, 1920u);
  EXPECT_EQ(call.destination.rows, 2048u);
}

}  // namespace
