/*
 * Turns a string of bytes into a texture fetch constant, a set of switches and a block of source
 * texels, runs the texture code on them and returns the first broken rule as text, or an empty
 * string. RunTextureInput reads the header, checks the fetch and the mip level rebased from it,
 * then hands them to the checks for 2D decoding, volume decoding and untiling. TextureFuzzInput
 * writes the same layout that RunTextureInput reads, so the two must change together.
 * TextureFuzzSeeds builds named starting inputs with it. Nothing is kept here between runs.
 */
#include "support/texture_fuzz.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "xenos/texture_decode.h"
#include "xenos/texture_fetch.h"
#include "xenos/texture_format.h"

namespace movratest {
namespace {

using quab2gpu::TextureFetch;
using quab2gpu::TextureSwitches;

// A destination above this size, 64 MiB, is not allocated, and the untiling check then counts as
// passed.
constexpr uint64_t kMaxUntiledBytes = 64ull << 20;
constexpr uint64_t kMaxComparedBytes = 4ull << 20;  // untilings checked element by element

// Bits 0 to 6 of the first header byte each set one switch, so 0x09 sets noOneDimensional and
// mipTail. Bit 7 sets none.
TextureSwitches SwitchesOf(uint8_t bits) {
  TextureSwitches s;
  s.noOneDimensional = bits & 1;
  s.noMipMin = bits & 2;
  s.noNpotMips = bits & 4;
  s.mipTail = bits & 8;
  s.packedTiledOnly = bits & 16;
  s.noFaceStrideBpp = bits & 32;
  s.red4444High = bits & 64;
  return s;
}

// Sizes of at most 64 texels a side (and 16 slices), in the layout of the constant's dimension.
void CutSizes(uint32_t words[6]) {
  // The fields hold the size minus one and lie differently in the two layouts. The volume mask
  // keeps 6, 6 and 4 bits from bits 0, 11 and 22; the other keeps 6 bits each from bits 0 and 13,
  // and leaves the top six bits alone. A field of 0x7FF becomes 0x3F, a side of 64.
  const bool volume = ((words[5] >> 9) & 3) == quab2gpu::kTexture3D;
  words[2] &= volume ? 0x03C1F83Fu : 0xFC07E03Fu;
}

// Prints the six words and the packed offsets, enough to build the failing fetch again.
std::string Fail(const char* what, const TextureFetch& f) {
  char text[200];
  std::snprintf(text, sizeof text, "%s: %08X %08X %08X %08X %08X %08X packed %d %d", what,
                f.words[0], f.words[1], f.words[2], f.words[3], f.words[4], f.words[5], f.packedX,
                f.packedY);
  return text;
}

// States on its own which fetches the 2D decoder has to take. The fields hold the size minus one,
// so a side of 4096 is still accepted and 4097 is not.
bool Decodable2D(const TextureFetch& f) {
  return f.fetchType() == quab2gpu::kFetchConstantTexture &&
         quab2gpu::IsDecodableFormat(quab2gpu::FoldTextureFormat(f.format())) &&
         f.widthMinusOne() < 4096 && f.heightMinusOne() < 4096;
}

std::string CheckDecode(const TextureFetch& f, const uint8_t* source, size_t bytes,
                        const TextureSwitches& s) {
  std::vector<uint8_t> out;
  const bool decoded = quab2gpu::DecodeTextureAt(f, source, bytes, out, s);
  // Compared both ways: taking a fetch that should be refused fails just as refusing a good one
  // does.
  if (decoded != Decodable2D(f)) return Fail("2D decode accepted the wrong fetches", f);
  // Four bytes a texel: 40 by 24 must give 3840 bytes.
  if (decoded && out.size() != size_t{f.widthMinusOne() + 1} * (f.heightMinusOne() + 1) * 4)
    return Fail("2D decode made the wrong number of texels", f);
  return "";
}

std::string CheckVolume(const TextureFetch& f, const uint8_t* source, size_t bytes,
                        const TextureSwitches& s) {
  std::vector<uint8_t> out;
  // A refusal passes here; unlike the 2D check, this one only judges what was decoded.
  if (!quab2gpu::DecodeVolumeTextureAt(f, source, bytes, out, s)) return "";
  const uint64_t texels =
      uint64_t{f.widthMinusOne() + 1} * (f.heightMinusOne() + 1) * (f.depthMinusOne() + 1);
  if (f.dimension() != quab2gpu::kTexture3D || texels > quab2gpu::kMaxDecodedTexels ||
      out.size() != texels * 4)
    return Fail("volume decode made the wrong texels", f);
  return "";
}

std::string CheckUntile(const TextureFetch& f, const uint8_t* source, size_t bytes,
                        const TextureSwitches& s, uint32_t extraPitch) {
  quab2gpu::SurfaceGeometry g;
  const bool native =
      f.fetchType() == quab2gpu::kFetchConstantTexture &&
      quab2gpu::UploadConversionKind(quab2gpu::FoldTextureFormat(f.format())) != 0 &&
      quab2gpu::FetchGeometry(f, g);
  if (!native) {
    uint8_t none[1];
    if (quab2gpu::UntileToLinear(f, source, bytes, none, sizeof none, 4096, s))
      return Fail("untiling accepted a format it does not copy", f);
    return "";
  }
  const uint64_t rowBytes = uint64_t{g.blocksWide} << g.log2Bytes;
  const uint64_t rowPitch = rowBytes + extraPitch;
  // The last row needs no padding after it: 3 rows of 16 bytes at a pitch of 32 need 2 * 32 + 16 =
  // 80 bytes.
  const uint64_t needed = (g.blocksHigh - 1) * rowPitch + rowBytes;
  if (needed > kMaxUntiledBytes || rowPitch > 0xFFFFFFFFu) return "";
  // The fill value marks bytes that untiling has not written, which the check of the gaps between
  // rows relies on.
  std::vector<uint8_t> rows(needed, 0xA5);
  const uint32_t pitch = static_cast<uint32_t>(rowPitch);
  // The buffer has exactly the needed size, so one byte less must be refused and the full size,
  // tried next, accepted.
  if (quab2gpu::UntileToLinear(f, source, bytes, rows.data(), rows.size() - 1, pitch, s))
    return Fail("untiling accepted a destination a byte short", f);
  if (!quab2gpu::UntileToLinear(f, source, bytes, rows.data(), rows.size(), pitch, s))
    return Fail("untiling refused a native format", f);
  // The last row is left out because the buffer ends with its blocks. With no extra pitch there
  // are no gaps and the inner loop does nothing.
  for (uint64_t row = 0; row + 1 < g.blocksHigh; ++row)
    for (uint64_t at = row * rowPitch + rowBytes; at < (row + 1) * rowPitch; ++at)
      if (rows[at] != 0xA5) return Fail("untiling wrote past a row's blocks", f);
  if (needed > kMaxComparedBytes) return "";
  // Both copy forms against one element at a time from the address formulas.
  TextureSwitches other = s;
  other.narrowCopies = !s.narrowCopies;
  std::vector<uint8_t> again(needed, 0xA5);
  quab2gpu::UntileToLinear(f, source, bytes, again.data(), again.size(), pitch, other);
  // Whole buffers are compared, gaps included; that works because both start with the same fill.
  if (again != rows) return Fail("the two copy forms untile differently", f);
  uint32_t px, py;
  quab2gpu::PackedMipOffset(f, g.edge, px, py, s);
  // The tiled pitch is rounded up to a multiple of 32 blocks, so 40 becomes 64.
  const uint32_t size = 1u << g.log2Bytes, tiledPitch = (g.rowBlocks + 31) & ~31u;
  uint8_t element[16];
  for (uint32_t i = 0; i < g.blocksHigh; ++i)
    for (uint32_t j = 0; j < g.blocksWide; ++j) {
      // Gives the element's byte offset in the source. The linear form widens to 64 bits before it
      // multiplies, so large sizes do not wrap.
      const uint64_t at =
          f.tiled() ? quab2gpu::TiledOffset2D(j + px, i + py, tiledPitch, g.log2Bytes)
                    : ((uint64_t{i} + py) * g.rowBlocks + px + j) << g.log2Bytes;
      // An element that does not lie wholly inside the source is expected as zeros, even if some
      // of its bytes are there.
      std::memset(element, 0, size);
      if (at + size <= bytes) {
        std::memcpy(element, source + at, size);
        quab2gpu::SwapElement(element, size, f.endian());
      }
      if (std::memcmp(&rows[i * rowPitch + (uint64_t{j} << g.log2Bytes)], element, size) != 0)
        return Fail("an untiled element differs from its address", f);
    }
  return "";
}

}  // namespace

// The layout is the switches at byte 0, control at 1, six words at 2 to 25 and the packed offsets
// at 26 and 27; the source follows the header. The pointer must give six words.
std::vector<uint8_t> TextureFuzzInput(uint8_t switches, uint8_t control, const uint32_t words[6],
                                      const std::vector<uint8_t>& source, uint8_t packedX,
                                      uint8_t packedY) {
  std::vector<uint8_t> input(kTextureFuzzHeader + source.size());
  input[0] = switches;
  input[1] = control;
  std::memcpy(&input[2], words, 24);
  input[26] = packedX;
  input[27] = packedY;
  std::copy(source.begin(), source.end(), input.begin() + kTextureFuzzHeader);
  return input;
}

// An input shorter than the header returns the same empty string as a passed one.
std::string RunTextureInput(const uint8_t* data, size_t size) {
  if (size < kTextureFuzzHeader) return "";
  const TextureSwitches s = SwitchesOf(data[0]);
  const uint8_t control = data[1];
  uint32_t words[6];
  std::memcpy(words, data + 2, 24);
  if (data[0] & kTextureFuzzSmall) CutSizes(words);
  // The source is a copy of its own, so a read past it is one past a heap block.
  const std::vector<uint8_t> source(data + kTextureFuzzHeader, data + size);
  // An empty source is passed as null with a size of 0, so the texture code must look at the size
  // before it reads.
  const uint8_t* bytes = source.empty() ? nullptr : source.data();

  TextureFetch f = quab2gpu::TextureFetchFromWords(words, s);
  // Words 0, 2 and 5 are not compared.
  for (int i : {1, 3, 4})
    if (f.words[i] != words[i]) return Fail("the read changed a word it keeps", f);
  if (f.packedX != -1) return Fail("a read fetch has packed offsets", f);
  // Offsets as RebaseToMip stores them: 0 and up.
  if (control & kTextureFuzzStoredOffsets) {
    f.packedX = data[26];
    f.packedY = data[27];
  }

  if (quab2gpu::WantsMinLevelRebase(f, s)) {
    TextureFetch bound;
    if (quab2gpu::RebaseToMinLevel(f, bound, s) &&
        (bound.minLevel() || bound.maxLevel() || bound.mipAddress()))
      return Fail("a bound level keeps a mip range", bound);
  }
  TextureFetch level;
  // The low four bits of control choose the level, 0 to 15.
  const uint32_t wanted = control & 15;
  const bool rebased = quab2gpu::RebaseToMip(f, wanted, level, s);
  if (rebased && wanted > 0 && level.dimension() != quab2gpu::kTexture3D) {
    // A side is halved once per level and never falls below 1: 200 by 100 at level 3 is 25 by 12.
    // Volumes and level 0 are not checked here.
    if (level.widthMinusOne() + 1 != std::max((f.widthMinusOne() + 1) >> wanted, 1u) ||
        level.heightMinusOne() + 1 != std::max((f.heightMinusOne() + 1) >> wanted, 1u))
      return Fail("a rebased level has the wrong size", level);
    // A level of the tail gets offsets of its own, no farther out than the texture's sides.
    if (level.packedX != f.packedX &&
        (level.packedX < 0 || level.packedX > 8192 || level.packedY < 0 || level.packedY > 8192))
      return Fail("a tail level lies outside its texture", level);
  }

  uint32_t x, y;
  // The offsets are not checked; the calls run the code with block edges of 4 and 1 on whatever
  // the input holds.
  quab2gpu::PackedMipOffset(f, 4, x, y, s);
  quab2gpu::PackedMipOffset(f, 1, x, y, s);
  if (quab2gpu::TextureByteSize(f, s) > (uint64_t{1} << 40))
    return Fail("a level larger than any guest memory", f);
  quab2gpu::FaceStride(f, s);

  // Outputs past a million texels cost the fuzzer much time for little new: only inputs that
  // ask for them decode them.
  const bool large = control & kTextureFuzzLarge;
  // The limit is inclusive, so 1024 by 1024 by 1 still fits. The product is 64 bits wide from its
  // first factor on.
  auto fits = [&](const TextureFetch& t) {
    return large || uint64_t{t.widthMinusOne() + 1} * (t.heightMinusOne() + 1) *
                            (t.depthMinusOne() + 1) <= (1u << 20);
  };
  // Each check runs only if those before it found nothing, so the first failure is the one
  // returned. The rebased level goes through the 2D decode alone.
  std::string broken;
  if (fits(f)) broken = CheckDecode(f, bytes, source.size(), s);
  if (broken.empty() && rebased && fits(level))
    broken = CheckDecode(level, bytes, source.size(), s);
  if (broken.empty() && fits(f)) broken = CheckVolume(f, bytes, source.size(), s);
  // Bits 5 and 6 of control add 0, 16, 32 or 48 bytes to the row pitch.
  if (broken.empty() && fits(f))
    broken = CheckUntile(f, bytes, source.size(), s, ((control >> 5) & 3) * 16);
  return broken;
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> TextureFuzzSeeds() {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> seeds;
  uint32_t state = 0x2545F491;
  // The state starts from a constant and runs on through all the seeds, so the inputs are the same
  // in each run, but a seed put in the middle changes the noise of those after it.
  auto noise = [&](size_t count) {
    std::vector<uint8_t> bytes(count);
    for (uint8_t& b : bytes) {
      state = state * 1664525 + 1013904223;
      // The top byte is taken because the low bits of such a generator repeat after short periods.
      b = static_cast<uint8_t>(state >> 24);
    }
    return bytes;
  };
  // A 2D constant: format, size, tiled, endian, pitch, swizzle word 3.
  auto fetch = [](uint32_t format, uint32_t width, uint32_t height, bool tiled, uint32_t endian,
                  uint32_t dimension = quab2gpu::kTexture2D) {
    // Word 3 is the identity swizzle: the codes 0, 1, 2, 3, three bits each from bit 1 up, make
    // 0xD10.
    std::vector<uint32_t> w = {quab2gpu::kFetchConstantTexture | (tiled ? 1u << 31 : 0),
                               0x00100000 | (endian << 6) | format,
                               (width - 1) | ((height - 1) << 13),
                               0xD10,
                               0,
                               dimension << 9};
    return w;
  };
  const uint32_t formats[] = {2, 3, 4, 6, 10, 15, 18, 19, 20, 24, 32, 38, 49, 59, 51, 7};
  uint32_t endian = 0;
  for (uint32_t format : formats)
    for (bool tiled : {false, true}) {
      // The counter goes up by two per format, so linear seeds get endian 0 or 2 and tiled ones 1
      // or 3.
      const std::vector<uint32_t> w = fetch(format, 40, 24, tiled, endian++ & 3);
      char name[40];
      std::snprintf(name, sizeof name, "format-%u-%s", format, tiled ? "tiled" : "linear");
      // 0x80 leaves the switches off, and 0x20 asks for 16 bytes of extra row pitch.
      seeds.emplace_back(name, TextureFuzzInput(0x80, 0x20, w.data(), noise(16384)));
    }
  std::vector<uint32_t> chain = fetch(18, 256, 256, true, 1);
  // Minimum level 2 and maximum level 8, at which 256 has been halved down to 1.
  chain[4] = (2u << 2) | (8u << 6);
  chain[5] |= 0x00200000 | (1u << 11);
  seeds.emplace_back("dxt1-chain-min-level",
                     TextureFuzzInput(0, 0x04, chain.data(), noise(8192)));
  // The same chain with the mipTail switch on and level 5 wanted, which is 8 by 8.
  seeds.emplace_back("dxt1-chain-tail", TextureFuzzInput(8, 0x05, chain.data(), noise(8192)));
  std::vector<uint32_t> npot = fetch(6, 200, 100, true, 2);
  npot[4] = 8u << 6;
  npot[5] |= 0x00200000 | (1u << 11);
  seeds.emplace_back("npot-level-3", TextureFuzzInput(8, 0x03, npot.data(), noise(4096)));
  std::vector<uint32_t> stored = fetch(18, 16, 16, true, 0);
  seeds.emplace_back("stored-offsets", TextureFuzzInput(0, kTextureFuzzStoredOffsets,
                                                       stored.data(), noise(8192), 4, 0));
  std::vector<uint32_t> volume = fetch(6, 1, 1, true, 2, quab2gpu::kTexture3D);
  // Overwrites the 2D size with the volume layout: 8 by 8 by 4, each stored minus one.
  volume[2] = 7 | (7u << 11) | (3u << 22);
  seeds.emplace_back("volume-tiled", TextureFuzzInput(0, 0, volume.data(), noise(16384)));
  // Clears the tiled bit and keeps the rest, so the two volume seeds differ in layout and noise.
  volume[0] &= ~(1u << 31);
  seeds.emplace_back("volume-linear", TextureFuzzInput(0, 0, volume.data(), noise(8192)));
  const std::vector<uint32_t> cube = fetch(20, 64, 64, true, 1, quab2gpu::kTextureCube);
  seeds.emplace_back("cube", TextureFuzzInput(0, 0, cube.data(), noise(4096)));
  std::vector<uint32_t> line = fetch(6, 100, 1, false, 0, quab2gpu::kTexture1D);
  seeds.emplace_back("one-dimensional", TextureFuzzInput(0, 0, line.data(), noise(512)));
  const std::vector<uint32_t> huge = fetch(18, 4096, 4096, true, 1);
  // 4096 by 4096 is far past the texel limit, so without the large flag these checks would be
  // skipped.
  seeds.emplace_back("largest-2d-level", TextureFuzzInput(0, kTextureFuzzLarge, huge.data(),
                                                          noise(8192)));
  std::vector<uint32_t> swizzled = fetch(6, 16, 16, false, 0);
  // Codes 2, 1, 0 and 5 in place of the identity: the first and third are exchanged.
  swizzled[3] = (2u << 1) | (1u << 4) | (0u << 7) | (5u << 10);
  seeds.emplace_back("swizzle", TextureFuzzInput(0, 0, swizzled.data(), noise(1024)));
  return seeds;
}

}  // namespace movratest
