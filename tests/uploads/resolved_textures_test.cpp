// Resolved images sampled as textures: the stale rule as a table and through the lookup over
// guest memory of our own; the step's choice of texture; and the mip chains made on Wine's device
// and recorded on an immediate recorder over a stand-in list, whose calls give the copies' boxes.
#include "uploads/resolved_textures.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <wrl/client.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "command_processor/draw_context.h"
#include "common/host_table.h"
#include "d3d12/resource_desc.h"
#include "edram/resolved_images.h"
#include "presenter/device.h"
#include "renderer/command_recorder.h"
#include "renderer/frame_counters.h"
#include "renderer/renderer.h"
#include "common/config.h"
#include "edram/blit_pipelines.h"
#include "edram/resolve.h"
#include "renderer/draw_path.h"
#include "renderer/draw_test_device.h"
#include "renderer/frame_end.h"
#include "renderer/frame_slot.h"
#include "renderer/renderer_globals.h"
#include "support/live_switch.h"
#include "support/log_text.h"
#include "support/mock_command_list.h"
#include "support/physical_view.h"
#include "uploads/texture_lock.h"
#include "uploads/texture_uploads.h"
#include "xenos/texture_format.h"

namespace {

using Microsoft::WRL::ComPtr;
using namespace quab2gpu;

constexpr char kStaleLine[] = "renderer: resolve at ";

// The shared physical view, with the host's guest base pointed at it on first use.
uint8_t* PhysicalView() {
  static uint8_t* view = [] {
    uint8_t* base = movratest::PhysicalView();
    InstallHost(Host{.guestBase = movratest::PhysicalViewGuestBase()});
    return base;
  }();
  return view;
}

// ---- the stale rule ----------------------------------------------------------------------

TEST(StaleRule, FramesOfAnImageResolvedAndBaselinedInFrame100) {
  struct Case {
    int64_t lastResolved, baseline;
    bool stale;
    uint64_t frame;
    StaleStep step;
  } cases[] = {
      {-1, 0, true, 500, StaleStep::kUse},      // never resolved: no rule
      {100, 100, false, 101, StaleStep::kUse},  // just resolved
      {100, 100, true, 108, StaleStep::kUse},   // within 8 frames even a stale flag waits
      {100, 100, false, 109, StaleStep::kUse},  // checked from 109, but no hash yet
      {100, 100, true, 109, StaleStep::kRefuse},
      {100, 100, false, 131, StaleStep::kUse},
      {100, 100, false, 132, StaleStep::kHash},  // the first hash
      {100, 132, false, 163, StaleStep::kUse},   // then at most every 32 frames
      {100, 132, false, 164, StaleStep::kHash},
      {100, 164, true, 400, StaleStep::kRefuse},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DecideStaleStep(c.lastResolved, c.baseline, c.stale, c.frame), c.step)
        << c.lastResolved << " " << c.baseline << " " << c.stale << " frame " << c.frame;
}

// An image at `address` resolved now with its baseline taken from the memory as it stands.
void ResolvedNow(uint32_t address, uint32_t width, uint32_t rows) {
  std::lock_guard<std::mutex> hold(ResolvedImageLock);
  ResolvedImage& image = GetResolvedImage(address);
  image.width = width;
  image.rows = rows;
  image.bytesPerPixel = 4;
  image.lastResolvedFrame = static_cast<int64_t>(FrameCounter());
  image.baselineFrame = image.lastResolvedFrame;
  image.stale = 0;
  ASSERT_TRUE(HashGuestUnderImage(image, address, image.baselineHash));
}

void AdvanceTo(uint64_t frame) {
  while (FrameCounter() < frame) AdvanceFrameCounter();
}

bool Found(uint32_t address) { return FindResolvedImage(address) != nullptr; }

TEST(StaleRule, MemoryReusedIsFoundOnTheNextHashLoggedOnceAndThenReadFromGuestMemory) {
  uint8_t* memory = PhysicalView();
  ASSERT_NE(memory, nullptr);
  const uint32_t address = 0x00100000;
  std::memset(memory + address, 0x5A, 64 * 16 * 4);
  ResolvedNow(address, 64, 16);
  const uint64_t start = FrameCounter();
  const size_t mark = movratest::LogMark();

  AdvanceTo(start + 32);  // hashed: unchanged, so the next hash is 32 frames later
  EXPECT_TRUE(Found(address));
  std::memset(memory + address, 0xA5, 64 * 16 * 4);  // the game writes other data over it
  AdvanceTo(start + 63);
  EXPECT_TRUE(Found(address)) << "hashed again before 32 frames passed";
  AdvanceTo(start + 64);
  EXPECT_FALSE(Found(address));
  AdvanceTo(start + 200);
  EXPECT_FALSE(Found(address));
  EXPECT_EQ(FetchResolvedImage(TextureFetch{{2, address | 6, 0, 0, 0, 1u << 9}, -1, 0}),
            std::nullopt);
  {
    movratest::LiveSwitchOn keep("MOVRA_NO_STALE_RESOLVES");
    EXPECT_TRUE(Found(address));
  }
  const std::vector<std::string> lines = movratest::LinesSince(mark, kStaleLine);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "renderer: resolve at 00100000 (64x16) is stale: the memory was reused");

  // The next resolve's baseline makes it usable again.
  ResolvedNow(address, 64, 16);
  EXPECT_TRUE(Found(address));
}

TEST(StaleRule, NoStaleResolvesKeepsAnImageWhateverHappenedToItsMemory) {
  uint8_t* memory = PhysicalView();
  const uint32_t address = 0x00200000;
  std::memset(memory + address, 0x11, 4096);
  ResolvedNow(address, 32, 32);
  const uint64_t start = FrameCounter();
  std::memset(memory + address, 0x22, 4096);
  movratest::LiveSwitchOn keep("MOVRA_NO_STALE_RESOLVES");
  const size_t mark = movratest::LogMark();
  AdvanceTo(start + 40);
  EXPECT_TRUE(Found(address));
  AdvanceTo(start + 400);
  EXPECT_TRUE(Found(address));
  EXPECT_TRUE(movratest::LinesSince(mark, kStaleLine).empty());
}

TEST(StaleRule, TheHashStaysInsideThePhysicalView) {
  // An image whose 4 MiB would reach past the view's end hashes only up to it; memory there is
  // reserved, never committed, so the guarded read fails and the baseline is not taken.
  ResolvedImage image;
  image.width = 1280;
  image.rows = 720;
  uint64_t hash = 7;
  EXPECT_FALSE(HashGuestUnderImage(image, 0x1FFFF000, hash));
  EXPECT_EQ(hash, 7u);
  PhysicalView();
  EXPECT_TRUE(HashGuestUnderImage(image, 0x00300000, hash));
}

// ---- the step ----------------------------------------------------------------------------

// Wine's device behind the renderer, a drawing thread's context on an immediate recorder over a
// stand-in list, and small textures standing in for the images' own.
class ResolvedTexture : public ::testing::Test {
 protected:
  void SetUp() override {
    PhysicalView();
    RendererState().device = GetDevice();
    ASSERT_NE(RendererState().device, nullptr);
    static movratest::CallLog* sharedLog = new movratest::CallLog;
    static movratest::MockCommandList* list = new movratest::MockCommandList(*sharedLog, "list");
    static CommandRecorder* recorder = [] {
      auto* made = new CommandRecorder;
      CommandRecorder::Init(made, list, true);
      return made;
    }();
    log = sharedLog;
    state.recorder = recorder;
    context.recordingState = &state;
    log->Clear();
  }

  ComPtr<ID3D12Resource> Texture(DXGI_FORMAT format) {
    const D3D12_HEAP_PROPERTIES heap = HeapProperties(D3D12_HEAP_TYPE_DEFAULT);
    const D3D12_RESOURCE_DESC desc = Texture2DDesc(4, 4, format);
    ComPtr<ID3D12Resource> texture;
    EXPECT_HRESULT_SUCCEEDED(RendererState().device->CreateCommittedResource(
        &heap, D3D12_HEAP_FLAG_NONE, &desc,
        D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE |
            D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE,
        nullptr, IID_PPV_ARGS(&texture)));
    return texture;
  }

  // A resolved image at `address`: guest and host sizes, format, resolved in this frame.
  ID3D12Resource* Image(uint32_t address, uint32_t width, uint32_t rows, uint32_t hostWidth,
                        uint32_t hostHeight, uint32_t format = kResolveFormatRgba8) {
    ComPtr<ID3D12Resource> texture = Texture(static_cast<DXGI_FORMAT>(format));
    std::lock_guard<std::mutex> hold(ResolvedImageLock);
    ResolvedImage& image = GetResolvedImage(address);
    image.resource = texture;
    image.width = width;
    image.rows = rows;
    image.hostWidth = hostWidth;
    image.hostHeight = hostHeight;
    image.format = format;
    image.lastResolvedFrame = static_cast<int64_t>(FrameCounter());
    image.baselineFrame = image.lastResolvedFrame;
    image.serial = ++ResolveSerial();
    return texture.Get();
  }

  ID3D12Resource* Sample(const TextureFetch& fetch, uint32_t& dxgiFormat) {
    std::lock_guard<std::mutex> hold(TextureLock);
    return ResolvedImageTexture(context, fetch, dxgiFormat);
  }

  // The calls since the last Calls.
  std::vector<std::string> Calls() {
    std::vector<std::string> lines = log->Lines();
    log->Clear();
    return lines;
  }

  movratest::CallLog* log = nullptr;
  RecordingState state;
  DrawContext context;
};

// A 2D fetch: base address and format in word 1, sizes in word 2, maxLevel and mipAddress.
TextureFetch Fetch(uint32_t address, uint32_t format, uint32_t width, uint32_t height,
                   uint32_t maxLevel = 0, uint32_t mipAddress = 0) {
  return TextureFetch{{2, address | format, (width - 1) | (height - 1) << 13, 0, maxLevel << 6,
                       mipAddress | 1u << 9},
                      -1,
                      0};
}

TEST_F(ResolvedTexture, DepthSampledAs8888GivesItsPackedDepthElseTheFloatImage) {
  const uint32_t address = 0x01000000;
  ID3D12Resource* depth = Image(address, 64, 64, 64, 64, kResolveFormatDepth);
  ComPtr<ID3D12Resource> packed = Texture(DXGI_FORMAT_R8G8B8A8_UNORM);
  {
    std::lock_guard<std::mutex> hold(ResolvedImageLock);
    GetResolvedImage(address).packedDepth = packed;
  }
  uint32_t format = 0;
  EXPECT_EQ(Sample(Fetch(address, 6, 64, 64), format), packed.Get());  // "8888"
  EXPECT_EQ(format, 28u);
  EXPECT_EQ(Sample(Fetch(address, 2, 64, 64), format), depth);  // "8"
  EXPECT_EQ(format, 41u);
  // A colour image at another address is its own texture in its own format.
  ID3D12Resource* colour = Image(0x01010000, 64, 64, 64, 64, kResolveFormatRgba16F);
  EXPECT_EQ(Sample(Fetch(0x01010000, 6, 64, 64), format), colour);
  EXPECT_EQ(format, 10u);
  // Nothing at an address no resolve wrote: null, the format untouched.
  format = 99;
  EXPECT_EQ(Sample(Fetch(0x01020000, 6, 64, 64), format), nullptr);
  EXPECT_EQ(format, 99u);
  EXPECT_TRUE(Calls().empty());
}

TEST_F(ResolvedTexture, ABlockCompressedFetchAtAResolveDestinationIgnoresTheImage) {
  const uint32_t address = 0x01100000;
  Image(address, 64, 64, 64, 64);
  EXPECT_NE(FetchResolvedImage(Fetch(address, 6, 64, 64)), std::nullopt);
  for (uint32_t format : {20u, 51u, 49u, 59u})  // DXT5, DXT1 as 16_16_16_16, DXN, DXT5A
    EXPECT_EQ(FetchResolvedImage(Fetch(address, format, 64, 64)), std::nullopt)
        << TextureFormatName(FoldTextureFormat(format));
  EXPECT_STREQ(TextureFormatName(FoldTextureFormat(20)), "DXT5");
  // The 2D upload's gate: "8888" samples the image, "DXT5" goes on to guest memory.
  uint32_t format = 0;
  uint8_t swizzle = 1;
  EXPECT_NE(Upload2DTexture(context, Fetch(address, 6, 64, 64), format, swizzle), nullptr);
  EXPECT_EQ(swizzle, 0u);
  EXPECT_EQ(Upload2DTexture(context, Fetch(address, 20, 64, 64), format, swizzle), nullptr);
}

TEST_F(ResolvedTexture, AWideImageResolvedThisFrameMarksTheDraw) {
  const uint32_t address = 0x01200000;
  Image(address, 1280, 720, 1280, 720);
  uint32_t format = 0;
  Sample(Fetch(address, 6, 1279, 720), format);
  EXPECT_FALSE(context.sampledResolvedScene);
  Sample(Fetch(address, 6, 1280, 720), format);
  EXPECT_TRUE(context.sampledResolvedScene);
  context.sampledResolvedScene = false;
  AdvanceFrameCounter();  // resolved in an earlier frame
  Sample(Fetch(address, 6, 1280, 720), format);
  EXPECT_FALSE(context.sampledResolvedScene);
}

std::string Hex(const void* pointer) { return movratest::Text("%llx", movratest::P(pointer)); }

// The chain's copies as recorded: the batch into the copy states, one copy per level with its
// box, the batch back.
std::vector<std::string> ChainCalls(const std::vector<ID3D12Resource*>& images,
                                    ID3D12Resource* chain,
                                    const std::vector<std::pair<uint32_t, uint32_t>>& boxes) {
  std::string into = movratest::Text("ResourceBarrier %zu", images.size() + 1);
  std::string back = into;
  for (ID3D12Resource* image : images) {
    into += " [T " + Hex(image) + " ffffffff c0->800]";
    back += " [T " + Hex(image) + " ffffffff 800->c0]";
  }
  into += " [T " + Hex(chain) + " ffffffff c0->400]";
  back += " [T " + Hex(chain) + " ffffffff 400->c0]";
  std::vector<std::string> calls = {"list " + into};
  for (size_t k = 0; k < images.size(); ++k)
    calls.push_back(movratest::Text(
        "list CopyTextureRegion dst=%s/0/%zu 0 0 0 src=%s/0/0/0 box=0 0 0 %u %u 1",
        Hex(chain).c_str(), k, Hex(images[k]).c_str(), boxes[k].first, boxes[k].second));
  calls.push_back("list " + back);
  return calls;
}

// A 1280 x 720 image (host 1920 x 1080) with maxLevel 3, its levels where the chain expects
// them: level 1 at mipAddress, level 2 after align32(360) x align32(640) x 4 bytes.
TEST_F(ResolvedTexture, MipChainsOfThreeOrTwoLevelsOrThePlainImage) {
  struct Case {
    const char* what;
    uint32_t base;
    bool level1, level2;
    uint32_t levels;  // 0: the plain image
  } cases[] = {
      {"levels 1 and 2 resolved", 0x02000000, true, true, 3},
      {"level 2 missing", 0x03000000, true, false, 2},
      {"level 1 missing", 0x04000000, false, true, 0},
  };
  for (const Case& c : cases) {
    const uint32_t mip = c.base + 0x00400000;
    const uint32_t second = mip + 384 * 640 * 4;
    ID3D12Resource* base = Image(c.base, 1280, 720, 1920, 1080);
    std::vector<ID3D12Resource*> images = {base};
    if (c.level1) images.push_back(Image(mip, 640, 360, 960, 540));
    else Image(mip, 320, 180, 480, 270);  // too small for level 1
    if (c.level2) images.push_back(Image(second, 320, 180, 400, 200));  // a smaller host copy
    if (!c.level1) images.resize(1);
    Calls();
    uint32_t format = 0;
    ID3D12Resource* texture = Sample(Fetch(c.base, 6, 1280, 720, 3, mip), format);
    EXPECT_EQ(format, 28u) << c.what;
    if (c.levels == 0) {
      EXPECT_EQ(texture, base) << c.what;
      EXPECT_TRUE(Calls().empty()) << c.what;
      continue;
    }
    ASSERT_NE(texture, nullptr) << c.what;
    ASSERT_NE(texture, base) << c.what;
    const D3D12_RESOURCE_DESC desc = ResourceDesc(texture);
    EXPECT_EQ(desc.Width, 1920u) << c.what;
    EXPECT_EQ(desc.Height, 1080u) << c.what;
    EXPECT_EQ(desc.MipLevels, c.levels) << c.what;
    EXPECT_EQ(desc.Format, DXGI_FORMAT_R8G8B8A8_UNORM) << c.what;
    std::vector<std::pair<uint32_t, uint32_t>> boxes = {{1920, 1080}, {960, 540}, {400, 200}};
    boxes.resize(c.levels);
    EXPECT_EQ(Calls(), ChainCalls(images, texture, boxes)) << c.what;

    // Sampled again with nothing resolved since: the chain as it stands, nothing recorded.
    EXPECT_EQ(Sample(Fetch(c.base, 6, 1280, 720, 3, mip), format), texture) << c.what;
    EXPECT_TRUE(Calls().empty()) << c.what;
  }
}

TEST_F(ResolvedTexture, AChainIsCopiedAgainWhenALevelIsResolvedAgainOrOnceAFrame) {
  const uint32_t baseAddress = 0x05000000, mip = 0x05400000;
  Image(baseAddress, 256, 128, 256, 128);
  Image(mip, 128, 64, 128, 64);
  const TextureFetch fetch = Fetch(baseAddress, 6, 256, 128, 1, mip);
  uint32_t format = 0;
  ID3D12Resource* chain = Sample(fetch, format);
  ASSERT_NE(chain, nullptr);
  EXPECT_EQ(Calls().size(), 4u);  // batch, two copies, batch
  {
    std::lock_guard<std::mutex> hold(ResolvedImageLock);
    GetResolvedImage(mip).serial = ++ResolveSerial();  // level 1 resolved again, same texture
  }
  EXPECT_EQ(Sample(fetch, format), chain);  // the same texture, copied again
  EXPECT_EQ(Calls().size(), 4u);

  movratest::LiveSwitchOn perFrame("MOVRA_MIP_CHAIN_PER_FRAME");
  EXPECT_EQ(Sample(fetch, format), chain);  // copied in this frame already
  EXPECT_TRUE(Calls().empty());
  AdvanceFrameCounter();
  {
    std::lock_guard<std::mutex> hold(ResolvedImageLock);
    GetResolvedImage(baseAddress).lastResolvedFrame = static_cast<int64_t>(FrameCounter());
  }
  EXPECT_EQ(Sample(fetch, format), chain);  // a new frame: copied again, serials unchanged
  EXPECT_EQ(Calls().size(), 4u);
  EXPECT_EQ(Sample(fetch, format), chain);
  EXPECT_TRUE(Calls().empty());
}

TEST(MipChainKeys, KeyAndSignatureOnPlainValues) {
  // (0x12345000 << 32) ^ 28 ^ (((720 << 4) ^ 3 ^ (1280 << 18)) * 0x9E3779B1)
  const uint64_t sizes = (uint64_t{720} << 4) ^ 3 ^ (uint64_t{1280} << 18);
  EXPECT_EQ(MipChainKey(0x12345678, 28, 1280, 720, 3),
            (uint64_t{0x12345000} << 32) ^ 28 ^ (sizes * 0x9E3779B1ull));
  const std::vector<MipChainLevel> levels = {{nullptr, 0, 0, 5}, {nullptr, 0, 0, 9}};
  EXPECT_EQ(MipChainSignature(levels), ((2 ^ 5) * 0x100000001B3ull ^ 9) * 0x100000001B3ull);
}

// ---- a draw sampling a real resolve on Wine's device ---------------------------------------

uint32_t Bits(float v) {
  uint32_t b;
  std::memcpy(&b, &v, 4);
  return b;
}

// The resolve's guest state (pitch 1280, no MSAA, the window scissor): colour 0 of the surface
// at EDRAM base 0 copied over 0,0-64,16 into a 64 x 16 8_8_8_8 destination at `dest`, the
// rectangle's vertices big-endian behind vertex fetch constant 0.
void SetUpResolve(movratest::DrawTestDevice& fixture, uint32_t dest) {
  std::memset(fixture.registers.get(), 0, kRegisterCount * 4);
  fixture.SetRegister(0x2000, 1280);
  fixture.SetRegister(0x2001, 0);
  fixture.SetRegister(0x2002, 0x200);
  fixture.SetRegister(0x2081, 0x80000000u);
  fixture.SetRegister(0x2082, 720u << 16 | 1280u);
  fixture.SetRegister(0x2208, 6);
  fixture.SetRegister(0x2318, 0);
  fixture.SetRegister(0x2319, dest);
  fixture.SetRegister(0x231A, 64u | 16u << 16);
  fixture.SetRegister(0x231B, 6u << 7);
  const uint32_t vertices = 0x00010000;
  fixture.SetRegister(0x4800, vertices | 3);
  fixture.SetRegister(0x4801, 2 | 6u << 2);
  const float v[6] = {0, 0, 64, 0, 0, 16};
  uint32_t words[6];
  for (int i = 0; i < 6; ++i) words[i] = __builtin_bswap32(Bits(v[i]));
  std::memcpy(PhysicalView() + vertices, words, sizeof words);
}

// The draw of the draw-path tests: an 8 x 8 pass of pitch 8, the viewport's rectangle drawn
// opaque with fetch slot kDrawTextureSlot, a 2D 8_8_8_8 texture at `address`, point filtered.
void SetUpDraw(movratest::DrawTestDevice& fixture, uint32_t address) {
  std::memset(fixture.registers.get(), 0, kRegisterCount * 4);
  fixture.SetRegister(0x2000, 8);
  fixture.SetRegister(0x2001, 0x100);
  fixture.SetRegister(0x2002, 0x300);
  fixture.SetRegister(0x2081, 0x80000000u);
  fixture.SetRegister(0x2082, 8u | 8u << 16);
  fixture.SetRegister(0x2104, 0xF);
  const float viewport[6] = {4.0f, 4.0f, -4.0f, 4.0f, 0.5f, 0.5f};
  for (uint32_t i = 0; i < 6; ++i) fixture.SetFloatRegister(0x210F + i, viewport[i]);
  fixture.SetRegister(0x2206, 0x43F);
  fixture.SetRegister(0x2201, 0x00010001);
  fixture.SetRegister(0x2208, 4);
  const uint32_t fetch[6] = {
      kFetchConstantTexture | 2u << 10 | 2u << 13, address | 6, 63 | 15u << 13,
      (0u | 1u << 3 | 2u << 6 | 3u << 9) << 1,    0,            1u << 9,
  };
  for (uint32_t i = 0; i < 6; ++i)
    fixture.SetRegister(0x4800 + 6 * movratest::kDrawTextureSlot + i, fetch[i]);
  const float clip[4] = {-1.0f, 1.0f, 1.0f, -1.0f};
  const float one[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  for (uint32_t i = 0; i < 4; ++i) {
    fixture.SetFloatRegister(0x4000 + i, clip[i]);
    fixture.SetFloatRegister(0x4400 + i, one[i]);
  }
}

TEST(ResolvedTextureOnDevice, ADrawSamplesTheImageARealResolveMade) {
  PhysicalView();
  movratest::DrawTestDevice& fixture = movratest::DrawTestDevice::Get();
  ASSERT_EQ(fixture.failure, "");
  fixture.PrepareDraws();
  fixture.UseLayout(false);
  fixture.UseTexture(nullptr);  // the upload's hook gives nothing: the resolved step answers
  RendererObjects& objects = RendererState();
  if (objects.blitRtvHeap == nullptr) {
    D3D12_DESCRIPTOR_HEAP_DESC blit{D3D12_DESCRIPTOR_HEAP_TYPE_RTV, 1,
                                    D3D12_DESCRIPTOR_HEAP_FLAG_NONE, 0};
    ASSERT_HRESULT_SUCCEEDED(
        fixture.device->CreateDescriptorHeap(&blit, IID_PPV_ARGS(&objects.blitRtvHeap)));
  }
  GetConfig().msaaSamples = 1;
  CreateBlitPipelines();
  ResetResolveStateForTest(nullptr);

  // Frame 1: the surface cleared to a colour and resolved.
  const uint32_t dest = 0x00600000;
  const float colour[4] = {0.25f, 0.5f, 0.75f, 1.0f};
  SetUpResolve(fixture, dest);
  fixture.OpenFrame(colour);
  Resolve(fixture.context);
  fixture.FinishFrame();
  ASSERT_NE(FindResolvedImage(dest), nullptr) << "the resolve made no image";

  // Frame 2: the draw samples the destination.
  SetUpDraw(fixture, dest);
  const float clear[4] = {0, 0, 0, 1};
  fixture.OpenFrame(clear);
  const uint32_t drawn = FrameDrawCount().load();
  DrawImpl(fixture.context, 4 | 2 << 6 | 6 << 16, 0, 0);
  EXPECT_EQ(FrameDrawCount().load(), drawn + 1);
  const movratest::Picture picture = fixture.FinishFrame();
  ASSERT_GE(picture.texels.size(), size_t{8} * picture.width);
  const uint32_t expected = 64 | 128 << 8 | 191 << 16 | 255u << 24;
  for (uint32_t y = 0; y < 8; ++y)
    for (uint32_t x = 0; x < 8; ++x) {
      const uint32_t texel = picture.texels[size_t{y} * picture.width + x];
      for (uint32_t c = 0; c < 4; ++c) {
        const int got = (texel >> (8 * c)) & 0xFF, want = (expected >> (8 * c)) & 0xFF;
        EXPECT_NEAR(got, want, 1) << "pixel " << x << "," << y << " channel " << c;
      }
    }
}

}  // namespace
