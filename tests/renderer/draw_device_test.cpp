// Real draws on Wine's device recorded by DrawImpl itself: the guest's registers, fetch
// constant and float constants in the fixture's register file, ready shader records and a ready
// pipeline behind them, the texture given through the 2D upload's test hook. The draw's
// recorded calls are checked through the tee's log (a first draw in full, and an identical
// second draw of the frame, whose cached state records nothing again), and the EDRAM surface
// the pass bound is read back pixel for pixel.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "common/log.h"
#include "renderer/draw_path.h"
#include "renderer/draw_test_device.h"
#include "renderer/frame_end.h"
#include "renderer/frame_slot.h"
#include "renderer/renderer.h"
#include "uploads/sampler_bank.h"

namespace {

using movratest::DrawTestDevice;
using movratest::Picture;
using movratest::Rgba;
using movratest::Texels;

constexpr uint32_t kTexture = movratest::kDrawTextureSize;
constexpr float kClear[4] = {17 / 255.0f, 34 / 255.0f, 51 / 255.0f, 1.0f};
constexpr uint32_t kClearTexel = 17 | 34 << 8 | 51 << 16 | 255u << 24;

// The guest's pass: the fixture's 8 x 8 viewport (SetUpViewportDraw). The pass itself is the
// normal 1280 x 720, which at the fixture's output size (host scale 1) covers the host surface's
// first 1280 x 720 pixels.
constexpr uint32_t kPassWidth = 1280;
constexpr uint32_t kPassHeight = 720;
constexpr uint32_t kInitiator = movratest::kViewportDrawInitiator;

// Two textures of distinct texels, every channel a multiple of 4 so that the multipliers below
// (1, 1/2, 1/4) give whole values.
Texels TextureA() {
  Texels texels;
  for (uint32_t y = 0; y < kTexture; ++y)
    for (uint32_t x = 0; x < kTexture; ++x)
      texels.push_back(Rgba(64 * x + 4, 64 * y + 8, 4 * (4 * y + x) + 128, 252));
  return texels;
}
Texels TextureB() {
  Texels texels;
  for (uint32_t y = 0; y < kTexture; ++y)
    for (uint32_t x = 0; x < kTexture; ++x)
      texels.push_back(Rgba(240 - 48 * x, 200 - 32 * y, 4 * x * y + 12, 128 + 4 * x));
  return texels;
}

enum class Texture { kA, kB, kNotUploaded };

struct TexturedDraw {
  const char* name;  // the case's name in the test list
  bool leanFetch;
  Texture texture;      // what the 2D upload gives for slot 3
  float multiplier[4];  // pixel c0
  uint32_t rect[4];     // left, top, right, bottom in guest pixels: vertex c0 in clip space
};

// The case's name stands for it in the test list.
void PrintTo(const TexturedDraw& draw, std::ostream* out) { *out << draw.name; }

// The guest state of the draw in the fixture's registers: the fixture's viewport draw with
// texture fetch constant 3 (a 4 x 4 2D texture of format 8_8_8_8, point filtered, clamped both
// ways), the draw's rectangle and its multiplier.
void SetUpGuestDraw(DrawTestDevice& fixture, const TexturedDraw& draw) {
  const uint32_t fetch[6] = {
      quab2gpu::kFetchConstantTexture | 2u << 10 | 2u << 13,  // clamp x and y: 2
      0x00100000u | 6,                                        // base address, format 8_8_8_8
      (kTexture - 1) | (kTexture - 1) << 13,                  // width and height - 1
      (0u | 1u << 3 | 2u << 6 | 3u << 9) << 1,                // swizzle x y z w, point filter
      0,                                                      // no LOD bias
      1u << 9,                                                // 2D
  };
  fixture.SetUpViewportDraw(fetch, draw.rect, draw.multiplier);
}

uint32_t Scaled(uint32_t texel, const float multiplier[4]) {
  uint32_t out = 0;
  for (uint32_t c = 0; c < 4; ++c)
    out |= uint32_t(((texel >> (8 * c)) & 0xFF) * multiplier[c]) << (8 * c);
  return out;
}

// The clear colour outside the draw's rectangle; inside, the texel each pixel centre falls on
// (the rectangle is a whole number of pixels per texel or texels per pixel, so no centre lies on
// a texel edge) times the multiplier. Guest pixels are host pixels at host scale 1.
Texels Expected(const TexturedDraw& draw, const Texels& texture, const Picture& picture) {
  Texels image(size_t{picture.width} * picture.height, kClearTexel);
  const uint32_t width = draw.rect[2] - draw.rect[0];
  const uint32_t height = draw.rect[3] - draw.rect[1];
  for (uint32_t y = draw.rect[1]; y < draw.rect[3]; ++y)
    for (uint32_t x = draw.rect[0]; x < draw.rect[2]; ++x) {
      const uint32_t tx = (2 * (x - draw.rect[0]) + 1) * kTexture / (2 * width);
      const uint32_t ty = (2 * (y - draw.rect[1]) + 1) * kTexture / (2 * height);
      image[size_t{y} * picture.width + x] = Scaled(texture[ty * kTexture + tx], draw.multiplier);
    }
  return image;
}

std::string Line(const char* format, unsigned long long value) {
  char text[160];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

constexpr char kConstantView[] = "list SetGraphicsRootConstantBufferView";
constexpr char kSamplerTable[] = "list SetGraphicsRootDescriptorTable 4";

// The calls DrawImpl records for the frame's first draw, in order: the host state from the
// viewport on (the root signature and the pass's targets are the frame begin's and stay), the
// constant views and the tables, topology (the frame begin's cache holds none), the draw. The
// constant views and the sampler table are checked apart (ExpectCalls).
std::vector<std::string> FirstDrawCalls(const DrawTestDevice& fixture, bool leanFetch) {
  quab2gpu::RendererObjects& objects = quab2gpu::RendererState();
  const uint64_t views = GpuHeapStart(objects.viewHeap.Get()).ptr;
  const uint32_t step = objects.viewDescriptorSize;
  std::vector<std::string> calls = {
      "list RSSetViewports 1 [0 0 1280 720 0 1]",
      "list RSSetScissorRects 1 [0 0 8 8]",
      "list OMSetStencilRef 0",
      "list OMSetBlendFactor 0 0 0 0",
      Line("list SetPipelineState %llx", movratest::P(fixture.Pipeline(leanFetch))),
      std::string(kConstantView) + " 0",
      std::string(kConstantView) + " 1",
      Line("list SetGraphicsRootDescriptorTable 2 %llx",
           views + uint64_t{quab2gpu::CurrentFrameSlot().viewBase} * step),
      Line("list SetGraphicsRootDescriptorTable 3 %llx",
           views + uint64_t{quab2gpu::kTextureAreaBase} * step),
  };
  if (leanFetch) calls.push_back(kSamplerTable);
  calls.push_back(Line("list IASetPrimitiveTopology %llu",
                       static_cast<unsigned long long>(D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST)));
  calls.push_back("list DrawInstanced 6 1 0 0");
  return calls;
}

// An identical second draw of the frame: fresh constant blocks and the call, nothing cached.
std::vector<std::string> RepeatedDrawCalls() {
  return {std::string(kConstantView) + " 0", std::string(kConstantView) + " 1",
          "list DrawInstanced 6 1 0 0"};
}

// The calls as expected; each constant view a 256-byte aligned block inside the ring (its
// address appended to `blocks`), the sampler table one of the four banks of the sampler heap.
void ExpectCalls(const std::vector<std::string>& calls, const std::vector<std::string>& expected,
                 std::vector<uint64_t>* blocks) {
  ASSERT_EQ(calls.size(), expected.size()) << testing::PrintToString(calls);
  const uint64_t ring = quab2gpu::CurrentFrameSlot().uploadRing->GetGPUVirtualAddress();
  const uint64_t ringEnd = ring + quab2gpu::CurrentFrameSlot().ringSize;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (expected[i].rfind(kConstantView, 0) == 0) {
      ASSERT_EQ(calls[i].rfind(expected[i] + " ", 0), 0u) << calls[i];
      const uint64_t address =
          std::strtoull(calls[i].c_str() + expected[i].size() + 1, nullptr, 16);
      EXPECT_EQ(address % 256, 0u) << calls[i];
      EXPECT_TRUE(address >= ring && address < ringEnd) << calls[i];
      blocks->push_back(address);
      continue;
    }
    if (expected[i] == kSamplerTable) {
      ASSERT_EQ(calls[i].rfind(expected[i] + " ", 0), 0u) << calls[i];
      const quab2gpu::RendererObjects& objects = quab2gpu::RendererState();
      const uint64_t bank = uint64_t{quab2gpu::kSamplersPerBank} * objects.samplerDescriptorSize;
      const uint64_t offset =
          std::strtoull(calls[i].c_str() + expected[i].size() + 1, nullptr, 16) -
          GpuHeapStart(objects.samplerHeap.Get()).ptr;
      EXPECT_TRUE(offset % bank == 0 && offset / bank < quab2gpu::kSamplerBankCount) << calls[i];
      continue;
    }
    EXPECT_EQ(calls[i], expected[i]);
  }
}

std::string Hex(uint32_t texel) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", texel);
  return text;
}

// The picture against the expected one, the first few differing pixels named.
void ExpectPixels(const Picture& picture, const Texels& expected) {
  ASSERT_EQ(picture.texels.size(), expected.size());
  int mismatches = 0;
  for (size_t at = 0; at < expected.size() && mismatches < 4; ++at)
    if (picture.texels[at] != expected[at]) {
      ++mismatches;
      ADD_FAILURE() << "pixel " << at % picture.width << "," << at / picture.width << ": "
                    << Hex(picture.texels[at]) << ", expected " << Hex(expected[at]);
    }
}

// The renderer's recent lines, for a draw that did not go as expected (its skip reason, a
// failed lookup).
std::string RecentLines() {
  std::string text;
  for (const std::string& line : quab2gpu::RecentLogLines(20)) text += "\n  " + line;
  return text;
}

const TexturedDraw kDraws[] = {
    {"WholeViewportFromTextureAMagnifiedTwice", false, Texture::kA, {1.0f, 1.0f, 1.0f, 1.0f},
     {0, 0, 8, 8}},
    {"TexelForPixelInTheMiddleFromTextureBScaled", false, Texture::kB,
     {1.0f, 0.5f, 0.25f, 1.0f}, {2, 2, 6, 6}},
    {"UpperHalfThroughThePlaceholderOfATextureNotUploaded", false, Texture::kNotUploaded,
     {1.0f, 1.0f, 1.0f, 1.0f}, {0, 0, 8, 4}},
    {"LeanFetchWholeViewportThroughTheSamplerBank", true, Texture::kB, {0.5f, 1.0f, 0.5f, 1.0f},
     {0, 0, 8, 8}},
    {"LeanFetchLowerHalfFromTextureA", true, Texture::kA, {1.0f, 0.25f, 1.0f, 0.5f},
     {0, 4, 8, 8}},
};

class DrawDevice : public ::testing::TestWithParam<TexturedDraw> {
 protected:
  static void SetUpTestSuite() {
    DrawTestDevice& fixture = DrawTestDevice::Get();
    if (!fixture.failure.empty() || !fixture.textures.empty()) return;
    fixture.PrepareDraws();
    fixture.MakeTexture(TextureA());
    fixture.MakeTexture(TextureB());
  }

  void SetUp() override {
    DrawTestDevice& fixture = DrawTestDevice::Get();
    ASSERT_EQ(fixture.failure, "");
    ASSERT_EQ(fixture.textures.size(), 2u);
    const TexturedDraw& draw = GetParam();
    fixture.UseLayout(draw.leanFetch);
    fixture.UseTexture(draw.texture == Texture::kNotUploaded
                           ? nullptr
                           : fixture.textures[draw.texture == Texture::kA ? 0 : 1].Get());
    SetUpGuestDraw(fixture, draw);
  }
  void TearDown() override { DrawTestDevice::Get().UseTexture(nullptr); }

  // The texels the draw samples: a texture not uploaded is sampled through the placeholder, a
  // null view, which reads zeros.
  static Texels Sampled(const TexturedDraw& draw) {
    if (draw.texture == Texture::kA) return TextureA();
    if (draw.texture == Texture::kB) return TextureB();
    return Texels(kTexture * kTexture, 0);
  }

  // DrawImpl on the fixture's context; the frame's draw count moves by one and no skip is
  // counted.
  static void Draw() {
    DrawTestDevice& fixture = DrawTestDevice::Get();
    const uint32_t drawn = quab2gpu::FrameDrawCount().load();
    const uint32_t skipped = quab2gpu::FrameSkippedDrawCount().load();
    quab2gpu::DrawImpl(fixture.context, kInitiator, 0, 0);
    EXPECT_EQ(quab2gpu::FrameDrawCount().load(), drawn + 1) << RecentLines();
    EXPECT_EQ(quab2gpu::FrameSkippedDrawCount().load(), skipped) << RecentLines();
  }

  static void ExpectSurfacePicture(const TexturedDraw& draw, const Picture& picture) {
    // The surface of the pass at the fixture's output size: 1280 x 1024 (surface rows 1024).
    EXPECT_EQ(picture.width, kPassWidth);
    EXPECT_GE(picture.height, kPassHeight);
    // Under Wine every descriptor table is dropped, and every texture reads zeros, unless the
    // session's Vulkan layer lists descriptor indexing for the device (scripts/lib/
    // wine-session.sh enables it from the build's test-bin/vulkan-layer; the Windows side does
    // not see the VK_ variables, so only the pixels can tell).
    if (draw.texture != Texture::kNotUploaded && !picture.texels.empty()) {
      const size_t inside = size_t{draw.rect[1]} * picture.width + draw.rect[0];
      EXPECT_NE(picture.texels[inside] & 0x00FFFFFF, 0u)
          << "the texture read zeros: descriptor tables are dropped (is the session's Vulkan "
             "layer missing?)";
    }
    ExpectPixels(picture, Expected(draw, Sampled(draw), picture));
  }
};

TEST_P(DrawDevice, ReadsBackPixelForPixel) {
  DrawTestDevice& fixture = DrawTestDevice::Get();
  const TexturedDraw& draw = GetParam();
  fixture.OpenFrame(kClear);
  Draw();
  const Picture picture = fixture.FinishFrame();
  std::vector<uint64_t> blocks;
  ExpectCalls(fixture.Recorded(), FirstDrawCalls(fixture, draw.leanFetch), &blocks);
  EXPECT_EQ(fixture.UploadCalls(), 1u);
  ExpectSurfacePicture(draw, picture);
}

// The second of two identical draws in a frame finds its state cached: only its own constant
// blocks are bound before the call, and its texture slot comes from the thread's memo without
// another upload.
TEST_P(DrawDevice, AnIdenticalSecondDrawRecordsOnlyItsConstantViewsAndTheCall) {
  DrawTestDevice& fixture = DrawTestDevice::Get();
  const TexturedDraw& draw = GetParam();
  fixture.OpenFrame(kClear);
  Draw();
  const size_t first = fixture.RecordedNow().size();
  Draw();
  const Picture picture = fixture.FinishFrame();
  const std::vector<std::string> calls = fixture.Recorded();
  ASSERT_LE(first, calls.size());
  std::vector<uint64_t> blocks;
  ExpectCalls({calls.begin(), calls.begin() + first}, FirstDrawCalls(fixture, draw.leanFetch),
              &blocks);
  ExpectCalls({calls.begin() + first, calls.end()}, RepeatedDrawCalls(), &blocks);
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_NE(blocks[2], blocks[0]) << "the second draw's vertex block is the first's";
  EXPECT_NE(blocks[3], blocks[1]) << "the second draw's pixel block is the first's";
  EXPECT_EQ(fixture.UploadCalls(), 1u);
  ExpectSurfacePicture(draw, picture);
}

INSTANTIATE_TEST_SUITE_P(Draws, DrawDevice, ::testing::ValuesIn(kDraws),
                         [](const ::testing::TestParamInfo<TexturedDraw>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
