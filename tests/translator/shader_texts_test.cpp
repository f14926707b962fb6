// The embedded HLSL texts: the anchor lines the motion-vector variants edit, the helper order,
// and CPU mirrors of the numeric helpers checked against the values the hardware defines.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "translator/shader_texts.h"

namespace quab2gpu {
namespace {

// --- CPU mirrors of the prelude's numeric helpers -------------------------------------------

uint32_t Swap(uint32_t v, uint32_t e) {
  // Mode 1 swaps the bytes inside each 16-bit half, so 0x11223344 becomes 0x22114433; mode 2
  // reverses all four bytes and mode 3 exchanges the halves. Other modes return the word
  // unchanged, which the mode 7 case below checks.
  if (e == 1) return ((v & 0x00FF00FFu) << 8) | ((v >> 8) & 0x00FF00FFu);
  if (e == 2) return (v << 24) | ((v & 0xFF00u) << 8) | ((v >> 8) & 0xFF00u) | (v >> 24);
  if (e == 3) return (v << 16) | (v >> 16);
  return v;
}

// Shifts the field's top bit up to bit 31, then lets the signed right shift copy it back down:
// 0x80 with 8 bits becomes 0x80000000 and returns as -128. Bits of v above the field fall off the
// left end. bits must be 1 to 32, since a shift by 32 is undefined.
float SignExtend(uint32_t v, uint32_t bits) {
  uint32_t shift = 32 - bits;
  return float(int32_t(v << shift) >> shift);
}

// Exponent 31 is not set aside for infinity or NaN but scaled like the others: 0x7C00 gives 1.0 *
// 2^16 = 65536 and 0x7FFF gives (1 + 1023/1024) * 65536 = 131008. Exponent 0 has no implied
// leading one, so 0x0001 is 2^-24.
float XHalf(uint32_t h) {
  uint32_t e = (h >> 10) & 0x1F, m = h & 0x3FF;
  float s = (h & 0x8000) ? -1.0f : 1.0f;
  if (e == 0) return s * float(m) * std::ldexp(1.0f, -24);
  return s * (1.0f + float(m) / 1024.0f) * std::ldexp(1.0f, int(e) - 15);
}

// The mask needs bits below 32, because 1u << 32 is undefined; Unpack passes widths from 2 to 16
// and converts whole words without coming here.
float Field(uint32_t v, uint32_t shift, uint32_t bits, bool isSigned, bool norm) {
  uint32_t f = (v >> shift) & ((1u << bits) - 1);
  if (isSigned) {
    float s = SignExtend(f, bits);
    // The divisor is the largest positive value, so the most negative code lands just below -1 and
    // has to be clamped: with 8 bits, -128 / 127 is about -1.008 and becomes -1, the same result
    // as -127.
    return norm ? std::max(s / float((1u << (bits - 1)) - 1), -1.0f) : s;
  }
  return norm ? float(f) / float((1u << bits) - 1) : float(f);
}

using Float4 = std::array<float, 4>;

// Fields are taken from the low bits upward, and components a format does not hold are filled from
// (0, 0, 0, 1). The HLSL helper also takes w2 and w3; this mirror takes two words, so a format it
// does not list returns the fill values whatever the input.
Float4 Unpack(uint32_t w0, uint32_t w1, uint32_t format, bool isSigned, bool norm) {
  auto f = [&](uint32_t w, uint32_t shift, uint32_t bits) { return Field(w, shift, bits, isSigned, norm); };
  // Whole 32-bit integers ignore norm: 0xFFFFFFFF signed is -1 even when norm is set. Magnitudes
  // above 2^24 are rounded by the conversion to float.
  auto i = [&](uint32_t w) { return isSigned ? float(int32_t(w)) : float(w); };
  switch (format) {
    case 6: return {f(w0, 0, 8), f(w0, 8, 8), f(w0, 16, 8), f(w0, 24, 8)};
    // The top field has two bits, so its signed range is -2 to 1 and its normalising divisor is 1;
    // -2 is clamped to -1.
    case 7: return {f(w0, 0, 10), f(w0, 10, 10), f(w0, 20, 10), f(w0, 30, 2)};
    case 25: return {f(w0, 0, 16), f(w0, 16, 16), 0, 1};
    case 26: return {f(w0, 0, 16), f(w0, 16, 16), f(w1, 0, 16), f(w1, 16, 16)};
    case 31: return {XHalf(w0 & 0xFFFF), XHalf(w0 >> 16), 0, 1};
    case 33: return {i(w0), 0, 0, 1};
    case 36: return {std::bit_cast<float>(w0), 0, 0, 1};
    case 16: return {f(w0, 0, 11), f(w0, 11, 11), f(w0, 22, 10), 1};
    case 17: return {f(w0, 0, 10), f(w0, 10, 11), f(w0, 21, 11), 1};
    default: return {0, 0, 0, 1};
  }
}

// Each segment is a line on a 0 to 1023 scale, and the offsets make neighbouring lines meet: at
// code 96 both 2 * 96 - 64 and 4 * 96 - 256 give 128. Input is clamped first, so values outside 0
// to 1 take the end results.
float PWLGammaToLinear(float g) {
  g = std::clamp(g, 0.0f, 1.0f);
  float scale, offset;
  if (g < 64.0f / 255.0f) { scale = 1.0f / 1024.0f; offset = 0.0f; }
  else if (g < 96.0f / 255.0f) { scale = 2.0f / 1024.0f; offset = -64.0f; }
  else if (g < 192.0f / 255.0f) { scale = 4.0f / 1024.0f; offset = -256.0f; }
  else { scale = 8.0f / 1024.0f; offset = -1024.0f; }
  float l = g * (255.0f * 1024.0f * scale) + offset;
  // Adds the whole part of a small correction that brings the top of the curve to full scale. For
  // g = 1 the line gives 2040 - 1024 = 1016, the correction is trunc(1016 * 8 / 1024) = 7, and
  // 1023 / 1023 is exactly 1.
  l = l + std::trunc(l * scale);
  return l / 1023.0f;
}

using Float3 = std::array<float, 3>;

// Expects s and t between 1 and 2, which map to -1 and 1 on the face. The face is rounded before
// the equality tests, so a slightly inexact number still selects its face; anything but 0 to 4 is
// taken as face 5.
Float3 CubeDirection(Float3 stf) {
  float sc = (stf[0] - 1.5f) * 2.0f, tc = (stf[1] - 1.5f) * 2.0f;
  float face = std::round(stf[2]);
  if (face == 0) return {1, -tc, -sc};
  if (face == 1) return {-1, -tc, sc};
  if (face == 2) return {sc, 1, tc};
  if (face == 3) return {sc, -1, -tc};
  if (face == 4) return {sc, -tc, 1};
  return {-sc, -tc, -1};
}

// Rebuilds (x, y, z) from the swizzled operand and returns t before s, then twice the major axis
// length. Dividing by that doubled length gives -0.5 to 0.5, so adding 1.5 yields the range
// CubeDirection expects.
Float4 CubeOp(Float4 a) {
  Float3 v = {a[2], a[3], a[0]};
  Float3 m = {std::fabs(v[0]), std::fabs(v[1]), std::fabs(v[2])};
  float ma, face, sc, tc;
  // Ties go to z first, then y, then x. A zero vector therefore selects face 4 with a major axis
  // of 0, which a caller must not divide by.
  if (m[2] >= m[0] && m[2] >= m[1]) {
    ma = v[2]; face = v[2] < 0 ? 5 : 4; sc = v[2] < 0 ? -v[0] : v[0]; tc = -v[1];
  } else if (m[1] >= m[0]) {
    ma = v[1]; face = v[1] < 0 ? 3 : 2; sc = v[0]; tc = v[1] < 0 ? -v[2] : v[2];
  } else {
    ma = v[0]; face = v[0] < 0 ? 1 : 0; sc = v[0] < 0 ? v[2] : -v[2]; tc = -v[1];
  }
  return {tc, sc, 2 * std::fabs(ma), face};
}

// The zero test comes first because IEEE multiplication would turn 0 * infinity and 0 * NaN into
// NaN. Negative zero also compares equal to 0, so it takes the same path.
float Mul9(float a, float b) { return (a == 0 || b == 0) ? 0.0f : a * b; }

// The low five bits of index pick the bit, the next two the component and bit 7 the element: 200
// is element 1, component 2, bit 8. index must stay below 256, or the array is read out of range.
bool BoolConstant(const std::array<std::array<uint32_t, 4>, 2>& b, uint32_t index) {
  return ((b[index >> 7][(index >> 5) & 3] >> (index & 31)) & 1) != 0;
}

// --- Text checks ----------------------------------------------------------------------------

size_t Find(std::string_view text, std::string_view what) { return text.find(what); }

// The definition of a function, not a prototype: the header line is followed by a brace line.
size_t DefinitionOf(std::string_view text, std::string_view head) {
  // head may be just the start of a header, such as "uint LoadGuest(", because the test looks at
  // the line after it. A prototype fails that test and the search moves on one character. end is a
  // valid position, so substr(end + 1, 2) cannot throw even at the last newline.
  for (size_t at = text.find(head); at != std::string_view::npos; at = text.find(head, at + 1)) {
    bool lineStart = at == 0 || text[at - 1] == '\n';
    size_t end = text.find('\n', at);
    if (lineStart && end != std::string_view::npos && text.substr(end + 1, 2) == "{\n") return at;
  }
  return std::string_view::npos;
}

// The identifiers of HLSL code, comments left out.
std::vector<std::string> Identifiers(const std::string& code) {
  std::vector<std::string> names;
  std::string current;
  // Runs one step past the end with a blank in place of a character, so a name that ends the text
  // is still stored.
  for (size_t k = 0; k <= code.size(); ++k) {
    char c = k < code.size() ? code[k] : ' ';
    if (c == '/' && k + 1 < code.size() && code[k + 1] == '/') {
      // Jumps to the newline and treats it as a blank, which also ends a name standing directly
      // before the slashes. Block comments are not recognised, so words inside them would count as
      // identifiers.
      k = code.find('\n', k);
      if (k == std::string::npos) k = code.size();
      c = ' ';
    }
    bool word = std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    if (word) {
      current += c;
    } else if (!current.empty()) {
      // Words that start with a digit are literals or their suffixes: "1.0f" splits into "1" and
      // "0f", and both are dropped.
      if (!std::isdigit(static_cast<unsigned char>(current[0]))) names.push_back(current);
      current.clear();
    }
  }
  return names;
}

TEST(ShaderTexts, PreludeCarriesTheMotionVariantAnchors) {
  // The needles include the indentation, the newline and, for vjitter, the closing brace. Adding a
  // member after vjitter or editing the trailing comment of pcoord breaks the match although the
  // HLSL would still compile.
  for (std::string_view anchor : {std::string_view("    float4 vjitter;\n};"),
                                  std::string_view("    float2 pcoord : TEXCOORD16; // point sprite coordinate\n")}) {
    EXPECT_NE(Find(ShaderPrelude(), anchor), std::string_view::npos) << anchor;
  }
}

TEST(ShaderTexts, VertexEpilogueClosesGuestVsWithTheAnchorOverload) {
  // The epilogue starts with the brace that closes the body written before it, so that body must
  // leave exactly one function open.
  EXPECT_TRUE(VertexEpilogue().starts_with("}\nvoid GuestVS(uint vindex, out float4 opos, out float4 o[16])\n"));
}

TEST(ShaderTexts, VertexPositionBlockSitsInsideMainAsTheVariantNeeds) {
  std::string_view text = VertexEpilogue();
  size_t m = Find(text, "VSOut main(uint id : SV_VertexID)\n{");
  size_t w = Find(text, "    float2 size = float2(vinfo.zw);\n");
  size_t g = Find(text, "    r.pos = float4(ndc * w, zc, w);\n");
  ASSERT_NE(m, std::string_view::npos);
  ASSERT_NE(w, std::string_view::npos);
  ASSERT_NE(g, std::string_view::npos);
  EXPECT_LE(m, w);
  EXPECT_LE(w, g);
  // The names the variant's statements use must be main's own, declared before the block.
  for (std::string_view decl : {"    VSOut r;\n", "    uint e;\n", "    float2 pointOffset", "    bool isPoint",
                                "    bool rect"}) {
    // The search starts at main, so the offset found is relative to m and must be added back
    // before comparing with w.
    size_t at = Find(text.substr(m), decl);
    EXPECT_TRUE(at != std::string_view::npos && m + at < w) << decl;
  }
  // Moved into a function of (pos, pointOffset), the block may reach no other local of main.
  std::string block(text.substr(w, g - w));
  // Strips "r." so that r.pos reads as the parameter pos. The search can resume at the same place
  // because the remaining "pos" cannot match again. An r left over after this is a use of another
  // member and fails the check.
  for (size_t at = block.find("r.pos"); at != std::string::npos; at = block.find("r.pos", at)) block.erase(at, 2);
  // pointOffset is left out because it becomes a parameter, and names declared inside the block,
  // such as size, move along with it.
  const std::set<std::string> mainLocals = {"r", "e", "id", "isPoint", "rect", "patch", "mode", "vp", "vo"};
  for (const std::string& name : Identifiers(block)) EXPECT_EQ(mainLocals.count(name), 0u) << name;
}

TEST(ShaderTexts, AlphaTailLeavesTheReturnToTheWrapper) {
  std::string_view tail = PixelAlphaTestTail();
  // This is a plain text search, so the word in a comment of the tail would fail it as well.
  EXPECT_EQ(Find(tail, "return"), std::string_view::npos);
  EXPECT_NE(Find(tail, "oC[0]"), std::string_view::npos);
  for (std::string_view other : {"oC[1]", "oC[2]", "oC[3]"}) EXPECT_EQ(Find(tail, other), std::string_view::npos);
}

// The colour-export renames of pixel shaders begin where the prelude and the lean-fetch text
// end, so those two may name no colour export.
TEST(ShaderTexts, PreludeAndLeanFetchTextNameNoColourExport) {
  // The match is on the two letters anywhere, so a name such as toColor in either text would fail
  // too.
  EXPECT_EQ(Find(ShaderPrelude(), "oC"), std::string_view::npos);
  EXPECT_EQ(Find(LeanFetchText(), "oC"), std::string_view::npos);
}

TEST(ShaderTexts, PreludeDefinesTheHelpersInOrder) {
  const std::string_view heads[] = {
      "uint Swap(uint v, uint e)",
      "uint LoadGuest(",
      "float SignExtend(uint v, uint bits)",
      "float XHalf(uint h)",
      "float4 Unpack(uint w0, uint w1, uint w2, uint w3, uint format, bool isSigned, bool norm)",
      "float4 VFetch(uint fetch, float index, uint stride, uint offset, uint format, bool isSigned, bool norm)",
      "float4 VFetchK(uint k, float i)",
      "float4 VMerge(uint k, float4 old, float4 t)",
      "float3 CubeDirection(float3 stf)",
      "uint FetchMode(uint mode)",
      "float PWLGammaToLinear(float g)",
      "float4 TFetch(uint slot, float3 coord, bool denorm, bool vertexStage, float bias, float2 texel)",
      "float2 Mirror(float2 uv, uint info)",
      "float4 TFetchRaw(uint slot, float3 coord, bool denorm, bool vertexStage, float bias, float2 texel)",
      "float4 CubeOp(float4 a, float4 b)",
      "float4 Mul9(float4 a, float4 b)",
      "float Mul9(float a, float b)",
      "float Dot9(float4 a, float4 b)",
      "bool BoolConstant(uint4 b[2], uint index)",
  };
  size_t previous = 0;
  for (std::string_view head : heads) {
    size_t at = DefinitionOf(ShaderPrelude(), head);
    // Has to stop the test: npos is the largest size_t, so it would pass the order check and then
    // make each later head look out of order.
    ASSERT_NE(at, std::string_view::npos) << head;
    EXPECT_GE(at, previous) << head;
    previous = at;
  }
  EXPECT_NE(DefinitionOf(LeanFetchText(), "float4 TFetch2D(uint slot, float3 coord, bool denorm, float bias, float2 texel)"),
            std::string_view::npos);
}

TEST(ShaderTexts, ResourcesSitAtTheirRegisters) {
  struct Case { std::string_view text, line; };
  // The same register number recurs in different spaces. The unbounded texture arrays each need a
  // space of their own, and the lean text's sampler array sits in space1, clear of the prelude's
  // s0 to s7 when both texts are in one shader.
  const Case cases[] = {
      {ShaderPrelude(), "cbuffer VSConstants : register(b0)"},
      {ShaderPrelude(), "cbuffer PSConstants : register(b1)"},
      {ShaderPrelude(), "ByteAddressBuffer gmem : register(t0);"},
      {ShaderPrelude(), "ByteAddressBuffer gphys : register(t1);"},
      {ShaderPrelude(), "Texture2D<float4> gtex[] : register(t0, space1);"},
      {ShaderPrelude(), "TextureCube<float4> gcube[] : register(t0, space2);"},
      {ShaderPrelude(), "Texture3D<float4> gvol[] : register(t0, space3);"},
      {ShaderPrelude(), "SamplerState sLinearWrap : register(s0);"},
      {ShaderPrelude(), "SamplerState sPointWrap : register(s3);"},
      {ShaderPrelude(), "SamplerState sAniso16Wrap : register(s7);"},
      {LeanFetchText(), "SamplerState gsamp[8] : register(s0, space1);"},
  };
  for (const Case& c : cases) EXPECT_NE(Find(c.text, c.line), std::string_view::npos) << c.line;
}

// --- Numeric mirrors ------------------------------------------------------------------------

TEST(ShaderTextsMath, SwapModes) {
  struct Case { uint32_t mode, expected; };
  const Case cases[] = {{0, 0x11223344u}, {1, 0x22114433u}, {2, 0x44332211u}, {3, 0x33441122u}, {7, 0x11223344u}};
  for (const Case& c : cases) EXPECT_EQ(Swap(0x11223344u, c.mode), c.expected) << c.mode;
}

TEST(ShaderTextsMath, XHalfHasNoInfinities) {
  struct Case { uint32_t h; float expected; };
  const Case cases[] = {
      {0x0000, 0.0f}, {0x3C00, 1.0f}, {0xC000, -2.0f}, {0x7C00, 65536.0f}, {0xFC00, -65536.0f},
      {0x7FFF, 131008.0f}, {0x0001, std::ldexp(1.0f, -24)}, {0x03FF, 1023.0f * std::ldexp(1.0f, -24)},
  };
  for (const Case& c : cases) EXPECT_EQ(XHalf(c.h), c.expected) << std::hex << c.h;
}

TEST(ShaderTextsMath, UnpackFormats) {
  struct Case { uint32_t format, w0, w1; bool isSigned, norm; Float4 expected; };
  // In the first row the bytes from the low end are 0x7F, 0x80, 0x00 and 0xFF, which gives
  // 127/255, 128/255, 0 and 1.
  const Case cases[] = {
      {6, 0xFF00807Fu, 0, false, true, {127.0f / 255, 128.0f / 255, 0, 1}},
      {6, 0x0181807Fu, 0, true, true, {1, -1, -1, 1.0f / 127}},  // -128 clamps to -1
      {6, 0x0181807Fu, 0, true, false, {127, -128, -127, 1}},
      {7, 0xC00003FFu, 0, false, true, {1, 0, 0, 1}},
      {7, 0x40000200u, 0, true, true, {-1, 0, 0, 1}},
      {25, 0x8000FFFFu, 0, true, true, {-1.0f / 32767, -1, 0, 1}},
      {26, 0x00020001u, 0x00040003u, false, false, {1, 2, 3, 4}},
      {31, 0x7C003C00u, 0, false, false, {1, 65536, 0, 1}},
      {33, 0xFFFFFFFFu, 0, true, true, {-1, 0, 0, 1}},  // integers ignore norm
      {36, 0x3F800000u, 0, false, false, {1, 0, 0, 1}},
      {16, 0xFFFFFFFFu, 0, false, true, {1, 1, 1, 1}},
      {16, 0x000007FFu, 0, false, false, {2047, 0, 0, 1}},
      {17, 0x000003FFu | (0x7FFu << 10), 0, false, false, {1023, 2047, 0, 1}},
      {99, 0xFFFFFFFFu, 0xFFFFFFFFu, false, true, {0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    Float4 r = Unpack(c.w0, c.w1, c.format, c.isSigned, c.norm);
    for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(r[k], c.expected[k]) << "format " << c.format << " component " << k;
  }
}

TEST(ShaderTextsMath, GammaCurveSpansZeroToOneWithoutSteppingBack) {
  EXPECT_EQ(PWLGammaToLinear(0.0f), 0.0f);
  EXPECT_FLOAT_EQ(PWLGammaToLinear(1.0f), 1.0f);
  EXPECT_EQ(PWLGammaToLinear(-3.0f), 0.0f);
  EXPECT_FLOAT_EQ(PWLGammaToLinear(7.0f), 1.0f);
  float previous = 0.0f;
  for (int v = 0; v <= 255; ++v) {
    float l = PWLGammaToLinear(float(v) / 255.0f);
    // The segment joins are where a step back could appear: code 191 gives 508 + 1 = 509 and code
    // 192 gives 512 + 4 = 516, before the division by 1023.
    EXPECT_GE(l, previous) << v;
    previous = l;
  }
}

// The cube instruction and the fetch's CubeDirection are inverses: the direction comes back
// scaled by the major axis for every face.
TEST(ShaderTextsMath, CubeDirectionUndoesCubeOp) {
  // One direction per face, in face order: the largest component is +x, -x, +y, -y, +z, then -z.
  // The running expectedFace depends on this order.
  const Float3 directions[] = {{0.9f, 0.2f, -0.3f}, {-0.9f, 0.2f, -0.3f}, {0.1f, 0.8f, -0.5f},
                               {0.1f, -0.8f, 0.5f}, {0.3f, -0.4f, 0.7f}, {0.3f, -0.4f, -0.7f}};
  float expectedFace = 0;
  for (const Float3& d : directions) {
    // The guest feeds the cube instruction the direction as (z, ?, x, y) per its swizzle.
    Float4 cube = CubeOp({d[2], 0.0f, d[0], d[1]});
    EXPECT_EQ(cube[3], expectedFace++);
    float ma = cube[2];
    Float3 stf = {cube[1] / ma + 1.5f, cube[0] / ma + 1.5f, cube[3]};
    Float3 back = CubeDirection(stf);
    // CubeDirection returns a vector whose major component is 1 or -1. ma is twice the original
    // major length, so half of it restores the scale while the sign comes from the face.
    float major = ma / 2;
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(back[k] * major, d[k], 1e-6f) << "face " << cube[3] << " axis " << k;
  }
}

TEST(ShaderTextsMath, Mul9ZeroWinsOverInfinityAndNan) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  struct Case { float a, b, expected; };
  const Case cases[] = {{0, inf, 0}, {inf, 0, 0}, {nan, 0, 0}, {-0.0f, nan, 0}, {2, 3, 6}, {-2, 0.5f, -1}};
  for (const Case& c : cases) EXPECT_EQ(Mul9(c.a, c.b), c.expected) << c.a << " * " << c.b;
  EXPECT_TRUE(std::isinf(Mul9(inf, 2)));
}

TEST(ShaderTextsMath, BoolConstantIndexing) {
  struct Case { uint32_t index, element, component, bit; };
  const Case cases[] = {{0, 0, 0, 0}, {31, 0, 0, 31}, {32, 0, 1, 0}, {127, 0, 3, 31}, {128, 1, 0, 0}, {200, 1, 2, 8},
                        {255, 1, 3, 31}};
  for (const Case& c : cases) {
    std::array<std::array<uint32_t, 4>, 2> b{};
    b[c.element][c.component] = 1u << c.bit;
    EXPECT_TRUE(BoolConstant(b, c.index)) << c.index;
    // The first check finds a one in an otherwise zero table, so a wrong position would read 0.
    // This one clears just that bit and fills the other element with ones, so a wrong bit or
    // element would read 1.
    b[c.element][c.component] = ~(1u << c.bit);
    b[c.element ^ 1] = {~0u, ~0u, ~0u, ~0u};
    EXPECT_FALSE(BoolConstant(b, c.index)) << c.index;
  }
}

}  // namespace
}  // namespace quab2gpu
