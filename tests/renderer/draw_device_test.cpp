// One real draw on Wine's device through the draw root signature's slots: the b0 and b1 blocks
// from the frame's upload ring, the texture read through the shared texture table at the index
// the slot's tbias y names, with and without lean fetch's sampler table, read back pixel for
// pixel. The records are the draw path's own ops in its order, on an immediate recorder over
// the device's list.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "renderer/command_recorder.h"
#include "renderer/draw_constants.h"
#include "renderer/frame_slot.h"
#include "renderer/draw_test_device.h"
#include "renderer/renderer.h"
#include "uploads/sampler_bank.h"
#include "uploads/upload_ring.h"

namespace {

using movratest::DrawTestDevice;
using movratest::Rgba;
using movratest::Texels;
using quab2gpu::CommandRecorder;
namespace rec = quab2gpu::rec;

constexpr uint32_t kSize = movratest::kDrawTargetSize;
constexpr uint32_t kTexture = movratest::kDrawTextureSize;
constexpr uint32_t kSlot = movratest::kDrawTextureSlot;
constexpr float kClear[4] = {17 / 255.0f, 34 / 255.0f, 51 / 255.0f, 1.0f};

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
constexpr uint32_t kIndexA = 5;  // table indexes of the two textures (0 to 2: the null views)
constexpr uint32_t kIndexB = 9;

struct TexturedDraw {
  const char* name;  // the case's name in the test list
  bool leanFetch;
  uint32_t textureIndex;  // PSConstants tbias[slot].y
  float multiplier[4];    // PSConstants pc[0]
  uint32_t rect[4];       // left, top, right, bottom in target pixels: VSConstants vc[0]
};

// Records one draw with the ops the draw path records for it and in its order (the fixed
// function state from the viewport on; the constant views and the tables; topology; the draw),
// its constant blocks taken from the frame's ring with RingAlloc and filled here with what the
// test's pair reads. The stencil reference and the blend factor are recorded because a new
// recording epoch starts with them unknown.
//
// The draw path replaces this function: DrawImpl on the fixture's context, with the registers
// and fetch constant that make these constants, records the same ops through the same objects.
void RecordDraw(DrawTestDevice& fixture, const TexturedDraw& draw) {
  quab2gpu::RendererObjects& objects = quab2gpu::RendererState();
  quab2gpu::FrameSlot& slot = quab2gpu::CurrentFrameSlot();
  CommandRecorder& recorder = quab2gpu::CurrentRecorder(fixture.context);
  const quab2gpu::RecordingState& recording = quab2gpu::CurrentRecordingState(fixture.context);

  const uint64_t vsOffset = quab2gpu::RingAlloc(quab2gpu::kVsConstantBytes, 256);
  const uint64_t psOffset = quab2gpu::RingAlloc(quab2gpu::kPsConstantBytes, 256);
  ASSERT_NE(vsOffset, quab2gpu::kRingFull);
  ASSERT_NE(psOffset, quab2gpu::kRingFull);
  auto& vs = *reinterpret_cast<quab2gpu::VSConstants*>(slot.ringBase + vsOffset);
  auto& ps = *reinterpret_cast<quab2gpu::PSConstants*>(slot.ringBase + psOffset);
  std::memset(&vs, 0, sizeof vs);
  std::memset(&ps, 0, sizeof ps);
  vs.vc[0][0] = 2.0f * draw.rect[0] / kSize - 1.0f;
  vs.vc[0][1] = 1.0f - 2.0f * draw.rect[1] / kSize;
  vs.vc[0][2] = 2.0f * draw.rect[2] / kSize - 1.0f;
  vs.vc[0][3] = 1.0f - 2.0f * draw.rect[3] / kSize;
  std::memcpy(ps.pc[0], draw.multiplier, sizeof ps.pc[0]);
  ps.tinfo[kSlot][0] = movratest::kPointClampSampler;
  ps.tinfo[kSlot][1] = kTexture;
  ps.tinfo[kSlot][2] = kTexture;
  ps.tinfo[kSlot][3] = 1;  // 2D
  std::memcpy(&ps.tbias[kSlot][1], &draw.textureIndex, 4);
  ps.tbias[kSlot][2] = 1.0f;
  ps.tbias[kSlot][3] = 1.0f;
  const uint64_t ring = slot.uploadRing->GetGPUVirtualAddress();

  const D3D12_VIEWPORT viewport = {0.0f, 0.0f, float(kSize), float(kSize), 0.0f, 1.0f};
  recorder.Append(quab2gpu::kOpViewport, rec::Count{1}, &viewport, sizeof viewport);
  const D3D12_RECT scissor = {0, 0, LONG(kSize), LONG(kSize)};
  recorder.Append(quab2gpu::kOpScissor, rec::Count{1}, &scissor, sizeof scissor);
  recorder.Append(quab2gpu::kOpStencilRef, rec::Value{0});
  recorder.Append(quab2gpu::kOpBlendFactor, rec::BlendFactor{{1.0f, 1.0f, 1.0f, 1.0f}});
  recorder.SetGraphicsRootSignature(objects.rootSignature.Get());
  const D3D12_CPU_DESCRIPTOR_HANDLE colour = {SIZE_T(recording.colourView)};
  recorder.OMSetRenderTargets(1, &colour, false, nullptr);
  ID3D12PipelineState* pipeline = fixture.Pipeline(draw.leanFetch);
  recorder.Append(quab2gpu::kOpPipeline, rec::Pipeline{pipeline});
  recorder.lastPipeline = pipeline;

  recorder.Append(quab2gpu::kOpCbv, rec::Cbv{0, ring + vsOffset});
  recorder.Append(quab2gpu::kOpCbv, rec::Cbv{1, ring + psOffset});
  const uint64_t views = GpuHeapStart(objects.viewHeap.Get()).ptr;
  recorder.Append(quab2gpu::kOpTable,
                  rec::Table{2, views + uint64_t{slot.viewBase} * objects.viewDescriptorSize});
  recorder.Append(quab2gpu::kOpTable,
                  rec::Table{3, views + uint64_t{quab2gpu::kTextureAreaBase} *
                                            objects.viewDescriptorSize});
  if (objects.samplerHeap != nullptr)
    recorder.Append(quab2gpu::kOpTable, rec::Table{4, quab2gpu::SelectSamplerBank()});

  recorder.Append(quab2gpu::kOpTopology, rec::Value{D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST});
  recorder.DrawInstanced(6, 1, 0, 0);
}

// The case's name stands for it in the test list.
void PrintTo(const TexturedDraw& draw, std::ostream* out) { *out << draw.name; }

uint32_t Scaled(uint32_t texel, const float multiplier[4]) {
  uint32_t out = 0;
  for (uint32_t c = 0; c < 4; ++c)
    out |= uint32_t(((texel >> (8 * c)) & 0xFF) * multiplier[c]) << (8 * c);
  return out;
}

// The clear colour outside the draw's rectangle; inside, the texel each pixel centre falls on
// (the rectangle is a whole number of pixels per texel or texels per pixel, so no centre lies on
// a texel edge) times the multiplier.
Texels Expected(const TexturedDraw& draw, const Texels& texture) {
  Texels image(kSize * kSize, Rgba(17, 34, 51, 255));
  const uint32_t width = draw.rect[2] - draw.rect[0];
  const uint32_t height = draw.rect[3] - draw.rect[1];
  for (uint32_t y = draw.rect[1]; y < draw.rect[3]; ++y)
    for (uint32_t x = draw.rect[0]; x < draw.rect[2]; ++x) {
      const uint32_t tx = (2 * (x - draw.rect[0]) + 1) * kTexture / (2 * width);
      const uint32_t ty = (2 * (y - draw.rect[1]) + 1) * kTexture / (2 * height);
      image[y * kSize + x] = Scaled(texture[ty * kTexture + tx], draw.multiplier);
    }
  return image;
}

std::string Line(const char* format, unsigned long long value) {
  char text[160];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// The calls the draw's records make, in order. The constant views and the sampler table are
// checked apart: each view a 256-byte aligned block inside the ring, the table one of the four
// banks of the sampler heap.
std::vector<std::string> ExpectedCalls(const DrawTestDevice& fixture, const TexturedDraw& draw) {
  quab2gpu::RendererObjects& objects = quab2gpu::RendererState();
  const uint64_t views = GpuHeapStart(objects.viewHeap.Get()).ptr;
  const uint32_t step = objects.viewDescriptorSize;
  std::vector<std::string> calls = {
      "list RSSetViewports 1 [0 0 8 8 0 1]",
      "list RSSetScissorRects 1 [0 0 8 8]",
      "list OMSetStencilRef 0",
      "list OMSetBlendFactor 1 1 1 1",
      Line("list SetGraphicsRootSignature %llx", movratest::P(objects.rootSignature.Get())),
      Line("list OMSetRenderTargets 1 %llx 0 none", fixture.targetView.ptr),
      Line("list SetPipelineState %llx", movratest::P(fixture.Pipeline(draw.leanFetch))),
      "list SetGraphicsRootConstantBufferView 0",
      "list SetGraphicsRootConstantBufferView 1",
      Line("list SetGraphicsRootDescriptorTable 2 %llx",
           views + uint64_t{quab2gpu::CurrentFrameSlot().viewBase} * step),
      Line("list SetGraphicsRootDescriptorTable 3 %llx",
           views + uint64_t{quab2gpu::kTextureAreaBase} * step),
  };
  if (draw.leanFetch)
    calls.push_back("list SetGraphicsRootDescriptorTable 4");
  calls.push_back(Line("list IASetPrimitiveTopology %llu",
                       static_cast<unsigned long long>(D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST)));
  calls.push_back("list DrawInstanced 6 1 0 0");
  return calls;
}

void ExpectCalls(const std::vector<std::string>& calls, const std::vector<std::string>& expected) {
  ASSERT_EQ(calls.size(), expected.size()) << testing::PrintToString(calls);
  const uint64_t ring = quab2gpu::CurrentFrameSlot().uploadRing->GetGPUVirtualAddress();
  const uint64_t ringEnd = ring + quab2gpu::CurrentFrameSlot().ringSize;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (expected[i].rfind("list SetGraphicsRootConstantBufferView", 0) == 0) {
      ASSERT_EQ(calls[i].rfind(expected[i] + " ", 0), 0u) << calls[i];
      const uint64_t address =
          std::strtoull(calls[i].c_str() + expected[i].size() + 1, nullptr, 16);
      EXPECT_EQ(address % 256, 0u) << calls[i];
      EXPECT_TRUE(address >= ring && address < ringEnd) << calls[i];
      continue;
    }
    if (expected[i] == "list SetGraphicsRootDescriptorTable 4") {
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

std::string Hex(const Texels& image, size_t at) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", image[at]);
  return text;
}

const TexturedDraw kDraws[] = {
    {"WholeTargetFromTextureAMagnifiedTwice", false, kIndexA, {1.0f, 1.0f, 1.0f, 1.0f},
     {0, 0, 8, 8}},
    {"TexelForPixelInTheMiddleFromTextureBScaled", false, kIndexB, {1.0f, 0.5f, 0.25f, 1.0f},
     {2, 2, 6, 6}},
    {"UpperHalfFromANullViewOfTheTable", false, 1, {1.0f, 1.0f, 1.0f, 1.0f}, {0, 0, 8, 4}},
    {"LeanFetchWholeTargetThroughTheSamplerBank", true, kIndexB, {0.5f, 1.0f, 0.5f, 1.0f},
     {0, 0, 8, 8}},
    {"LeanFetchLowerHalfFromTextureA", true, kIndexA, {1.0f, 0.25f, 1.0f, 0.5f},
     {0, 4, 8, 8}},
};

class DrawDevice : public ::testing::TestWithParam<TexturedDraw> {
 protected:
  static void SetUpTestSuite() {
    DrawTestDevice& fixture = DrawTestDevice::Get();
    if (!fixture.failure.empty() || !fixture.textures.empty()) return;
    fixture.PlaceTexture(kIndexA, TextureA());
    fixture.PlaceTexture(kIndexB, TextureB());
  }

  void SetUp() override {
    ASSERT_EQ(DrawTestDevice::Get().failure, "");
    ASSERT_EQ(DrawTestDevice::Get().textures.size(), 2u);
  }

  static Texels TextureAt(uint32_t index) {
    if (index == kIndexA) return TextureA();
    if (index == kIndexB) return TextureB();
    return Texels(kTexture * kTexture, 0);  // a null view reads zeros
  }
};

TEST_P(DrawDevice, ReadsBackPixelForPixel) {
  DrawTestDevice& fixture = DrawTestDevice::Get();
  const TexturedDraw& draw = GetParam();
  fixture.UseLayout(draw.leanFetch);
  fixture.OpenFrame(kClear);
  RecordDraw(fixture, draw);
  const Texels image = fixture.FinishFrame();
  ExpectCalls(fixture.Recorded(), ExpectedCalls(fixture, draw));
  const Texels expected = Expected(draw, TextureAt(draw.textureIndex));
  ASSERT_EQ(image.size(), expected.size());
  // Under Wine every descriptor table is dropped, and every texture reads zeros, unless the
  // session's Vulkan layer lists descriptor indexing for the device (scripts/lib/
  // wine-session.sh enables it from the build's test-bin/vulkan-layer; the Windows side does
  // not see the VK_ variables, so only the pixels can tell).
  if (draw.textureIndex == kIndexA || draw.textureIndex == kIndexB) {
    const uint32_t inside = draw.rect[1] * kSize + draw.rect[0];
    EXPECT_NE(image[inside], 0u) << "the texture read zeros: descriptor tables are dropped "
                                    "(is the session's Vulkan layer missing?)";
  }
  int mismatches = 0;
  for (size_t at = 0; at < image.size() && mismatches < 4; ++at)
    if (image[at] != expected[at]) {
      ++mismatches;
      ADD_FAILURE() << "pixel " << at % kSize << "," << at / kSize << ": " << Hex(image, at)
                    << ", expected " << Hex(expected, at);
    }
}

INSTANTIATE_TEST_SUITE_P(Draws, DrawDevice, ::testing::ValuesIn(kDraws),
                         [](const ::testing::TestParamInfo<TexturedDraw>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
