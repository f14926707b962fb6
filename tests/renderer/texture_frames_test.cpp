// The 2D textures of a stream's frames through the draw path on Wine's device, as the textures
// stream draws them: each frame draws one guest texture twice, and the upload counters that the
// performance block reports (uploads, checks past the drawing thread's caches, cache hits) move
// as the frames go. A second draw through a fetch constant that differs only in its filters
// misses the draw's slot memo (which compares whole constants) and is answered by the upload's
// thread cache; an identical second draw is answered by the memo and reaches no upload at all.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>

#include "common/guest_memory.h"
#include "renderer/draw_path.h"
#include "renderer/draw_test_device.h"
#include "renderer/frame_counters.h"
#include "renderer/frame_end.h"
#include "support/physical_view.h"
#include "uploads/texture_upload_2d.h"
#include "xenos/texture_format.h"

namespace {

using movratest::DrawTestDevice;

constexpr uint32_t kSlot = movratest::kDrawTextureSlot;
constexpr float kClear[4] = {0.0f, 0.0f, 0.0f, 1.0f};
constexpr uint32_t kTextureBytes = 8192;                  // a tiled 4 x 4 8888 texture's reach
constexpr uint32_t kLinearFilters = 1u << 19 | 1u << 21;  // word 3: magnification, minification

constexpr uint32_t kFetchConstants = 0x4800;

// A tiled 4 x 4 8888 texture at `address`, point filtered unless `filters` say otherwise.
std::array<uint32_t, 6> FetchWords(uint32_t address, uint32_t filters) {
  return {quab2gpu::kFetchConstantTexture | 2u << 10 | 2u << 13 | 1u << 22 | 1u << 31,
          address | quab2gpu::kFormat8888,
          3u | 3u << 13,
          (0u | 1u << 3 | 2u << 6 | 3u << 9) << 1 | filters,
          0u,
          1u << 9};
}

void FillTexture(uint32_t address, uint32_t seed) {
  uint8_t* p = movratest::PhysicalView() + address;
  for (uint32_t i = 0; i < kTextureBytes; ++i)
    p[i] = static_cast<uint8_t>((i * 29 + seed * 13 + (i >> 4)) & 0xFF);
}

// The counters' moves over one frame.
struct Moves {
  uint64_t uploads;
  uint64_t checks;
  uint64_t hits;
  bool operator==(const Moves&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Moves& m) {
  return out << m.uploads << " uploads, " << m.checks << " checks, " << m.hits << " cache hits";
}

Moves Now() {
  return {quab2gpu::Texture2DUploads(), quab2gpu::Texture2DLockedCalls(),
          quab2gpu::Texture2DCacheHits()};
}

struct FramesCase {
  const char* name;
  uint32_t address;
  uint32_t secondFilters;      // word 3 filter bits of the frame's second draw
  bool changedInFrame2;        // the guest bytes rewritten before the second frame
  Moves frames[3];
};

const FramesCase kCases[] = {
    // The textures stream's case: uploaded once, then checked once a frame and found unchanged;
    // the second draw of every frame hits the cache.
    {"SecondDrawWithOtherFiltersHitsTheCache", 0x00300000, kLinearFilters, false,
     {{1, 1, 1}, {0, 1, 1}, {0, 1, 1}}},
    // The same constant twice: the slot memo answers the second draw before any upload.
    {"IdenticalSecondDrawIsAnsweredByTheSlotMemo", 0x00310000, 0, false,
     {{1, 1, 0}, {0, 1, 0}, {0, 1, 0}}},
    // Rewritten bytes are uploaded again at the next frame's check, once.
    {"ChangedTextureIsUploadedAgainOnce", 0x00320000, kLinearFilters, true,
     {{1, 1, 1}, {1, 1, 1}, {0, 1, 1}}},
};

void PrintTo(const FramesCase& c, std::ostream* out) { *out << c.name; }

class TextureFrames : public ::testing::TestWithParam<FramesCase> {
 protected:
  static void SetUpTestSuite() {
    DrawTestDevice& fixture = DrawTestDevice::Get();
    if (!fixture.failure.empty()) return;
    fixture.PrepareDraws();
    fixture.UseTexture(nullptr);  // every 2D texture comes from the upload itself
    quab2gpu::SetGuestBase(movratest::PhysicalViewGuestBase());
  }

  void SetUp() override {
    ASSERT_NE(movratest::PhysicalView(), nullptr);
    ASSERT_EQ(DrawTestDevice::Get().failure, "");
    DrawTestDevice::Get().UseLayout(false);
  }

  // One draw sampling the texture at `address` through a constant with `filters`.
  static void Draw(uint32_t address, uint32_t filters) {
    DrawTestDevice& fixture = DrawTestDevice::Get();
    const std::array<uint32_t, 6> words = FetchWords(address, filters);
    for (uint32_t i = 0; i < 6; ++i) fixture.SetRegister(kFetchConstants + 6 * kSlot + i, words[i]);
    fixture.context.textureFailure[0] = 0;
    const uint32_t skipped = quab2gpu::FrameSkippedDrawCount().load();
    quab2gpu::DrawImpl(fixture.context, movratest::kViewportDrawInitiator, 0, 0);
    EXPECT_EQ(quab2gpu::FrameSkippedDrawCount().load(), skipped);
    EXPECT_STREQ(fixture.context.textureFailure, "");
  }
};

TEST_P(TextureFrames, CountersMoveFrameByFrame) {
  const FramesCase& c = GetParam();
  FillTexture(c.address, 1);
  DrawTestDevice& fixture = DrawTestDevice::Get();
  fixture.SetUpViewportDraw(FetchWords(c.address, 0).data());
  for (uint32_t frame = 0; frame < 3; ++frame) {
    if (frame == 1 && c.changedInFrame2) FillTexture(c.address, 2);
    quab2gpu::AdvanceFrameCounter();
    fixture.OpenFrame(kClear);
    const Moves before = Now();
    Draw(c.address, 0);
    Draw(c.address, c.secondFilters);
    const Moves after = Now();
    fixture.FinishFrame();
    const Moves moved{after.uploads - before.uploads, after.checks - before.checks,
                      after.hits - before.hits};
    EXPECT_EQ(moved, c.frames[frame]) << "frame " << frame + 1;
  }
}

INSTANTIATE_TEST_SUITE_P(Draws, TextureFrames, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FramesCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
