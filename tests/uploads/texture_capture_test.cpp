// The texture capture of a traced frame: the index lines byte for byte, the PNG read back to the
// decoder's pixels, the raw guest bytes and their 16 MiB cap, a new traced frame, unreadable
// guest memory, a folder that cannot be made or emptied, and names kept inside the folder.
#include "uploads/texture_capture.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "command_processor/texture_fetch_registers.h"
#include "common/guest_memory.h"
#include "edram/resolved_images.h"
#include "renderer/frame_counters.h"
#include "renderer/frame_end.h"
#include "support/log_text.h"
#include "support/physical_view.h"
#include "support/read_only_folder.h"
#include "support/temp_files.h"
#include "uploads/texture_uploads.h"
#include "xenos/texture_decode.h"
#include "xenos/texture_format.h"

namespace {

using namespace quab2gpu;
namespace fs = std::filesystem;

using movratest::PhysicalView;

// Log and index lines print this address as 10000000; a read of guest memory there fails.
constexpr uint32_t kUnreadableAddress = movratest::kUnreadablePhysical;
// Four 3-bit selectors, lowest first, each naming its own channel: 0, 1, 2, 3. The index prints
// the result in hex, which is why every expected line carries "sw688".
constexpr uint32_t kIdentitySwizzle = 0 | (1 << 3) | (2 << 6) | (3 << 9);  // 0x688

const std::string kHeader =
    "draw slot address format size pitch tiled swizzle: status [image]\n";
// Line one of textures.txt, followed by kHeader. The tests compare the whole file, so a change to
// either text in the writer has to be made here too.
std::string FrameLine(uint64_t frame) {
  return "frame " + std::to_string(frame) +
         " (draw numbers are those of the 'draw #N' lines in out/play.log)\n";
}

// Fields are in the order the positional initializers of the status test rely on: address, format,
// width, height, depth, dimension, tiled, pitch, fetchType. Moving one silently changes those
// cases.
struct Shape {
  uint32_t address;
  uint32_t format;
  uint32_t width, height, depth = 1;
  uint32_t dimension = kTexture2D;
  bool tiled = false;
  // A pitch of 1 is printed as "pitch 32" in the index; 0 is printed as 0.
  uint32_t pitch = 0;  // in 32 texels
  uint32_t fetchType = kFetchConstantTexture;
};

// Packs a Shape into the fetch constant's words by hand, so the tests control each bit the capture
// reads. Words not assigned stay zero.
TextureFetch Fetch(const Shape& s) {
  TextureFetch f{};
  // The pitch starts at bit 22 and the tiled flag is bit 31, so a pitch of 512 or more would run
  // into the flag.
  f.words[0] = s.fetchType | (s.pitch << 22) | (s.tiled ? 0x80000000u : 0u);
  // Address and format share this word, so the address must have its low bits clear; the tests use
  // multiples of 0x1000.
  f.words[1] = s.address | s.format;
  // Sizes are stored minus one. A volume has 11 bits each for width and height, so 2048 (stored as
  // 2047) is the largest that fits; other dimensions, cube maps included, have 13 bits each and no
  // depth. An 8 x 4 texture gives 7 | (3 << 13) = 0x6007.
  f.words[2] = s.dimension == kTexture3D
                   ? (s.width - 1) | ((s.height - 1) << 11) | ((s.depth - 1) << 22)
                   : (s.width - 1) | ((s.height - 1) << 13);
  f.words[3] = kIdentitySwizzle << 1;
  f.words[5] = s.dimension << 9;
  f.packedX = -1;
  f.packedY = 0;
  return f;
}

// Fills `bytes` guest bytes at `address` with a pattern that differs per address and case.
void FillGuest(uint32_t address, size_t bytes, uint32_t seed) {
  uint8_t* p = PhysicalView() + address;
  // Since 13 is odd, i * 13 takes all 256 byte values before it repeats; adding i >> 8 shifts each
  // further run of 256 by one. Byte 0 is seed and byte 256 is seed + 1, so data read from a wrong
  // offset shows up.
  for (size_t i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(i * 13 + seed + (i >> 8));
}

std::string GuestBytes(uint32_t address, size_t bytes) {
  // The explicit length matters: the pattern contains zero bytes, which would end a plain C string
  // early.
  return std::string(reinterpret_cast<const char*>(PhysicalView() + address), bytes);
}

uint64_t GuestSize(const TextureFetch& fetch) {
  // Takes the switches in force at the call, the same ones Decoded passes on, so size and pixels
  // follow one set of rules.
  return TextureByteSize(fetch, CurrentTextureSwitches());
}

// What the decoder makes of the guest bytes: what the PNG must hold.
std::vector<uint8_t> Decoded(const TextureFetch& fetch) {
  std::vector<uint8_t> out;
  const uint32_t physical = fetch.physicalAddress();
  // The size passed is what remains of the committed view after the address, so the address must
  // lie below kPhysicalViewCommitted. EXPECT is used because a gtest ASSERT needs a void function;
  // after a failure the caller still gets whatever is in out.
  EXPECT_TRUE(DecodeTextureAt(fetch, PhysicalView() + physical,
                              movratest::kPhysicalViewCommitted - physical, out,
                              CurrentTextureSwitches()));
  return out;
}

uint32_t Big32(const std::string& s, size_t at) {
  // Each char goes through uint8_t first, since a signed char such as '\x89' would extend its sign
  // over the higher bytes. The bytes 00 00 00 0D give 13. The caller makes sure that at + 3 is
  // inside the string.
  return (uint32_t{static_cast<uint8_t>(s[at])} << 24) |
         (uint32_t{static_cast<uint8_t>(s[at + 1])} << 16) |
         (uint32_t{static_cast<uint8_t>(s[at + 2])} << 8) | static_cast<uint8_t>(s[at + 3]);
}

// A reader of RGBA8 PNG files made of stored deflate blocks with filter 0 on every row (what the
// writer makes): the pixels, or empty with `problem` set.
struct Picture {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> pixels;
  std::string problem;
};

// Works in three passes: walk the chunks and join the IDAT data, unwrap the stored deflate blocks,
// then drop the filter byte of each row. The first problem that stops a pass is returned, and
// pixels stay empty unless the size check has passed.
Picture ReadStoredPng(const std::string& file) {
  Picture p;
  // Exactly eight chars with no terminator, so the comparison below has to be given the length.
  static const char kSignature[8] = {'\x89', 'P', 'N', 'G', '\r', '\n', '\x1A', '\n'};
  if (file.size() < 8 || file.compare(0, 8, kSignature, 8) != 0) {
    p.problem = "signature";
    return p;
  }
  std::string stream;
  // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC: 12 bytes even when it
  // holds no data.
  for (size_t at = 8; at + 12 <= file.size();) {
    const uint32_t length = Big32(file, at);
    // The loop condition keeps this subtraction from wrapping. A chunk cut short ends the walk,
    // and the checks below judge what was gathered until then.
    if (file.size() - at - 12 < length) break;
    const std::string type = file.substr(at + 4, 4);
    if (type == "IHDR" && length == 13) {
      p.width = Big32(file, at + 8);
      p.height = Big32(file, at + 12);
      // The chunk's data starts at at + 8, with width and height in its first 8 bytes. Next come
      // the bit depth (8) and the colour type (6, RGB with alpha).
      if (file[at + 16] != 8 || file[at + 17] != 6) p.problem = "not RGBA8";
    }
    // One picture may be split over several IDAT chunks; they form a single zlib stream, so they
    // are joined before any of it is read.
    if (type == "IDAT") stream += file.substr(at + 8, length);
    at += 12 + length;
  }
  if (!p.problem.empty()) return p;
  std::string raw;
  // Skips the two-byte zlib header in front of the first deflate block.
  size_t pos = 2;
  for (;;) {
    // A stored block opens with five bytes: flags, a 2-byte length and its complement. Bit 0 of
    // the flags marks the last block and the rest must be 0 for a stored one. An empty stream also
    // ends here, as 0 < 2 + 5.
    if (stream.size() < pos + 5 || (static_cast<uint8_t>(stream[pos]) >> 1) != 0) {
      p.problem = "stored block";
      return p;
    }
    const bool final = (stream[pos] & 1) != 0;
    // Deflate lengths are little-endian, unlike the PNG chunk lengths that Big32 reads.
    const uint32_t length = static_cast<uint8_t>(stream[pos + 1]) |
                            (uint32_t{static_cast<uint8_t>(stream[pos + 2])} << 8);
    raw += stream.substr(pos + 5, length);
    pos += 5 + length;
    // Leaving at the final block keeps the zlib checksum behind it from being taken for another
    // block.
    if (final) break;
  }
  // One filter byte plus 4 bytes per pixel: a picture 8 wide has rows of 33 bytes, and 4 such rows
  // make 132.
  const size_t row = size_t{p.width} * 4 + 1;
  // The row loop indexes raw without further checks, so the size has to match exactly before it
  // runs.
  if (raw.size() != row * p.height) {
    p.problem = "image size";
    return p;
  }
  for (uint32_t y = 0; y < p.height; ++y) {
    if (raw[y * row] != 0) {
      p.problem = "filter";
      return p;
    }
    p.pixels.insert(p.pixels.end(), raw.begin() + y * row + 1, raw.begin() + (y + 1) * row);
  }
  return p;
}

// The error_code overloads turn a missing folder into an empty list instead of an exception.
// Folders themselves are not listed, so an empty "tex" or "mem" goes unnoticed by the tests that
// compare this list.
std::vector<std::string> FilesUnder(const fs::path& folder) {
  std::vector<std::string> files;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error))
    if (it->is_regular_file()) files.push_back(fs::relative(it->path(), folder).generic_string());
  // Directory order is unspecified; sorting lets the tests compare against a fixed list.
  std::sort(files.begin(), files.end());
  return files;
}

std::string Png(const fs::path& folder, const char* stem) {
  // generic_string gives forward slashes on Windows too, the form in which the index prints paths.
  return (folder / "tex" / (std::string(stem) + ".png")).generic_string();
}

// Leaves cube, native, resolvedImage and reason at their defaults; tests that need them set them
// on the result.
TextureCaptureSlot Slot(uint64_t frame, uint32_t draw, const TextureFetch& fetch, uint32_t slot,
                        bool bound, uint32_t descriptor) {
  TextureCaptureSlot s;
  s.frame = frame;
  s.drawNumber = draw;
  s.fetch = fetch;
  s.slot = slot;
  s.bound = bound;
  s.descriptor = descriptor;
  return s;
}

class TextureCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on to write
    // through a null view.
    ASSERT_NE(PhysicalView(), nullptr);
    SetGuestBase(movratest::PhysicalViewGuestBase());
  }
};

TEST_F(TextureCaptureTest, OneLineAPictureAndTheGuestBytesPerTexture) {
  const fs::path folder = movratest::TempFolder("capture_files") / "capture";
  // A linear 8888 texture of 8 x 4 in rows of 32 texels, and a tiled 565 one of 16 x 16.
  const TextureFetch linear = Fetch({.address = 0x00100000, .format = kFormat8888, .width = 8,
                                     .height = 4, .pitch = 1});
  const TextureFetch tiled = Fetch({.address = 0x00101000, .format = kFormat565, .width = 16,
                                    .height = 16, .tiled = true});
  // Rows are counted at the pitch, not the width: 4 rows of 32 texels of 4 bytes are 512 bytes,
  // though only 8 texels of each row are seen.
  ASSERT_EQ(GuestSize(linear), 4u * 32 * 4);
  // Tiled data is padded to 32 x 32 texels, so the 16 x 16 texture takes 2048 bytes.
  ASSERT_EQ(GuestSize(tiled), 32u * 32 * 2);
  FillGuest(0x00100000, 0x2000, 1);

  TextureCapture capture(folder);
  // Lines logged before this mark are left out, so the log checks see this test's captures only.
  const size_t mark = movratest::LogMark();
  // Three draws sample the same two textures; the second slot never gets a texture.
  for (uint32_t draw : {3u, 5u, 9u}) {
    capture.Capture(Slot(41, draw, linear, 2, true, 7));
    TextureCaptureSlot white = Slot(41, draw, tiled, 4, false, 0);
    // Only draw 3 gives a reason. The index keeps the line of the first draw that used the
    // texture, so it shows this text, while the empty reasons of draws 5 and 9 come out as
    // "unknown" in the log.
    white.reason = draw == 3 ? "ring full (type 2 dim 1 format 5)" : "";
    capture.Capture(white);
  }

  EXPECT_EQ(movratest::FileBytes(folder / "textures.txt"),
            FrameLine(41) + kHeader +
                "3 t2 00100000 8888 8x4 pitch 32 linear sw688: bound, bindless 7 " +
                Png(folder, "00100000_8888_8x4") + "\n" +
                "3 t4 00101000 565 16x16 pitch 0 tiled sw688: WHITE FALLBACK: ring full (type 2 "
                "dim 1 format 5) " +
                Png(folder, "00101000_565_16x16") + "\n");
  // The index has one line per texture, but the white-fallback message is logged again for each
  // draw.
  EXPECT_EQ(movratest::LinesSince(mark, "    texture "),
            (std::vector<std::string>{
                "    texture t4 00101000 565 16x16 is not bound: the draw samples white (ring "
                "full (type 2 dim 1 format 5))",
                "    texture t4 00101000 565 16x16 is not bound: the draw samples white (unknown)",
                "    texture t4 00101000 565 16x16 is not bound: the draw samples white "
                "(unknown)"}));
  EXPECT_TRUE(movratest::LinesSince(mark, "capture:").empty());

  EXPECT_EQ(FilesUnder(folder),
            (std::vector<std::string>{"mem/00100000_8888_8x4.bin", "mem/00101000_565_16x16.bin",
                                      "tex/00100000_8888_8x4.png", "tex/00101000_565_16x16.png",
                                      "textures.txt"}));
  for (const TextureFetch& fetch : {linear, tiled}) {
    const std::string stem = CaptureStem(fetch);
    const Picture picture = ReadStoredPng(movratest::FileBytes(folder / "tex" / (stem + ".png")));
    ASSERT_EQ(picture.problem, "") << stem;
    EXPECT_EQ(picture.width, fetch.widthMinusOne() + 1) << stem;
    EXPECT_EQ(picture.height, fetch.heightMinusOne() + 1) << stem;
    // Compared inside EXPECT_TRUE so that a mismatch names the stem instead of printing both byte
    // arrays.
    EXPECT_TRUE(picture.pixels == Decoded(fetch)) << stem;
    EXPECT_TRUE(movratest::FileBytes(folder / "mem" / (stem + ".bin")) ==
                GuestBytes(fetch.physicalAddress(), GuestSize(fetch)))
        << stem;
  }
}

// The status and image columns by the kind of slot, each in a capture of its own.
TEST_F(TextureCaptureTest, StatusAndImageByKindOfSlot) {
  struct Case {
    const char* name;
    Shape shape;
    bool cube, bound, native, resolvedImage;
    uint32_t descriptor;
    const char* reason;
    std::string tail;  // the line after "sw688: ", "%s" standing for the picture's path
    bool png, bin;
  };
  // The DXT5 case sets resolvedImage yet expects a normal bound line with files. The unbound case
  // passes a null reason, which must read as "unknown" just like an empty one. The last case has
  // fetch type 0 and so yields no files at all.
  const Case cases[] = {
      {"native DXT1", {0x00110000, kFormatDxt1, 32, 32, 1, kTexture2D, true}, false, true, true,
       false, 9, "", "bound (compressed on the GPU), bindless 9 %s", true, true},
      {"cube map", {0x00120000, kFormat8888, 16, 16, 1, kTextureCube, true}, true, true, false,
       false, 1, "", "bound, bindless 1 (cube map) ", false, false},
      {"resolved image", {0x00130000, kFormat8888, 64, 32, 1, kTexture2D, true}, false, true,
       false, true, 3, "", "a resolved render target (out/res) ", false, false},
      {"an image behind a DXT5 fetch counts for nothing",
       {0x00140000, kFormatDxt5, 16, 16, 1, kTexture2D, true}, false, true, false, true, 4, "",
       "bound, bindless 4 %s", true, true},
      {"unbound without a reason", {0x00150000, kFormat8, 32, 8, 1, kTexture2D, true}, false,
       false, false, false, 0, nullptr, "WHITE FALLBACK: unknown %s", true, true},
      {"volume: the guest bytes only", {0x00160000, kFormat8888, 8, 8, 2, kTexture3D, true},
       false, true, false, false, 5, "", "bound, bindless 5 ", false, true},
      {"no texture constant",
       {0x00170000, kFormat8888, 8, 8, 1, kTexture2D, false, 0, 0}, false, false, false, false,
       0, "", "WHITE FALLBACK: unknown ", false, false},
  };
  const fs::path root = movratest::TempFolder("capture_kinds");
  // 0x70000 bytes from 0x00110000 reach to 0x0017FFFF, covering the seven addresses, which lie
  // 0x10000 apart.
  FillGuest(0x00110000, 0x70000, 7);
  uint32_t index = 0;
  for (const Case& c : cases) {
    const fs::path folder = root / std::to_string(index++);
    const TextureFetch fetch = Fetch(c.shape);
    TextureCapture capture(folder);
    TextureCaptureSlot slot = Slot(12, 1, fetch, 0, c.bound, c.descriptor);
    slot.cube = c.cube;
    slot.native = c.native;
    slot.resolvedImage = c.resolvedImage;
    slot.reason = c.reason;
    capture.Capture(slot);

    const std::string stem = CaptureStem(fetch);
    std::string tail = c.tail;
    // Only rows that expect a picture contain "%s". The others end in the space after the status,
    // because the index writes that space even when the image column is empty.
    if (const size_t at = tail.find("%s"); at != std::string::npos)
      tail.replace(at, 2, Png(folder, stem.c_str()));
    char head[128];
    // Built from the packed fetch rather than from the Shape, with the format folded first as the
    // name is looked up by the folded value.
    std::snprintf(head, sizeof head, "1 t0 %08X %s %ux%u pitch 0 %s sw688: ",
                  fetch.baseAddress(), TextureFormatName(FoldTextureFormat(fetch.format())),
                  fetch.widthMinusOne() + 1, fetch.heightMinusOne() + 1,
                  c.shape.tiled ? "tiled" : "linear");
    EXPECT_EQ(movratest::FileBytes(folder / "textures.txt"),
              FrameLine(12) + kHeader + head + tail + "\n")
        << c.name;
    // Checks absence as well as presence: a file written for a cube map or a resolved image fails
    // the test too.
    EXPECT_EQ(fs::exists(folder / "tex" / (stem + ".png")), c.png) << c.name;
    EXPECT_EQ(fs::exists(folder / "mem" / (stem + ".bin")), c.bin) << c.name;
    if (c.bin) {
      EXPECT_TRUE(movratest::FileBytes(folder / "mem" / (stem + ".bin")) ==
                  GuestBytes(fetch.physicalAddress(), GuestSize(fetch)))
          << c.name;
    }
  }
}

TEST_F(TextureCaptureTest, ANewTracedFrameStartsAFreshIndexAndEmptiesTheMemoryFolder) {
  const fs::path folder = movratest::TempFolder("capture_frames") / "capture";
  const TextureFetch first = Fetch({.address = 0x00180000, .format = kFormat8888, .width = 8,
                                    .height = 8, .tiled = true});
  const TextureFetch second = Fetch({.address = 0x00181000, .format = kFormat88, .width = 16,
                                     .height = 4, .tiled = true});
  FillGuest(0x00180000, 0x8000, 3);
  TextureCapture capture(folder);
  capture.Capture(Slot(100, 1, first, 0, true, 2));
  // Nothing tells the capture that frame 100 has ended; the new frame number in the slot is the
  // only sign. It must restart the index and drop mem/00181000_88_16x4.bin, which this frame never
  // samples.
  capture.Capture(Slot(100, 2, second, 1, true, 3));
  // The next traced frame: the first texture again (a new seen set), at another draw.
  capture.Capture(Slot(103, 6, first, 5, true, 8));

  EXPECT_EQ(movratest::FileBytes(folder / "textures.txt"),
            FrameLine(103) + kHeader + "6 t5 00180000 8888 8x8 pitch 0 tiled sw688: bound, " +
                "bindless 8 " + Png(folder, "00180000_8888_8x8") + "\n");
  // Pictures of earlier captures stay; the guest bytes are those of this frame only.
  EXPECT_EQ(FilesUnder(folder),
            (std::vector<std::string>{"mem/00180000_8888_8x8.bin", "tex/00180000_8888_8x8.png",
                                      "tex/00181000_88_16x4.png", "textures.txt"}));
}

TEST_F(TextureCaptureTest, TheRawFileHoldsAtMost16MiB) {
  const fs::path folder = movratest::TempFolder("capture_large") / "capture";
  // 2048 x 2048 texels of 4 bytes, its depth padded to 4: 64 MiB in guest memory.
  const TextureFetch volume = Fetch({.address = 0x00200000, .format = kFormat8888,
                                     .width = 2048, .height = 2048, .depth = 1,
                                     .dimension = kTexture3D, .tiled = true});
  // One slice is 2048 * 2048 * 4 bytes = 16 MiB, and padding the depth to 4 makes 64 MiB. A single
  // slice would only just reach the cap, so a volume is used to go past it.
  ASSERT_EQ(GuestSize(volume), 64ull << 20);
  // Only the part that may reach the file is filled, since the comparison below covers no more.
  FillGuest(0x00200000, 16u << 20, 5);
  TextureCapture capture(folder);
  capture.Capture(Slot(3, 1, volume, 0, true, 4));
  const std::string raw = movratest::FileBytes(folder / "mem" / "00200000_8888_2048x2048.bin");
  EXPECT_EQ(raw.size(), 16u << 20);
  EXPECT_TRUE(raw == GuestBytes(0x00200000, 16u << 20));
}

TEST_F(TextureCaptureTest, UnreadableGuestMemoryGivesLinesAndNoFiles) {
  const fs::path folder = movratest::TempFolder("capture_unreadable") / "capture";
  const TextureFetch fetch = Fetch({.address = kUnreadableAddress, .format = kFormat8888,
                                    .width = 8, .height = 8, .tiled = true});
  TextureCapture capture(folder);
  const size_t mark = movratest::LogMark();
  capture.Capture(Slot(5, 2, fetch, 3, true, 6));
  // Picture and raw file are tried separately, so one unreadable texture gives two messages.
  EXPECT_EQ(movratest::LinesSince(mark, "capture:"),
            (std::vector<std::string>{
                "capture: 10000000 8888 8x8: guest memory unreadable, no picture",
                "capture: 10000000 8888: guest memory unreadable, no raw file"}));
  // The slot still counts as bound: the status tells what the draw sampled, and only the image
  // column is left empty.
  EXPECT_EQ(movratest::FileBytes(folder / "textures.txt"),
            FrameLine(5) + kHeader + "2 t3 10000000 8888 8x8 pitch 0 tiled sw688: bound, " +
                "bindless 6 \n");
  EXPECT_EQ(FilesUnder(folder), (std::vector<std::string>{"textures.txt"}));
}

TEST_F(TextureCaptureTest, AFolderThatCannotBeMadeIsOneLineAndNoCapture) {
  const fs::path root = movratest::TempFolder("capture_blocked");
  // A file stands where the capture's folder must go.
  std::ofstream(root / "blocker") << "x";
  const fs::path folder = root / "blocker" / "capture";
  const TextureFetch bound = Fetch({.address = 0x00190000, .format = kFormat8888, .width = 8,
                                    .height = 8, .tiled = true});
  const TextureFetch white = Fetch({.address = 0x00191000, .format = kFormat8888, .width = 8,
                                    .height = 8, .tiled = true});
  TextureCapture capture(folder);
  const size_t mark = movratest::LogMark();
  // All three calls belong to frame 20. The first fails to make the folder and later ones must not
  // try or log again, hence the single "capture:" line expected below.
  EXPECT_NO_THROW({
    capture.Capture(Slot(20, 1, bound, 0, true, 2));
    capture.Capture(Slot(20, 1, white, 1, false, 0));
    capture.Capture(Slot(20, 2, bound, 0, true, 2));
  });
  const std::vector<std::string> lines = movratest::LinesSince(mark, "capture:");
  ASSERT_EQ(lines.size(), 1u);
  // The text inside the parentheses is left unchecked, so only the start and the end of the
  // message are compared.
  const std::string expected =
      "capture: cannot make " + (folder / "tex").generic_string() + " (";
  EXPECT_EQ(lines[0].rfind(expected, 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("): frame 20 is not captured"), std::string::npos) << lines[0];
  // The white-fallback line is the draw's, not the capture's: it stays.
  EXPECT_EQ(movratest::LinesSince(mark, "    texture ").size(), 1u);
  EXPECT_FALSE(capture.active());
  EXPECT_EQ(FilesUnder(root), (std::vector<std::string>{"blocker"}));
  EXPECT_EQ(movratest::FileBytes(root / "blocker"), "x");
}

TEST_F(TextureCaptureTest, AMemoryFolderThatCannotBeEmptiedIsOneLineAndNoCapture) {
  const fs::path folder = movratest::TempFolder("capture_locked") / "capture";
  fs::create_directories(folder / "mem");
  std::ofstream(folder / "mem" / "old.bin") << "old";
  // A local object, so it is still alive while Capture runs below.
  movratest::ReadOnlyFolder locked(folder / "mem");
  // Where the folder cannot be made read-only, the failure under test cannot be provoked, so the
  // test is skipped rather than failed.
  if (!locked.made()) GTEST_SKIP() << locked.why();
  const TextureFetch fetch = Fetch({.address = 0x00190000, .format = kFormat8888, .width = 8,
                                    .height = 8, .tiled = true});
  TextureCapture capture(folder);
  const size_t mark = movratest::LogMark();
  EXPECT_NO_THROW(capture.Capture(Slot(21, 1, fetch, 0, true, 2)));
  const std::vector<std::string> lines = movratest::LinesSince(mark, "capture:");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("capture: cannot empty " + (folder / "mem").generic_string(), 0), 0u)
      << lines[0];
  // The memory folder is emptied before the index is begun, so a failure there leaves no index
  // behind.
  EXPECT_FALSE(fs::exists(folder / "textures.txt"));
}

TEST(TextureCaptureNames, NamesStayInsideTheFolder) {
  struct Case {
    const char* text;
    const char* name;  // empty: rejected
  };
  // Separators, colons and wildcards become '_' one for one, so "x*y|z<>\"" ends in three of them.
  // Names that are empty, "." or contain ".." are rejected whole, as are Windows device names in
  // either case and with an extension; CONSOLE merely starts like one and passes.
  const Case cases[] = {
      {"00100000_8888_8x4.png", "00100000_8888_8x4.png"},
      {"00100000_?37_8x4.bin", "00100000__37_8x4.bin"},
      {"../../escape.png", ""},
      {"..", ""},
      {".", ""},
      {"", ""},
      {"a/b.png", "a_b.png"},
      {"a\\b.png", "a_b.png"},
      {"C:evil.png", "C_evil.png"},
      {"/etc/passwd", "_etc_passwd"},
      {"a..b", ""},
      {"x*y|z<>\"", "x_y_z___"},
      {"CON.png", ""},
      {"nul", ""},
      {"COM1.bin", ""},
      {"CONSOLE.png", "CONSOLE.png"},
  };
  const fs::path folder = fs::path("out") / "capture" / "tex";
  for (const Case& c : cases) {
    EXPECT_EQ(CaptureFileName(c.text), c.name) << c.text;
    const std::optional<fs::path> path = CaptureFilePath(folder, c.text);
    EXPECT_EQ(path.has_value(), c.name[0] != '\0') << c.text;
    if (path) {
      // The parent being the folder itself proves that no separator or drive prefix survived in
      // the name.
      EXPECT_EQ(path->parent_path(), folder) << c.text;
      EXPECT_EQ(path->filename().string(), c.name) << c.text;
    }
  }
}

// The draw path's entry: "out/capture" under the working folder, the traced frame's number, the
// draw counter, and the resolved image looked up at the fetch's address.
TEST_F(TextureCaptureTest, TheDrawPathsEntryCapturesIntoOutCapture) {
  const fs::path root = movratest::TempFolder("capture_entry");
  const fs::path before = fs::current_path();
  // The entry uses a path relative to the working folder, which belongs to the whole process, so
  // it is saved above and put back once the index is read.
  fs::current_path(root);
  const uint64_t tracedBefore = DrawTraceFrame();
  SetDrawTraceFrame(77);
  {
    std::lock_guard<std::mutex> hold(ResolvedImageLock);
    // The width matches the 64 texels of the fetch at the same address below. The lock covers this
    // write alone and is released before the captures start.
    GetResolvedImage(0x001A0000).width = 64;
  }
  const TextureFetch resolved = Fetch({.address = 0x001A0000, .format = kFormat8888,
                                       .width = 64, .height = 32, .tiled = true});
  const TextureFetch native = Fetch({.address = 0x001B0000, .format = kFormatDxt1, .width = 16,
                                     .height = 16, .tiled = true});
  FillGuest(0x001A0000, 0x20000, 9);
  // CaptureTextures is given no draw number, so the counter is read here to know which one both
  // lines must show.
  const uint32_t draw = FrameDrawCount().load();
  // Descriptor 12 never appears in the index: a resolved render target's line names no bindless
  // slot and no picture.
  CaptureTextures(resolved, 1, false, true, 12, 0, "");
  CaptureTextures(native, 2, false, true, 13, 1, "");
  SetDrawTraceFrame(tracedBefore);
  // Opened by its relative path, so this must come before the working folder is restored; the file
  // list further down uses the absolute root instead.
  const std::string index = movratest::FileBytes("out/capture/textures.txt");
  fs::current_path(before);

  const std::string d = std::to_string(draw);
  EXPECT_EQ(index, FrameLine(77) + kHeader + d +
                       " t1 001A0000 8888 64x32 pitch 0 tiled sw688: a resolved render target "
                       "(out/res) \n" +
                       d + " t2 001B0000 DXT1 16x16 pitch 0 tiled sw688: bound (compressed on "
                       "the GPU), bindless 13 out/capture/tex/001B0000_DXT1_16x16.png\n");
  EXPECT_EQ(FilesUnder(root / "out" / "capture"),
            (std::vector<std::string>{"mem/001B0000_DXT1_16x16.bin",
                                      "tex/001B0000_DXT1_16x16.png", "textures.txt"}));
}

}  // namespace
