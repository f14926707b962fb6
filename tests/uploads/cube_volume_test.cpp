// Cube and volume uploads on Wine's device: guest bytes in the test's physical view, uploaded by
// UploadCubeTexture and Upload3DTexture through the frame's ring and read back slice by slice;
// cubes assembled from resolved faces (their format and host size, the slices they land in, the
// frames they are kept for); the limits of both.
#include <gtest/gtest.h>

#include <windows.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "command_processor/texture_fetch_registers.h"
#include "common/guest_memory.h"
#include "common/host_table.h"
#include "d3d12/resource_desc.h"
#include "edram/resolved_images.h"
#include "renderer/draw_test_device.h"
#include "renderer/frame_counters.h"
#include "renderer/frame_slot.h"
#include "support/d3d12_readback.h"
#include "support/d3d12_upload.h"
#include "support/live_switch.h"
#include "support/log_text.h"
#include "support/physical_view.h"
#include "support/texture_fetches.h"
#include "uploads/cube_volume_textures.h"
#include "uploads/texture_uploads.h"
#include "xenos/texture_decode.h"
#include "xenos/texture_format.h"

namespace {

using Microsoft::WRL::ComPtr;
using movratest::CubeFetch;
using movratest::DrawTestDevice;
using movratest::GuestCube;
using movratest::PhysicalView;
using movratest::VolumeFetch;
using quab2gpu::TextureFetch;

constexpr float kClear[4] = {0.0f, 0.0f, 0.0f, 1.0f};
// 0xC0 joins D3D12's non-pixel (0x40) and pixel (0x80) shader resource states. Read names it as
// the state a texture is in, and FaceImage leaves its images in it.
constexpr D3D12_RESOURCE_STATES kRest = static_cast<D3D12_RESOURCE_STATES>(0xC0);

// The format is folded before it enters the key. A key built from the raw format could miss the
// entry that the upload stored.
uint64_t CubeKey(const TextureFetch& fetch) {
  return quab2gpu::CubeTextureKey(fetch, quab2gpu::FoldTextureFormat(fetch.format()));
}

uint8_t* Guest(uint32_t address) { return PhysicalView() + address; }

// Byte i is 29i + 53 seed + i / 128, modulo 256. With seed 1, byte 0 is 53, byte 1 is 82 and byte
// 256 is 55: the last term keeps the pattern from repeating every 256 bytes, so data taken from
// the next block does not match.
void FillPattern(uint32_t address, size_t bytes, uint32_t seed) {
  uint8_t* p = Guest(address);
  for (size_t i = 0; i < bytes; ++i)
    p[i] = static_cast<uint8_t>((i * 29 + seed * 53 + (i >> 7)) & 0xFF);
}

size_t CountPrefix(const std::vector<std::string>& lines, const char* prefix) {
  size_t n = 0;
  // With a start position of 0, rfind can match only at the beginning of the line, and the
  // comparison adds 1 or 0.
  for (const std::string& line : lines) n += line.rfind(prefix, 0) == 0;
  return n;
}

// "dst=<texture>/<type>/<subresource>" of a recorded copy's line and its source.
struct CopyLine {
  std::string destination;
  uint32_t subresource;
  std::string source;
};
// Keeps the copies in recorded order, which the tests rely on when they compare copy n with
// subresource or face n.
std::vector<CopyLine> Copies(const std::vector<std::string>& lines) {
  std::vector<CopyLine> copies;
  for (const std::string& line : lines) {
    if (line.rfind("list CopyTextureRegion", 0) != 0) continue;
    // The scan below takes at most 31 characters for each pointer, which leaves room for the
    // terminating zero.
    char dst[32] = {}, src[32] = {};
    unsigned type = 0, sub = 0;
    // The three skipped numbers do not count as conversions, so a full match is 4. A line of
    // another form is dropped silently, which is why the tests assert the number of copies before
    // they index them.
    if (std::sscanf(line.c_str(), "list CopyTextureRegion dst=%31[0-9a-f]/%u/%u %*u %*u %*u src=%31[0-9a-f]",
                    dst, &type, &sub, src) == 4)
      copies.push_back({dst, sub, src});
  }
  return copies;
}

// Prints lower-case hex without a 0x prefix, the form that Copies reads from the recorded lines,
// so the two can be compared as text.
std::string Pointer(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "%llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  return text;
}

// The tests share one device, and the helpers keep its frame order: open a frame, upload, finish
// the frame, then look at Recorded() or read texels back. Within an open frame the list is seen
// through RecordedNow() instead.
class CubeVolumeUpload : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    DrawTestDevice& fixture = DrawTestDevice::Get();
    // Returning early does not hide the failure: SetUp compares the same text for each test and
    // reports it there.
    if (!fixture.failure.empty()) return;
    fixture.PrepareDraws();
    // The host table and the guest base setter get the same base, that of the physical view,
    // because Guest() writes the test's bytes into that view.
    quab2gpu::InstallHost(quab2gpu::Host{.guestBase = movratest::PhysicalViewGuestBase()});
    quab2gpu::SetGuestBase(movratest::PhysicalViewGuestBase());
  }

  // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use the view
  // and the device without checking them again.
  void SetUp() override {
    ASSERT_NE(PhysicalView(), nullptr);
    ASSERT_EQ(DrawTestDevice::Get().failure, "");
  }

  static void OpenFrame() {
    // The counter moves before the frame opens. Uploads check a texture once per frame, so without
    // the step a call would still count as part of the frame before.
    quab2gpu::AdvanceFrameCounter();
    DrawTestDevice::Get().OpenFrame(kClear);
  }
  // Moves the counter alone, without opening the frames in between, so a test can skip many frames
  // at little cost. It cannot go back: for a frame already passed, the current one is opened.
  static void OpenFrameAt(uint64_t frame) {
    while (quab2gpu::FrameCounter() < frame) quab2gpu::AdvanceFrameCounter();
    DrawTestDevice::Get().OpenFrame(kClear);
  }
  static void FinishFrame() { DrawTestDevice::Get().FinishFrame(); }

  // Resets what the last call left behind: the failure text is cleared so that Failure() speaks of
  // this call alone, and swizzle starts at 1 so that the 0 checked below must come from the
  // upload. That check also runs when the cube is refused and the result is null.
  static ID3D12Resource* Cube(const TextureFetch& fetch, uint32_t& format) {
    format = 28;
    uint8_t swizzle = 1;
    DrawTestDevice& fixture = DrawTestDevice::Get();
    fixture.context.textureFailure[0] = 0;
    ID3D12Resource* texture = quab2gpu::UploadCubeTexture(fixture.context, fetch, format, swizzle);
    EXPECT_EQ(swizzle, 0u) << "cubes are decoded with their swizzle";
    return texture;
  }
  static ID3D12Resource* Cube(const TextureFetch& fetch) {
    uint32_t format;
    return Cube(fetch, format);
  }
  static ID3D12Resource* Volume(const TextureFetch& fetch) {
    // Starts at 0 so that the 28 checked below, DXGI_FORMAT_R8G8B8A8_UNORM, must come from the
    // upload. A refused volume returns null and its format is not checked.
    uint32_t format = 0;
    uint8_t swizzle = 1;
    DrawTestDevice& fixture = DrawTestDevice::Get();
    fixture.context.textureFailure[0] = 0;
    ID3D12Resource* texture = quab2gpu::Upload3DTexture(fixture.context, fetch, format, swizzle);
    if (texture != nullptr) {
      EXPECT_EQ(format, 28u);
    }
    return texture;
  }
  static std::string Failure() { return DrawTestDevice::Get().context.textureFailure; }

  // Call this after FinishFrame, when the copies that fill the texture have been submitted; the
  // readback runs on the fixture's queue by itself. The defaults suit decoded RGBA8 textures,
  // while cubes made from resolved faces need their own format and 8 bytes a texel.
  static std::vector<uint8_t> Read(ID3D12Resource* texture, UINT subresource, uint32_t width,
                                   uint32_t height, uint32_t depth = 1,
                                   DXGI_FORMAT format = DXGI_FORMAT_R8G8B8A8_UNORM,
                                   uint32_t texelBytes = 4) {
    DrawTestDevice& fixture = DrawTestDevice::Get();
    std::vector<uint8_t> texels;
    EXPECT_HRESULT_SUCCEEDED(movratest::ReadSubresource(fixture.device, fixture.queue, texture,
                                                        subresource, format, width, height, depth,
                                                        texelBytes, kRest, &texels));
    return texels;
  }

  // A side x side RGBA16F texture of one colour, resting in the images' state: a face's
  // resolved image.
  static ComPtr<ID3D12Resource> FaceImage(uint32_t side, uint16_t red, uint16_t green) {
    DrawTestDevice& fixture = DrawTestDevice::Get();
    ID3D12Device* device = fixture.device;
    // Half floats: 0x3C00 is 1.0, so alpha is full and blue is zero. Four of them make the 8 bytes
    // a texel used below.
    const uint16_t texel[4] = {red, green, 0, 0x3C00};
    std::vector<uint8_t> texels(size_t{side} * side * 8);
    for (size_t i = 0; i < size_t{side} * side; ++i) std::memcpy(texels.data() + i * 8, texel, 8);

    const D3D12_HEAP_PROPERTIES heap = quab2gpu::HeapProperties(D3D12_HEAP_TYPE_DEFAULT);
    D3D12_RESOURCE_DESC desc = quab2gpu::Texture2DDesc(side, side, DXGI_FORMAT_R16G16B16A16_FLOAT);
    ComPtr<ID3D12Resource> image;
    // Created as a copy destination, so the upload can be recorded without a barrier before it.
    EXPECT_HRESULT_SUCCEEDED(device->CreateCommittedResource(
        &heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COPY_DEST, nullptr,
        IID_PPV_ARGS(&image)));
    ComPtr<ID3D12CommandAllocator> allocator;
    ComPtr<ID3D12GraphicsCommandList> list;
    ComPtr<ID3D12Fence> fence;
    EXPECT_HRESULT_SUCCEEDED(
        device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_PPV_ARGS(&allocator)));
    EXPECT_HRESULT_SUCCEEDED(device->CreateCommandList(
        0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator.Get(), nullptr, IID_PPV_ARGS(&list)));
    EXPECT_HRESULT_SUCCEEDED(device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(&fence)));
    // Holds the staging data, which the GPU reads when the list runs. It has to live until
    // ExecuteAndWait returns, so it is kept here and not in a narrower scope.
    ComPtr<ID3D12Resource> upload;
    EXPECT_HRESULT_SUCCEEDED(movratest::RecordTextureUpload(
        device, list.Get(), image.Get(), DXGI_FORMAT_R16G16B16A16_FLOAT, side, side, 8,
        texels.data(), &upload));
    quab2gpu::Transition(list.Get(), image.Get(), D3D12_RESOURCE_STATE_COPY_DEST, kRest);
    EXPECT_HRESULT_SUCCEEDED(list->Close());
    // Waiting on the fence is what allows the list, its allocator and the upload buffer to be
    // released when the function returns.
    EXPECT_HRESULT_SUCCEEDED(movratest::ExecuteAndWait(fixture.queue, list.Get(), fence.Get()));
    return image;
  }
};

// Which cubes get levels below the first: tiled, power-of-two sides above 33 with a mip
// address, every level above 16 texels, at most maxLevel + 1.
TEST(CubeMipLevels, SidesAddressesAndSwitches) {
  struct Case {
    const char* name;
    GuestCube cube;
    bool noMips;
    uint32_t levels;
  };
  // The rows give address, width, height, tiled, maxLevel and mip address. For 256 the levels are
  // 256, 128, 64 and 32, and 16 is no longer above 16, so maxLevel 8 still gives 4; maxLevel 2
  // stops at 3. For 64 just 64 and 32 remain. The later rows each break one condition and fall
  // back to a single level.
  const Case cases[] = {
      {"256 with maxLevel 8", {0x00100000, 256, 256, true, 8, 0x00200000}, false, 4},
      {"256 with maxLevel 2", {0x00100000, 256, 256, true, 2, 0x00200000}, false, 3},
      {"64 with maxLevel 6", {0x00100000, 64, 64, true, 6, 0x00200000}, false, 2},
      {"32 with maxLevel 5", {0x00100000, 32, 32, true, 5, 0x00200000}, false, 1},
      {"256 without a mip address", {0x00100000, 256, 256, true, 8, 0}, false, 1},
      {"256 linear", {0x00100000, 256, 256, false, 8, 0x00200000}, false, 1},
      {"96, not a power of two", {0x00100000, 96, 96, true, 8, 0x00200000}, false, 1},
      {"256 with maxLevel 0", {0x00100000, 256, 256, true, 0, 0x00200000}, false, 1},
      {"256 with the mips off", {0x00100000, 256, 256, true, 8, 0x00200000}, true, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(quab2gpu::CubeMipLevels(CubeFetch(c.cube), c.noMips), c.levels) << c.name;
}

TEST_F(CubeVolumeUpload, CubesMustBeSquareAndAtMost2048) {
  OpenFrame();
  // The first cube fails on its shape and the second on its size. Both are refused before anything
  // is recorded, as the count after the frame shows.
  EXPECT_EQ(Cube(CubeFetch({0x00100000, 64, 32})), nullptr);
  EXPECT_EQ(Cube(CubeFetch({0x00100000, 4096, 4096})), nullptr);
  FinishFrame();
  EXPECT_EQ(CountPrefix(DrawTestDevice::Get().Recorded(), "list CopyTextureRegion"), 0u);
}

// A 64 cube with one mip level: each face level decoded from its own guest bytes (level 1 at
// the mip address, its faces a level's face stride apart) lands in subresource level + face x 2;
// a second call of the frame records nothing, an unchanged next frame neither, and a changed
// byte in the last face's mip uploads the whole cube again.
TEST_F(CubeVolumeUpload, GuestCubeFacesAndMipsLandInTheirSubresources) {
  const GuestCube guest{0x00400000, 64, 64, true, 1, 0x00500000};
  const TextureFetch fetch = CubeFetch(guest);
  const quab2gpu::TextureSwitches switches = quab2gpu::CurrentTextureSwitches();
  const uint32_t stride = quab2gpu::FaceStride(fetch, switches);
  FillPattern(guest.address, 6 * stride, 1);
  FillPattern(guest.mipAddress, 0x20000, 2);

  // Indexed by face and then level, and filled by decoding each face level as a plain 2D texture,
  // independently of the cube upload.
  std::array<std::array<std::vector<uint8_t>, 2>, 6> expected;
  uint32_t mipStride = 0;
  for (uint32_t level = 0; level < 2; ++level) {
    const uint32_t side = 64 >> level;
    GuestCube face{0, side, side};
    const TextureFetch probe = CubeFetch(face);
    TextureFetch as2D = probe;
    // Replaces the two dimension bits, 9 and 10, so that the decoder takes one face as a 2D
    // texture and FaceStride works on the same description.
    as2D.words[5] = (as2D.words[5] & ~(3u << 9)) | quab2gpu::kTexture2D << 9;
    // For the mip level, bits 22 to 30 of the first word are cleared before the stride and the
    // decode use them.
    if (level == 1) as2D.words[0] &= ~(0x1FFu << 22);
    const uint32_t faceStride = quab2gpu::FaceStride(as2D, switches);
    if (level == 1) mipStride = faceStride;
    for (uint32_t i = 0; i < 6; ++i) {
      const uint32_t address = (level == 0 ? guest.address : guest.mipAddress) + i * faceStride;
      TextureFetch one = as2D;
      // The address shares its word with 12 low bits that must be kept. It is joined with OR, so
      // it has to be a multiple of 4096, or it would disturb them.
      one.words[1] = (one.words[1] & 0xFFFu) | address;
      ASSERT_TRUE(quab2gpu::DecodeTextureAt(one, Guest(address), 0x10000, expected[i][level],
                                            switches));
    }
  }

  OpenFrame();
  ID3D12Resource* cube = Cube(fetch);
  ASSERT_NE(cube, nullptr) << Failure();
  // The second call gets the same texture, and the 12 copies counted below, six faces of two
  // levels, show that it added none.
  EXPECT_EQ(Cube(fetch), cube);
  FinishFrame();
  const std::vector<CopyLine> copies = Copies(DrawTestDevice::Get().Recorded());
  ASSERT_EQ(copies.size(), 12u);
  // Copies are recorded face by face, with both levels of a face together: copy 7 is face 3, level
  // 1.
  for (uint32_t n = 0; n < 12; ++n) EXPECT_EQ(copies[n].subresource, n);
  quab2gpu::CubeVolumeEntryView entry;
  ASSERT_TRUE(quab2gpu::FindCubeTextureEntry(CubeKey(fetch), entry));
  EXPECT_EQ(entry.texture.resource, cube);
  EXPECT_EQ(entry.texture.width, 64u);
  EXPECT_EQ(entry.texture.dxgiFormat, 28u);
  EXPECT_EQ(entry.texture.mipLevels, 2u);
  EXPECT_EQ(entry.arraySize, 6u);
  EXPECT_EQ(entry.fromResolves, 0u);
  for (uint32_t i = 0; i < 6; ++i)
    for (uint32_t level = 0; level < 2; ++level) {
      SCOPED_TRACE("face " + std::to_string(i) + " level " + std::to_string(level));
      const uint32_t side = 64 >> level;
      EXPECT_EQ(Read(cube, level + i * 2, side, side), expected[i][level]);
    }

  OpenFrame();
  EXPECT_EQ(Cube(fetch), cube);
  FinishFrame();
  EXPECT_EQ(CountPrefix(DrawTestDevice::Get().Recorded(), "list CopyTextureRegion"), 0u);

  // Five mip strides in is the first byte of the last face's level 1. XOR with 0xFF is certain to
  // change it, and a check that looked at the first faces or at level 0 alone would miss it.
  Guest(guest.mipAddress + 5 * mipStride)[0] ^= 0xFF;
  OpenFrame();
  EXPECT_EQ(Cube(fetch), cube) << "the same size and format keep the texture";
  FinishFrame();
  EXPECT_EQ(CountPrefix(DrawTestDevice::Get().Recorded(), "list CopyTextureRegion"), 12u);
}

// Six resolved faces of 64 x 64 guest texels at twice the host size: a 128 cube of their format
// with one level, face i copied whole into slice i (with MOVRA_CUBE_Y_SWAP faces 2 and 3 trade
// slices). No longer resolved, it stays as it is through the 179th frame after the last that
// found its faces; at the 180th it is made again from guest memory, as RGBA8 of the guest size.
TEST_F(CubeVolumeUpload, ResolvedFacesMakeTheCubeAndKeepItFor180Frames) {
  const GuestCube guest{0x00800000, 64, 64};
  const TextureFetch fetch = CubeFetch(guest);
  const uint32_t stride = quab2gpu::FaceStride(fetch, quab2gpu::CurrentTextureSwitches());
  FillPattern(guest.address, 6 * stride, 3);
  std::vector<ComPtr<ID3D12Resource>> images;
  // Each face gets its own red, 0x3000 for face 0 up to 0x3500 for face 5, so a texel read back
  // tells which face landed in a slice.
  for (uint32_t i = 0; i < 6; ++i)
    images.push_back(FaceImage(128, static_cast<uint16_t>(0x3000 + i * 0x100), 0x3800));
  // Registers the six images as resolved in the current frame, so a call meant for a new frame
  // comes after OpenFrame. With 64 rows an image covers the face's side; with 0 it does not, and
  // the face no longer counts as resolved.
  auto resolveFaces = [&](uint32_t rows) {
    std::lock_guard<std::mutex> hold(quab2gpu::ResolvedImageLock);
    for (uint32_t i = 0; i < 6; ++i) {
      quab2gpu::ResolvedImage& image = quab2gpu::GetResolvedImage(guest.address + i * stride);
      image.resource = images[i];
      image.width = 64;
      image.rows = rows;
      image.hostWidth = 128;
      image.hostHeight = 128;
      image.format = quab2gpu::kResolveFormatRgba16F;
      image.lastResolvedFrame = static_cast<int64_t>(quab2gpu::FrameCounter());
      image.baselineFrame = image.lastResolvedFrame;
      image.stale = 0;
      // Comes last because the hash is taken from the filled-in image. ASSERT leaves only this
      // lambda on failure, not the test that called it.
      ASSERT_TRUE(quab2gpu::HashGuestUnderImage(image, guest.address + i * stride,
                                                image.baselineHash));
    }
  };

  struct Pass {
    const char* name;
    bool ySwap;
  };
  // Both passes use the same cube and key. The second resolves the faces again in a new frame, so
  // all six copies are expected once more.
  for (const Pass& pass : {Pass{"in order", false}, Pass{"with the y swap", true}}) {
    SCOPED_TRACE(pass.name);
    OpenFrame();
    resolveFaces(64);
    uint32_t format = 0;
    ID3D12Resource* cube;
    {
      // The switch is on for the Cube call alone: the block ends before FinishFrame, and the
      // pointer stays null in the pass without the swap.
      std::unique_ptr<movratest::LiveSwitchOn> swap;
      if (pass.ySwap) swap = std::make_unique<movratest::LiveSwitchOn>("MOVRA_CUBE_Y_SWAP");
      cube = Cube(fetch, format);
    }
    FinishFrame();
    ASSERT_NE(cube, nullptr) << Failure();
    EXPECT_EQ(format, quab2gpu::kResolveFormatRgba16F);
    quab2gpu::CubeVolumeEntryView entry;
    ASSERT_TRUE(quab2gpu::FindCubeTextureEntry(CubeKey(fetch), entry));
    EXPECT_EQ(entry.texture.width, 128u);
    EXPECT_EQ(entry.texture.height, 128u);
    EXPECT_EQ(entry.texture.mipLevels, 1u);
    EXPECT_EQ(entry.fromResolves, 1u);
    EXPECT_EQ(entry.resolvedFrame, quab2gpu::FrameCounter());
    const std::vector<CopyLine> copies = Copies(DrawTestDevice::Get().Recorded());
    ASSERT_EQ(copies.size(), 6u);
    for (uint32_t i = 0; i < 6; ++i) {
      // 5 - i turns 2 into 3 and 3 into 2; the other faces keep their own number.
      const uint32_t slice = pass.ySwap && (i == 2 || i == 3) ? 5 - i : i;
      EXPECT_EQ(copies[i].destination, Pointer(cube));
      EXPECT_EQ(copies[i].source, Pointer(images[i].Get()));
      EXPECT_EQ(copies[i].subresource, slice) << "face " << i;
      const std::vector<uint8_t> texels =
          Read(cube, slice, 128, 128, 1, DXGI_FORMAT_R16G16B16A16_FLOAT, 8);
      uint16_t red;
      // The texel at column 64, row 64 of the 128 x 128 slice, at byte (64 * 128 + 64) * 8 =
      // 66048. Red is its first half float.
      std::memcpy(&red, texels.data() + (64 * 128 + 64) * 8, 2);
      EXPECT_EQ(red, 0x3000 + i * 0x100) << "slice " << slice;
    }
  }

  // The faces are not resolved any more (their images no longer cover the side).
  const uint64_t found = quab2gpu::FrameCounter();
  // The frame counter has not moved since the last pass, so the frames counted from found below
  // start at the last frame with usable faces.
  resolveFaces(0);
  quab2gpu::CubeVolumeEntryView entry;
  ASSERT_TRUE(quab2gpu::FindCubeTextureEntry(CubeKey(fetch), entry));
  ID3D12Resource* assembled = entry.texture.resource;
  // Checks both ends of the time the cube is kept. The frames between are skipped, so the age is
  // measured by the frame counter and not by the number of calls.
  for (uint64_t frame : {found + 1, found + 179}) {
    OpenFrameAt(frame);
    EXPECT_EQ(Cube(fetch), assembled) << "frame +" << frame - found;
    FinishFrame();
    EXPECT_EQ(CountPrefix(DrawTestDevice::Get().Recorded(), "list CopyTextureRegion"), 0u);
  }
  // One frame later the kept cube gives way to the guest bytes: the side falls from 128 to 64, the
  // format changes and fromResolves is 0, with one copy for each of the six faces.
  OpenFrameAt(found + 180);
  uint32_t format = 0;
  ID3D12Resource* rebuilt = Cube(fetch, format);
  FinishFrame();
  ASSERT_NE(rebuilt, nullptr) << Failure();
  EXPECT_EQ(format, 28u);
  ASSERT_TRUE(quab2gpu::FindCubeTextureEntry(CubeKey(fetch), entry));
  EXPECT_EQ(entry.texture.width, 64u);
  EXPECT_EQ(entry.fromResolves, 0u);
  EXPECT_EQ(CountPrefix(DrawTestDevice::Get().Recorded(), "list CopyTextureRegion"), 6u);
}

// A full ring records nothing and forgets the frame's check, so the next call uploads.
TEST_F(CubeVolumeUpload, FullRingRecordsNothingAndChecksAgain) {
  const GuestCube guest{0x00A00000, 32, 32};
  const TextureFetch fetch = CubeFetch(guest);
  FillPattern(guest.address, 0x10000, 4);
  DrawTestDevice& fixture = DrawTestDevice::Get();
  OpenFrame();
  quab2gpu::FrameSlot& slot = quab2gpu::CurrentFrameSlot();
  // Leaves 256 bytes in the ring, while a single 32 x 32 RGBA8 face takes 4096. The slot is
  // fetched after OpenFrame so that it is the one this frame uses.
  slot.ringUsed.store(slot.ringSize - 256);
  // The frame is still open, so the comparison uses the list as it stands now. An equal size after
  // the refused call means that not even a barrier was left in it.
  const size_t recorded = fixture.RecordedNow().size();
  EXPECT_EQ(Cube(fetch), nullptr);
  EXPECT_EQ(Failure(), "upload ring full (cube) (type 2 dim 3 format 6)");
  EXPECT_EQ(fixture.RecordedNow().size(), recorded);
  // Opens the whole ring again within the same frame. The retry can succeed only if the refused
  // call did not leave the cube marked as checked for this frame.
  slot.ringUsed.store(0);
  EXPECT_NE(Cube(fetch), nullptr) << Failure();
  FinishFrame();
  EXPECT_EQ(CountPrefix(fixture.Recorded(), "list CopyTextureRegion"), 6u);
}

// A volume of up to 256 slices goes up in one copy and reads back as the decoder reads it; one
// of 257 slices, or with MOVRA_NO_3D_TEXTURES, is not supported; one larger than a decode makes
// is refused with a line. Two calls of one frame upload once.
TEST_F(CubeVolumeUpload, VolumesAndTheirLimits) {
  // 256 slices is the largest depth accepted; the 257 below is one past it.
  const TextureFetch volume = VolumeFetch(0x00C00000, 4, 4, 256);
  FillPattern(0x00C00000, 0x100000, 5);
  std::vector<uint8_t> expected;
  ASSERT_TRUE(quab2gpu::DecodeVolumeTextureAt(volume, Guest(0x00C00000), 0x100000, expected,
                                              quab2gpu::CurrentTextureSwitches()));
  OpenFrame();
  ID3D12Resource* texture = Volume(volume);
  ASSERT_NE(texture, nullptr) << Failure();
  EXPECT_EQ(Volume(volume), texture);
  EXPECT_EQ(Volume(VolumeFetch(0x00C00000, 4, 4, 257)), nullptr);
  EXPECT_EQ(Failure(), "3D texture not supported (type 2 dim 2 format 6)");
  {
    // This volume has just 4 slices and would be within the limits, so the switch is what refuses
    // it. Its address differs from the first volume's, so the texture already uploaded cannot
    // answer the call.
    movratest::LiveSwitchOn off("MOVRA_NO_3D_TEXTURES");
    EXPECT_EQ(Volume(VolumeFetch(0x00D00000, 4, 4, 4)), nullptr);
    EXPECT_EQ(Failure(), "3D texture not supported (type 2 dim 2 format 6)");
  }
  // Marks the log directly before the call, so that the single line expected below belongs to this
  // refusal. At 32 slices the depth is allowed, but 1024 x 1024 x 32 texels of 4 bytes come to 128
  // MiB.
  const size_t mark = movratest::LogMark();
  EXPECT_EQ(Volume(VolumeFetch(0x00D00000, 1024, 1024, 32)), nullptr);
  EXPECT_EQ(Failure(), "3D texture too large (type 2 dim 2 format 6)");
  EXPECT_EQ(movratest::LinesSince(mark, "renderer: 3D texture 00D00000 1024x1024x32").size(), 1u);
  FinishFrame();
  // The one copy belongs to the first call: neither its repeat nor any of the three refusals
  // recorded another.
  EXPECT_EQ(CountPrefix(DrawTestDevice::Get().Recorded(), "list CopyTextureRegion"), 1u);

  quab2gpu::CubeVolumeEntryView entry;
  // The key takes the format as a separate argument, and this one must match the format under
  // which the upload stored the volume.
  ASSERT_TRUE(quab2gpu::FindVolumeTextureEntry(
      quab2gpu::VolumeTextureKey(volume, quab2gpu::kFormat8888), entry));
  // For a volume, arraySize holds the depth, where a cube's entry holds its 6 faces.
  EXPECT_EQ(entry.arraySize, 256u);
  EXPECT_EQ(entry.texture.dxgiFormat, 28u);
  // A volume level is one subresource, so a single read with depth 256 returns all the slices, 4 *
  // 4 * 256 * 4 = 16384 bytes, in the decoder's order.
  EXPECT_EQ(Read(texture, 0, 4, 4, 256), expected);
}

}  // namespace
