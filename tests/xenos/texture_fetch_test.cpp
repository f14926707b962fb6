// Texture fetch constants from their six words: the fields, the 1D correction, the rebase onto
// a mip level (full levels and the packed tail) and the mip-min rebase, on a 256 × 256 DXT1 mip
// chain and a 200 × 100 texture that is not a power of two.
#include <gtest/gtest.h>

#include <cstdint>

#include "xenos/texture_fetch.h"
#include "xenos/texture_format.h"

namespace quab2gpu {
namespace {

// Builds texture constants word by word, reads them as TextureFetch values and compares each
// result with numbers worked out by hand. Texture() fills a constant, WithMips() lays a mip range
// and address over it, and Read() passes the words to TextureFetchFromWords, whose result feeds
// RebaseToMip and RebaseToMinLevel. The cases share no mutable state: the builders return new
// values, wrapped in a struct because C++ cannot return a bare array. Expected values stand beside
// their inputs, so a change to a builder can call for new numbers in the tables below.
struct Words {
  uint32_t w[6];
};

constexpr uint32_t kTiled = 1u << 31;
constexpr uint32_t kPackedMips = 1u << 11;
// The low 12 bits must stay zero: WithMips ORs this into word 5, where those bits hold the
// dimension and the packed-mips flag.
constexpr uint32_t kMips = 0x00200000;  // level 1 of the mip-chain fixtures

// A texture constant with the bits around each field set, so a field that reads its neighbours
// shows: word 0 carries sampling bits 2-21, word 1 bits 8-11, word 3 bit 0 and bits 13-31.
Words Texture(uint32_t base, uint32_t format, uint32_t size, uint32_t dimension,
              uint32_t word0Extra = 0, uint32_t word5Extra = 0) {
  // Base must be 4 KiB aligned, since the low 12 bits of word 1 belong to the format, the endian
  // and the filler. The 0xD10 in word 3 sits in bits 1-12 and reads back as swizzle 0x688. Word 4
  // is zero, so there is no mip range until WithMips writes one.
  return Words{{0x003FFFFCu | word0Extra | kFetchConstantTexture, base | 0xF00 | format, size,
                0xFFFFE001u | (0xD10), 0, (dimension << 9) | word5Extra}};
}

// Sizes are stored minus one, the width in bits 0-12 and the height in bits 13-25, so each side
// must be 1 to 8192. A width of 0 would wrap around and set every bit of the word.
uint32_t Size2D(uint32_t width, uint32_t height) { return (width - 1) | ((height - 1) << 13); }

// A mip chain of levels minLevel to maxLevel at `mips`.
Words WithMips(Words words, uint32_t minLevel, uint32_t maxLevel, uint32_t mips) {
  // Replaces the whole of word 4, with the minimum in bits 2-5, the maximum in bits 6-9 and filler
  // in bits 0-1 and 14-31. In word 5 only the address changes, so passing 0 for mips removes the
  // chain's address and keeps its dimension.
  words.w[4] = (minLevel << 2) | (maxLevel << 6) | 0xFFFFC003u;
  words.w[5] = (words.w[5] & 0xFFF) | mips;
  return words;
}

TextureFetch Read(const Words& words, const TextureSwitches& switches = {}) {
  return TextureFetchFromWords(words.w, switches);
}

TEST(TextureFetch, FieldsComeFromTheirBits) {
  const Words words = {{0x80000000u | (0x1A5u << 22) | 0x3FFFFCu | 2,
                        0x9ABCD000u | 0xF00 | 0x80 | 53,
                        Size2D(1280, 720) | 0xFC000000u, 0xFFFFE000u | (0x5A3 << 1) | 1,
                        (7u << 2) | (11u << 6) | 0xFFFFC003u,
                        0x12345000u | kPackedMips | (kTextureCube << 9) | 0x1FF}};
  const TextureFetch f = Read(words);
  EXPECT_EQ(f.fetchType(), 2u);
  EXPECT_EQ(f.pitch(), 0x1A5u);
  EXPECT_TRUE(f.tiled());
  EXPECT_EQ(f.format(), 53u);
  EXPECT_EQ(f.endian(), 2u);
  EXPECT_EQ(f.baseAddress(), 0x9ABCD000u);
  // The physical address drops the top three bits of the base: 0x9ABCD000 & 0x1FFFFFFF is
  // 0x1ABCD000.
  EXPECT_EQ(f.physicalAddress(), 0x1ABCD000u);
  EXPECT_EQ(f.widthMinusOne() + 1, 1280u);
  EXPECT_EQ(f.heightMinusOne() + 1, 720u);
  EXPECT_EQ(f.depthMinusOne(), 0u);
  EXPECT_EQ(f.swizzle(), 0x5A3u);
  EXPECT_EQ(f.minLevel(), 7u);
  EXPECT_EQ(f.maxLevel(), 11u);
  EXPECT_EQ(f.dimension(), kTextureCube);
  EXPECT_TRUE(f.packedMips());
  EXPECT_EQ(f.mipAddress(), 0x12345000u);
  // -1 means that no place in a packed tail is stored. Zero could not serve, because column 0 is a
  // real place there, as DXT1 level 7 shows below.
  EXPECT_EQ(f.packedX, -1);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(f.words[i], words.w[i]) << "word " << i;
}

TEST(TextureFetch, ThreeDimensionalSizesHaveTheirOwnMasks) {
  // A volume packs width and height in 11 bits each and depth in the 10 above. Read as 2D, the
  // same word gives 99 + 2048 = 2147 for the width field, because bit 11 now belongs to it, and 12
  // + 2048 = 2060 for the height field.
  const uint32_t size = 99 | (49u << 11) | (4u << 22);
  const TextureFetch volume = Read(Texture(0x1000, 6, size, kTexture3D));
  EXPECT_EQ(volume.widthMinusOne(), 99u);
  EXPECT_EQ(volume.heightMinusOne(), 49u);
  EXPECT_EQ(volume.depthMinusOne(), 4u);
  const TextureFetch flat = Read(Texture(0x1000, 6, size, kTexture2D));
  EXPECT_EQ(flat.widthMinusOne(), 99u | (49u << 11 & 0x1FFF));
  EXPECT_EQ(flat.heightMinusOne(), (size >> 13) & 0x1FFF);
}

struct OneDimensionalCase {
  const char* what;
  Words words;
  TextureSwitches switches;
  uint32_t dimension, word2, pitch;
};

TEST(TextureFetch, OneDimensionalReadsAsOneRowOfTwoDimensional) {
  const TextureSwitches kept{.noOneDimensional = true};
  // A row of 100 texels rounds up to 128, which is 4 pitch units of 32, and 8192 texels give 256
  // units. Width 9000 cannot be converted because 8999 does not fit the 13-bit 2D width field. In
  // the rows that stay 1D the pitch stays 0 too.
  const OneDimensionalCase cases[] = {
      {"width 100, pitch 0: 100 × 1 with pitch 4 (128 texels)",
       Texture(0x1000, 6, 0xFC000000u | 99, kTexture1D), {}, kTexture2D, 0xFC000000u | 99, 4},
      {"width 8192 is the widest row", Texture(0x1000, 6, 8191, kTexture1D), {}, kTexture2D, 8191,
       256},
      {"a pitch of its own stays", Texture(0x1000, 6, 99, kTexture1D, 7u << 22), {}, kTexture2D,
       99, 7},
      {"width 9000 stays 1D", Texture(0x1000, 6, 8999, kTexture1D), {}, kTexture1D, 8999, 0},
      {"not a texture constant", [] {
         Words w = Texture(0x1000, 6, 99, kTexture1D);
         // Sets both type bits, so the type reads 3 and the correction has to leave the words
         // alone.
         w.w[0] |= 3;
         return w;
       }(), {}, kTexture1D, 99, 0},
      {"MOVRA_NO_1D_TEXTURES", Texture(0x1000, 6, 99, kTexture1D), kept, kTexture1D, 99, 0},
  };
  for (const OneDimensionalCase& c : cases) {
    SCOPED_TRACE(c.what);
    const TextureFetch f = Read(c.words, c.switches);
    EXPECT_EQ(f.dimension(), c.dimension);
    EXPECT_EQ(f.words[2], c.word2);
    EXPECT_EQ(f.pitch(), c.pitch);
    // The correction may write only the pitch (word 0, bits 22-30) and the dimension (word 5, bits
    // 9-10). The masks take those out, and all other bits must match the input.
    EXPECT_EQ(f.words[0] & ~(0x1FFu << 22), c.words.w[0] & ~(0x1FFu << 22));
    EXPECT_EQ(f.words[5] & ~(3u << 9), c.words.w[5] & ~(3u << 9));
    for (int i : {1, 3, 4}) EXPECT_EQ(f.words[i], c.words.w[i]) << "word " << i;
  }
}

// ---- rebasing onto a mip level ----

Words Dxt1Chain() {
  return WithMips(Texture(0x00100000, 18, Size2D(256, 256), kTexture2D, kTiled, kPackedMips), 0,
                  8, kMips);
}

Words Npot200x100() {
  return WithMips(Texture(0x00100000, 6, Size2D(200, 100), kTexture2D, kTiled, kPackedMips), 0,
                  8, kMips);
}

// The fields from base onwards count only where ok is true; refused rows fill them with zeros. A
// packedX of -1 marks a full level, and packedY is then not compared.
struct LevelCase {
  const char* what;
  Words words;
  uint32_t level;
  TextureSwitches switches;
  bool ok;
  uint32_t base, pitch, width, height;
  int32_t packedX, packedY;
};

TEST(TextureFetch, RebaseFindsEachLevelOfAMipChain) {
  const TextureSwitches tail{.mipTail = true};
  const TextureSwitches npot{.noNpotMips = true};
  // Each base is the sum of the padded levels before it. DXT1 levels 1 to 3 take 32 × 32 × 8 =
  // 0x2000 bytes each, so the tail starts at 0x6000, and levels 4 to 8 share that base and differ
  // in their offsets, counted in blocks. For 200 × 100, level 1 takes 128 × 64 × 4 = 0x8000 bytes
  // and level 2 takes 64 × 32 × 4 = 0x2000, which puts the tail at 0xA000.
  const LevelCase cases[] = {
      // 256 × 256 DXT1: full levels of 32 × 32 padded blocks, 8 KiB each.
      {"DXT1 level 1", Dxt1Chain(), 1, {}, true, kMips, 0, 128, 128, -1, 0},
      {"DXT1 level 2", Dxt1Chain(), 2, {}, true, kMips + 0x2000, 0, 64, 64, -1, 0},
      {"DXT1 level 3", Dxt1Chain(), 3, {}, true, kMips + 0x4000, 0, 32, 32, -1, 0},
      {"DXT1 level 4 lies in the tail", Dxt1Chain(), 4, {}, false, 0, 0, 0, 0, 0, 0},
      {"DXT1 level 4 with MOVRA_MIP_TAIL", Dxt1Chain(), 4, tail, true, kMips + 0x6000, 1, 16, 16,
       4, 0},
      {"DXT1 level 5", Dxt1Chain(), 5, tail, true, kMips + 0x6000, 1, 8, 8, 2, 0},
      {"DXT1 level 6", Dxt1Chain(), 6, tail, true, kMips + 0x6000, 1, 4, 4, 1, 0},
      {"DXT1 level 7", Dxt1Chain(), 7, tail, true, kMips + 0x6000, 1, 2, 2, 0, 2},
      {"DXT1 level 8", Dxt1Chain(), 8, tail, true, kMips + 0x6000, 1, 1, 1, 0, 1},
      {"DXT1 level 9 is past the maximum", Dxt1Chain(), 9, tail, false, 0, 0, 0, 0, 0, 0},
      // 200 × 100 8888: padded to 256 × 128, so its levels keep a pitch of their own.
      {"200 × 100 level 1", Npot200x100(), 1, {}, true, kMips, 4, 100, 50, -1, 0},
      {"200 × 100 level 2", Npot200x100(), 2, {}, true, kMips + 0x8000, 2, 50, 25, -1, 0},
      {"200 × 100 level 3 in the tail, below the first", Npot200x100(), 3, tail, true,
       kMips + 0xA000, 1, 25, 12, 0, 16},
      {"200 × 100 with MOVRA_NO_NPOT_MIPS", Npot200x100(), 1, npot, false, 0, 0, 0, 0, 0, 0},
      {"256 × 128 level 1 has no pitch",
       WithMips(Texture(0x00100000, 6, Size2D(256, 128), kTexture2D, kTiled), 0, 8, kMips), 1, npot,
       true, kMips, 0, 128, 64, -1, 0},
      {"a linear texture has no addressable levels",
       WithMips(Texture(0x00100000, 6, Size2D(256, 256), kTexture2D), 0, 8, kMips), 1, tail, false,
       0, 0, 0, 0, 0, 0},
      {"no mip address", WithMips(Dxt1Chain(), 0, 8, 0), 1, tail, false, 0, 0, 0, 0, 0, 0},
      {"a format without block geometry",
       WithMips(Texture(0x00100000, 7, Size2D(256, 256), kTexture2D, kTiled), 0, 8, kMips), 1,
       tail, false, 0, 0, 0, 0, 0, 0},
  };
  for (const LevelCase& c : cases) {
    SCOPED_TRACE(c.what);
    const TextureFetch fetch = Read(c.words);
    TextureFetch out;
    // A mismatch ends the whole test, so later rows do not run; the trace names the row that
    // failed.
    ASSERT_EQ(RebaseToMip(fetch, c.level, out, c.switches), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(out.baseAddress(), c.base);
    EXPECT_EQ(out.pitch(), c.pitch);
    EXPECT_EQ(out.widthMinusOne() + 1, c.width);
    EXPECT_EQ(out.heightMinusOne() + 1, c.height);
    EXPECT_EQ(out.packedX, c.packedX);
    if (c.packedX != -1) {
      EXPECT_EQ(out.packedY, c.packedY);
    }
    // Everything else comes along: tiling, format, endian, the low address bits, sampling words.
    EXPECT_TRUE(out.tiled());
    EXPECT_EQ(out.words[0] & 0x803FFFFFu, fetch.words[0] & 0x803FFFFFu);
    EXPECT_EQ(out.words[1] & 0xFFF, fetch.words[1] & 0xFFF);
    EXPECT_EQ(out.words[2] >> 26, fetch.words[2] >> 26);
    // Word 4 and word 5 still describe the old chain after RebaseToMip. Clearing the mip range and
    // address is left to RebaseToMinLevel.
    for (int i : {3, 4, 5}) EXPECT_EQ(out.words[i], fetch.words[i]) << "word " << i;
  }
}

TEST(TextureFetch, LevelZeroIsTheFetchItself) {
  // Level 0 needs no mip chain, so a linear texture without a mip address succeeds here, although
  // its level 1 is refused above.
  const TextureFetch linear = Read(Texture(0x00100000, 6, Size2D(200, 100), kTexture2D));
  TextureFetch out;
  ASSERT_TRUE(RebaseToMip(linear, 0, out, {}));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(out.words[i], linear.words[i]);
  EXPECT_FALSE(RebaseToMip(Read(Texture(0x1000, 7, Size2D(64, 64), kTexture2D)), 0, out, {}))
      << "an unknown format fails before the level is looked at";
}

TEST(TextureFetch, MinLevelRebaseBindsTheFirstSampledLevelAlone) {
  // Level 2 comes after one 0x2000-byte level, hence the base below. The bound constant must then
  // look like a texture with a single level: range 0 to 0 and no mip address.
  const TextureFetch chain = Read(WithMips(Dxt1Chain(), 2, 8, kMips));
  ASSERT_TRUE(WantsMinLevelRebase(chain, {}));
  TextureFetch bound;
  ASSERT_TRUE(RebaseToMinLevel(chain, bound, {}));
  EXPECT_EQ(bound.baseAddress(), kMips + 0x2000);
  EXPECT_EQ(bound.widthMinusOne() + 1, 64u);
  EXPECT_EQ(bound.minLevel(), 0u);
  EXPECT_EQ(bound.maxLevel(), 0u);
  EXPECT_EQ(bound.mipAddress(), 0u);
  // The mask leaves out bits 2-9, the two level fields, which are the only part of word 4 that may
  // change.
  EXPECT_EQ(bound.words[4] & 0xFFFFFC03u, chain.words[4] & 0xFFFFFC03u);
  EXPECT_EQ(bound.words[5], chain.words[5] & 0xFFF);
  EXPECT_EQ(bound.packedX, -1);

  // A level in the tail keeps its offsets in the tail.
  TextureFetch tail;
  // Level 4 is the first one in the tail, so the rebase needs mipTail; without it RebaseToMip
  // refuses this level.
  const TextureFetch small = Read(WithMips(Dxt1Chain(), 4, 8, kMips));
  ASSERT_TRUE(RebaseToMinLevel(small, tail, {.mipTail = true}));
  EXPECT_EQ(tail.packedX, 4);
  EXPECT_EQ(tail.packedY, 0);

  const TextureFetch linear =
      Read(WithMips(Texture(0x00100000, 6, Size2D(256, 256), kTexture2D), 2, 8, kMips));
  // WantsMinLevelRebase looks at neither tiling nor whether the level can be addressed, so a true
  // answer does not promise success. Callers must also check what RebaseToMinLevel returns.
  ASSERT_TRUE(WantsMinLevelRebase(linear, {}));
  EXPECT_FALSE(RebaseToMinLevel(linear, bound, {})) << "a linear texture stays as it is";

  EXPECT_FALSE(WantsMinLevelRebase(chain, {.noMipMin = true}));
  EXPECT_FALSE(WantsMinLevelRebase(Read(Dxt1Chain()), {})) << "level 0 first";
  EXPECT_FALSE(WantsMinLevelRebase(
      Read(WithMips(Texture(0x1000, 18, Size2D(256, 256), kTextureCube, kTiled), 2, 8, kMips)), {}))
      << "2D only";
}

}  // namespace
}  // namespace quab2gpu
