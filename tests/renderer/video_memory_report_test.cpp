// The video-memory line of the texture report: its text from given figures, the sums over
// resolved images with their spare textures and over texture maps (stand-in resources sized by
// the test), the same figures gathered from the process's maps on Wine's device, and the frame
// cadence of the textures and video-memory lines through the frame begin's housekeeping.
#include "renderer/video_memory_report.h"

#include <gtest/gtest.h>

#include <wrl/client.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/log.h"
#include "d3d12/resource_desc.h"
#include "presenter/device.h"
#include "renderer/frame_counters.h"
#include "renderer/frame_housekeeping.h"
#include "renderer/frame_slot.h"
#include "renderer/renderer.h"
#include "support/child_process.h"
#include "support/counting_resource.h"
#include "support/live_switch.h"
#include "support/log_text.h"
#include "support/text_lines.h"
#include "uploads/cube_volume_textures.h"
#include "uploads/resolved_textures.h"
#include "uploads/texture_entry.h"
#include "uploads/texture_lock.h"

namespace {

using Microsoft::WRL::ComPtr;
using namespace quab2gpu;

constexpr uint64_t kMiB = 1ull << 20;

TEST(VideoMemoryLine, SizesInWholeMegabytesAndTheCountsAsGiven) {
  struct Case {
    const char* name;
    VideoMemoryFigures figures;
    const char* line;
  };
  const Case cases[] = {
      {"nothing", {},
       "renderer: video memory 0 MB; resolved 0 MB in 0, spares 0 MB, cubes 0 MB in 0, volumes 0 "
       "MB in 0, mip chains 0 MB in 0, bindless 0"},
      {"every figure its own",
       {.localInUse = 1536 * kMiB, .resolvedBytes = 96 * kMiB, .resolvedImages = 12,
        .spareBytes = 24 * kMiB, .cubeBytes = 3 * kMiB, .cubes = 2, .volumeBytes = 5 * kMiB,
        .volumes = 1, .mipChainBytes = 7 * kMiB, .mipChains = 4, .bindless = 811},
       "renderer: video memory 1536 MB; resolved 96 MB in 12, spares 24 MB, cubes 3 MB in 2, "
       "volumes 5 MB in 1, mip chains 7 MB in 4, bindless 811"},
      // Rounded down: less than a megabyte shows as 0, and 3.5 as 3.
      {"parts of a megabyte",
       {.localInUse = kMiB - 1, .resolvedBytes = 3 * kMiB + kMiB / 2, .resolvedImages = 1,
        .spareBytes = kMiB, .mipChainBytes = 1, .mipChains = 1},
       "renderer: video memory 0 MB; resolved 3 MB in 1, spares 1 MB, cubes 0 MB in 0, volumes 0 "
       "MB in 0, mip chains 0 MB in 1, bindless 0"},
      {"past 4 GiB",
       {.localInUse = 0x1'2345'6789'0000ull, .resolvedBytes = 5ull << 32, .resolvedImages = 3},
       "renderer: video memory 305419896 MB; resolved 20480 MB in 3, spares 0 MB, cubes 0 MB in "
       "0, volumes 0 MB in 0, mip chains 0 MB in 0, bindless 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VideoMemoryLine(c.figures), c.line);
  }
}

// Stand-in resources sized by the test: each resource's size in a table, 0 for null.
struct StandInSizes {
  StandInSizes() = default;
  StandInSizes(const StandInSizes&) = delete;
  movratest::CountingResource resources[8];
  uint64_t sizes[8] = {};
  ID3D12Resource* Sized(int i, uint64_t bytes) {
    sizes[i] = bytes;
    return &resources[i];
  }
  uint64_t operator()(ID3D12Resource* resource) const {
    for (int i = 0; i < 8; ++i)
      if (resource == &resources[i]) return sizes[i];
    return 0;
  }
};

TEST(VideoMemorySums, AnImageCountsItsTwoResourcesAndItsSparesApart) {
  StandInSizes sizes;
  // An image with its texture and packed depth and two spares, one of them emptied; an image
  // not copied into yet; an image with a texture only.
  std::vector<ResolvedImage> images(3);
  images[0].resource = sizes.Sized(0, 4 * kMiB);
  images[0].packedDepth = sizes.Sized(1, 2 * kMiB);
  images[0].previousTargets.resize(2);
  images[0].previousTargets[0].resource = sizes.Sized(2, 8 * kMiB);
  images[2].resource = sizes.Sized(3, 16 * kMiB);
  images[2].previousTargets.resize(1);
  images[2].previousTargets[0].resource = sizes.Sized(4, 1 * kMiB);
  // By reference: a copy of the table would hold other resources.
  const auto sizeOf = [&sizes](ID3D12Resource* resource) { return sizes(resource); };

  struct Case {
    const char* name;
    std::vector<size_t> images;
    uint64_t resolved;
    uint64_t spares;
  };
  const Case cases[] = {
      {"texture, depth and spares", {0}, 6 * kMiB, 8 * kMiB},
      {"not copied into yet", {1}, 0, 0},
      {"all three", {0, 1, 2}, 22 * kMiB, 9 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VideoMemoryFigures figures;
    for (size_t i : c.images) AddResolvedImageMemory(images[i], sizeOf, figures);
    EXPECT_EQ(figures.resolvedBytes, c.resolved);
    EXPECT_EQ(figures.spareBytes, c.spares);
  }

  std::unordered_map<uint64_t, TextureEntry> chains;
  chains[1].resource = sizes.Sized(5, 3 * kMiB);
  chains[2];  // an entry whose texture is gone counts nothing
  chains[3].resource = sizes.Sized(6, kMiB / 2);
  EXPECT_EQ(TextureMapMemory(chains, sizeOf), 3 * kMiB + kMiB / 2);
  EXPECT_EQ(TextureMapMemory(std::unordered_map<uint64_t, TextureEntry>{}, sizeOf), 0u);
}

ComPtr<ID3D12Resource> Texture(ID3D12Device* device, uint32_t width, uint32_t height,
                               DXGI_FORMAT format) {
  const D3D12_HEAP_PROPERTIES heap = HeapProperties(D3D12_HEAP_TYPE_DEFAULT);
  const D3D12_RESOURCE_DESC desc = Texture2DDesc(width, height, format);
  ComPtr<ID3D12Resource> texture;
  const HRESULT hr = device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc,
                                                     D3D12_RESOURCE_STATE_COMMON, nullptr,
                                                     IID_PPV_ARGS(&texture));
  EXPECT_HRESULT_SUCCEEDED(hr);
  return texture;
}

// The process's resolved images and mip chains on Wine's device, sized by the device itself.
TEST(VideoMemoryGather, TheProcessImagesSizedByTheDevice) {
  ID3D12Device* device = GetDevice();
  ASSERT_NE(device, nullptr);
  const ComPtr<ID3D12Resource> scene = Texture(device, 1280, 720, DXGI_FORMAT_R8G8B8A8_UNORM);
  const ComPtr<ID3D12Resource> depth = Texture(device, 1280, 720, DXGI_FORMAT_R32_FLOAT);
  const ComPtr<ID3D12Resource> spare = Texture(device, 640, 360, DXGI_FORMAT_R16G16B16A16_FLOAT);
  const ComPtr<ID3D12Resource> chain = Texture(device, 1024, 1024, DXGI_FORMAT_R8G8B8A8_UNORM);
  ASSERT_TRUE(scene && depth && spare && chain);
  const uint64_t sceneBytes = ResourceAllocationSize(device, scene.Get());
  const uint64_t depthBytes = ResourceAllocationSize(device, depth.Get());
  const uint64_t spareBytes = ResourceAllocationSize(device, spare.Get());
  const uint64_t chainBytes = ResourceAllocationSize(device, chain.Get());
  // Each at least its texels, as the device must place them.
  EXPECT_GE(sceneBytes, 1280u * 720 * 4);
  EXPECT_GE(spareBytes, 640u * 360 * 8);
  EXPECT_GE(chainBytes, 4 * kMiB);
  EXPECT_EQ(ResourceAllocationSize(device, nullptr), 0u);
  EXPECT_EQ(ResourceAllocationSize(nullptr, scene.Get()), 0u);

  std::lock_guard<std::mutex> textures(TextureLock);
  {
    std::lock_guard<std::mutex> images(ResolvedImageLock);
    ResolvedImage& front = GetResolvedImage(0x1F000000);
    front.resource = scene;
    front.packedDepth = depth;
    front.previousTargets.emplace_back().resource = spare;
    GetResolvedImage(0x1E000000);  // no copy yet
  }
  ResolveMipChains()[7].resource = chain;
  ResolveMipChains()[8];
  // One cube and one volume with textures, one volume whose upload failed.
  CubeTextures()[1].resource = spare;
  VolumeTextures()[2].resource = chain;
  VolumeTextures()[3];

  const VideoMemoryFigures figures = GatherVideoMemory(device, 42);
  EXPECT_EQ(figures.resolvedBytes, sceneBytes + depthBytes);
  EXPECT_EQ(figures.resolvedImages, 2u);
  EXPECT_EQ(figures.spareBytes, spareBytes);
  EXPECT_EQ(figures.mipChainBytes, chainBytes);
  EXPECT_EQ(figures.mipChains, 2u);
  EXPECT_EQ(figures.cubeBytes, spareBytes);
  EXPECT_EQ(figures.cubes, 1u);
  EXPECT_EQ(figures.volumeBytes, chainBytes);
  EXPECT_EQ(figures.volumes, 2u);
  EXPECT_EQ(figures.bindless, 42u);

  const size_t mark = movratest::LogMark();
  LogVideoMemory(device, 42);
  const std::vector<std::string> lines = movratest::LinesSince(mark, "renderer: video memory");
  ASSERT_EQ(lines.size(), 1u);
  char tail[256];
  std::snprintf(tail, sizeof tail,
                " MB; resolved %llu MB in 2, spares %llu MB, cubes %llu MB in 1, volumes %llu MB in 2, "
                "mip chains %llu MB in 2, bindless 42",
                static_cast<unsigned long long>((sceneBytes + depthBytes) >> 20),
                static_cast<unsigned long long>(spareBytes >> 20),
                static_cast<unsigned long long>(spareBytes >> 20),
                static_cast<unsigned long long>(chainBytes >> 20),
                static_cast<unsigned long long>(chainBytes >> 20));
  const std::string& line = lines[0];
  ASSERT_GE(line.size(), std::string(tail).size());
  EXPECT_EQ(line.substr(line.size() - std::string(tail).size()), tail) << line;

  // Leave the maps as the process found them: the textures go with the test.
  std::lock_guard<std::mutex> images(ResolvedImageLock);
  GetResolvedImage(0x1F000000) = ResolvedImage{};
  ResolveMipChains().clear();
  CubeTextures().clear();
  VolumeTextures().clear();
}

// Runs the frame begin's housekeeping from frame 1 to `argv[0]` on the process's device and
// prints, for each frame at which a texture or video-memory line appeared, "frame: message"
// (the adapter's figure, which the device decides, as "N").
MOVRA_CHILD(HousekeepingReports) {
  if (argc < 1) return 2;
  RendererState().device = GetDevice();
  if (RendererState().device == nullptr) return 3;
  const uint64_t last = std::strtoull(argv[0], nullptr, 10);
  while (FrameCounter() < last) {
    AdvanceFrameCounter();
    const size_t mark = movratest::LogMark();
    RunFrameHousekeeping(CurrentSlotIndex());
    for (const std::string& message : movratest::LinesSince(mark, "renderer: ")) {
      std::string shown = message;
      const std::string memory = "renderer: video memory ";
      if (shown.rfind(memory, 0) == 0)
        shown = memory + "N" + shown.substr(shown.find(" MB;"));
      std::printf("%llu: %s\n", static_cast<unsigned long long>(FrameCounter()), shown.c_str());
    }
  }
  return 0;
}

TEST(TextureReportCadence, BothLinesAtTheFirstMultipleOf64AfterEach3600Frames) {
  const std::string memory =
      "renderer: video memory N MB; resolved 0 MB in 0, spares 0 MB, cubes 0 MB in 0, volumes 0 "
      "MB in 0, mip chains 0 MB in 0, bindless 0";
  const std::string textures = "renderer: textures 0 MB in 0, 0 texture heaps";
  struct Case {
    const char* name;
    const char* frames;
    movratest::EnvChanges env;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      // 3648 is the first multiple of 64 at or past 3600; the next report is due from 7248 on.
      {"first two reports", "7296", {},
       {"3648: " + textures, "3648: " + memory, "7296: " + textures, "7296: " + memory}},
      {"before the first", "3647", {}, {}},
      {"accounting switched off", "7296", {{"MOVRA_NO_TEXTURE_EVICT", "1"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const movratest::ChildResult child =
        movratest::RunChild("HousekeepingReports", {c.frames}, c.env);
    ASSERT_EQ(child.exitCode, 0) << child.err;
    EXPECT_EQ(movratest::Lines(child.out), c.lines);
  }
}

}  // namespace
