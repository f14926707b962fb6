// The display gamma state and its ramps, the source a front buffer takes, the log of ramp
// changes, and the gamma pass and the debug views on Wine's device, their pixels read back.
#include "renderer/front_image_passes.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "command_processor/downstream.h"
#include "command_processor/register_file.h"
#include "common/log.h"
#include "common/switches.h"
#include "renderer/draw_test_device.h"
#include "renderer/upscaler_frame.h"
#include "support/log_text.h"

namespace {

using namespace quab2gpu;
using Microsoft::WRL::ComPtr;

// Level `level` of 1023 as a table word, where the passes read it (bits 10-19).
uint32_t TableWord(uint32_t level) { return level << 10; }

// Entry i holds 4 * i + 2, so the ramp is not exact but stays within the tolerance. The largest
// error is at sample 0: 2 / 1023 is about 0.00196, just under 0.002. At sample 16 the value is
// 1022 / 1023, about 0.001 low.
TEST(GammaRamp, TableOfLevelsFourIPlusTwoIsTheIdentity) {
  uint32_t table[256];
  for (uint32_t i = 0; i < 256; ++i) table[i] = TableWord(4 * i + 2) | 0xFFF003FFu;  // other bits ignored
  const GammaRamp ramp = RampFromTable(table);
  EXPECT_TRUE(RampIsIdentity(ramp));
  EXPECT_NEAR(ramp.s[0], 2.0 / 1023, 1e-6);
  EXPECT_NEAR(ramp.s[16], 1022.0 / 1023, 1e-6);
}

TEST(GammaRamp, TableSamplesInterpolateBetweenNeighbouringEntries) {
  uint32_t table[256] = {};
  for (uint32_t i = 0; i < 256; ++i) table[i] = TableWord(1023 - 4 * i);  // falling
  // Sample 1 sits at entry 15.9375: between entries 15 and 16.
  const GammaRamp ramp = RampFromTable(table);
  // Entries 15 and 16 hold 963 and 959. At 15.9375 the expected level is 963 - 4 * 0.9375 =
  // 959.25, so a reader that rounds to an entry fails.
  const double a = (1023 - 60) / 1023.0;
  const double b = (1023 - 64) / 1023.0;
  EXPECT_NEAR(ramp.s[1], a + (b - a) * 0.9375, 1e-6);
  EXPECT_NEAR(ramp.s[16], (1023 - 1020) / 1023.0, 1e-6);  // entry 255, not past the table
  EXPECT_FALSE(RampIsIdentity(ramp));
}

TEST(GammaRamp, PwlReadsTheSecondWordOfEachSegment) {
  uint32_t pwl[128][3];
  // Words 0 and 2 get values that would spoil the ramp, so the identity check also proves they are
  // not read.
  for (uint32_t s = 0; s < 128; ++s) {
    pwl[s][0] = 0xFFFFFFFFu;
    pwl[s][1] = (512u << 16) | (s * 512);  // base s * 512, 512 a step of eight
    pwl[s][2] = 0x12345678u;
  }
  const GammaRamp identity = RampFromPwl(pwl);
  EXPECT_TRUE(RampIsIdentity(identity));
  // Sample 16 is input 1023, which is segment 127 with remainder 7 when divided by 8. Its value is
  // 127 * 512 + 512 * 7 / 8 = 65472.
  EXPECT_NEAR(identity.s[16], 65472.0 / 65535, 1e-6);  // segment 127, step 7

  // The base is 65520 and seven eighths of the increment 65535 is about 57343. The sum is far
  // above 65535, so without the limit the sample would pass 1.
  pwl[127][1] = 0xFFFFFFF0u;  // an increment that passes the 16 bits: limited to 65535
  const GammaRamp limited = RampFromPwl(pwl);
  EXPECT_FLOAT_EQ(limited.s[16], 1.0f);
  pwl[63][1] = 0;  // sample 8 (input 511 of 1023) lies in segment 63
  const GammaRamp dark = RampFromPwl(pwl);
  EXPECT_EQ(dark.s[8], 0.0f);
  EXPECT_FALSE(RampIsIdentity(dark));
}

TEST(GammaRamp, IdentityToleranceIsBelowTwoThousandths) {
  GammaRamp ramp;
  // Starts from the exact identity i / 16 and moves one sample: 0.0019 is accepted, 0.0021 in
  // total is not. One sample out of tolerance is enough to reject the ramp.
  for (uint32_t i = 0; i <= 16; ++i) ramp.s[i] = i / 16.0f;
  ramp.s[8] += 0.0019f;
  EXPECT_TRUE(RampIsIdentity(ramp));
  ramp.s[8] += 0.0002f;
  EXPECT_FALSE(RampIsIdentity(ramp));
}

TEST(GammaRamp, HashKnowsTheSourceAndEverySample) {
  GammaRamp ramp;
  // The samples stay below 256 / 300, so the small step added later is not lost at the top of the
  // range.
  for (uint32_t i = 0; i <= 16; ++i) ramp.s[i] = (i * i) / 300.0f;
  const uint64_t table = RampHash(ramp, GammaSource::kTable);
  EXPECT_EQ(table, RampHash(ramp, GammaSource::kTable));
  EXPECT_NE(table, RampHash(ramp, GammaSource::kPwl));
  for (uint32_t i = 0; i <= 16; ++i) {
    GammaRamp changed = ramp;
    // Two steps of 1 / 65535, so the quantized level changes however the sample rounds.
    changed.s[i] += 2.0f / 65535;
    EXPECT_NE(RampHash(changed, GammaSource::kTable), table) << i;
  }
  // The first step by hand: (level(s0) ^ kind) * prime, then each sample mixed in.
  GammaRamp zero;
  // The kind of kTable enters as 2 and all levels are 0, so the first step is 2 * prime. The other
  // sixteen samples mix in nothing and only multiply; the product wraps modulo 2^64, as unsigned
  // arithmetic does.
  uint64_t h = 2 * 0x100000001B3ull;
  for (int i = 1; i <= 16; ++i) h = h * 0x100000001B3ull;
  EXPECT_EQ(RampHash(zero, GammaSource::kTable), h);
}

TEST(GammaSourceChoice, PwlOnlyForTwoTenTenTenFrontBuffers) {
  struct Case {
    uint32_t fmt;
    bool noPwl, pwl, table;
    GammaSource source;
  };
  // The PWL wins only when the format is 7, it is present and noPwl is off. Otherwise a present
  // table is used, whatever the format. With neither usable the answer is kNone, as for format 6
  // with the PWL alone.
  const Case cases[] = {
      {7, false, true, true, GammaSource::kPwl},    {7, true, true, true, GammaSource::kTable},
      {7, true, true, false, GammaSource::kNone},   {6, false, true, false, GammaSource::kNone},
      {6, false, true, true, GammaSource::kTable},  {7, false, false, true, GammaSource::kTable},
      {7, false, false, false, GammaSource::kNone}, {0, false, false, true, GammaSource::kTable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "fmt " << c.fmt << " noPwl " << c.noPwl << " pwl "
                                    << c.pwl << " table " << c.table);
    EXPECT_EQ(ChooseGammaSource(c.fmt, c.noPwl, c.pwl, c.table), c.source);
  }
}

TEST(DisplayPassConstants, RampAndSizesWhereTheShadersReadThem) {
  GammaRamp ramp;
  // Sample i holds i + 0.5, so each value read back names its sample. Four samples fill each
  // constant vector: con1[1] is sample 5, con3[3] is sample 15, and sample 16 goes over into
  // rcasCon[0].
  for (uint32_t i = 0; i <= 16; ++i) ramp.s[i] = 0.5f + i;
  const DisplayPassConstants g = GammaPassConstants(ramp, 1280, 720);
  EXPECT_EQ(std::bit_cast<float>(g.con0[0]), 0.5f);
  EXPECT_EQ(std::bit_cast<float>(g.con1[1]), 5.5f);
  EXPECT_EQ(std::bit_cast<float>(g.con3[3]), 15.5f);
  EXPECT_EQ(std::bit_cast<float>(g.rcasCon[0]), 16.5f);
  EXPECT_EQ(g.rcasCon[1], 0u);
  EXPECT_EQ(g.outSize[0], 1280u);
  EXPECT_EQ(g.outSize[1], 720u);
  EXPECT_EQ(g.outSize[2], 0u);

  const DisplayPassConstants v = ViewPassConstants(0, 960, 540, 1280, 720, true);
  EXPECT_EQ(v.con0[0], 0u);
  EXPECT_EQ(v.rcasCon[0], 0u);
  EXPECT_EQ(std::bit_cast<float>(v.rcasCon[1]), 60.0f);
  EXPECT_EQ(v.rcasCon[2], 960u);
  EXPECT_EQ(v.rcasCon[3], 540u);
  // The last argument arrives as 1 or 0 in outSize[2], which the gamma pass leaves at 0.
  EXPECT_EQ(v.outSize[2], 1u);
  EXPECT_EQ(ViewPassConstants(1, 8, 8, 4, 4, false).outSize[2], 0u);
}

// Looks only at the last 400 log lines, so counts taken from it are valid only while fewer lines
// than that have been logged since.
std::vector<std::string> RampLines() {
  return movratest::MessagesWithPrefix(RecentLogLines(400), "gamma: display ramp");
}

TEST(GammaRampLog, TheSameRampOnceAndOnlyTheFirstFourChanges) {
  ResetDisplayGammaForTest();
  // Earlier tests may have logged ramps too, so the checks count from here.
  const size_t before = RampLines().size();
  StoreGammaLut(0, TableWord(0));
  // Only entry 0 is dark. Sample 1 already lies between entries 15 and 16, so samples 1 to 16 are
  // all 1.0, as the expected line shows.
  for (uint32_t i = 1; i < 256; ++i) StoreGammaLut(i, TableWord(1023));
  for (int frame = 0; frame < 3; ++frame) BuildCurrentRamp(GammaSource::kTable);
  std::vector<std::string> lines = RampLines();
  ASSERT_EQ(lines.size(), before + 1);
  EXPECT_EQ(lines.back(), movratest::Text("gamma: display ramp (table): %.3f %.3f %.3f %.3f "
                                          "%.3f ... %.3f",
                                          0.0, 1.0, 1.0, 1.0, 1.0, 1.0));
  // Entry 255 feeds only sample 16, since sample 15 ends at entry 240. Each pass changes that one
  // sample, giving five different ramps with the first one, of which four are logged.
  for (uint32_t change = 1; change <= 4; ++change) {
    StoreGammaLut(255, TableWord(1023 - change));
    BuildCurrentRamp(GammaSource::kTable);
  }
  EXPECT_EQ(RampLines().size(), before + 4) << "the fifth ramp is not logged";
  ResetDisplayGammaForTest();
}

TEST(GammaStores, OutOfRangeStoresChangeNothing) {
  ResetDisplayGammaForTest();
  // Each store is one past a limit: 256 table entries, 128 segments, 3 words in a segment. Both
  // ramps must still be all zero.
  StoreGammaLut(256, TableWord(500));
  StoreGammaPwl(128, 1, 0xFFFF);
  StoreGammaPwl(0, 3, 0xFFFF);
  const GammaRamp table = BuildCurrentRamp(GammaSource::kTable);
  const GammaRamp pwl = BuildCurrentRamp(GammaSource::kPwl);
  for (uint32_t i = 0; i <= 16; ++i) {
    EXPECT_EQ(table.s[i], 0.0f) << i;
    EXPECT_EQ(pwl.s[i], 0.0f) << i;
  }
  // The last valid places do take a value, so the zeros above are not due to stores that never
  // work. A PWL word of 0xFFFF is base 65535 with increment 0, which gives 1.0.
  StoreGammaLut(255, TableWord(1023));
  EXPECT_FLOAT_EQ(BuildCurrentRamp(GammaSource::kTable).s[16], 1.0f);
  StoreGammaPwl(127, 1, 0xFFFF);
  EXPECT_FLOAT_EQ(BuildCurrentRamp(GammaSource::kPwl).s[16], 1.0f);
  ResetDisplayGammaForTest();
}

// The front-image passes on Wine's device over the draw test's renderer objects.
class FrontImagePasses : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(fixture.failure, "");
    ResetDisplayGammaForTest();
    // Register writes reach the gamma state through this table, so the tests can drive it as the
    // guest does.
    CpDownstream down;
    down.storeGammaLut = StoreGammaLut;
    down.storeGammaPwl = StoreGammaPwl;
    InstallDownstream(down);
  }
  // The device, switches, gamma state and temporal targets outlive a test, so they are put back
  // here even when an ASSERT ends the body early. The open frame is finished before the targets
  // its commands name are released.
  void TearDown() override {
    if (open_) fixture.FinishFrame();
    InstallDownstream(DefaultDownstream());
    ResetDisplayGammaForTest();
    for (const char* name :
         {"MOVRA_VIEW_MOTION", "MOVRA_VIEW_DEPTH", "MOVRA_VIEW_REACTIVE", "MOVRA_VIEW_TURNED"})
      SetNamedSwitch(name, false);
    TemporalFrame().evaluated = 0;
    ReleaseTemporalTargets();
  }

  // The guest's table as the command processor writes it: the index, then 256 entries.
  static void WriteTable(const uint32_t (&table)[256]) {
    // The index is written once and the same data register 256 times; moving to the next entry is
    // left to the register side.
    WriteRegister(reg::kGammaIndex, 0);
    for (uint32_t word : table) WriteRegister(reg::kGammaTableData, word);
  }

  // After the test's textures are made (they use the fixture's list): the frame starts.
  void Open() {
    const float clear[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    fixture.OpenFrame(clear);
    open_ = true;
  }

  // The texels of `image` (RGBA8, in the copy-source state), the frame's list closed.
  std::vector<uint32_t> ReadBack(ID3D12Resource* image) {
    fixture.recorder.DirectList();
    const D3D12_RESOURCE_DESC desc = ResourceDesc(image);
    ComPtr<ID3D12Fence> fence;
    EXPECT_HRESULT_SUCCEEDED(
        fixture.device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(&fence)));
    std::vector<uint8_t> bytes;
    EXPECT_HRESULT_SUCCEEDED(movratest::ReadTextureRows(
        fixture.device, fixture.queue, fixture.list.Get(), fence.Get(), image,
        DXGI_FORMAT_R8G8B8A8_UNORM, static_cast<uint32_t>(desc.Width), desc.Height, 4, &bytes));
    // The rows arrive without padding, so a 4 x 4 image gives 64 bytes and 16 texels in the order
    // the test supplied them.
    std::vector<uint32_t> texels(bytes.size() / 4);
    std::memcpy(texels.data(), bytes.data(), texels.size() * 4);
    // The fixture's frame end closes a list again.
    Open();
    return texels;
  }

  // One shared device, which is why a frame must not be left open for the next test.
  movratest::DrawTestDevice& fixture = movratest::DrawTestDevice::Get();
  // Tells TearDown whether there is a frame to finish. It stays true after ReadBack, which opens a
  // new one.
  bool open_ = false;
};

// A ramp that goes up and down by turns: a segment taken from the wrong sample shows at once.
constexpr uint32_t kLow = 205;
// The two levels are about 0.2 and 0.8 of full scale, far enough from both ends that clamping
// cannot hide an error.
constexpr uint32_t kHigh = 819;

float ZigzagSample(uint32_t i) { return static_cast<float>(i % 2 == 0 ? kLow : kHigh) / 1023.0f; }

// The table whose ramp samples are the zigzag: each sample reads entries floor(i * 15.9375) and
// the one after.
void ZigzagTable(uint32_t (&table)[256]) {
  // Entries that no sample reads hold a middle level, so a read from the wrong place stands out.
  for (uint32_t j = 0; j < 256; ++j) table[j] = TableWord(512);
  for (uint32_t i = 0; i <= 16; ++i) {
    // Sample 1 gives entry 15 and sample 2 entry 31. Sample 16 would give 255, and the limit of
    // 254 keeps j + 1 inside the table while still setting entry 255. Both neighbours get the same
    // level, so the fraction between them has no effect.
    const uint32_t j = std::min<uint32_t>(static_cast<uint32_t>(i * 255 * 0.0625f), 254);
    table[j] = table[j + 1] = TableWord(i % 2 == 0 ? kLow : kHigh);
  }
}

// The expected 8-bit result, worked out on the CPU. For 128, t is about 8.031, between the low
// sample 8 and the high sample 9: 0.2004 + 0.6002 * 0.0314 is about 0.2192, which rounds to 56.
uint32_t ZigzagChannel(uint32_t value) {
  const float v = value / 255.0f;
  const float t = v * 16.0f;
  // For 255, t is 16; k is held at 15 with a fraction of 1, which gives sample 16 without reading
  // past it.
  const uint32_t k = std::min<uint32_t>(static_cast<uint32_t>(t), 15);
  const float a = ZigzagSample(k);
  const float b = ZigzagSample(k + 1);
  return static_cast<uint32_t>(std::lround((a + (b - a) * (t - k)) * 255.0f));
}

// Each channel, alpha included, may differ by one step, which leaves room for GPU rounding and
// float precision.
bool Near(uint32_t texel, uint32_t expected) {
  for (int c = 0; c < 4; ++c) {
    const int got = static_cast<int>((texel >> (8 * c)) & 0xFF);
    const int want = static_cast<int>((expected >> (8 * c)) & 0xFF);
    if (std::abs(got - want) > 1) return false;
  }
  return true;
}

TEST_F(FrontImagePasses, GammaTableFromTheRegistersChangesThePixelsAsTheRampSays) {
  const movratest::Texels texels = {0xFF000000, 0x80FFFFFF, 0x40102030, 0x00080818,
                                    0xFF7F8081, 0x11C8E6FA, 0x22090F17, 0x33F0F8FE,
                                    0x44010203, 0x55606162, 0x66A0B0C0, 0x77404142,
                                    0x88212223, 0x99D0D1D2, 0xAA0C0D0E, 0xBB1F2F3F};
  ID3D12Resource* front = fixture.MakeTexture(texels);
  ASSERT_NE(front, nullptr) << fixture.failure;
  Open();

  // Nothing written yet; then the PWL alone under an 8:8:8:8 front buffer: no pass.
  EXPECT_EQ(RunGammaPass(fixture.context, front, 6), nullptr);
  WriteRegister(reg::kGammaMode, 1);
  WriteRegister(reg::kGammaPwlMask, 7);
  WriteRegister(reg::kGammaIndex, 0);
  // These words have base 0 and a large increment, so the PWL is far from the identity. The
  // missing pass is therefore due to format 6 and not to the ramp.
  for (uint32_t word = 0; word < 3 * 128; ++word) WriteRegister(reg::kGammaPwlData, 0xFFFF0000u);
  EXPECT_EQ(RunGammaPass(fixture.context, front, 6), nullptr);
  // An identity table: no pass and no image.
  uint32_t table[256];
  for (uint32_t i = 0; i < 256; ++i) table[i] = TableWord(4 * i + 2);
  WriteTable(table);
  EXPECT_EQ(RunGammaPass(fixture.context, front, 6), nullptr);
  // The image is not made until a pass really has something to apply.
  EXPECT_EQ(GammaImageForTest(), nullptr);

  ZigzagTable(table);
  WriteTable(table);
  ID3D12Resource* gamma = RunGammaPass(fixture.context, front, 6);
  ASSERT_NE(gamma, nullptr);
  const D3D12_RESOURCE_DESC desc = ResourceDesc(gamma);
  EXPECT_EQ(desc.Width, 4u);
  EXPECT_EQ(desc.Height, 4u);
  EXPECT_EQ(desc.Format, DXGI_FORMAT_R8G8B8A8_UNORM);
  EXPECT_EQ(desc.MipLevels, 1u);
  EXPECT_NE(desc.Flags & D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS, 0);
  // The pass leaves its image in the copy-source state that ReadBack needs.
  const std::vector<uint32_t> out = ReadBack(gamma);
  ASSERT_EQ(out.size(), texels.size());
  for (size_t i = 0; i < texels.size(); ++i) {
    const uint32_t in = texels[i];
    // The ramp applies to red, green and blue separately; alpha must come through unchanged, so
    // the inputs carry many different alphas.
    const uint32_t expected = ZigzagChannel(in & 0xFF) | ZigzagChannel((in >> 8) & 0xFF) << 8 |
                              ZigzagChannel((in >> 16) & 0xFF) << 16 | (in & 0xFF000000u);
    EXPECT_TRUE(Near(out[i], expected))
        << i << ": " << std::hex << in << " gave " << out[i] << ", not " << expected;
  }

  // The same image next frame; with MOVRA_NO_GAMMA none.
  EXPECT_EQ(RunGammaPass(fixture.context, front, 6), gamma);
  SetNamedSwitch("MOVRA_NO_GAMMA", true);
  EXPECT_EQ(RunGammaPass(fixture.context, front, 6), nullptr);
  // TearDown's list does not hold this switch, so it must be turned off here or later tests would
  // get no gamma pass.
  SetNamedSwitch("MOVRA_NO_GAMMA", false);
}

TEST_F(FrontImagePasses, PwlRampAppliesToTwoTenTenTenFrontBuffers) {
  const movratest::Texels texels(16, 0xFF402010);
  ID3D12Resource* front = fixture.MakeTexture(texels);
  ASSERT_NE(front, nullptr) << fixture.failure;
  Open();
  // Every segment's word 1 at half level: the whole ramp is 0.5.
  WriteRegister(reg::kGammaMode, 1);
  WriteRegister(reg::kGammaPwlMask, 7);
  WriteRegister(reg::kGammaIndex, 0);
  // Base 0x8000 with increment 0 makes every sample 32768 / 65535. The differing inputs 0x10, 0x20
  // and 0x40 must all come out as 0x80.
  for (uint32_t segment = 0; segment < 128; ++segment)
    for (uint32_t word : {0u, 0x8000u, 0u}) WriteRegister(reg::kGammaPwlData, word);
  // The texture itself is RGBA8; it is the format argument 7 that lets the PWL be chosen.
  ID3D12Resource* gamma = RunGammaPass(fixture.context, front, 7);
  ASSERT_NE(gamma, nullptr);
  for (uint32_t texel : ReadBack(gamma)) EXPECT_TRUE(Near(texel, 0xFF808080u)) << std::hex << texel;
}

TEST_F(FrontImagePasses, ALargerFrontImageRemakesTheGammaImage) {
  ID3D12Resource* small = fixture.MakeTexture(movratest::Texels(16, 0xFF808080));
  ASSERT_NE(small, nullptr) << fixture.failure;
  Open();
  uint32_t table[256];
  ZigzagTable(table);
  WriteTable(table);
  ASSERT_NE(RunGammaPass(fixture.context, small, 6), nullptr);
  D3D12_HEAP_PROPERTIES heap{};
  heap.Type = D3D12_HEAP_TYPE_DEFAULT;
  // Copies the small texture's description and changes only the size. Nothing is uploaded to it,
  // so the test checks dimensions and not pixels.
  D3D12_RESOURCE_DESC desc = ResourceDesc(small);
  desc.Width = 16;
  desc.Height = 8;
  ComPtr<ID3D12Resource> large;
  ASSERT_HRESULT_SUCCEEDED(fixture.device->CreateCommittedResource(
      &heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE, nullptr,
      IID_PPV_ARGS(&large)));
  // The recorded pass still refers to this texture when the local pointer goes out of scope; the
  // fixture's list keeps it alive until TearDown finishes the frame.
  fixture.textures.push_back(large);
  ID3D12Resource* remade = RunGammaPass(fixture.context, large.Get(), 6);
  ASSERT_NE(remade, nullptr);
  EXPECT_EQ(ResourceDesc(remade).Width, 16u);
  EXPECT_EQ(ResourceDesc(remade).Height, 8u);
}

// The motion-vector and reactive targets cleared to known values on the frame's recorder.
void ClearViewSources(movratest::DrawTestDevice& fixture) {
  // A failed ASSERT leaves only this helper, not the test that called it.
  ASSERT_TRUE(CreateTemporalTargets(fixture.device, 8, 8));
  // The clears are recorded into the frame, so a frame must be open and they come ahead of the
  // view that reads the targets.
  fixture.recorder.Append(kOpClearRtv,
                          rec::ClearRtv{UpscalerMotionVectorView(), {0.25f, -0.5f, 0.0f, 0.0f}, 0});
  fixture.recorder.Append(kOpClearRtv,
                          rec::ClearRtv{UpscalerReactiveMaskView(), {0.6f, 0.0f, 0.0f, 0.0f}, 0});
  TemporalFrameState& temporal = TemporalFrame();
  temporal.sceneWidth = 8;
  temporal.sceneHeight = 8;
}

TEST_F(FrontImagePasses, DebugViewsShowMotionFirstOncePerEvaluation) {
  ID3D12Resource* shown = fixture.MakeTexture(movratest::Texels(16, 0xFF000000));
  ASSERT_NE(shown, nullptr) << fixture.failure;
  Open();
  ClearViewSources(fixture);
  TemporalFrameState& temporal = TemporalFrame();
  // Passed in and out: the state `shown` is in on the way in, and that of the returned image
  // afterwards. It goes from the shader-resource bits 0xC0 to 0x800, copy source, which ReadBack
  // relies on.
  uint32_t state = 0xC0;
  // No switch on: nothing, and the evaluation stays for a later view.
  temporal.evaluated = 1;
  EXPECT_EQ(RunDebugViews(fixture.context, shown, &state), shown);
  EXPECT_EQ(temporal.evaluated, 1);
  EXPECT_EQ(state, 0xC0u);

  // All three are on at once, so the picture tells which view comes first.
  for (const char* name : {"MOVRA_VIEW_MOTION", "MOVRA_VIEW_DEPTH", "MOVRA_VIEW_REACTIVE"})
    SetNamedSwitch(name, true);
  ID3D12Resource* view = RunDebugViews(fixture.context, shown, &state);
  ASSERT_NE(view, shown);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(state, 0x800u);
  EXPECT_EQ(temporal.evaluated, 0);
  // One view per evaluation.
  EXPECT_EQ(RunDebugViews(fixture.context, shown, &state), shown);
  // Motion (0.25, -0.5) scaled by 8 / 16: 0.625 and 0.25 around the middle.
  for (uint32_t texel : ReadBack(view)) EXPECT_TRUE(Near(texel, 0xFF8040A0u)) << std::hex << texel;

  // Turned: the vectors negated.
  ClearViewSources(fixture);
  SetNamedSwitch("MOVRA_VIEW_TURNED", true);
  // Showing a view resets this to 0, so it must be set again before each further view.
  temporal.evaluated = 1;
  view = RunDebugViews(fixture.context, shown, &state);
  // With the sign turned, red is 0.5 - 0.125 = 0.375, or 0x60, and green is 0.5 + 0.25 = 0.75, or
  // 0xBF.
  for (uint32_t texel : ReadBack(view)) EXPECT_TRUE(Near(texel, 0xFF80BF60u)) << std::hex << texel;

  // The reactive mask before the depth, as grey.
  SetNamedSwitch("MOVRA_VIEW_MOTION", false);
  ClearViewSources(fixture);
  temporal.evaluated = 1;
  view = RunDebugViews(fixture.context, shown, &state);
  // The depth switch is still on, so grey 0.6 * 255 = 153, or 0x99, shows that the reactive mask
  // is preferred.
  for (uint32_t texel : ReadBack(view)) EXPECT_TRUE(Near(texel, 0xFF999999u)) << std::hex << texel;

  // Without the temporal targets: nothing.
  ReleaseTemporalTargets();
  // An evaluation is pending and two switches are still on, so only the missing targets can make
  // the call return `shown`.
  temporal.evaluated = 1;
  EXPECT_EQ(RunDebugViews(fixture.context, shown, &state), shown);
}

}  // namespace
