// The resolved-image map and the images' textures: the map's defaults, masking and order; the
// target decision as a table; the textures made, taken back and released over Wine's device
// (through the forwarding device that notes each creation); the x scaling; the column-trace
// switches in child processes.
#include "edram/resolved_images.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "edram/surface_test_device.h"
#include "renderer/frame_slot.h"
#include "support/child_process.h"
#include "support/fake_clock.h"
#include "support/log_text.h"
#include "support/text_lines.h"

namespace {

using movratest::SurfaceTestDevice;
using quab2gpu::ResolvedImage;
using quab2gpu::ResolvedImageLock;
using quab2gpu::ResolveTargetPlan;
using quab2gpu::ResolveTargetShape;

// Checks the map of resolved images and the code that gives each image its texture. The map is
// shared by the whole process, so the tests hold ResolvedImageLock around inserts and counts,
// compare with the count found at the start and use addresses of their own. PlanResolveTarget is
// tried first as a pure decision; the ResolveTargets fixture then runs CreateResolveTarget and
// reads the list of creations, the image's fields and the frame slot's deferred releases. The
// fatal failure and the environment switches run in child processes, since the one ends its
// process and the others are read once per process.
TEST(ResolvedImages, ANewImageHasTheDefaultsAndTheMapMasksAndKeepsInsertionOrder) {
  std::lock_guard<std::mutex> hold(ResolvedImageLock);
  // Earlier tests may have left images in the map, so counts and positions below are relative to
  // this number.
  const size_t before = quab2gpu::ResolvedImageCount();
  ResolvedImage& image = quab2gpu::GetResolvedImage(0xBF001000u & 0x1FFFFFFFu);
  EXPECT_EQ(image.resource, nullptr);
  EXPECT_EQ(image.format, 28u);
  EXPECT_EQ(image.bytesPerPixel, 4u);
  EXPECT_EQ(image.lastResolvedFrame, -1);
  EXPECT_EQ(image.serial, 0u);
  EXPECT_TRUE(image.previousTargets.empty());
  EXPECT_EQ(&quab2gpu::GetResolvedImage(0x1F001000u), &image);
  EXPECT_EQ(&quab2gpu::GetResolvedImage(0xFF001000u), &image);  // masked to 29 bits here too
  ResolvedImage& second = quab2gpu::GetResolvedImage(0x00100000u);
  // References are held across a hundred further inserts, so storage that moves its entries when
  // it grows would fail the next check. With the two images above this makes the 102 new entries
  // expected below.
  for (uint32_t i = 0; i < 100; ++i) quab2gpu::GetResolvedImage(0x00200000u + 0x1000u * i);
  EXPECT_EQ(&quab2gpu::GetResolvedImage(0x1F001000u), &image);  // entries never move
  EXPECT_EQ(quab2gpu::ResolvedImageCount(), before + 102);
  std::vector<const ResolvedImage*> order;
  quab2gpu::ForEachResolvedImage([&](ResolvedImage& each) { order.push_back(&each); });
  ASSERT_EQ(order.size(), before + 102);
  // Insertion order, not address order: 0x1F001000 comes before the lower 0x00100000.
  EXPECT_EQ(order[before], &image);
  EXPECT_EQ(order[before + 1], &second);
  // The walk with addresses: the masked key of each image, in the same order; the locked find
  // inserts nothing.
  std::vector<uint32_t> addresses;
  quab2gpu::ForEachResolvedImage(
      [&](uint32_t address, ResolvedImage&) { addresses.push_back(address); });
  ASSERT_EQ(addresses.size(), before + 102);
  EXPECT_EQ(addresses[before], 0x1F001000u);
  EXPECT_EQ(addresses[before + 1], 0x00100000u);
  // This variant is for callers that already hold the lock, as this test does; FindResolvedImage
  // locks the same non-recursive mutex itself and must not be called here.
  EXPECT_EQ(quab2gpu::FindResolvedImageLocked(0xBF001000u), &image);
  // The loop's last address was 0x00263000, so this one is absent and must stay absent: the count
  // after it is unchanged.
  EXPECT_EQ(quab2gpu::FindResolvedImageLocked(0x00300000u), nullptr);
  EXPECT_EQ(quab2gpu::ResolvedImageCount(), before + 102);
}

TEST(ResolvedImages, FindTakesTheLockItselfAndFindsOnlyWhatExists) {
  {
    // The guard ends with this block because FindResolvedImage below takes the lock itself, and
    // locking a std::mutex twice on one thread is undefined.
    std::lock_guard<std::mutex> hold(ResolvedImageLock);
    quab2gpu::GetResolvedImage(0x0ABC0000u);
  }
  // The top three bits are masked off here as well, so 0xEABC0000 finds the image stored under
  // 0x0ABC0000.
  const ResolvedImage* found = quab2gpu::FindResolvedImage(0xEABC0000u);
  ASSERT_NE(found, nullptr);
  {
    std::lock_guard<std::mutex> hold(ResolvedImageLock);
    EXPECT_EQ(found, &quab2gpu::GetResolvedImage(0x0ABC0000u));
  }
  EXPECT_EQ(quab2gpu::FindResolvedImage(0x0ABD0000u), nullptr);
}

// Four threads insert 300 addresses each while looking up their own image and a shared one. A lost
// insert shows in the final count, and a moved or mixed-up image in the misplaced counter.
TEST(ResolvedImages, ThreadsInsertAndFindUnderTheLockWithoutLosingOrMovingImages) {
  constexpr uint32_t kThreads = 4;
  constexpr uint32_t kEach = 300;
  size_t before = 0;
  const ResolvedImage* first = nullptr;
  {
    std::lock_guard<std::mutex> hold(ResolvedImageLock);
    before = quab2gpu::ResolvedImageCount();
    // This address is inserted before the threads start, and its pointer is the fixed point they
    // compare with. The guard has to end before the join, or the threads would wait for the lock
    // forever.
    first = &quab2gpu::GetResolvedImage(0x03000000u);
  }
  std::atomic<uint32_t> ready{0};
  std::atomic<uint32_t> misplaced{0};
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread reports in and spins until all four have, so that the inserts really overlap.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (uint32_t i = 0; i < kEach; ++i) {
        // Interleaves the threads without a shared address: i = 2 on thread 1 gives index 9 and
        // address 0x0300A000.
        const uint32_t address = 0x03001000u + 0x1000u * (i * kThreads + t);
        {
          std::lock_guard<std::mutex> hold(ResolvedImageLock);
          ResolvedImage& image = quab2gpu::GetResolvedImage(address);
          image.width = address;
        }
        // Called between the two guarded parts because it locks by itself; the second guard then
        // covers the read of width and the next lookup.
        const ResolvedImage* found = quab2gpu::FindResolvedImage(address);
        std::lock_guard<std::mutex> hold(ResolvedImageLock);
        if (found == nullptr || found->width != address) misplaced.fetch_add(1);
        if (&quab2gpu::GetResolvedImage(0x03000000u) != first) misplaced.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(misplaced.load(), 0u);
  std::lock_guard<std::mutex> hold(ResolvedImageLock);
  // One shared image and 4 x 300 of the threads: 1201 new entries.
  EXPECT_EQ(quab2gpu::ResolvedImageCount(), before + 1 + kThreads * kEach);
}

// Rows 720 and host height 1024 are the same values the test passes to PlanResolveTarget, so just
// the width and the format decide whether a shape matches.
ResolveTargetShape Shape(uint32_t w, uint32_t format = 28) { return {true, w, 720, w, 1024, format}; }

TEST(ResolveTargetPlan, KeepsTakesBackOrCreatesKeepingSixEarlierTextures) {
  struct Case {
    const char* name;
    ResolveTargetShape current;
    std::vector<ResolveTargetShape> previous;
    uint32_t width, format;
    ResolveTargetPlan::Step step;
    // An index into previous, compared just for kTakeBack because it has no meaning for the other
    // steps.
    size_t takeBack;
    // keepCurrent says that the current texture joins the earlier ones, which needs a current
    // texture and a creation. releaseOldest goes with it when six are already kept: five and one
    // more make six and all stay, six and one more would make seven.
    bool keepCurrent, releaseOldest;
  };
  const ResolveTargetShape none{};
  ResolveTargetShape empty = Shape(300);
  // The size would match the request for 300, but an entry without a texture has nothing to take
  // back.
  empty.hasTexture = false;
  const std::vector<ResolveTargetShape> five = {Shape(1), Shape(2), Shape(3), Shape(4), Shape(5)};
  std::vector<ResolveTargetShape> six = five;
  six.push_back(Shape(6));
  const Case cases[] = {
      {"first texture", none, {}, 100, 28, ResolveTargetPlan::kCreate, 0, false, false},
      {"same shape", Shape(100), {}, 100, 28, ResolveTargetPlan::kKeep, 0, false, false},
      {"other width", Shape(100), {}, 101, 28, ResolveTargetPlan::kCreate, 0, true, false},
      {"other format", Shape(100), {}, 100, 10, ResolveTargetPlan::kCreate, 0, true, false},
      {"earlier texture", Shape(100), {Shape(7), Shape(8), Shape(9)}, 9, 28,
       ResolveTargetPlan::kTakeBack, 2, false, false},
      {"first match of two", Shape(100), {Shape(7), Shape(9), Shape(9)}, 9, 28,
       ResolveTargetPlan::kTakeBack, 1, false, false},
      {"earlier entry without a texture", Shape(100), {empty}, 300, 28,
       ResolveTargetPlan::kCreate, 0, true, false},
      {"five kept", Shape(100), five, 200, 28, ResolveTargetPlan::kCreate, 0, true, false},
      {"six kept: the oldest goes", Shape(100), six, 200, 28, ResolveTargetPlan::kCreate, 0, true,
       true},
      {"six kept, one matches", Shape(100), six, 4, 28, ResolveTargetPlan::kTakeBack, 3, false,
       false},
      {"six kept, no texture now", none, six, 200, 28, ResolveTargetPlan::kCreate, 0, false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResolveTargetPlan plan =
        quab2gpu::PlanResolveTarget(c.current, c.previous, c.width, 720, c.width, 1024, c.format);
    EXPECT_EQ(plan.step, c.step);
    if (c.step == ResolveTargetPlan::kTakeBack) {
      EXPECT_EQ(plan.takeBack, c.takeBack);
    }
    EXPECT_EQ(plan.keepCurrent, c.keepCurrent);
    EXPECT_EQ(plan.releaseOldest, c.releaseOldest);
  }
}

// Runs CreateResolveTarget on real images, with the lock held from before SetUp until after
// TearDown, as hold_ is a member. A test in this fixture must therefore not call
// FindResolvedImage, which would lock again.
class ResolveTargets : public ::testing::Test {
 protected:
  void SetUp() override {
    device_ = &SurfaceTestDevice::Get();
    device_->madeWidth = 0;  // the sizes asked for, which are small here
    device_->made.clear();
  }
  // The device object is shared with other tests, so the forced width is put back.
  void TearDown() override { device_->madeWidth = 8; }

  // Host width w, host height 4: one distinct size per w.
  void Target(ResolvedImage& image, uint32_t w, uint32_t format = 28) {
    // The guest size is w * 2 by 2 and the host size w by 4, so mixed-up arguments show: w = 16
    // must end as width 32, rows 2, host 16 x 4.
    quab2gpu::CreateResolveTarget(image, w * 2, 2, w, 4, format);
  }

  SurfaceTestDevice* device_ = nullptr;
  std::lock_guard<std::mutex> hold_{ResolvedImageLock};
};

TEST_F(ResolveTargets, TexturesAreMadeOnceForTheirSizeAndFormat) {
  ResolvedImage& image = quab2gpu::GetResolvedImage(0x01000000u);
  // One image goes through all three formats, so the second and third also show that a new format
  // at the same size makes a new texture.
  for (uint32_t format : {28u, 10u, 41u}) {
    SCOPED_TRACE(format);
    device_->made.clear();
    Target(image, 16, format);
    ASSERT_EQ(device_->made.size(), 1u);
    const D3D12_RESOURCE_DESC& desc = device_->made[0].desc;
    EXPECT_EQ(desc.Dimension, D3D12_RESOURCE_DIMENSION_TEXTURE2D);
    EXPECT_EQ(desc.Width, 16u);
    EXPECT_EQ(desc.Height, 4u);
    EXPECT_EQ(desc.Format, static_cast<DXGI_FORMAT>(format));
    EXPECT_EQ(desc.SampleDesc.Count, 1u);
    EXPECT_EQ(desc.MipLevels, 1u);
    D3D12_RESOURCE_FLAGS flags = D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET;
    // Format 41 is the one of the three that is made without unordered access.
    if (format != 41) flags |= D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS;
    EXPECT_EQ(desc.Flags, flags);
    // The texture starts out readable by shaders, so code that draws into it has to transition it
    // from this combined state first.
    EXPECT_EQ(device_->made[0].state, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE |
                                          D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
    EXPECT_FALSE(device_->made[0].hasClear);
    EXPECT_EQ(image.width, 32u);
    EXPECT_EQ(image.rows, 2u);
    EXPECT_EQ(image.hostWidth, 16u);
    EXPECT_EQ(image.hostHeight, 4u);
    EXPECT_EQ(image.format, format);
    // The same request again keeps the texture, and the list of creations stays at one.
    Target(image, 16, format);
    EXPECT_EQ(device_->made.size(), 1u);
  }
}

TEST_F(ResolveTargets, AlternatingSizesReuseTwoTexturesWithTheirFields) {
  ResolvedImage& image = quab2gpu::GetResolvedImage(0x01100000u);
  Target(image, 8);
  // Raw pointers are enough to tell the textures apart: the image keeps both alive, so neither
  // address can be reused.
  ID3D12Resource* a = image.resource.Get();
  image.lastResolvedFrame = 5;
  image.serial = 9;
  image.swapRedBlue = 1;
  image.guestFormat = 6;  // not one of the exchanged fields
  // The new texture starts with the defaults -1, 0 and 0, while the values 5, 9 and 1 are put away
  // with the first texture.
  Target(image, 12);
  ID3D12Resource* b = image.resource.Get();
  EXPECT_NE(a, b);
  EXPECT_EQ(image.lastResolvedFrame, -1);
  EXPECT_EQ(image.serial, 0u);
  EXPECT_EQ(image.swapRedBlue, 0);
  image.lastResolvedFrame = 7;
  // Each round swaps the current texture with the kept one, and the frame, serial and swapRedBlue
  // travel along. Were they left on the image, a texture taken back would claim the other one's
  // last resolve.
  for (int i = 0; i < 3; ++i) {
    Target(image, 8);
    EXPECT_EQ(image.resource.Get(), a);
    EXPECT_EQ(image.lastResolvedFrame, 5);
    EXPECT_EQ(image.serial, 9u);
    EXPECT_EQ(image.swapRedBlue, 1);
    EXPECT_EQ(image.hostWidth, 8u);
    Target(image, 12);
    EXPECT_EQ(image.resource.Get(), b);
    EXPECT_EQ(image.lastResolvedFrame, 7);
    EXPECT_EQ(image.hostWidth, 12u);
  }
  EXPECT_EQ(image.guestFormat, 6u);
  // A swap puts one texture in and takes one out, so the list stays at one entry and no third
  // texture is made.
  EXPECT_EQ(image.previousTargets.size(), 1u);
  EXPECT_EQ(device_->made.size(), 2u);
}

TEST_F(ResolveTargets, TheEighthDistinctSizeReleasesTheOldestThroughTheFrameSlot) {
  ResolvedImage& image = quab2gpu::GetResolvedImage(0x01200000u);
  std::vector<ID3D12Resource*> made;
  quab2gpu::FrameSlot& slot = quab2gpu::CurrentFrameSlot();
  // The slot is shared too, so releases are counted from what it already holds.
  const size_t deferred = slot.deferredReleases.size();
  // Widths 4 to 28 make seven textures: the current one and six kept, which is the most that stays
  // without a release.
  for (uint32_t size = 1; size <= 7; ++size) {
    Target(image, 4 * size);
    made.push_back(image.resource.Get());
    EXPECT_EQ(image.previousTargets.size(), size - 1);
  }
  EXPECT_EQ(slot.deferredReleases.size(), deferred);
  // The oldest kept texture stays alive until the slot's fence: the deferred list holds it.
  made[0]->AddRef();
  // Width 32 is the eighth size, so the texture of width 4, first in the list, has to go.
  Target(image, 4 * 8);
  EXPECT_EQ(image.previousTargets.size(), 6u);
  ASSERT_EQ(slot.deferredReleases.size(), deferred + 1);
  EXPECT_EQ(slot.deferredReleases[deferred].Get(), made[0]);
  // Takes back the extra reference from above; the 1 left over is the one held by the deferred
  // list.
  EXPECT_EQ(made[0]->Release(), 1u);
  // The list closes up from the front: entry 0 is now the second texture made, entry 5 the
  // seventh.
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(image.previousTargets[i].resource.Get(), made[i + 1]);
  EXPECT_EQ(device_->made.size(), 8u);
  // The seven earlier sizes but the first come back without a creation.
  for (uint32_t size = 2; size <= 7; ++size) {
    Target(image, 4 * size);
    EXPECT_EQ(image.resource.Get(), made[size - 1]) << size;
  }
  EXPECT_EQ(device_->made.size(), 8u);
  // Width 4 was released, so asking for it again costs a ninth creation.
  Target(image, 4);
  EXPECT_EQ(device_->made.size(), 9u);
}

MOVRA_CHILD(FailedResolveTarget) {
  SurfaceTestDevice& device = SurfaceTestDevice::Get();
  std::lock_guard<std::mutex> hold(ResolvedImageLock);
  // Makes the next creation on the forwarding device fail with E_OUTOFMEMORY, the 8007000E in the
  // expected message. The return of 0 below would be reached if the failure were not fatal, which
  // is why the parent checks for exit code 1.
  device.failNext = E_OUTOFMEMORY;
  quab2gpu::CreateResolveTarget(quab2gpu::GetResolvedImage(0x1000), 8, 8, 8, 8, 28);
  return 0;
}

TEST(ResolveTargetFailure, IsFatalWithItsName) {
  movratest::ChildResult child = movratest::RunChild("FailedResolveTarget");
  EXPECT_EQ(child.exitCode, 1);
  EXPECT_EQ(movratest::MessagesWithPrefix(movratest::Lines(child.err), "FATAL: "),
            std::vector<std::string>{
                "FATAL: renderer: CreateCommittedResource(resolve) failed (8007000E)"});
}

// Pitch 1280 scales by output width / 1280, any other pitch by output height / 720, and both scale
// factors multiply in. At 2560x1080, x = 1280 becomes 2560 with pitch 1280 but 1920 with pitch
// 1024. The result is rounded, not cut off: 1.5 gives 2 and 3.75 gives 4.
TEST(ScaleGuestX, ScalesByOutputWidthForPitch1280ElseByOutputHeight) {
  struct Case {
    uint32_t x;
    float passScale, renderScale;
    uint32_t pitch, outputWidth, outputHeight;
    uint32_t host;
  };
  const Case cases[] = {
      {1280, 1.0f, 1.0f, 1280, 1280, 720, 1280},   {1280, 1.0f, 1.0f, 1280, 1920, 1080, 1920},
      {1280, 1.0f, 1.0f, 1024, 1920, 1080, 1920},  {1280, 1.0f, 1.0f, 1280, 2560, 1080, 2560},
      {1280, 1.0f, 1.0f, 1024, 2560, 1080, 1920},  {640, 0.5f, 1.0f, 1280, 2560, 1440, 640},
      {1280, 1.0f, 0.5f, 1280, 3840, 2160, 1920},  {1, 1.0f, 1.0f, 1024, 1920, 1080, 2},
      {3, 1.0f, 1.0f, 1280, 1600, 900, 4},         {0, 1.0f, 1.0f, 1280, 1920, 1080, 0},
      {1280, 0.8f, 1.0f, 1300, 1280, 720, 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(movratest::Text("x %u pitch %u output %ux%u", c.x, c.pitch, c.outputWidth,
                                 c.outputHeight));
    EXPECT_EQ(quab2gpu::ScaleGuestXFor(c.x, c.passScale, c.renderScale, c.pitch, c.outputWidth,
                                       c.outputHeight),
              c.host);
  }
}

TEST(ColumnTraces, SurfaceFilterAndDelayDecisions) {
  EXPECT_EQ(quab2gpu::ColumnSurfaceFilter(nullptr), 0u);
  EXPECT_EQ(quab2gpu::ColumnSurfaceFilter(""), 0u);
  EXPECT_EQ(quab2gpu::ColumnSurfaceFilter("0"), 0u);
  // The text is read as hexadecimal with or without 0x, and 0 means that no filter is set.
  EXPECT_EQ(quab2gpu::ColumnSurfaceFilter("20500"), 0x20500u);
  EXPECT_EQ(quab2gpu::ColumnSurfaceFilter("0x500"), 0x500u);
  EXPECT_TRUE(quab2gpu::ColumnTraceDelayPassed(0.0, 100, 100));
  EXPECT_TRUE(quab2gpu::ColumnTraceDelayPassed(-1.0, 100, 100));
  // The delay is in seconds and the two times in nanoseconds: 2,499,999,999 have passed here, one
  // short of 2.5 s, and the next line reaches it exactly. A delay of zero or less has passed at
  // once.
  EXPECT_FALSE(quab2gpu::ColumnTraceDelayPassed(2.5, 1'000'000'000, 3'499'999'999));
  EXPECT_TRUE(quab2gpu::ColumnTraceDelayPassed(2.5, 1'000'000'000, 3'500'000'000));
}

MOVRA_CHILD(ColumnTraceSwitches) {
  movratest::FakeClock clock;
  std::string out;
  for (uint32_t surface : {0x500u, 0x20500u})
    out += quab2gpu::TraceColumnSurface(surface) ? "pass " : "drop ";
  // The delay counts from the first call, not from the process start.
  movratest::FakeClock::Advance(10'000'000'000);
  // The first call comes after 10 s on the fake clock. With a delay of 2.5 s it must still say
  // off; the next call is at 2.4 s and the last at 2.5 s, which gives off, off, on.
  out += quab2gpu::ColumnTraceActive() ? "on " : "off ";
  movratest::FakeClock::Advance(2'400'000'000);
  out += quab2gpu::ColumnTraceActive() ? "on " : "off ";
  movratest::FakeClock::Advance(100'000'000);
  out += quab2gpu::ColumnTraceActive() ? "on" : "off";
  std::printf("%s\n", out.c_str());
  return 0;
}

// Each row needs a process of its own, as a second value would go unnoticed once the switches are
// read. The filter compares the whole number: 500 drops 0x20500 although the low digits agree.
TEST(ColumnTraces, SwitchesAreReadOnceAndTheDelayStartsAtTheFirstCall) {
  struct Case {
    std::optional<std::string> surface, after;
    const char* out;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "pass pass on on on\n"},
      {"0", "0", "pass pass on on on\n"},
      {"20500", "2.5", "drop pass off off on\n"},
      {"500", "-3", "pass drop on on on\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    movratest::ChildResult child = movratest::RunChild(
        "ColumnTraceSwitches", {},
        {{"MOVRA_TRACE_COLUMN_SURFACE", c.surface}, {"MOVRA_TRACE_COLUMN_TILES_AFTER", c.after}});
    EXPECT_EQ(child.exitCode, 0) << child.err;
    EXPECT_EQ(child.out, c.out);
  }
}

}  // namespace
