#include "common/config.h"

#include <gtest/gtest.h>

#include <bit>

namespace quab2gpu {
namespace {

struct OutputCase {
  uint32_t width, height, aspectWidth, aspectHeight;
  uint32_t expectWidth, expectHeight;
};

TEST(Config, OutputSizeKeepsWideOutputsAndBandsNarrowOnes) {
  const OutputCase cases[] = {
      {1920, 1080, 0, 0, 1920, 1080},
      {1280, 1024, 0, 0, 1280, 720},
      {2560, 1080, 0, 0, 2560, 1080},
      {1280, 960, 0, 0, 1280, 720},
      {1280, 720, 4, 3, 1280, 720},     // a pair narrower than 16:9 is replaced by 16:9
      {1280, 960, 4, 3, 1280, 720},
      {2560, 1080, 16, 9, 1920, 1080},  // the pair wins over a wider output
      {1001, 1000, 0, 0, 1001, 562},    // the computed side is rounded down to even
      {0, 720, 0, 0, 0, 720},           // degenerate sizes come back as they are
      {0, 0, 0, 0, 0, 0},
  };
  for (const OutputCase& c : cases) {
    Config config;
    config.outputWidth = c.width;
    config.outputHeight = c.height;
    config.aspectWidth = c.aspectWidth;
    config.aspectHeight = c.aspectHeight;
    uint32_t w = 0, h = 0;
    config.OutputSize(&w, &h);
    EXPECT_EQ(w, c.expectWidth) << c.width << "x" << c.height;
    EXPECT_EQ(h, c.expectHeight) << c.width << "x" << c.height;
  }
}

TEST(Config, RenderScaleFollowsTheUpscalerQuality) {
  const struct {
    uint32_t upscaler, quality, bits;
  } cases[] = {
      {kUpscalerOff, 3, 0x3F800000}, {kUpscalerDlss, 0, 0x3F800000},
      {kUpscalerDlss, 1, 0x3F2AAAAB}, {kUpscalerFsr3, 2, 0x3F169696},
      {kUpscalerFsr3, 3, 0x3F000000}, {kUpscalerDlss, 4, 0x3EAAAAAB},
      {kUpscalerDlss, 9, 0x3EAAAAAB},
  };
  for (const auto& c : cases) {
    Config config;
    config.upscaler = c.upscaler;
    config.upscalerQuality = c.quality;
    EXPECT_EQ(std::bit_cast<uint32_t>(RenderScale(config)), c.bits)
        << "upscaler " << c.upscaler << " quality " << c.quality;
  }
}

TEST(Config, FitHeightToClientTakesTheShapeOfNarrowWindows) {
  const struct {
    int clientWidth, clientHeight;
    uint32_t width, height, expect;
  } cases[] = {
      {1024, 768, 1280, 720, 960},    {1920, 1080, 1280, 720, 720},
      {2560, 1080, 1280, 720, 720},   {1000, 1000, 1280, 720, 1280},
      {0, 0, 1280, 720, 720},         {-5, 100, 1280, 720, 720},
      {1024, 768, 1280, 1000, 1000},  // already taller than the window's shape
      {1024, 768, 0, 720, 720},       {1023, 768, 1281, 720, 960},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FitHeightToClient(c.clientWidth, c.clientHeight, c.width, c.height), c.expect)
        << c.clientWidth << "x" << c.clientHeight;
}

TEST(Config, DefaultsAreThoseOfAFreshRecord) {
  const Config config;
  EXPECT_EQ(config.outputWidth, 1280u);
  EXPECT_EQ(config.outputHeight, 720u);
  EXPECT_EQ(config.vsync, 1);
  EXPECT_EQ(config.frameRateCap, 60u);
  EXPECT_EQ(config.msaaSamples, 1u);
  EXPECT_EQ(config.upscalerQuality, 1u);
  EXPECT_FLOAT_EQ(config.sharpness, 0.5f);
  EXPECT_FLOAT_EQ(config.nrIntensity, 1.0f);
  EXPECT_EQ(config.cacheDir, std::filesystem::path(L"."));
  EXPECT_EQ(config.windowTitle, L"Movra");
}

}  // namespace
}  // namespace quab2gpu
