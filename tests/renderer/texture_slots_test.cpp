// The texture slots of a draw: each field of the tinfo and tbias records from the fetch constant
// (sampler and clamp flags, mirror rules, border, anisotropy, the gamma modes, dimension and
// swizzle, LOD bias, descriptor, resolved share), the per-thread memo against frames and
// resolves, the placeholders of textures that were not uploaded, and the descriptor tables
// suppressed by the cached draw state.
#include "renderer/texture_slots.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "command_processor/draw_context.h"
#include "edram/resolved_images.h"
#include "renderer/command_recorder.h"
#include "renderer/draw_constants.h"
#include "renderer/draw_setup.h"
#include "renderer/frame_counters.h"
#include "support/live_switch.h"
#include "support/mock_command_list.h"

namespace {

using namespace quab2gpu;

// Four 3-bit selectors, the x output lowest, each naming the source component it reads: 0 to 3 are
// x to w. This one is the identity, so a test that leaves it alone sees its components in place.
constexpr uint32_t kSwizzleXyzw = 0 | 1 << 3 | 2 << 6 | 3 << 9;  // 0x688

// The fields of a fetch constant that the records read.
struct FetchFields {
  // The defaults describe a 64 x 32 2D texture, linear filtered, wrapping on both axes, with no
  // gamma and no bias. A test changes the fields it is about, so what differs in its records comes
  // from those.
  uint32_t type = 2;
  uint32_t signs = 0;  // four 2-bit fields, x lowest
  uint32_t clampX = 0;
  uint32_t clampY = 0;
  uint32_t base = 0x01230000;
  uint32_t format = 6;
  uint32_t width = 64;
  uint32_t height = 32;
  uint32_t depth = 1;
  uint32_t swizzle = kSwizzleXyzw;
  uint32_t bits13 = 0;  // dword 3 bits 13-18
  uint32_t filter = 1;  // magnification filter: 0 point
  uint32_t aniso = 0;
  uint32_t bias = 0;    // 10-bit field, 1/32
  uint32_t border = 0;
  uint32_t dimension = kTexture2D;

  // Packs the fields into the six words of a fetch constant. Most fields are shifted in unmasked,
  // so a value too wide for its place spills into the next field; the base address and the bias
  // are cut to their own bits.
  TextureFetch Make() const {
    TextureFetch f{};
    f.words[0] = type | signs << 2 | clampX << 10 | clampY << 13;
    f.words[1] = (base & 0xFFFFF000u) | format;
    // Sizes are stored minus one, and the 3D layout is narrower: 11 bits of width, 11 of height,
    // then depth, against 13-bit steps in 2D. 64 x 32 in 2D becomes 63 | 31 << 13.
    f.words[2] = dimension == kTexture3D
                     ? (width - 1) | (height - 1) << 11 | (depth - 1) << 22
                     : (width - 1) | (height - 1) << 13;
    f.words[3] = swizzle << 1 | bits13 << 13 | filter << 19 | aniso << 25;
    // The mask turns a negative bias into its 10-bit two's complement form: -32 becomes 0x3E0.
    // Without it the sign bits would run over the top of the word.
    f.words[4] = (bias & 0x3FF) << 12;
    f.words[5] = border | dimension << 9;
    f.packedX = -1;
    f.packedY = 0;
    return f;
  }
};

// The records of one fetch with nothing else in play: default switches, no resolved image, no
// swizzle asked for by the upload, descriptor 0. The order of its parameters is not that of the
// function it calls.
TextureSlotRecords Records(const FetchFields& fields, const TextureSlotSwitches& switches = {},
                           const ResolvedFetch* resolved = nullptr, bool uploadSwizzle = false,
                           uint32_t descriptor = 0) {
  return BuildTextureSlotRecords(fields.Make(), uploadSwizzle, resolved, descriptor, switches);
}

// The records carry the floats of tbias as raw bits, so a comparison by value has to turn them
// back first.
float AsFloat(uint32_t bits) { return std::bit_cast<float>(bits); }

// A non-null pointer with no object behind it. The records may test it against null but must not
// follow it.
ID3D12Resource* FakeResource() { return reinterpret_cast<ID3D12Resource*>(uintptr_t{0x5000}); }

// ---- tinfo x ----

TEST(TextureSlotRecords, SamplerAndClampFlags) {
  // A sampler has one address mode for both axes here, so it clamps when both axes do. If one axis
  // clamps, the sampler wraps and a flag has the shader clamp that axis; when both clamp, no flag
  // is needed. Filters 1 and 2 both count as linear.
  struct Case {
    const char* what;
    uint32_t filter, clampX, clampY;
    bool oldClamp;
    uint32_t sampler;
    uint32_t clampFlags;
  };
  const Case cases[] = {
      {"point, both wrap", 0, 0, 0, false, kSamplerPointWrap, 0},
      {"point, clamp x only: wrap sampler, x clamped in the shader", 0, 2, 0, false,
       kSamplerPointWrap, kTexFlagClampX},
      {"point, both clamp", 0, 2, 2, false, kSamplerPointClamp, 0},
      {"linear, both wrap", 1, 0, 0, false, kSamplerLinearWrap, 0},
      {"linear, both clamp", 2, 4, 2, false, kSamplerLinearClamp, 0},
      {"linear, clamp y only", 1, 0, 4, false, kSamplerLinearWrap, kTexFlagClampY},
      {"old clamp: x alone decides", 1, 2, 0, true, kSamplerLinearClamp, 0},
      {"old clamp: y alone neither clamps nor flags", 1, 0, 2, true, kSamplerLinearWrap, 0},
  };
  for (const Case& c : cases) {
    FetchFields f;
    f.filter = c.filter;
    f.clampX = c.clampX;
    f.clampY = c.clampY;
    TextureSlotSwitches s;
    s.oldClamp = c.oldClamp;
    // The sampler number sits in the two lowest bits of tinfo x, and the clamp flags are tested
    // apart from it, so a wrong sampler and a wrong flag fail separately.
    const uint32_t x = Records(f, s).tinfo[0];
    EXPECT_EQ(x & 3, c.sampler) << c.what;
    EXPECT_EQ(x & (kTexFlagClampX | kTexFlagClampY), c.clampFlags) << c.what;
  }
}

TEST(TextureSlotRecords, MirrorRules) {
  constexpr uint32_t kMirrorBits =
      kTexFlagMirrorX | kTexFlagMirrorY | kTexFlagMirrorOnceX | kTexFlagMirrorOnceY;
  // Two rules set these flags, and each has its own switch. Under the first, mode 3 gives mirror
  // and mirror once; under the second alone it gives mirror once without mirror. Mode 1 gives
  // plain mirror under either. The rows turn off one rule at a time to tell them apart.
  struct Case {
    const char* what;
    uint32_t clampX, clampY;
    bool noMirror, noTextureMirror, oldClamp;
    uint32_t flags;
  };
  const Case cases[] = {
      {"wrap", 0, 0, false, false, false, 0},
      {"mirror x", 1, 0, false, false, false, kTexFlagMirrorX},
      {"mirror y", 0, 1, false, false, false, kTexFlagMirrorY},
      {"mirror once x", 3, 0, false, false, false, kTexFlagMirrorX | kTexFlagMirrorOnceX},
      {"mirror once both", 5, 7, false, false, false, kMirrorBits},
      {"even clamp modes do not mirror", 2, 4, false, false, false, 0},
      {"second rule alone: once without mirror", 3, 0, true, false, false, kTexFlagMirrorOnceX},
      {"second rule alone still mirrors mode 1", 1, 0, true, false, false, kTexFlagMirrorX},
      {"first rule alone", 3, 0, false, true, false, kTexFlagMirrorX | kTexFlagMirrorOnceX},
      {"old clamp drops the second rule", 3, 0, true, false, true, 0},
      {"both rules off", 5, 1, true, true, false, 0},
  };
  for (const Case& c : cases) {
    FetchFields f;
    f.clampX = c.clampX;
    f.clampY = c.clampY;
    TextureSlotSwitches s;
    s.noMirror = c.noMirror;
    s.noTextureMirror = c.noTextureMirror;
    s.oldClamp = c.oldClamp;
    EXPECT_EQ(Records(f, s).tinfo[0] & kMirrorBits, c.flags) << c.what;
  }
}

TEST(TextureSlotRecords, BorderNeedsBothBorderModes) {
  // Modes 6 and 7 are the border modes, and they may be mixed between the axes. If either axis has
  // another mode, both flags stay clear, whatever the border colour. White is set for border value
  // 1; value 2 still has a border, without the white flag.
  struct Case {
    uint32_t clampX, clampY, border;
    uint32_t flags;
  };
  const Case cases[] = {
      {6, 6, 0, kTexFlagBorder},
      {6, 7, 1, kTexFlagBorder | kTexFlagBorderWhite},
      {7, 6, 2, kTexFlagBorder},
      {6, 5, 1, 0},
      {2, 6, 1, 0},
  };
  for (const Case& c : cases) {
    FetchFields f;
    f.clampX = c.clampX;
    f.clampY = c.clampY;
    f.border = c.border;
    EXPECT_EQ(Records(f).tinfo[0] & (kTexFlagBorder | kTexFlagBorderWhite), c.flags)
        << c.clampX << " " << c.clampY << " border " << c.border;
  }
}

TEST(TextureSlotRecords, AnisotropyFromTheFetch) {
  // The field holds the fetch's value minus one, so 5 is stored as 4, and 0 means no anisotropy.
  // It takes the switch, a value from 2 to 5, a linear filter and a slot that does not clamp on
  // both axes; each of the zero rows breaks one of these.
  struct Case {
    const char* what;
    uint32_t aniso, filter, clampX, clampY;
    bool fromFetch;
    uint32_t field;  // bits 20-22
  };
  const Case cases[] = {
      {"2 gives 1", 2, 1, 0, 0, true, 1},
      {"5 gives 4", 5, 1, 0, 0, true, 4},
      {"1 is outside 2-5", 1, 1, 0, 0, true, 0},
      {"6 is outside 2-5", 6, 1, 0, 0, true, 0},
      {"switch off", 3, 1, 0, 0, false, 0},
      {"point filter", 3, 0, 0, 0, true, 0},
      {"clamped slot", 3, 1, 2, 2, true, 0},
      {"clamp x alone is not clamped", 3, 1, 2, 0, true, 2},
  };
  for (const Case& c : cases) {
    FetchFields f;
    f.aniso = c.aniso;
    f.filter = c.filter;
    f.clampX = c.clampX;
    f.clampY = c.clampY;
    TextureSlotSwitches s;
    s.anisoFromFetch = c.fromFetch;
    EXPECT_EQ((Records(f, s).tinfo[0] >> 20) & 7, c.field) << c.what;
  }
}

TEST(TextureSlotRecords, Dword3Bits13To18PassThrough) {
  // No bits, alternating bits and all six bits: the last shows that the field is not cut short,
  // the middle one that its bits keep their order. They move from bit 13 of the fetch word to bit
  // 8 of tinfo x.
  for (uint32_t bits : {0x00u, 0x2Au, 0x3Fu}) {
    FetchFields f;
    f.bits13 = bits;
    EXPECT_EQ((Records(f).tinfo[0] >> 8) & 0x3F, bits);
    EXPECT_EQ(Records(f).tinfo[0] & 0xFC, 0u);  // bits 2-7 stay clear
  }
}

// Sign fields: x and z gamma. Swizzle: x <- w, y <- x, z <- constant, w <- z.
constexpr uint32_t kSigns = 3 | 3 << 4;
// Chosen so that the two ways of finding gamma components disagree. By sign they are x and z.
// Through the swizzle, y reads x and w reads z, so those outputs get the flags, while x reads w,
// which has no gamma, and z reads a constant.
constexpr uint32_t kSwizzle = 3 | 0 << 3 | 4 << 6 | 2 << 9;
// The flags take bits 24 to 27, one per component with x lowest.
constexpr uint32_t kSignBased = (1u | 4u) << 24;      // components x and z
constexpr uint32_t kSwizzleBased = (2u | 8u) << 24;   // y reads x, w reads z

TEST(TextureGammaFlags, EachModeChoosesSignOrSwizzleFlags) {
  struct Case {
    uint32_t mode;
    bool inShader, uploadSwizzle, resolved;
    uint32_t flags;
  };
  // Sign flags suit a shader that applies the swizzle itself, since it sees the components
  // unswizzled; swizzle flags suit a view that has already swizzled them. Mode 1 picks between the
  // two, mode 2 keeps the swizzle half and mode 3 the sign half. Mode 4 gives sign flags when the
  // upload asked for the shader swizzle. Mode 5 gives them for a resolved image and swizzle flags
  // outside the shader. Modes 0 and 6 give none.
  const Case cases[] = {
      {1, true, false, true, kSignBased},
      {1, false, false, false, kSwizzleBased},
      {2, true, true, false, 0},
      {2, false, false, false, kSwizzleBased},
      {3, true, false, true, kSignBased},
      {3, false, false, false, 0},
      {4, true, true, false, kSignBased},
      {4, true, false, true, 0},  // in the shader only because of the resolve
      {4, false, false, false, 0},
      {5, true, false, true, kSignBased},
      {5, false, false, true, kSwizzleBased},
      {5, true, true, false, 0},
      {0, true, true, true, 0},
      {6, false, false, false, 0},
  };
  FetchFields f;
  f.signs = kSigns;
  f.swizzle = kSwizzle;
  for (const Case& c : cases) {
    EXPECT_EQ(TextureGammaFlags(c.mode, f.Make(), kSwizzle, c.inShader, c.uploadSwizzle,
                                c.resolved),
              c.flags)
        << "mode " << c.mode << " in shader " << c.inShader << " upload " << c.uploadSwizzle
        << " resolved " << c.resolved;
  }
}

// Text that is no number must be told apart from a real zero: "abc" falls back to 1, but "0" is
// mode 0. A conversion that returns 0 on failure would mix up the two.
TEST(TextureGammaFlags, ModeTextIsDecimalAndDefaultsToOne) {
  EXPECT_EQ(TextureGammaModeFrom(nullptr), 1u);
  EXPECT_EQ(TextureGammaModeFrom(""), 1u);
  EXPECT_EQ(TextureGammaModeFrom("abc"), 1u);
  EXPECT_EQ(TextureGammaModeFrom("0"), 0u);
  EXPECT_EQ(TextureGammaModeFrom("2"), 2u);
  EXPECT_EQ(TextureGammaModeFrom("5"), 5u);
}

// The same choice as in the mode table, but reached through the whole record: the upload's request
// puts the swizzle in the shader, where mode 2 sets no flags. The mask picks out bits 24 to 27.
TEST(TextureSlotRecords, GammaOfAShaderSwizzledTextureUnderModeTwoIsNone) {
  FetchFields f;
  f.signs = kSigns;
  f.swizzle = kSwizzle;
  TextureSlotSwitches s;
  s.gammaMode = 2;
  EXPECT_EQ(Records(f, s, nullptr, true).tinfo[0] & 0x0F000000u, 0u);
  EXPECT_EQ(Records(f, s, nullptr, false).tinfo[0] & 0x0F000000u, kSwizzleBased);
}

// Gamma is dropped when the image is marked as converted and the switch is off. The other two
// combinations that are tried keep the sign flags, so neither the mark nor the switch decides
// alone.
TEST(TextureSlotRecords, AConvertedResolveDropsGammaUnlessPlainResolveGamma) {
  FetchFields f;
  f.signs = kSigns;
  ResolvedFetch image;
  image.gammaConverted = true;
  TextureSlotSwitches s;  // mode 1: the resolve puts the swizzle in the shader, sign-based
  EXPECT_EQ(Records(f, s, &image).tinfo[0] & 0x0F000000u, 0u);
  s.plainResolveGamma = true;
  EXPECT_EQ(Records(f, s, &image).tinfo[0] & 0x0F000000u, kSignBased);
  image.gammaConverted = false;
  s.plainResolveGamma = false;
  EXPECT_EQ(Records(f, s, &image).tinfo[0] & 0x0F000000u, kSignBased);
}

// ---- tinfo y, z, w ----

TEST(TextureSlotRecords, SizeDimensionAndShaderSwizzle) {
  // The identity with the selectors of x and z exchanged, 0x60A in place of 0x688: x reads
  // component 2 and z reads component 0.
  constexpr uint32_t kSwappedXyzw = 2 | 1 << 3 | 0 << 6 | 3 << 9;
  struct Case {
    const char* what;
    uint32_t dimension, type;
    bool upload, resolved, swapRedBlue, noGpuSwizzle;
    uint32_t w;
  };
  const uint32_t inShader = kTexSwizzleInShader | kSwizzleXyzw << 8;
  // The low bits of tinfo w give the dimension and the swizzle starts at bit 8. The swizzle moves
  // to the shader when the upload asks for it, or when a resolved image stands behind a constant
  // of type 2 and the GPU swizzle is not switched off. The red and blue swap is part of that
  // shader swizzle, so it has no effect when the swizzle stays out of the shader.
  const Case cases[] = {
      {"2D", kTexture2D, 2, false, false, false, false, 1},
      {"1D counts as 2D", kTexture1D, 2, false, false, false, false, 1},
      {"3D", kTexture3D, 2, false, false, false, false, 2},
      {"cube", kTextureCube, 2, false, false, false, false, 3},
      {"the upload asks", kTexture2D, 2, true, false, false, false, 1 | inShader},
      {"cube, the upload asks", kTextureCube, 2, true, false, false, false, 3 | inShader},
      {"a resolved image", kTexture2D, 2, false, true, false, false, 1 | inShader},
      {"a resolved image, no GPU swizzle", kTexture2D, 2, false, true, false, true, 1},
      {"a resolved image, not a texture constant", kTexture2D, 0, false, true, false, false, 1},
      {"red and blue swapped", kTexture2D, 2, false, true, true, false,
       1 | kTexSwizzleInShader | kSwappedXyzw << 8},
      {"swapped image, swizzle not in the shader", kTexture2D, 2, false, true, true, true, 1},
  };
  for (const Case& c : cases) {
    FetchFields f;
    f.dimension = c.dimension;
    f.type = c.type;
    ResolvedFetch image;
    image.swapRedBlue = c.swapRedBlue;
    TextureSlotSwitches s;
    s.noGpuSwizzle = c.noGpuSwizzle;
    const TextureSlotRecords r = Records(f, s, c.resolved ? &image : nullptr, c.upload);
    EXPECT_EQ(r.tinfo[3], c.w) << c.what;
  }

  FetchFields f;
  f.width = 1280;
  f.height = 720;
  EXPECT_EQ(Records(f).tinfo[1], 1280u);
  EXPECT_EQ(Records(f).tinfo[2], 720u);
  // A width of 2048 fills the 11 bits of the 3D layout. Read with the 2D layout the same word
  // would give 8192, because the two lowest bits of the height would count as width, so this
  // catches a record that ignores the dimension.
  f.dimension = kTexture3D;
  f.width = 2048;
  f.height = 16;
  f.depth = 8;
  EXPECT_EQ(Records(f).tinfo[1], 2048u);
  EXPECT_EQ(Records(f).tinfo[2], 16u);
}

// ---- tbias ----

TEST(TextureSlotRecords, LodBias) {
  struct Case {
    const char* what;
    int32_t field;
    float renderScale;
    bool noLodBias;
    float bias;
  };
  // The field is signed and counts 1/32 levels: 16 is 0.5 and -512 is -16. A render scale between
  // 0 and 1 adds its base-2 logarithm, so 0.25 with a field of 16 gives -2 + 0.5 = -1.5. The
  // switch removes the render scale's part and keeps the fetch's own bias. A scale of 0 has no
  // finite logarithm and is left out.
  const Case cases[] = {
      {"half a level", 16, 1.0f, false, 0.5f},
      {"minus one level", -32, 1.0f, false, -1.0f},
      {"the most negative field", -512, 1.0f, false, -16.0f},
      {"half render scale adds -1", 0, 0.5f, false, -1.0f},
      {"quarter render scale and a bias", 16, 0.25f, false, -1.5f},
      {"switched off", 16, 0.5f, true, 0.5f},
      {"a scale above 1 adds nothing", 16, 2.0f, false, 0.5f},
      {"a scale of 0 adds nothing", 16, 0.0f, false, 0.5f},
  };
  for (const Case& c : cases) {
    FetchFields f;
    f.bias = static_cast<uint32_t>(c.field);
    TextureSlotSwitches s;
    s.renderScale = c.renderScale;
    s.noLodBias = c.noLodBias;
    EXPECT_FLOAT_EQ(AsFloat(Records(f, s).tbias[0]), c.bias) << c.what;
  }
}

TEST(TextureSlotRecords, DescriptorIndexIsStoredAsItsBits) {
  // The index shares a record with floats but is not converted to one: 0x1234 as a float value
  // would have the bits 0x4591A000.
  EXPECT_EQ(Records(FetchFields{}, {}, nullptr, false, 0x1234).tbias[1], 0x1234u);
}

TEST(TextureSlotRecords, ShareOfAResolvedImage) {
  struct Case {
    const char* what;
    uint32_t dimension, width, height;
    bool resolved, resource, noGpuSwizzle;
    uint32_t imageWidth, imageHeight;
    float x, y;
  };
  // The share is the fetch's size over the image's, per axis: 64 / 128 = 0.5 and 32 / 128 = 0.25.
  // It is capped at 1 when the fetch is larger. It falls back to 1 on both axes when the image has
  // no texture or no width, when the swizzle is not in the shader, and for a cube; the width check
  // also keeps a zero out of the division.
  const Case cases[] = {
      {"no image", kTexture2D, 64, 32, false, false, false, 0, 0, 1.0f, 1.0f},
      {"a quarter of the image", kTexture2D, 64, 32, true, true, false, 128, 128, 0.5f, 0.25f},
      {"larger than the image", kTexture2D, 256, 64, true, true, false, 128, 32, 1.0f, 1.0f},
      {"image without texture", kTexture2D, 64, 32, true, false, false, 128, 128, 1.0f, 1.0f},
      {"image of width 0", kTexture2D, 64, 32, true, true, false, 0, 128, 1.0f, 1.0f},
      {"swizzle not in the shader", kTexture2D, 64, 32, true, true, true, 128, 128, 1.0f, 1.0f},
      {"cube", kTextureCube, 64, 32, true, true, false, 128, 128, 1.0f, 1.0f},
  };
  for (const Case& c : cases) {
    FetchFields f;
    f.dimension = c.dimension;
    f.width = c.width;
    f.height = c.height;
    ResolvedFetch image;
    image.resource = c.resource ? FakeResource() : nullptr;
    image.width = c.imageWidth;
    image.height = c.imageHeight;
    TextureSlotSwitches s;
    s.noGpuSwizzle = c.noGpuSwizzle;
    const TextureSlotRecords r = Records(f, s, c.resolved ? &image : nullptr);
    EXPECT_FLOAT_EQ(AsFloat(r.tbias[2]), c.x) << c.what;
    EXPECT_FLOAT_EQ(AsFloat(r.tbias[3]), c.y) << c.what;
  }
}

TEST(TextureSlotRecords, ACubeMapCoversItselfWhole) {
  FetchFields f;
  f.dimension = kTextureCube;
  const TextureSlotRecords plain = Records(f);
  EXPECT_EQ(plain.tinfo[3], 3u);
  EXPECT_FLOAT_EQ(AsFloat(plain.tbias[2]), 1.0f);
  EXPECT_FLOAT_EQ(AsFloat(plain.tbias[3]), 1.0f);
  // The swizzle moving into the shader changes tinfo w but must leave the share at 1.
  const TextureSlotRecords swizzled = Records(f, {}, nullptr, true);
  EXPECT_EQ(swizzled.tinfo[3], 3u | kTexSwizzleInShader | kSwizzleXyzw << 8);
  EXPECT_FLOAT_EQ(AsFloat(swizzled.tbias[2]), 1.0f);
}

TEST(SlotMemoIndex, IsFnv1aOverTheWordsFoldedTo13Bits) {
  const uint32_t words[6] = {1, 2, 3, 4, 5, 6};
  uint64_t h = 0xCBF29CE484222325ull;
  for (uint32_t w : words) {
    // Whole 32-bit words are mixed in, exclusive or first and then the multiplication, not one
    // byte at a time as FNV-1a is usually written. The fold brings higher bits down before the
    // mask, which leaves an index from 0 to 8191.
    h ^= w;
    h *= 0x100000001B3ull;
  }
  EXPECT_EQ(SlotMemoIndex(words), static_cast<uint32_t>(((h >> 29) ^ h) & 0x1FFF));
  EXPECT_LT(SlotMemoIndex(words), kSlotMemoEntries);
}

// ---- the draw's slots ----

// A drawing thread with a register file in guest byte order and a pixel block to fill.
class SlotThread {
 public:
  // The context and the setup point into this object's own members, so it must stay where it was
  // built: a copy would still read and write the first one's registers and block.
  SlotThread() {
    context.registerFile = file_.data();
    setup.ps = reinterpret_cast<uint8_t*>(&block_);
    // A pattern that no cleared slot has, so a test can tell a slot that was zeroed from one that
    // was not touched. Read as a float it is not a number and equals nothing.
    std::memset(&block_, 0xFF, sizeof(block_));
  }
  // Fetch constants start at register 0x4800 with six words each, so slot 3 starts at 0x4812. The
  // words are swapped because the register file holds guest byte order.
  void SetFetch(uint32_t slot, const TextureFetch& fetch) {
    for (uint32_t i = 0; i < 6; ++i)
      file_[0x4800 + 6 * slot + i] = __builtin_bswap32(fetch.words[i]);
  }
  // One draw: the failure text of its uploads, which each upload writes and nothing else does.
  std::string Draw(uint32_t mask) {
    // Cleared before the draw, so that text left afterwards comes from this draw. No text then
    // means that no upload was reached, which is how the tests see a memo hit.
    context.textureFailure[0] = '\0';
    setup.textureMask = mask;
    FillTextureSlots(context, setup);
    return context.textureFailure;
  }
  PSConstants& Block() { return block_; }

  // The memo hangs on this context. Tests of memo hits have to draw twice through the same object;
  // a new one starts without entries.
  DrawContext context;
  DrawSetup setup;

 private:
  std::vector<uint32_t> file_ = std::vector<uint32_t>(0x8000, 0);
  PSConstants block_;
};

// Makes memo entries look older than the last resolve without resolving anything. The serial is
// changed under the lock of the resolved images.
void NextResolve() {
  std::lock_guard<std::mutex> hold(ResolvedImageLock);
  ++ResolveSerial();
}

// Each call of the 2D upload leaves its reason: with no guest memory set up here, "no guest
// memory".
TEST(FillTextureSlots, TheSameFetchInADrawOfTheSameFrameIsNotUploadedAgain) {
  SlotThread thread;
  FetchFields f;
  f.clampX = 2;
  f.filter = 0;
  thread.SetFetch(3, f.Make());

  // The upload fails, yet its answer is remembered: the next draw of the same fetch does not try
  // again in this frame. The three steps after that each change one thing the memo depends on: the
  // resolve serial, the frame, and the words of the fetch.
  EXPECT_EQ(thread.Draw(1u << 3), "no guest memory (type 2 dim 1 format 6)");
  const uint32_t tinfo = thread.Block().tinfo[3][0];
  EXPECT_EQ(tinfo, kSamplerPointWrap | kTexFlagClampX);
  EXPECT_EQ(thread.Draw(1u << 3), "") << "the memo answers the second draw";
  EXPECT_EQ(thread.Block().tinfo[3][0], tinfo);
  EXPECT_EQ(thread.Block().tinfo[3][1], 64u);

  NextResolve();
  EXPECT_EQ(thread.Draw(1u << 3), "no guest memory (type 2 dim 1 format 6)")
      << "a resolve may change what the fetch samples";
  // The renewed entry carries the new serial, so one resolve costs one more upload call and not
  // one for each later draw.
  EXPECT_EQ(thread.Draw(1u << 3), "");

  AdvanceFrameCounter();
  EXPECT_EQ(thread.Draw(1u << 3), "no guest memory (type 2 dim 1 format 6)") << "a new frame";

  f.width = 128;
  thread.SetFetch(3, f.Make());
  EXPECT_EQ(thread.Draw(1u << 3), "no guest memory (type 2 dim 1 format 6)") << "a new fetch";
  EXPECT_EQ(thread.Block().tinfo[3][1], 128u);
  EXPECT_NE(thread.context.slotMemo, nullptr);
  EXPECT_EQ(thread.context.slotMemoFrame, FrameCounter());
}

TEST(FillTextureSlots, AnUnuploadedTextureSamplesThePlaceholderOfItsDimension) {
  SlotThread thread;
  FetchFields f;
  thread.SetFetch(0, f.Make());
  f.dimension = kTextureCube;
  thread.SetFetch(1, f.Make());
  f.dimension = kTexture3D;
  f.width = 16;
  f.height = 16;
  thread.SetFetch(2, f.Make());
  // Slots 0, 1 and 2 are filled in rising order and each failing upload overwrites the text, so
  // the 3D slot's reason remains.
  const std::string failure = thread.Draw(0x7);
  EXPECT_EQ(failure, "no guest memory (type 2 dim 2 format 6)") << "the last slot's";
  // Placeholder descriptors are numbered 2D, cube, 3D, unlike the dimension codes in tinfo w,
  // where 3D is 2 and cube is 3. The block declares tbias as floats, so the index is compared by
  // its bits.
  EXPECT_EQ(std::bit_cast<uint32_t>(thread.Block().tbias[0][1]), 0u);
  EXPECT_EQ(std::bit_cast<uint32_t>(thread.Block().tbias[1][1]), 1u);
  EXPECT_EQ(std::bit_cast<uint32_t>(thread.Block().tbias[2][1]), 2u);
  EXPECT_EQ(thread.Block().tinfo[1][3], 3u);
  EXPECT_EQ(thread.Block().tinfo[2][3], 2u);
}

TEST(FillTextureSlots, ZeroesTheSlotsUpToTheHighestUsed) {
  SlotThread thread;
  thread.SetFetch(3, FetchFields{}.Make());
  thread.Draw(1u << 3);
  for (uint32_t s = 0; s < 3; ++s) {
    EXPECT_EQ(thread.Block().tinfo[s][0], 0u) << s;
    EXPECT_EQ(thread.Block().tbias[s][3], 0.0f) << s;
  }
  EXPECT_EQ(thread.Block().tinfo[4][0], 0xFFFFFFFFu) << "above the highest slot: untouched";

  // With this switch on, the clearing reaches slot 31 although slot 3 is the highest in use. A
  // fresh thread is needed, since its block starts filled with ones again.
  movratest::LiveSwitchOn full("MOVRA_FULL_CONSTANT_BLOCKS");
  SlotThread all;
  all.SetFetch(3, FetchFields{}.Make());
  all.Draw(1u << 3);
  EXPECT_EQ(all.Block().tinfo[31][0], 0u);
  EXPECT_EQ(all.Block().tbias[31][3], 0.0f);

  // The switch object is still in scope, so this draw without textures also runs with full blocks.
  SlotThread none;
  none.Draw(0);
  EXPECT_EQ(none.Block().tinfo[0][0], 0u) << "every slot, even with none used";
}

TEST(FillTextureSlots, KeepsTheResolvedSceneFlagOfEarlierSlots) {
  SlotThread thread;
  thread.SetFetch(0, FetchFields{}.Make());
  // The flag gathers over a draw: a slot with no resolved image behind it must leave it set, not
  // overwrite it with its own answer.
  thread.context.sampledResolvedScene = true;
  thread.Draw(1);
  EXPECT_TRUE(thread.context.sampledResolvedScene);
  // The memo entry was made while the flag was set by something else. It must hold what its own
  // slot found, or this second draw would turn the flag on wrongly.
  thread.context.sampledResolvedScene = false;
  thread.Draw(1);  // from the memo
  EXPECT_FALSE(thread.context.sampledResolvedScene);
}

// ---- the resolved image behind a fetch ----

TEST(FetchResolvedImage, CopiesTheImageAtTheBaseAddressAndSkipsBlockFormats) {
  {
    std::lock_guard<std::mutex> hold(ResolvedImageLock);
    ResolvedImage& image = GetResolvedImage(0x0A400000);
    image.width = 320;
    image.rows = 180;
    image.swapRedBlue = 1;
    image.bytesPerPixel = 4;
  }
  FetchFields f;
  // The top three bits drop out, so 0xAA400000 finds the image registered at 0x0A400000.
  f.base = 0xAA400000;  // the physical address is the low 29 bits
  const std::optional<ResolvedFetch> found = FetchResolvedImage(f.Make());
  ASSERT_TRUE(found.has_value());
  // An image that has no texture yet still counts as found; the caller has to check the resource
  // before using it. The image's rows become the height.
  EXPECT_EQ(found->resource, nullptr);
  EXPECT_EQ(found->width, 320u);
  EXPECT_EQ(found->height, 180u);
  EXPECT_TRUE(found->swapRedBlue);
  EXPECT_FALSE(found->gammaConverted);

  f.format = 18;  // DXT1: no resolve writes block-compressed data
  EXPECT_FALSE(FetchResolvedImage(f.Make()).has_value());
  f.format = 6;
  // This address lies inside the data of the 320 x 180 image, 4096 bytes after its start. It finds
  // nothing because the lookup goes by base address and not by range.
  f.base = 0x0A401000;
  EXPECT_FALSE(FetchResolvedImage(f.Make()).has_value());
}

TEST(FillTextureSlots, AFetchOfAResolvedImageSwizzlesInTheShader) {
  {
    std::lock_guard<std::mutex> hold(ResolvedImageLock);
    // Asking for the image is enough to register it at this address, and it stays registered after
    // the test. The tests here therefore use different addresses, and 0x0A600000 must have no
    // image for slot 6 to show the contrast.
    GetResolvedImage(0x0A500000).width = 1280;
  }
  SlotThread thread;
  FetchFields f;
  f.base = 0x0A500000;
  thread.SetFetch(5, f.Make());
  f.base = 0x0A600000;
  thread.SetFetch(6, f.Make());
  thread.Draw(0x60);
  EXPECT_EQ(thread.Block().tinfo[5][3], 1u | kTexSwizzleInShader | kSwizzleXyzw << 8);
  EXPECT_EQ(thread.Block().tinfo[6][3], 1u) << "no image behind it";
  EXPECT_EQ(thread.Block().tbias[5][2], 1.0f) << "the image has no texture yet";
}

// ---- descriptor tables ----

class TableThread {
 public:
  // The list is built on the log, so the log has to be declared before it: members are constructed
  // in the order of their declaration.
  TableThread() : list_(log, "L") {
    CommandRecorder::Init(&recorder_, &list_, true);
    state_.recorder = &recorder_;
    context.recordingState = &state_;
  }
  // Clears the log but not the context's cached state, so the result is what this call adds to the
  // tables already recorded.
  std::vector<std::string> Record(const DescriptorTableHandles& handles) {
    log.Clear();
    RecordTableHandles(context, handles);
    return log.Lines();
  }

  movratest::CallLog log;
  DrawContext context;

 private:
  movratest::MockCommandList list_;
  CommandRecorder recorder_;
  RecordingState state_;
};

TEST(DescriptorTables, HandlesOfTheSlotAreaTheSharedAreaAndTheSamplers) {
  // The slot area starts at descriptor 8192, which is 0x40000 bytes into the heap at 32 bytes
  // each. The shared area has a fixed start at descriptor 0x6000, 0xC0000 bytes in, and does not
  // move with the slot area.
  const DescriptorTableHandles h = TableHandlesFor(0x100000, 32, 8192, true, 0x7000);
  EXPECT_EQ(h.view, 0x100000u + 8192u * 32u);
  EXPECT_EQ(h.sharedView, 0x100000u + 0x6000u * 32u);
  EXPECT_TRUE(h.hasSampler);
  EXPECT_EQ(h.sampler, 0x7000u);
  EXPECT_FALSE(TableHandlesFor(0x100000, 32, 0, false, 0x7000).hasSampler);
}

TEST(DescriptorTables, OnlyChangedTablesAreRecorded) {
  TableThread thread;
  DescriptorTableHandles h{0x1000, 0x2000, 0x3000, true};
  EXPECT_EQ(thread.Record(h),
            (std::vector<std::string>{"L SetGraphicsRootDescriptorTable 2 1000",
                                      "L SetGraphicsRootDescriptorTable 3 2000",
                                      "L SetGraphicsRootDescriptorTable 4 3000"}));
  EXPECT_TRUE(thread.Record(h).empty());

  h.view = 0x1100;
  EXPECT_EQ(thread.Record(h),
            std::vector<std::string>{"L SetGraphicsRootDescriptorTable 2 1100"});
  // A new sampler table goes out alone. The dependence runs one way: the shared table brings the
  // sampler table along, as the next step shows, but not the reverse.
  h.sampler = 0x3100;
  EXPECT_EQ(thread.Record(h),
            std::vector<std::string>{"L SetGraphicsRootDescriptorTable 4 3100"});
  h.sharedView = 0x2100;
  EXPECT_EQ(thread.Record(h),
            (std::vector<std::string>{"L SetGraphicsRootDescriptorTable 3 2100",
                                      "L SetGraphicsRootDescriptorTable 4 3100"}))
      << "the shared table takes the sampler table with it";

  // A new binding epoch forgets everything.
  thread.context.cache.recorderEpoch += 1;
  // The handles are the same as in the last call, so without the changed epoch nothing would be
  // recorded.
  EXPECT_EQ(thread.Record(h).size(), 3u);
}

TEST(DescriptorTables, NoSamplerTableWithoutASamplerHeap) {
  TableThread thread;
  // The third handle is ignored when the last field is false, even though it is not zero.
  EXPECT_EQ(thread.Record({0x1000, 0x2000, 0x3000, false}),
            (std::vector<std::string>{"L SetGraphicsRootDescriptorTable 2 1000",
                                      "L SetGraphicsRootDescriptorTable 3 2000"}));
}

TEST(DescriptorTables, NothingBeforeTheRendererHasItsViewHeap) {
  TableThread thread;
  DrawSetup setup;
  // This goes through the renderer's own heaps, not handles given by the test. With no view heap
  // it must return before recording, since there is no address to build a table from.
  RecordDescriptorTables(thread.context, setup);
  EXPECT_TRUE(thread.log.Lines().empty());
}

}  // namespace
