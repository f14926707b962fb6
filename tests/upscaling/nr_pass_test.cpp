// The neural pass on Wine's device over the draw test's renderer objects: an HDR scene mapped to
// display space for a fake plug-in and back, an RGBA8 scene handed over as it is, and what a
// failed pass or a full frame slot leaves; the textures read back.
#include "upscaling/nr_pass.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/config.h"
#include "common/switches.h"
#include "renderer/frame_slot.h"
#include "renderer/upscaler_frame.h"
#include "support/d3d12_readback.h"
#include "support/log_text.h"
#include "upscaling/upscale_fixture.h"

namespace {

using namespace quab2gpu;
using Microsoft::WRL::ComPtr;
using movratest::SmallImage;

constexpr D3D12_RESOURCE_STATES kRest = static_cast<D3D12_RESOURCE_STATES>(0xC0);

uint16_t ToHalf(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  const uint32_t sign = (bits >> 16) & 0x8000u;
  const int exponent = static_cast<int>((bits >> 23) & 0xFF) - 127 + 15;
  if ((bits & 0x7FFFFFFFu) == 0) return static_cast<uint16_t>(sign);
  // The test's values are normal halves; the mantissa is rounded to nearest.
  const uint32_t mantissa = (bits & 0x7FFFFFu) + 0x1000u;
  return static_cast<uint16_t>(sign | (static_cast<uint32_t>(exponent) << 10) | (mantissa >> 13));
}

float FromHalf(uint16_t half) {
  const uint32_t sign = (half & 0x8000u) << 16;
  const uint32_t exponent = (half >> 10) & 0x1F;
  const uint32_t mantissa = half & 0x3FFu;
  uint32_t bits = sign;
  if (exponent == 0 && mantissa == 0) {
  } else if (exponent == 0) {
    float value = std::ldexp(static_cast<float>(mantissa), -24);
    return sign ? -value : value;
  } else {
    bits |= ((exponent - 15 + 127) << 23) | (mantissa << 13);
  }
  float value;
  std::memcpy(&value, &bits, 4);
  return value;
}

// The forward display-space mapping at scale 1: x / (x + 1), sRGB-encoded.
float ToDisplay(float x) {
  const float t = x / (x + 1.0f);
  return t <= 0.0031308f ? 12.92f * t : 1.055f * std::pow(t, 1.0f / 2.4f) - 0.055f;
}

// Scene colour by column: red v, green v / 2, blue 2 v, alpha 0.5, v from four HDR values.
constexpr float kValues[4] = {0.0f, 0.25f, 1.0f, 4.0f};
float Channel(uint32_t x, int c) {
  const float v = kValues[x % 4];
  return c == 0 ? v : c == 1 ? v * 0.5f : c == 2 ? v * 2.0f : 0.5f;
}

// What the fake plug-in saw and does.
struct FakePlugin {
  bool evaluateOk = true;
  int evaluations = 0;
  NrInputs inputs{};
  ID3D12Resource* seen = nullptr;  // gets a copy of the colour it was handed, when set
};
FakePlugin& Fake() {
  static FakePlugin fake;
  return fake;
}

void Transition(ID3D12GraphicsCommandList* list, ID3D12Resource* resource,
                D3D12_RESOURCE_STATES before, D3D12_RESOURCE_STATES after) {
  quab2gpu::Transition(list, resource, before, after);
}

bool FakeEvaluate(const NrInputs* inputs) {
  FakePlugin& fake = Fake();
  ++fake.evaluations;
  fake.inputs = *inputs;
  if (!fake.evaluateOk) return false;
  // The identity pass: the colour into the output.
  ID3D12GraphicsCommandList* list = inputs->commandList;
  Transition(list, inputs->colour, kRest, D3D12_RESOURCE_STATE_COPY_SOURCE);
  Transition(list, inputs->output, D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
             D3D12_RESOURCE_STATE_COPY_DEST);
  list->CopyResource(inputs->output, inputs->colour);
  if (fake.seen) list->CopyResource(fake.seen, inputs->colour);
  Transition(list, inputs->output, D3D12_RESOURCE_STATE_COPY_DEST,
             D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  Transition(list, inputs->colour, D3D12_RESOURCE_STATE_COPY_SOURCE, kRest);
  return true;
}

NrPluginCalls FakeCalls() {
  return NrPluginCalls{.load = [](ID3D12Device*, ID3D12CommandQueue*) { return true; },
                       .evaluate = FakeEvaluate};
}

class NeuralPass : public movratest::UpscaleFixture {
 protected:
  void SetUp() override {
    UpscaleFixture::SetUp();
    GetConfig().neuralRendering = 1;
    GetConfig().nrIntensity = 0.75f;
    Fake() = FakePlugin{};
  }
  void TearDown() override {
    UpscaleFixture::TearDown();
    GetConfig().neuralRendering = 0;
    Fake() = FakePlugin{};
  }

  // A 64 x 32 scene image of `format`: the RGBA8 halves of the fixture, or the HDR columns.
  ComPtr<ID3D12Resource> Scene(uint32_t address, uint32_t format) {
    ResolvedImage& image = Make(SmallImage{address, 64, 32, 64, 32, format});
    ComPtr<ID3D12Resource> texture;
    {
      std::lock_guard<std::mutex> hold(ResolvedImageLock);
      texture = image.resource;
    }
    if (format != kResolveFormatRgba16F) return texture;
    std::vector<uint16_t> texels(64 * 32 * 4);
    for (uint32_t y = 0; y < 32; ++y)
      for (uint32_t x = 0; x < 64; ++x)
        for (int c = 0; c < 4; ++c) texels[(y * 64 + x) * 4 + c] = ToHalf(Channel(x, c));
    EXPECT_HRESULT_SUCCEEDED(fixture.allocator->Reset());
    EXPECT_HRESULT_SUCCEEDED(fixture.list->Reset(fixture.allocator.Get(), nullptr));
    Transition(fixture.list.Get(), texture.Get(), kRest, D3D12_RESOURCE_STATE_COPY_DEST);
    ComPtr<ID3D12Resource> upload;
    EXPECT_HRESULT_SUCCEEDED(movratest::RecordTextureUpload(
        fixture.device, fixture.list.Get(), texture.Get(), DXGI_FORMAT_R16G16B16A16_FLOAT, 64, 32,
        8, texels.data(), &upload));
    Transition(fixture.list.Get(), texture.Get(), D3D12_RESOURCE_STATE_COPY_DEST, kRest);
    EXPECT_HRESULT_SUCCEEDED(fixture.list->Close());
    Run();
    return texture;
  }

  // A texture like `like` that the fake copies the colour it is handed into (COPY_DEST).
  ComPtr<ID3D12Resource> Seen(ID3D12Resource* like) {
    D3D12_RESOURCE_DESC desc = ResourceDesc(like);
    desc.Flags = D3D12_RESOURCE_FLAG_NONE;
    const D3D12_HEAP_PROPERTIES heap = HeapProperties(D3D12_HEAP_TYPE_DEFAULT);
    ComPtr<ID3D12Resource> texture;
    EXPECT_HRESULT_SUCCEEDED(fixture.device->CreateCommittedResource(
        &heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COPY_DEST, nullptr,
        IID_PPV_ARGS(&texture)));
    return texture;
  }

  // The HDR texels of `texture` as floats, the frame's list run; a new frame opens.
  std::vector<float> ReadHalves(ID3D12Resource* texture, D3D12_RESOURCE_STATES state) {
    fixture.recorder.DirectList();
    Transition(fixture.list.Get(), texture, state, D3D12_RESOURCE_STATE_COPY_SOURCE);
    ComPtr<ID3D12Fence> fence;
    EXPECT_HRESULT_SUCCEEDED(
        fixture.device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(&fence)));
    std::vector<uint8_t> bytes;
    EXPECT_HRESULT_SUCCEEDED(movratest::ReadTextureRows(
        fixture.device, fixture.queue, fixture.list.Get(), fence.Get(), texture,
        DXGI_FORMAT_R16G16B16A16_FLOAT, 64, 32, 8, &bytes, state));
    std::vector<float> values(bytes.size() / 2);
    for (size_t i = 0; i < values.size(); ++i) {
      uint16_t half;
      std::memcpy(&half, bytes.data() + 2 * i, 2);
      values[i] = FromHalf(half);
    }
    Open();
    return values;
  }

  const char* Pass(ID3D12Resource* scene) {
    UpscaleSizes sizes{32, 16, 64, 32, 1, 0, 1, 0};
    sizes.hdr = ResourceDesc(scene).Format == DXGI_FORMAT_R16G16B16A16_FLOAT ? 1 : 0;
    UpscaleInputs inputs{};
    inputs.motionScaleX = 32.0f;
    inputs.motionScaleY = 16.0f;
    inputs.jitterX = 0.25f;
    inputs.reset = 1;
    inputs.frameTimeMs = 16.5f;
    return RunNeuralPass(fixture.context, scene, 32, 16, sizes, inputs, FakeCalls());
  }
};

TEST(NrHdrScale, APositiveNumberElseOne) {
  const struct {
    const char* value;
    float scale;
  } cases[] = {{nullptr, 1.0f}, {"", 1.0f},    {"0", 1.0f},     {"-2", 1.0f},
               {"2.5", 2.5f},   {"abc", 1.0f}, {"0.125", 0.125f}, {"inf", 1.0f}};
  for (const auto& c : cases)
    EXPECT_EQ(ParseNrHdrScale(c.value), c.scale) << (c.value ? c.value : "(unset)");
}

TEST_F(NeuralPass, HdrSceneGoesToThePluginInDisplaySpaceAndComesBack) {
  ComPtr<ID3D12Resource> scene = Scene(0x1B000000, kResolveFormatRgba16F);
  ComPtr<ID3D12Resource> seen = Seen(scene.Get());
  Fake().seen = seen.Get();
  Open();
  const size_t mark = movratest::LogMark();
  EXPECT_STREQ(Pass(scene.Get()), " + NR");

  const NrInputs& in = Fake().inputs;
  EXPECT_EQ(in.kind, 1u);
  EXPECT_NE(in.colour, scene.Get());  // the display-space copy
  EXPECT_NE(in.output, nullptr);
  EXPECT_EQ(in.width, 64u);
  EXPECT_EQ(in.height, 32u);
  EXPECT_EQ(in.depth, UpscalerDepth());
  EXPECT_EQ(in.motionVectors, UpscalerMotionVectors());
  EXPECT_EQ(in.depthWidth, 32u);
  EXPECT_EQ(in.depthHeight, 16u);
  EXPECT_EQ(in.motionScaleX, 32.0f);
  EXPECT_EQ(in.motionScaleY, 16.0f);
  EXPECT_EQ(in.jitterX, 0.25f);
  EXPECT_EQ(in.depthInverted, 1);
  EXPECT_EQ(in.hdr, 1);
  EXPECT_EQ(in.reset, 1);
  EXPECT_EQ(in.frameTimeMs, 16.5f);
  EXPECT_EQ(in.intensity, 0.75f);
  EXPECT_EQ(movratest::LinesSince(mark, "nr: float scene"),
            std::vector<std::string>{"nr: float scene: mapped to display space for NR and back "
                                     "(scale 1.00; MOVRA_NR_HDR_RAW=1: raw)"});

  // The plug-in saw display-referred colour; the scene has its own values back.
  const std::vector<float> display = ReadHalves(seen.Get(), D3D12_RESOURCE_STATE_COPY_DEST);
  const std::vector<float> back = ReadHalves(scene.Get(), kRest);
  for (uint32_t x = 0; x < 4; ++x)
    for (int c = 0; c < 4; ++c) {
      SCOPED_TRACE(testing::Message() << "column " << x << " channel " << c);
      const float v = Channel(x, c);
      const float shown = c == 3 ? v : ToDisplay(v);
      EXPECT_NEAR(display[(5 * 64 + x) * 4 + c], shown, 0.004f);
      EXPECT_NEAR(back[(5 * 64 + x) * 4 + c], v, 0.01f + 0.02f * v);
    }
}

TEST_F(NeuralPass, Rgba8SceneGoesToThePluginAsItIs) {
  ComPtr<ID3D12Resource> scene = Scene(0x1B100000, kResolveFormatRgba8);
  Open();
  EXPECT_STREQ(Pass(scene.Get()), " + NR");
  EXPECT_EQ(Fake().inputs.colour, scene.Get());
  EXPECT_EQ(Fake().inputs.hdr, 0);
  const std::vector<uint32_t> texels = ReadBack(scene.Get(), kRest);
  EXPECT_EQ(texels[5 * 64 + 3], movratest::kLeft);
  EXPECT_EQ(texels[5 * 64 + 60], movratest::kRight);
}

TEST_F(NeuralPass, WhatKeepsThePassOrItsFloatPathFromRunning) {
  ComPtr<ID3D12Resource> scene = Scene(0x1B200000, kResolveFormatRgba16F);
  Open();
  // A failed pass: no suffix, the scene as the upscaler left it.
  Fake().evaluateOk = false;
  EXPECT_STREQ(Pass(scene.Get()), "");
  EXPECT_EQ(Fake().evaluations, 1);
  std::vector<float> texels = ReadHalves(scene.Get(), kRest);
  EXPECT_EQ(texels[(5 * 64 + 2) * 4], 1.0f);
  EXPECT_EQ(texels[(5 * 64 + 3) * 4 + 2], 8.0f);

  // Three views left in the slot: the HDR colour goes raw, and the pass still runs.
  Fake().evaluateOk = true;
  FrameSlot& slot = CurrentFrameSlot();
  slot.viewCount.store(kSlotViewDescriptors - 3);
  EXPECT_STREQ(Pass(scene.Get()), " + NR");
  EXPECT_EQ(Fake().inputs.colour, scene.Get());
  slot.viewCount.store(0);
  texels = ReadHalves(scene.Get(), kRest);
  EXPECT_EQ(texels[(5 * 64 + 2) * 4], 1.0f);

  // MOVRA_NR_HDR_RAW on: raw as well.
  ASSERT_TRUE(SetSwitch("MOVRA_NR_HDR_RAW", true));
  EXPECT_STREQ(Pass(scene.Get()), " + NR");
  EXPECT_EQ(Fake().inputs.colour, scene.Get());
  SetSwitch("MOVRA_NR_HDR_RAW", false);

  // Neural rendering off: the plug-in is not reached.
  GetConfig().neuralRendering = 0;
  EXPECT_STREQ(Pass(scene.Get()), "");
  EXPECT_EQ(Fake().evaluations, 3);
}

}  // namespace
