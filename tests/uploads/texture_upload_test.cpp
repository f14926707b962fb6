// The 2D texture upload on Wine's device: guest bytes in a physical view of the test's own,
// uploaded by Upload2DTexture through the frame's ring and sampled by a real draw (the draw
// device fixture's SM 5.0 pair), read back pixel for pixel; the thread's cache, the change
// check, the choice of a native format, mips and a full ring seen through the texture's entry,
// the upload counters and the recorded calls.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "command_processor/texture_fetch_registers.h"
#include "common/guest_memory.h"
#include "common/log.h"
#include "common/switches.h"
#include "renderer/draw_path.h"
#include "renderer/draw_test_device.h"
#include "renderer/frame_counters.h"
#include "renderer/frame_slot.h"
#include "uploads/content_hash_workers.h"
#include "uploads/texture_upload_2d.h"
#include "uploads/texture_uploads.h"
#include "xenos/texture_decode.h"
#include "xenos/texture_format.h"

namespace {

using movratest::DrawTestDevice;
using movratest::Picture;
using quab2gpu::TextureFetch;

constexpr uint32_t kGuestPhysical = 0xA0000000;
constexpr size_t kCommittedBytes = 16u << 20;
constexpr uint32_t kSlot = movratest::kDrawTextureSlot;
constexpr float kClear[4] = {0.0f, 0.0f, 0.0f, 1.0f};
constexpr uint32_t kGuestSize = 8;
constexpr uint32_t kInitiator = 4 | 2u << 6 | 6u << 16;  // rectangle list, auto index, 6 indices

enum : uint32_t {
  kSurfaceInfo = 0x2000,
  kColourInfo = 0x2001,
  kDepthInfo = 0x2002,
  kScissorTopLeft = 0x2081,
  kScissorBottomRight = 0x2082,
  kColourMask = 0x2104,
  kViewportXScale = 0x210F,
  kBlendControl = 0x2201,
  kVteControl = 0x2206,
  kModeControl = 0x2208,
  kVertexFloats = 0x4000,
  kPixelFloats = 0x4400,
  kFetchConstants = 0x4800,
};

// The test's 512 MiB physical view, its first 16 MiB readable, as the guest base sees it.
uint8_t* PhysicalView() {
  static uint8_t* view = [] {
    auto* base = static_cast<uint8_t*>(
        VirtualAlloc(nullptr, 0x20000000, MEM_RESERVE, PAGE_NOACCESS));
    if (base != nullptr) VirtualAlloc(base, kCommittedBytes, MEM_COMMIT, PAGE_READWRITE);
    return base;
  }();
  return view;
}

struct GuestFetch {
  uint32_t address;
  uint32_t format;
  uint32_t width;
  uint32_t height;
  bool tiled = true;
  uint32_t maxLevel = 0;
  uint32_t mipAddress = 0;
};

std::array<uint32_t, 6> FetchWords(const GuestFetch& s) {
  const uint32_t pitch = (s.width + 31) / 32;
  return {
      quab2gpu::kFetchConstantTexture | 2u << 10 | 2u << 13 | pitch << 22 |
          (s.tiled ? 1u << 31 : 0u),
      s.address | s.format,
      (s.width - 1) | (s.height - 1) << 13,
      (0u | 1u << 3 | 2u << 6 | 3u << 9) << 1,
      s.maxLevel << 6,
      1u << 9 | s.mipAddress,
  };
}

TextureFetch Fetch(const GuestFetch& s) {
  const std::array<uint32_t, 6> words = FetchWords(s);
  return quab2gpu::TextureFetchFromWords(words.data(), quab2gpu::CurrentTextureSwitches());
}

uint64_t Key(const TextureFetch& fetch) {
  return quab2gpu::TextureKey2D(fetch, quab2gpu::FoldTextureFormat(fetch.format()));
}

uint8_t* Guest(uint32_t address) { return PhysicalView() + address; }

void FillPattern(uint32_t address, size_t bytes, uint32_t seed) {
  uint8_t* p = Guest(address);
  for (size_t i = 0; i < bytes; ++i)
    p[i] = static_cast<uint8_t>((i * 37 + seed * 11 + (i >> 5)) & 0xFF);
}

size_t CountPrefix(const std::vector<std::string>& lines, const char* prefix) {
  size_t n = 0;
  for (const std::string& line : lines) n += line.rfind(prefix, 0) == 0;
  return n;
}

class TextureUpload : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    DrawTestDevice& fixture = DrawTestDevice::Get();
    if (!fixture.failure.empty()) return;
    fixture.PrepareDraws();
    fixture.UseTexture(nullptr);  // every 2D texture comes from the upload itself
    quab2gpu::SetGuestBase(PhysicalView() - kGuestPhysical);
  }

  void SetUp() override {
    ASSERT_NE(PhysicalView(), nullptr);
    ASSERT_EQ(DrawTestDevice::Get().failure, "");
    DrawTestDevice::Get().UseLayout(false);
  }

  // Each test frame is a frame of its own for the per-frame caches and the change check.
  static void OpenFrame() {
    quab2gpu::AdvanceFrameCounter();
    DrawTestDevice::Get().OpenFrame(kClear);
  }

  static ID3D12Resource* Upload(const TextureFetch& fetch, uint32_t& format, uint8_t& native) {
    format = 28;
    native = 0;
    DrawTestDevice& fixture = DrawTestDevice::Get();
    fixture.context.textureFailure[0] = 0;
    return quab2gpu::Upload2DTexture(fixture.context, fetch, format, native);
  }
  static ID3D12Resource* Upload(const TextureFetch& fetch) {
    uint32_t format;
    uint8_t native;
    return Upload(fetch, format, native);
  }

  // The 8 x 8 guest viewport drawn whole from slot 3 (point sampling, clamped).
  static void SetUpDraw(const GuestFetch& guest) {
    DrawTestDevice& fixture = DrawTestDevice::Get();
    std::memset(fixture.registers.get(), 0, quab2gpu::kRegisterCount * 4);
    fixture.SetRegister(kSurfaceInfo, kGuestSize);
    fixture.SetRegister(kColourInfo, 0);
    fixture.SetRegister(kDepthInfo, 0x200);
    fixture.SetRegister(kScissorTopLeft, 0x80000000u);
    fixture.SetRegister(kScissorBottomRight, kGuestSize | kGuestSize << 16);
    fixture.SetRegister(kColourMask, 0xF);
    const float viewport[6] = {4.0f, 4.0f, -4.0f, 4.0f, 0.5f, 0.5f};
    for (uint32_t i = 0; i < 6; ++i) fixture.SetFloatRegister(kViewportXScale + i, viewport[i]);
    fixture.SetRegister(kVteControl, 0x43F);
    fixture.SetRegister(kBlendControl, 0x00010001);
    fixture.SetRegister(kModeControl, 4);
    const std::array<uint32_t, 6> words = FetchWords(guest);
    for (uint32_t i = 0; i < 6; ++i) fixture.SetRegister(kFetchConstants + 6 * kSlot + i, words[i]);
    const float clip[4] = {-1.0f, 1.0f, 1.0f, -1.0f};
    for (uint32_t i = 0; i < 4; ++i) {
      fixture.SetFloatRegister(kVertexFloats + i, clip[i]);
      fixture.SetFloatRegister(kPixelFloats + i, 1.0f);
    }
  }

  // The 8 x 8 pixels of a draw of a 4 x 4 texture: texel (x / 2, y / 2).
  static void ExpectSampled(const Picture& picture, const std::vector<uint8_t>& decoded) {
    ASSERT_GE(picture.texels.size(), size_t{picture.width} * kGuestSize);
    ASSERT_EQ(decoded.size(), 4u * 4 * 4);
    int mismatches = 0;
    for (uint32_t y = 0; y < kGuestSize; ++y)
      for (uint32_t x = 0; x < kGuestSize && mismatches < 4; ++x) {
        uint32_t want;
        std::memcpy(&want, decoded.data() + 4 * ((y / 2) * 4 + x / 2), 4);
        const uint32_t got = picture.texels[size_t{y} * picture.width + x];
        if (got != want) {
          ++mismatches;
          ADD_FAILURE() << "pixel " << x << "," << y << ": " << std::hex << got << ", expected "
                        << want;
        }
      }
  }
};

// A tiled 8888 texture's first upload: the texture is made in COPY_DEST, one copy from the ring
// and one transition to its resting state; the pixels as the decoder reads the guest bytes; the
// entry holds an RGBA8 texture of its size.
TEST_F(TextureUpload, FirstUploadIsSampledAsDecoded) {
  const GuestFetch guest{0x00200000, quab2gpu::kFormat8888, 4, 4};
  FillPattern(guest.address, 8192, 1);
  const TextureFetch fetch = Fetch(guest);
  std::vector<uint8_t> decoded;
  ASSERT_TRUE(quab2gpu::DecodeTextureAt(fetch, Guest(guest.address), 8192, decoded,
                                        quab2gpu::CurrentTextureSwitches()));
  SetUpDraw(guest);
  DrawTestDevice& fixture = DrawTestDevice::Get();
  const uint64_t uploads = quab2gpu::Texture2DUploads();
  OpenFrame();
  quab2gpu::DrawImpl(fixture.context, kInitiator, 0, 0);
  const Picture picture = fixture.FinishFrame();
  const std::vector<std::string> calls = fixture.Recorded();
  EXPECT_EQ(quab2gpu::Texture2DUploads(), uploads + 1);
  EXPECT_EQ(CountPrefix(calls, "list CopyTextureRegion"), 1u);
  EXPECT_EQ(CountPrefix(calls, "list ResourceBarrier"), 1u);
  quab2gpu::Texture2DEntryView entry;
  ASSERT_TRUE(quab2gpu::FindTexture2DEntry(Key(fetch), entry));
  EXPECT_NE(entry.resource, nullptr);
  EXPECT_EQ(entry.width, 4u);
  EXPECT_EQ(entry.height, 4u);
  EXPECT_EQ(entry.dxgiFormat, 28u);
  EXPECT_EQ(entry.native, 0u);
  EXPECT_EQ(entry.checkedFrame, quab2gpu::FrameCounter());
  ExpectSampled(picture, decoded);
}

// The second call of a frame with the same fetch is answered by the thread's cache: the same
// texture, and TextureLock is not taken again. The next frame checks under the lock once and
// finds the bytes unchanged.
TEST_F(TextureUpload, SecondCallOfAFrameIsServedWithoutTheLock) {
  const GuestFetch guest{0x00210000, quab2gpu::kFormat8888, 4, 4};
  FillPattern(guest.address, 8192, 2);
  const TextureFetch fetch = Fetch(guest);
  OpenFrame();
  ID3D12Resource* first = Upload(fetch);
  ASSERT_NE(first, nullptr) << DrawTestDevice::Get().context.textureFailure;
  const uint64_t locked = quab2gpu::Texture2DLockedCalls();
  EXPECT_EQ(Upload(fetch), first);
  EXPECT_EQ(quab2gpu::Texture2DLockedCalls(), locked);
  DrawTestDevice::Get().FinishFrame();

  const uint64_t uploads = quab2gpu::Texture2DUploads();
  OpenFrame();
  EXPECT_EQ(Upload(fetch), first);
  EXPECT_EQ(Upload(fetch), first);
  EXPECT_EQ(quab2gpu::Texture2DLockedCalls(), locked + 1);
  EXPECT_EQ(quab2gpu::Texture2DUploads(), uploads);
  DrawTestDevice::Get().FinishFrame();
  quab2gpu::Texture2DEntryView entry;
  ASSERT_TRUE(quab2gpu::FindTexture2DEntry(Key(fetch), entry));
  EXPECT_EQ(entry.unchangedChecks, 1u);
  EXPECT_EQ(entry.changeCount, 0u);
}

// A changed byte is seen at the next frame's check, also one that only the tiled addressing
// reaches: a 32 x 32 8-bit surface is 1024 bytes, but its last tile's texels lie up to byte
// 2560.
TEST_F(TextureUpload, ChangedBytesAreUploadedAgain) {
  const GuestFetch small8{0x00220000, quab2gpu::kFormat8, 32, 32};
  const TextureFetch fetch8 = Fetch(small8);
  const uint64_t size = quab2gpu::TextureByteSize(fetch8, quab2gpu::CurrentTextureSwitches());
  uint32_t farthest = 0;
  for (uint32_t y = 0; y < 32; ++y)
    for (uint32_t x = 0; x < 32; ++x)
      farthest = std::max(farthest, quab2gpu::TiledOffset2D(x, y, 32, 0));
  ASSERT_GE(farthest, size) << "the surface no longer reads past its size";
  EXPECT_GE(quab2gpu::TiledReachBytes(fetch8), uint64_t{farthest} + 1);

  const GuestFetch rgba{0x00230000, quab2gpu::kFormat8888, 4, 4};
  const TextureFetch fetch32 = Fetch(rgba);
  struct Change {
    const char* name;
    const TextureFetch* fetch;
    uint32_t address;
    uint32_t offset;
  };
  const Change changes[] = {
      {"first texel of 8888", &fetch32, rgba.address, 0},
      {"8-bit texel past the byte size", &fetch8, small8.address, farthest},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    FillPattern(c.address, 4096, 3);
    OpenFrame();
    ASSERT_NE(Upload(*c.fetch), nullptr) << DrawTestDevice::Get().context.textureFailure;
    DrawTestDevice::Get().FinishFrame();
    const uint64_t uploads = quab2gpu::Texture2DUploads();
    Guest(c.address)[c.offset] ^= 0x5A;
    OpenFrame();
    ASSERT_NE(Upload(*c.fetch), nullptr);
    DrawTestDevice::Get().FinishFrame();
    EXPECT_EQ(quab2gpu::Texture2DUploads(), uploads + 1);
    quab2gpu::Texture2DEntryView entry;
    ASSERT_TRUE(quab2gpu::FindTexture2DEntry(Key(*c.fetch), entry));
    EXPECT_EQ(entry.changeCount, 1u);
    EXPECT_EQ(entry.unchangedChecks, 0u);
  }
}

// The check takes the hashes made ahead for it: the frame end posts the jobs the checks queued,
// and the next check of the texture takes its item (hashing it itself, as no worker runs here)
// instead of reading the bytes again; a byte changed after the post is still seen.
TEST_F(TextureUpload, ChecksTakeTheHashesMadeAhead) {
  const GuestFetch guest{0x002C0000, quab2gpu::kFormat8888, 4, 4};
  FillPattern(guest.address, 8192, 10);
  const TextureFetch fetch = Fetch(guest);
  quab2gpu::PrehashBatch& batch = quab2gpu::TexturePrehashBatch();
  OpenFrame();
  ASSERT_NE(Upload(fetch), nullptr);
  DrawTestDevice::Get().FinishFrame();
  batch.Post(false);

  const uint64_t taken = batch.HashedByTakers();
  const uint64_t uploads = quab2gpu::Texture2DUploads();
  OpenFrame();
  ASSERT_NE(Upload(fetch), nullptr);
  DrawTestDevice::Get().FinishFrame();
  EXPECT_EQ(batch.HashedByTakers(), taken + 1);
  EXPECT_EQ(quab2gpu::Texture2DUploads(), uploads);
  batch.Post(false);

  Guest(guest.address)[0] ^= 0x33;
  OpenFrame();
  ASSERT_NE(Upload(fetch), nullptr);
  DrawTestDevice::Get().FinishFrame();
  EXPECT_EQ(batch.HashedByTakers(), taken + 2);
  EXPECT_EQ(quab2gpu::Texture2DUploads(), uploads + 1);
}

// In the traced frame a CPU upload says so, and a traced fetch is not kept in the thread's
// cache: the second call of the frame takes TextureLock again (and reuses the entry).
TEST_F(TextureUpload, TracedFrameLogsItsUploads) {
  const GuestFetch guest{0x002E0000, quab2gpu::kFormat8888, 4, 4};
  FillPattern(guest.address, 8192, 11);
  const TextureFetch fetch = Fetch(guest);
  OpenFrame();
  quab2gpu::SetDrawTraceFrame(quab2gpu::FrameCounter() + 1);
  ASSERT_TRUE(quab2gpu::DrawTraceArmed());
  ID3D12Resource* texture = Upload(fetch);
  const uint64_t locked = quab2gpu::Texture2DLockedCalls();
  EXPECT_EQ(Upload(fetch), texture);
  EXPECT_EQ(quab2gpu::Texture2DLockedCalls(), locked + 1);
  quab2gpu::SetDrawTraceFrame(0);
  DrawTestDevice::Get().FinishFrame();
  ASSERT_NE(texture, nullptr);
  bool logged = false;
  for (const std::string& line : quab2gpu::RecentLogLines(40))
    logged |= line.find("texture upload: 002E0000 8888 4x4 (new)") != std::string::npos;
  EXPECT_TRUE(logged);
}

// Which textures go up in their own blocks and which are decoded to RGBA8.
TEST(TextureUploadKind, SizesAndSwitches) {
  using quab2gpu::ChooseUploadKind;
  struct Case {
    const char* name;
    uint32_t format;
    uint32_t width, height;
    quab2gpu::UploadKindSwitches switches;
    uint32_t kind;
  };
  const Case cases[] = {
      {"DXT1 32x32 native", quab2gpu::kFormatDxt1, 32, 32, {}, quab2gpu::kUploadBc1},
      {"DXT1 30x30 decoded", quab2gpu::kFormatDxt1, 30, 30, {}, 0},
      {"DXT5 32x30 decoded", quab2gpu::kFormatDxt5, 32, 30, {}, 0},
      {"DXN 64x64 native", quab2gpu::kFormatDxn, 64, 64, {}, quab2gpu::kUploadBc5},
      {"DXT1 with no native BC", quab2gpu::kFormatDxt1, 32, 32, {true, false, false}, 0},
      {"16 native", quab2gpu::kFormat16, 30, 30, {}, quab2gpu::kUploadUnorm16},
      {"16 with no native R16", quab2gpu::kFormat16, 30, 30, {false, true, false}, 0},
      {"16 with no native BC", quab2gpu::kFormat16, 30, 30, {true, false, false}, 0},
      {"DXT1 in a dumped frame", quab2gpu::kFormatDxt1, 32, 32, {false, false, true}, 0},
      {"8888 always decoded", quab2gpu::kFormat8888, 32, 32, {}, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ChooseUploadKind(c.format, c.width, c.height, c.switches), c.kind) << c.name;
}

// A DXT1 texture of whole blocks goes up as BC1 with the swizzle left to the shader; at 30 x 30
// it is decoded; turning MOVRA_NO_NATIVE_BC on makes the next check see a change (the swizzle
// now counts) and upload RGBA8 into a new texture.
TEST_F(TextureUpload, BlockCompressedTexturesByTheirSizeAndTheSwitch) {
  const GuestFetch bc{0x00240000, quab2gpu::kFormatDxt1, 32, 32};
  const GuestFetch odd{0x00250000, quab2gpu::kFormatDxt1, 30, 30};
  FillPattern(bc.address, 8192, 4);
  FillPattern(odd.address, 8192, 5);
  uint32_t format;
  uint8_t native;
  OpenFrame();
  ID3D12Resource* native32 = Upload(Fetch(bc), format, native);
  ASSERT_NE(native32, nullptr) << DrawTestDevice::Get().context.textureFailure;
  EXPECT_EQ(format, static_cast<uint32_t>(DXGI_FORMAT_BC1_UNORM));
  EXPECT_EQ(native, 1u);
  ASSERT_NE(Upload(Fetch(odd), format, native), nullptr);
  EXPECT_EQ(format, 28u);
  EXPECT_EQ(native, 0u);
  DrawTestDevice::Get().FinishFrame();

  quab2gpu::SetSwitch("MOVRA_NO_NATIVE_BC", true);
  OpenFrame();
  ID3D12Resource* decoded = Upload(Fetch(bc), format, native);
  DrawTestDevice::Get().FinishFrame();
  quab2gpu::SetSwitch("MOVRA_NO_NATIVE_BC", false);
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(format, 28u);
  EXPECT_EQ(native, 0u);
  quab2gpu::Texture2DEntryView entry;
  ASSERT_TRUE(quab2gpu::FindTexture2DEntry(Key(Fetch(bc)), entry));
  EXPECT_EQ(entry.changeCount, 1u);
  EXPECT_EQ(entry.dxgiFormat, 28u);
}

// A tiled power-of-two texture with a mip chain gets each level RebaseToMip can address, one
// copy each; MOVRA_NO_MIPS keeps level 0 alone.
TEST_F(TextureUpload, MipLevelsOneCopyEach) {
  const GuestFetch guest{0x00260000, quab2gpu::kFormat8888, 128, 128, true, 7, 0x00280000};
  FillPattern(guest.address, 0x40000, 6);
  FillPattern(guest.mipAddress, 0x40000, 7);
  const TextureFetch fetch = Fetch(guest);
  uint32_t levels = 1;
  TextureFetch level;
  while (levels < 14 &&
         quab2gpu::RebaseToMip(fetch, levels, level, quab2gpu::CurrentTextureSwitches()))
    ++levels;
  ASSERT_GT(levels, 1u) << "the fetch has no addressable mip level";
  DrawTestDevice& fixture = DrawTestDevice::Get();
  OpenFrame();
  ASSERT_NE(Upload(fetch), nullptr) << fixture.context.textureFailure;
  fixture.FinishFrame();
  EXPECT_EQ(CountPrefix(fixture.Recorded(), "list CopyTextureRegion"), levels);
  quab2gpu::Texture2DEntryView entry;
  ASSERT_TRUE(quab2gpu::FindTexture2DEntry(Key(fetch), entry));
  EXPECT_EQ(entry.mipLevels, levels);

  quab2gpu::SetSwitch("MOVRA_NO_MIPS", true);
  Guest(guest.address)[0] ^= 1;
  OpenFrame();
  ID3D12Resource* one = Upload(fetch);
  fixture.FinishFrame();
  quab2gpu::SetSwitch("MOVRA_NO_MIPS", false);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(CountPrefix(fixture.Recorded(), "list CopyTextureRegion"), 1u);
  ASSERT_TRUE(quab2gpu::FindTexture2DEntry(Key(fetch), entry));
  EXPECT_EQ(entry.mipLevels, 1u);
}

// A ring without room: no texture for the draw, the reason kept, nothing recorded (the texture
// rests where it was), and the check's frame forgotten, so the next call in the same frame
// uploads; the texture then samples its new bytes.
TEST_F(TextureUpload, FullRingLeavesTheTextureUnsampledAndChecksAgain) {
  const GuestFetch guest{0x002A0000, quab2gpu::kFormat8888, 4, 4};
  FillPattern(guest.address, 8192, 8);
  const TextureFetch fetch = Fetch(guest);
  DrawTestDevice& fixture = DrawTestDevice::Get();
  OpenFrame();
  ID3D12Resource* before = Upload(fetch);
  ASSERT_NE(before, nullptr);
  fixture.FinishFrame();

  FillPattern(guest.address, 8192, 9);
  std::vector<uint8_t> decoded;
  ASSERT_TRUE(quab2gpu::DecodeTextureAt(fetch, Guest(guest.address), 8192, decoded,
                                        quab2gpu::CurrentTextureSwitches()));
  SetUpDraw(guest);
  OpenFrame();
  quab2gpu::FrameSlot& slot = quab2gpu::CurrentFrameSlot();
  const uint64_t used = slot.ringUsed.load();
  slot.ringUsed.store(slot.ringSize - 256);
  const size_t recorded = fixture.RecordedNow().size();
  EXPECT_EQ(Upload(fetch), nullptr);
  EXPECT_STREQ(fixture.context.textureFailure, "upload ring full (type 2 dim 1 format 6)");
  EXPECT_EQ(fixture.RecordedNow().size(), recorded) << "the failed upload recorded calls";
  quab2gpu::Texture2DEntryView entry;
  ASSERT_TRUE(quab2gpu::FindTexture2DEntry(Key(fetch), entry));
  EXPECT_EQ(entry.checkedFrame, ~0ull);
  EXPECT_EQ(entry.resource, before);
  slot.ringUsed.store(used);

  quab2gpu::DrawImpl(fixture.context, kInitiator, 0, 0);
  const Picture picture = fixture.FinishFrame();
  ASSERT_TRUE(quab2gpu::FindTexture2DEntry(Key(fetch), entry));
  EXPECT_EQ(entry.checkedFrame, quab2gpu::FrameCounter());
  EXPECT_EQ(entry.changeCount, 1u);
  ExpectSampled(picture, decoded);
}

}  // namespace
