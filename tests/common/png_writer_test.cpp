// The PNG writer: the file's framing byte by byte, its stored deflate blocks, and a read-back
// through an independent reader here (and, natively, through zlib and ImageMagick when present).
#include "common/png_writer.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"

namespace {

using namespace quab2gpu;
namespace fs = std::filesystem;

// Each byte is widened to 32 bits before its shift: promoted to a plain int, a first byte of 0x80
// or more would not fit after a shift by 24. Four readable bytes are the caller's duty; Parse
// checks the remaining length before its calls.
uint32_t BigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The usual table-driven CRC-32, independent of the writer's bit-by-bit form.
uint32_t TableCrc32(const uint8_t* bytes, size_t count) {
  // Built once, on the first call, by the lambda that initialises the static. Entry n is the
  // remainder of the single byte n, worked low bit first with the reflected polynomial.
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < count; ++i) crc = table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// `crc` is the value stored in the file, `crcMatches` whether it agrees with the one computed
// here. A mismatch does not stop Parse, so the test can name the chunk that has it.
struct Chunk {
  std::string type;
  std::vector<uint8_t> data;
  uint32_t crc;
  bool crcMatches;
};

// Both lengths are kept as read. Parse does not compare them; the framing test does.
struct Block {
  bool final;
  uint32_t length;
  uint32_t lengthComplement;
};

// What a reader of stored-block PNG files finds in `file`; `problem` says why it stopped.
struct Parsed {
  // Empty when the whole file was read. Otherwise the other members hold what was gathered up to
  // the fault, and `adler` is still 0.
  std::string problem;
  std::vector<Chunk> chunks;
  std::vector<Block> blocks;
  std::vector<uint8_t> raw;  // the inflated image: filter byte and row, per row
  uint32_t adler = 0;
};

// Works in two passes: first the chunks are split and checked for length, then the IDAT data is
// walked as a zlib stream of stored blocks.
Parsed Parse(const std::vector<uint8_t>& file) {
  Parsed p;
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (file.size() < 8 || !std::equal(kSignature, kSignature + 8, file.begin())) {
    p.problem = "signature";
    return p;
  }
  size_t at = 8;
  while (at < file.size()) {
    // Length, type and CRC take 12 bytes even in an empty chunk. `at` is below the file size here,
    // so the subtraction cannot wrap.
    if (file.size() - at < 12) {
      p.problem = "chunk cut short";
      return p;
    }
    const uint32_t length = BigEndian32(&file[at]);
    // Compared against what remains rather than added to `at`, so a huge length field cannot
    // overflow the sum.
    if (file.size() - at - 12 < length) {
      p.problem = "chunk data cut short";
      return p;
    }
    Chunk c;
    c.type.assign(file.begin() + at + 4, file.begin() + at + 8);
    c.data.assign(file.begin() + at + 8, file.begin() + at + 8 + length);
    c.crc = BigEndian32(&file[at + 8 + length]);
    // The CRC covers the four type bytes and the data but not the length field, hence the start at
    // 4 and the count of 4 + length.
    c.crcMatches = c.crc == TableCrc32(&file[at + 4], 4 + length);
    p.chunks.push_back(std::move(c));
    at += 12 + length;
  }
  std::vector<uint8_t> stream;
  // A PNG may split its zlib stream over several IDAT chunks, so their data is joined in file
  // order before it is read.
  for (const Chunk& c : p.chunks)
    if (c.type == "IDAT") stream.insert(stream.end(), c.data.begin(), c.data.end());
  // The size test also guarantees that `pos` can start at 2 without passing the end of the stream.
  if (stream.size() < 2 || stream[0] != 0x78 || stream[1] != 0x01) {
    p.problem = "zlib header";
    return p;
  }
  size_t pos = 2;
  for (;;) {
    if (stream.size() - pos < 5) {
      p.problem = "block header cut short";
      return p;
    }
    // Deflate stores these two 16-bit fields low byte first, unlike the big-endian fields of the
    // PNG chunks and the Adler-32.
    Block b{(stream[pos] & 1) != 0, stream[pos + 1] | (uint32_t{stream[pos + 2]} << 8),
            stream[pos + 3] | (uint32_t{stream[pos + 4]} << 8)};
    // Bits 1 and 2 are the block type, 0 for stored. The bits above them pad to the byte boundary
    // and must be 0 here too. Stored data ends on a whole byte, so the next header starts on one.
    if ((stream[pos] >> 1) != 0) {
      p.problem = "not a stored block";
      return p;
    }
    pos += 5;
    if (stream.size() - pos < b.length) {
      p.problem = "block cut short";
      return p;
    }
    p.raw.insert(p.raw.end(), stream.begin() + pos, stream.begin() + pos + b.length);
    pos += b.length;
    p.blocks.push_back(b);
    if (b.final) break;
  }
  // Just the four checksum bytes may follow the final block; both fewer and more are reported.
  if (stream.size() - pos != 4) {
    p.problem = "Adler-32 missing or trailing bytes";
    return p;
  }
  p.adler = BigEndian32(&stream[pos]);
  return p;
}

// Reduces after every byte, which is slow but keeps both sums below 65521. Without input the
// result is 1.
uint32_t ReferenceAdler32(const std::vector<uint8_t>& bytes) {
  uint64_t a = 1, b = 0;
  for (uint8_t byte : bytes) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  return static_cast<uint32_t>((b << 16) | a);
}

// Pixels that differ in every channel, alpha included, and from row to row.
std::vector<uint8_t> Pattern(uint32_t width, uint32_t height) {
  std::vector<uint8_t> pixels(size_t{width} * height * 4);
  // The term i * 7 alone repeats every 256 bytes, and a row 1280 pixels wide is 5120 bytes, or 20
  // repeats, so its rows would all be equal. The i / 4093 term shifts the values from one such row
  // to the next.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7 + i / 4093);
  return pixels;
}

// Builds the raw image expected after inflation: a filter byte 0 (no filtering) before each row,
// so height * (1 + 4 * width) bytes. At width 0 the filter bytes remain.
std::vector<uint8_t> Filtered(uint32_t width, uint32_t height, const std::vector<uint8_t>& pixels) {
  std::vector<uint8_t> raw;
  for (uint32_t y = 0; y < height; ++y) {
    raw.push_back(0);
    raw.insert(raw.end(), pixels.begin() + size_t{y} * width * 4,
               pixels.begin() + size_t{y + 1} * width * 4);
  }
  return raw;
}

// A file that cannot be opened gives an empty vector, so a comparison with expected bytes fails
// instead of throwing.
std::vector<uint8_t> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Named after the process too: the same test may run in another build at the same time.
fs::path ScratchFolder(const std::string& name) {
  fs::path folder = fs::temp_directory_path() / ("movra_png_test_" + name + "_" +
                                                 std::to_string(movratest::CurrentProcessId()));
  // Clears what a run with the same process id may have left: a failed ASSERT returns before a
  // test's own clean-up.
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

struct SizeCase {
  const char* name;
  uint32_t width, height;
  // Left empty, the exact list is not compared and just the general rules for blocks are checked.
  std::vector<uint32_t> blockLengths;  // the last block is the final one
};

TEST(PngWriter, FramesTheImageInStoredBlocksWithItsChecksums) {
  // The raw sizes sit around the 65535-byte limit of a stored block: 255 rows of 1 + 64 * 4 bytes
  // make 65535, and 65536 rows of width 0 are 65536 filter bytes. The picture has 720 * 5121 =
  // 3687120 bytes: 56 full blocks and 17160 bytes more.
  const SizeCase cases[] = {
      {"1 × 1: one block of 5 bytes", 1, 1, {5}},
      {"a raw image of exactly 65535 bytes is one block", 64, 255, {65535}},
      {"65536 bytes: a full block and one of 1 byte", 0, 65536, {65535, 1}},
      {"the viewer's picture: 57 blocks", 1280, 720, {}},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> pixels = Pattern(c.width, c.height);
    const std::vector<uint8_t> file = EncodePng(c.width, c.height, pixels.data());
    const Parsed p = Parse(file);
    ASSERT_EQ(p.problem, "");

    ASSERT_EQ(p.chunks.size(), 3u);
    EXPECT_EQ(p.chunks[0].type, "IHDR");
    EXPECT_EQ(p.chunks[1].type, "IDAT");
    EXPECT_EQ(p.chunks[2].type, "IEND");
    for (const Chunk& chunk : p.chunks) EXPECT_TRUE(chunk.crcMatches) << chunk.type;
    EXPECT_EQ(p.chunks[2].data.size(), 0u);
    // IEND has no data, so its CRC covers the type letters alone and is the same in every PNG.
    // This checks the value apart from TableCrc32.
    EXPECT_EQ(p.chunks[2].crc, 0xAE426082u);
    ASSERT_EQ(p.chunks[0].data.size(), 13u);
    EXPECT_EQ(BigEndian32(&p.chunks[0].data[0]), c.width);
    EXPECT_EQ(BigEndian32(&p.chunks[0].data[4]), c.height);
    // Bit depth 8, colour type 6 (RGB with alpha), then compression, filter method and interlace,
    // all 0.
    EXPECT_EQ(std::vector<uint8_t>(p.chunks[0].data.begin() + 8, p.chunks[0].data.end()),
              (std::vector<uint8_t>{8, 6, 0, 0, 0}));

    const std::vector<uint8_t> raw = Filtered(c.width, c.height, pixels);
    EXPECT_TRUE(p.raw == raw) << "the rows behind filter byte 0, unchanged";
    EXPECT_EQ(p.adler, ReferenceAdler32(raw));
    for (size_t i = 0; i < p.blocks.size(); ++i) {
      EXPECT_EQ(p.blocks[i].final, i + 1 == p.blocks.size()) << i;
      // The complement is taken in 32 bits, so the mask drops the upper half: a length of 5 gives
      // 0xFFFA.
      EXPECT_EQ(p.blocks[i].lengthComplement, ~p.blocks[i].length & 0xFFFF) << i;
      if (i + 1 < p.blocks.size()) {
        EXPECT_EQ(p.blocks[i].length, 65535u) << i;
      }
    }
    if (!c.blockLengths.empty()) {
      std::vector<uint32_t> lengths;
      for (const Block& b : p.blocks) lengths.push_back(b.length);
      EXPECT_EQ(lengths, c.blockLengths);
    }
    // 63 bytes of framing and 5 per block around the raw image.
    EXPECT_EQ(file.size(), 63 + raw.size() + 5 * p.blocks.size());
  }
}

TEST(PngWriter, OneByOneImageByteByByte) {
  const uint8_t pixel[4] = {0x12, 0x34, 0x56, 0x78};
  const std::vector<uint8_t> file = EncodePng(1, 1, pixel);
  // Signature 8, IHDR 12 + 13, IDAT with its 12 bytes of framing around 16 of data, and an empty
  // IEND: 73 bytes.
  ASSERT_EQ(file.size(), 8u + 25 + (12 + 2 + 5 + 5 + 4) + 12);
  // IDAT: length 16, type, zlib header, final stored block of LEN 5 / NLEN 0xFFFA, filter byte,
  // the pixel, Adler-32 (a runs 1, 0x13, 0x47, 0x9D, 0x115; b sums those to 0x20D).
  const std::vector<uint8_t> idat(file.begin() + 33, file.begin() + 33 + 8 + 16);
  EXPECT_EQ(idat, (std::vector<uint8_t>{0, 0, 0, 16, 'I', 'D', 'A', 'T', 0x78, 0x01, 0x01, 0x05,
                                        0x00, 0xFA, 0xFF, 0x00, 0x12, 0x34, 0x56, 0x78, 0x02,
                                        0x0D, 0x01, 0x15}));
}

TEST(PngWriter, AnEmptyImageIsOneEmptyFinalBlock) {
  // No rows means no filter bytes either, so both sizes give an empty raw image, whatever the
  // width. The stream still needs one final block to end it.
  for (const auto& [width, height] : {std::pair<uint32_t, uint32_t>{0, 0}, {5, 0}}) {
    const std::vector<uint8_t> file = EncodePng(width, height, nullptr);
    const Parsed p = Parse(file);
    ASSERT_EQ(p.problem, "") << width;
    ASSERT_EQ(p.blocks.size(), 1u);
    EXPECT_TRUE(p.blocks[0].final);
    EXPECT_EQ(p.blocks[0].length, 0u);
    EXPECT_EQ(p.adler, 1u);
  }
}

// The image chunk's length has 31 bits: a larger image is refused before anything is read or
// written.
TEST(PngWriter, RefusesAnImageTooLargeForOneChunk) {
  const fs::path folder = ScratchFolder("large");
  const fs::path path = folder / "huge.png";
  // The first size is 2^31 + 1 raw bytes, just over the limit. In the second, width times height
  // is 2^32, which is 0 in 32 bits; the third exceeds even 64 bits. The null pixels would not
  // survive a read.
  for (const auto& [width, height] :
       {std::pair<uint32_t, uint32_t>{0x20000000, 1}, {0x10000, 0x10000}, {0xFFFFFFFF, 0xFFFFFFFF}}) {
    EXPECT_TRUE(EncodePng(width, height, nullptr).empty()) << width << " x " << height;
    EXPECT_FALSE(WritePng(path, width, height, nullptr)) << width << " x " << height;
    EXPECT_FALSE(fs::exists(path));
  }
  fs::remove_all(folder);
}

TEST(PngWriter, PushBigEndian32AppendsMostSignificantFirst) {
  // The byte already there shows that the function appends and leaves earlier content alone.
  std::vector<uint8_t> bytes = {0xAA};
  PushBigEndian32(bytes, 0x01020304);
  PushBigEndian32(bytes, 0xFFFFFFFE);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0xAA, 1, 2, 3, 4, 0xFF, 0xFF, 0xFF, 0xFE}));
}

TEST(PngWriter, WritesTheFileAndReplacesAnOldOne) {
  const fs::path folder = ScratchFolder("write");
  const fs::path path = folder / "frame.png";
  { std::ofstream(path, std::ios::binary) << std::string(100000, 'x'); }
  // The new file is only 131 bytes, far shorter than the old one, so any old tail left behind
  // would fail the comparison.
  const std::vector<uint8_t> pixels = Pattern(5, 3);
  ASSERT_TRUE(WritePng(path, 5, 3, pixels.data()));
  EXPECT_TRUE(ReadFile(path) == EncodePng(5, 3, pixels.data()));

  // A missing parent folder makes the write fail, and the folder is not created on the way.
  const fs::path missing = folder / "no such folder" / "frame.png";
  EXPECT_FALSE(WritePng(missing, 5, 3, pixels.data()));
  EXPECT_FALSE(fs::exists(missing.parent_path()));
  fs::remove_all(folder);
}

#ifndef _WIN32
// Asks the shell, whose exit status is 0 when it finds the name; this needs a POSIX shell, hence
// the guard around this part.
bool HaveProgram(const char* name) {
  return std::system(("command -v " + std::string(name) + " >/dev/null 2>&1").c_str()) == 0;
}

// Standard readers on this machine, where they are installed: zlib inflates the IDAT data and
// checks the chunks' CRCs; ImageMagick's convert decodes an opaque file back to its colours.
TEST(PngWriter, StandardReadersDecodeTheInputPixels) {
  const bool python = HaveProgram("python3"), magick = HaveProgram("convert");
  // Skipping returns from the test, so it comes before the scratch folder is made.
  if (!python && !magick) GTEST_SKIP() << "neither python3 nor ImageMagick's convert";
  const fs::path folder = ScratchFolder("readers");
  // 230 rows of 1201 bytes are 276230, so four full blocks and a fifth of 14090.
  const uint32_t width = 300, height = 230;  // a raw image of several blocks
  const std::vector<uint8_t> pixels = Pattern(width, height);
  const fs::path png = folder / "image.png";
  ASSERT_TRUE(WritePng(png, width, height, pixels.data()));

  if (python) {
    const fs::path script = folder / "inflate.py";
    const fs::path out = folder / "inflated.raw";
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before python3 runs it. A bad CRC leaves through sys.exit with a message, and a bad Adler-32
    // makes zlib.decompress raise; both give a non-zero exit status, which the ASSERT below
    // catches.
    std::ofstream(script) <<
        "import sys, struct, zlib\n"
        "d = open(sys.argv[1], 'rb').read(); at = 8; idat = b''\n"
        "while at < len(d):\n"
        "  n, = struct.unpack('>I', d[at:at + 4]); t = d[at + 4:at + 8]\n"
        "  if zlib.crc32(d[at + 4:at + 8 + n]) != struct.unpack('>I', d[at + 8 + n:at + 12 + n])[0]:\n"
        "    sys.exit('bad CRC in ' + t.decode())\n"
        "  if t == b'IDAT': idat += d[at + 8:at + 8 + n]\n"
        "  at += 12 + n\n"
        "open(sys.argv[2], 'wb').write(zlib.decompress(idat))\n";
    ASSERT_EQ(std::system(("python3 '" + script.string() + "' '" + png.string() + "' '" +
                           out.string() + "'").c_str()),
              0);
    // Inflating does not undo the row filters, so the output is compared with the filter bytes in
    // place.
    EXPECT_TRUE(ReadFile(out) == Filtered(width, height, pixels));
  }
  if (magick) {
    // PPM holds no alpha (and readers differ in what they put behind it), so this image is
    // opaque; its colours are the pattern's.
    std::vector<uint8_t> opaque = pixels, rgb;
    for (size_t i = 0; i < opaque.size(); i += 4) {
      opaque[i + 3] = 255;
      rgb.insert(rgb.end(), opaque.begin() + i, opaque.begin() + i + 3);
    }
    const fs::path opaquePng = folder / "opaque.png", out = folder / "decoded.ppm";
    ASSERT_TRUE(WritePng(opaquePng, width, height, opaque.data()));
    ASSERT_EQ(std::system(("convert '" + opaquePng.string() + "' ppm:- > '" + out.string() +
                           "' 2>/dev/null").c_str()),
              0);
    const std::vector<uint8_t> ppm = ReadFile(out);
    const std::string header = "P6\n300 230\n255\n";
    // Keeps the iterators below within the data when the output is empty or cut short.
    ASSERT_GE(ppm.size(), header.size());
    EXPECT_EQ(std::string(ppm.begin(), ppm.begin() + header.size()), header);
    // Everything after the header must match, so missing or extra bytes fail as well as wrong
    // colours.
    EXPECT_TRUE(std::vector<uint8_t>(ppm.begin() + header.size(), ppm.end()) == rgb);
  }
  fs::remove_all(folder);
}
#endif

}  // namespace
