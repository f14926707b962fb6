/*
 * Checks the host scale, display aspect and field-of-view factors against set output sizes. The
 * fixture resets the shared placement, output size and render scale state, and each test stores an
 * output size and a pitch before it asks for factors.
 */
#include "renderer/host_scale.h"

#include <gtest/gtest.h>

#include <vector>

#include "command_processor/draw_context.h"
#include "edram/pass_placement.h"
#include "renderer/renderer.h"

namespace quab2gpu {
namespace {

class HostScaleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetPlacementStateForTest();
    SetRenderScaleFactor(1.0f);
    context.registerFile = file_.data();
  }
  void TearDown() override {
    StoreOutputSize(1280, 720);
    SetRenderScaleFactor(1.0f);
  }
  // The register file holds byte-swapped words, so the pitch is swapped on the way in.
  void Pitch(uint32_t pitch) { file_[0x2000] = __builtin_bswap32(pitch); }

  DrawContext context;

 private:
  std::vector<uint32_t> file_ = std::vector<uint32_t>(0x8000, 0);
};

TEST_F(HostScaleTest, NativeOutputGivesOneEverywhere) {
  StoreOutputSize(1280, 720);
  Pitch(1280);
  EXPECT_FLOAT_EQ(HostScaleX(context), 1.0f);
  EXPECT_FLOAT_EQ(HostScaleY(context), 1.0f);
  EXPECT_FLOAT_EQ(DisplayAspectFactor(), 1.0f);
  EXPECT_FLOAT_EQ(WideFovFactor(), 1.0f);
}

TEST_F(HostScaleTest, TheHorizontalScaleFollowsTheWidthOnlyForFullWidthPasses) {
  StoreOutputSize(2560, 1080);
  Pitch(1280);
  EXPECT_FLOAT_EQ(HostScaleX(context), 2.0f);
  EXPECT_FLOAT_EQ(HostScaleY(context), 1.5f);
  // A 640 pass is not full width, so X takes the height's 1080 / 720 = 1.5 instead of 2560 / 1280
  // = 2.
  Pitch(640);
  EXPECT_FLOAT_EQ(HostScaleX(context), 1.5f);
  SetRenderScaleFactor(0.5f);
  EXPECT_FLOAT_EQ(HostScaleX(context), 0.75f);
  EXPECT_FLOAT_EQ(HostScaleY(context), 0.75f);
}

TEST_F(HostScaleTest, WideOutputsWidenTheFieldOfView) {
  StoreOutputSize(2560, 1080);
  EXPECT_NEAR(DisplayAspectFactor(), 1.33333f, 1e-4f);
  EXPECT_NEAR(WideFovFactor(), 1.33333f, 1e-4f);  // MOVRA_WIDE_FOV unset: 100 %
  StoreOutputSize(1280, 1024);
  // 1280 / 1024 = 1.25, and 1.25 / (16 / 9) = 0.703125; the field of view never narrows below 1.
  EXPECT_NEAR(DisplayAspectFactor(), 0.703125f, 1e-5f);
  EXPECT_FLOAT_EQ(WideFovFactor(), 1.0f);
}

TEST(WideFovSetting, ThePercentageIsClamped) {
  const struct {
    const char* text;
    float percentage;
  } cases[] = {{nullptr, 100.0f}, {"50", 50.0f}, {"0", 0.0f},      {"250", 100.0f},
               {"-5", 0.0f},      {"x", 0.0f},   {"12.5", 12.5f}};
  for (const auto& c : cases)
    EXPECT_FLOAT_EQ(WideFovSetting(c.text), c.percentage) << (c.text ? c.text : "(unset)");
}

}  // namespace
}  // namespace quab2gpu
