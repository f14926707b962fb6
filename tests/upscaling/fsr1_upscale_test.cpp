// The FSR 1 upscale of a resolved image in place and the one-dispatch compute pass, on Wine's
// device over the draw test's renderer objects (output 1280 x 720, host scale 1): what they
// record, the textures they leave and the pixels read back.
#include "upscaling/fsr1.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "renderer/frame_slot.h"
#include "upscaling/upscale_fixture.h"

namespace {

using namespace quab2gpu;
using Microsoft::WRL::ComPtr;

using movratest::CountLines;
using movratest::kLeft;
using movratest::kRight;
using movratest::Near;
using movratest::SmallImage;
using Fsr1Upscale = movratest::UpscaleFixture;

TEST_F(Fsr1Upscale, TargetSizeIsTheGuestSizeAtFullOutputScale) {
  Open();
  // The render scale in force does not shrink the target, and is left as it was.
  SetRenderScaleFactor(0.5f);
  const Fsr1UpscaleSize size = Fsr1TargetSize(fixture.context, 1280, 720);
  EXPECT_EQ(size.width, 1280u);
  EXPECT_EQ(size.height, 720u);
  EXPECT_EQ(RenderScaleFactor(), 0.5f);
  // An odd height comes back as 33, so the size is not rounded to an even number or up to whole
  // dispatch groups.
  const Fsr1UpscaleSize small = Fsr1TargetSize(fixture.context, 64, 33);
  EXPECT_EQ(small.width, 64u);
  EXPECT_EQ(small.height, 33u);
}

TEST_F(Fsr1Upscale, EnlargesTheImageInPlaceKeepingItsEdge) {
  // The guest size is 64 x 32 and the host texture 32 x 16, so the upscale has a factor of two to
  // make up on each axis.
  const SmallImage s{0x1A000000, 64, 32, 32, 16};
  ResolvedImage& image = Make(s);
  // Holding a reference keeps the old texture alive, so its address cannot be reused and the
  // pointer comparisons below mean what they say.
  ComPtr<ID3D12Resource> before = image.resource;
  Open();
  // Whatever opening the frame recorded is dropped, so the counts below cover the upscale alone.
  fixture.log.Clear();
  UpscaleImageFsr1(fixture.context, s.address);

  ComPtr<ID3D12Resource> after;
  {
    // The hold ends with these braces: a std::mutex cannot be taken twice on one thread, so it
    // must not span the later calls.
    std::lock_guard<std::mutex> hold(ResolvedImageLock);
    after = image.resource;
    EXPECT_NE(after.Get(), before.Get());
    EXPECT_EQ(image.hostWidth, 64u);
    EXPECT_EQ(image.hostHeight, 32u);
    EXPECT_EQ(image.width, 64u);
    EXPECT_EQ(image.rows, 32u);
    EXPECT_EQ(image.format, kResolveFormatRgba8);
    EXPECT_EQ(image.lastResolvedFrame, 7);
    EXPECT_EQ(image.swapRedBlue, 1);
    // The small texture is kept for the next resolve at the reduced size.
    ASSERT_EQ(image.previousTargets.size(), 1u);
    EXPECT_EQ(image.previousTargets[0].resource.Get(), before.Get());
  }
  // The image's host size is only bookkeeping; this checks that the texture itself was created at
  // that size.
  const D3D12_RESOURCE_DESC desc = ResourceDesc(after.Get());
  EXPECT_EQ(desc.Width, 64u);
  EXPECT_EQ(desc.Height, 32u);

  // EASU then RCAS, each over 4 x 2 groups of 16 x 16 pixels, with the barriers between.
  const std::vector<std::string> lines = fixture.RecordedNow();
  EXPECT_EQ(CountLines(lines, "Dispatch 4 2 1"), 2u);
  EXPECT_EQ(CountLines(lines, "SetComputeRootSignature"), 1u);
  // Each pass sets two descriptor tables, so two passes make four, while the root signature is set
  // once for both.
  EXPECT_EQ(CountLines(lines, "SetComputeRootDescriptorTable"), 4u);
  EXPECT_EQ(CountLines(lines, "ResourceBarrier 2"), 2u);

  // 0xC0 joins the non-pixel (0x40) and pixel (0x80) shader resource states, which is how the
  // upscaled texture is expected to be left.
  const std::vector<uint32_t> texels =
      ReadBack(after.Get(), static_cast<D3D12_RESOURCE_STATES>(0xC0));
  ASSERT_EQ(texels.size(), 64u * 32u);
  for (uint32_t y = 0; y < 32; ++y)
    for (uint32_t x = 0; x < 64; ++x) {
      // The source edge between columns 15 and 16 lands between 31 and 32 here; four columns on
      // each side are skipped because the filters may blend them.
      if (x >= 28 && x < 36) continue;  // the edge itself
      const uint32_t want = x < 32 ? kLeft : kRight;
      // ASSERT stops at the first bad texel instead of reporting up to 1792 of them.
      ASSERT_TRUE(Near(texels[y * 64 + x], want, 1))
          << x << "," << y << ": " << std::hex << texels[y * 64 + x] << " not " << want;
    }
  // The edge stays sharp: the columns beside it are mostly one side or the other.
  EXPECT_TRUE(Near(texels[16 * 64 + 29], kLeft, 24)) << std::hex << texels[16 * 64 + 29];
  // Columns 29 and 34 are each the third from the edge, on opposite sides. They lie in the band
  // skipped above, hence the tolerance of 24 instead of 1.
  EXPECT_TRUE(Near(texels[16 * 64 + 34], kRight, 24)) << std::hex << texels[16 * 64 + 34];

  // At its new size the image is as large as the target: a second upscale does nothing.
  fixture.log.Clear();
  UpscaleImageFsr1(fixture.context, s.address);
  EXPECT_EQ(CountLines(fixture.RecordedNow(), "Dispatch"), 0u);
  std::lock_guard<std::mutex> hold(ResolvedImageLock);
  EXPECT_EQ(image.resource.Get(), after.Get());
}

TEST_F(Fsr1Upscale, LeavesImagesItCannotOrNeedNotEnlarge) {
  struct Case {
    const char* what;
    SmallImage image;
    uint32_t viewsUsed;  // of the slot's 8192 before the call
  };
  // The first two cases show that one axis at full size is enough to refuse. The last has the size
  // that is enlarged in the test above, so only the views stop it: two passes at two views each
  // need four. No dispatch at all means the shortage is found before the first pass, not between
  // the two.
  const Case cases[] = {
      {"as wide as the target", {0x1A100000, 64, 32, 64, 16}, 0},
      {"as tall as the target", {0x1A200000, 64, 32, 32, 32}, 0},
      {"larger than the target", {0x1A300000, 64, 32, 128, 64}, 0},
      {"a depth image", {0x1A400000, 64, 32, 32, 16, kResolveFormatDepth}, 0},
      {"three views left", {0x1A500000, 64, 32, 32, 16}, kSlotViewDescriptors - 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResolvedImage& image = Make(c.image);
    ComPtr<ID3D12Resource> before = image.resource;
    Open();
    FrameSlot& slot = CurrentFrameSlot();
    const uint32_t used = slot.viewCount.load();
    // The maximum keeps the count from dropping below the views already taken, which a plain store
    // of 0 would hand out again.
    slot.viewCount.store(std::max(used, c.viewsUsed));
    fixture.log.Clear();
    UpscaleImageFsr1(fixture.context, c.image.address);
    EXPECT_EQ(CountLines(fixture.RecordedNow(), "Dispatch"), 0u);
    // The true count goes back before the frame is finished, so the pretended shortage does not
    // reach the next case.
    slot.viewCount.store(used);
    {
      std::lock_guard<std::mutex> hold(ResolvedImageLock);
      EXPECT_EQ(image.resource.Get(), before.Get());
      EXPECT_EQ(image.hostWidth, c.image.hostWidth);
      EXPECT_EQ(image.hostHeight, c.image.hostHeight);
      EXPECT_TRUE(image.previousTargets.empty());
    }
    // Each case gets its own frame, so the next image is made with none open, as in the other
    // tests.
    fixture.FinishFrame();
    // The frame was finished directly on the inner fixture, so the flag is cleared by hand for the
    // next Open.
    open_ = false;
  }
  // No image at the address: nothing, and none is made.
  Open();
  fixture.log.Clear();
  UpscaleImageFsr1(fixture.context, 0x1AF00000);
  EXPECT_EQ(CountLines(fixture.RecordedNow(), "Dispatch"), 0u);
  EXPECT_EQ(FindResolvedImage(0x1AF00000), nullptr);
}

TEST_F(Fsr1Upscale, ComputePassDispatchesEightByEightGroupsOverItsDestination) {
  ComPtr<ID3D12Resource> source, destination;
  const D3D12_HEAP_PROPERTIES heap = HeapProperties(D3D12_HEAP_TYPE_DEFAULT);
  const D3D12_RESOURCE_DESC desc = Texture2DDesc(1920, 1080, DXGI_FORMAT_R8G8B8A8_UNORM, 1,
                                                 D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
  // Both textures start in the states in which a compute shader reads and writes them.
  ASSERT_HRESULT_SUCCEEDED(fixture.device->CreateCommittedResource(
      &heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE,
      nullptr, IID_PPV_ARGS(&source)));
  ASSERT_HRESULT_SUCCEEDED(fixture.device->CreateCommittedResource(
      &heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, nullptr,
      IID_PPV_ARGS(&destination)));
  // A command list holds no references to its resources, so the fixture keeps the textures alive
  // after this function's pointers are gone.
  fixture.textures.push_back(source);
  fixture.textures.push_back(destination);
  Open();
  ID3D12PipelineState* copy = Fsr1PipelineState(Fsr1Pipeline::kOffsetCopy);
  FrameSlot& slot = CurrentFrameSlot();
  const uint32_t used = slot.viewCount.load();
  fixture.log.Clear();
  ASSERT_TRUE(RunComputePass(fixture.context, copy, source.Get(), destination.Get(), desc, 0.0f));
  // One view is for the source and one for the destination.
  EXPECT_EQ(slot.viewCount.load(), used + 2);
  const std::vector<std::string> lines = fixture.RecordedNow();
  // 1920 / 8 = 240 and 1080 / 8 = 135, with one group in depth.
  EXPECT_EQ(CountLines(lines, "Dispatch 240 135 1"), 1u);
  EXPECT_EQ(CountLines(lines, "SetDescriptorHeaps"), 1u);
  EXPECT_EQ(CountLines(lines, "SetComputeRootDescriptorTable"), 2u);
  EXPECT_EQ(fixture.recorder.lastPipeline, copy);

  // With one view left, or without a pipeline, nothing is taken or recorded.
  slot.viewCount.store(kSlotViewDescriptors - 1);
  fixture.log.Clear();
  EXPECT_FALSE(
      RunComputePass(fixture.context, copy, source.Get(), destination.Get(), desc, 0.0f));
  // A refused call must leave the count as it found it, not raised past the end of the heap.
  EXPECT_EQ(slot.viewCount.load(), kSlotViewDescriptors - 1);
  // The two views of the recorded dispatch stay counted, and with room again only the null
  // pipeline can cause the next refusal.
  slot.viewCount.store(used + 2);
  EXPECT_FALSE(
      RunComputePass(fixture.context, nullptr, source.Get(), destination.Get(), desc, 0.0f));
  EXPECT_EQ(slot.viewCount.load(), used + 2);
  EXPECT_TRUE(fixture.RecordedNow().empty());
}

TEST_F(Fsr1Upscale, ComputePassCopiesThroughItsViews) {
  // Host and guest size are equal, so the copy is one to one and the texels can be compared
  // exactly.
  const SmallImage s{0x1A600000, 16, 8, 16, 8};
  ResolvedImage& image = Make(s);
  ComPtr<ID3D12Resource> destination;
  const D3D12_HEAP_PROPERTIES heap = HeapProperties(D3D12_HEAP_TYPE_DEFAULT);
  const D3D12_RESOURCE_DESC desc = Texture2DDesc(16, 8, DXGI_FORMAT_R8G8B8A8_UNORM, 1,
                                                 D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
  ASSERT_HRESULT_SUCCEEDED(fixture.device->CreateCommittedResource(
      &heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, nullptr,
      IID_PPV_ARGS(&destination)));
  fixture.textures.push_back(destination);
  Open();
  ASSERT_TRUE(RunComputePass(fixture.context, Fsr1PipelineState(Fsr1Pipeline::kOffsetCopy),
                             image.resource.Get(), destination.Get(), desc, 0.0f));
  const std::vector<uint32_t> texels =
      ReadBack(destination.Get(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  ASSERT_EQ(texels.size(), 16u * 8u);
  // i % 16 is the column: texel 23 is column 7 of row 1 and expects kLeft, texel 24 is column 8
  // and expects kRight.
  for (uint32_t i = 0; i < texels.size(); ++i)
    EXPECT_EQ(texels[i], i % 16 < 8 ? kLeft : kRight) << i;
}

}  // namespace
