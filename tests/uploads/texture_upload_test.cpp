// The 2D texture upload on Wine's device: guest bytes in the tests' physical view, uploaded by
// Upload2DTexture through the frame's ring and sampled by a real draw (the draw device fixture's
// SM 5.0 pair), read back pixel for pixel, in RGBA8 and in the native R16 and float formats; the
// thread's cache, the change check and its stagger schedule, the choice of a native format, mips
// and a full ring seen through the texture's entry, the upload counters, the hash batch and the
// recorded calls; the dumps written into a temporary working folder; and, in child processes
// for what is read once at load, MOVRA_DUMP_TEXTURE and the MOVRA_PERF upload timer on a clock
// of the test's own.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "command_processor/texture_fetch_registers.h"
#include "common/guest_memory.h"
#include "common/log.h"
#include "common/png_writer.h"
#include "common/switches.h"
#include "game/button_icons.h"
#include "platform/clock.h"
#include "renderer/draw_path.h"
#include "renderer/draw_test_device.h"
#include "renderer/frame_counters.h"
#include "renderer/frame_slot.h"
#include "support/child_process.h"
#include "support/d3d12_readback.h"
#include "support/log_text.h"
#include "support/physical_view.h"
#include "support/temp_files.h"
#include "uploads/content_hash_workers.h"
#include "uploads/texture_upload_2d.h"
#include "uploads/texture_uploads.h"
#include "xenos/texture_decode.h"
#include "xenos/texture_format.h"

namespace {

using movratest::DrawTestDevice;
using movratest::Picture;
using quab2gpu::TextureFetch;

constexpr float kClear[4] = {0.0f, 0.0f, 0.0f, 1.0f};
constexpr uint32_t kGuestSize = movratest::kGuestViewportSize;
constexpr uint32_t kInitiator = movratest::kViewportDrawInitiator;

using movratest::PhysicalView;

struct GuestFetch {
  uint32_t address;
  uint32_t format;
  uint32_t width;
  uint32_t height;
  bool tiled = true;
  uint32_t maxLevel = 0;
  uint32_t mipAddress = 0;
  uint32_t endian = 0;  // 0 none, 1 8-in-16, 2 8-in-32, 3 16-in-32
};

std::array<uint32_t, 6> FetchWords(const GuestFetch& s) {
  const uint32_t pitch = (s.width + 31) / 32;
  return {
      quab2gpu::kFetchConstantTexture | 2u << 10 | 2u << 13 | pitch << 22 |
          (s.tiled ? 1u << 31 : 0u),
      s.address | s.endian << 6 | s.format,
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

// The draw device made ready for draws whose textures come from the upload itself, over the
// shared physical view. False (the reason in the fixture's failure) when it cannot be made.
bool PrepareDevice() {
  DrawTestDevice& fixture = DrawTestDevice::Get();
  if (!fixture.failure.empty() || PhysicalView() == nullptr) return false;
  fixture.PrepareDraws();
  fixture.UseTexture(nullptr);  // every 2D texture comes from the upload itself
  fixture.UseLayout(false);
  quab2gpu::SetGuestBase(movratest::PhysicalViewGuestBase());
  return true;
}

// Each test frame is a frame of its own for the per-frame caches and the change check.
void OpenFrame() {
  quab2gpu::AdvanceFrameCounter();
  DrawTestDevice::Get().OpenFrame(kClear);
}

ID3D12Resource* Upload(const TextureFetch& fetch, uint32_t& format, uint8_t& native) {
  format = 28;
  native = 0;
  DrawTestDevice& fixture = DrawTestDevice::Get();
  fixture.context.textureFailure[0] = 0;
  return quab2gpu::Upload2DTexture(fixture.context, fetch, format, native);
}
ID3D12Resource* Upload(const TextureFetch& fetch) {
  uint32_t format;
  uint8_t native;
  return Upload(fetch, format, native);
}

// The 8 x 8 guest viewport drawn whole from slot 3 (point sampling, clamped).
void SetUpDraw(const GuestFetch& guest) {
  DrawTestDevice::Get().SetUpViewportDraw(FetchWords(guest).data());
}

// The 8 x 8 pixels of a draw of a 4 x 4 texture: texel (x / 2, y / 2).
void ExpectSampled(const Picture& picture, const std::vector<uint8_t>& decoded) {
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

class TextureUpload : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { PrepareDevice(); }

  void SetUp() override {
    ASSERT_NE(PhysicalView(), nullptr);
    ASSERT_EQ(DrawTestDevice::Get().failure, "");
    DrawTestDevice::Get().UseLayout(false);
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

// ---- the change check's schedule ------------------------------------------------------------

// What one frame of a texture's schedule does, as the entry, the upload counter and the hash
// batch show it: U uploaded; C checked, taking the hash the frame before queued for it; c checked,
// hashing the bytes itself; q reused, queueing the hash for the next frame's check; . reused.
struct StaggerCase {
  const char* name;
  uint32_t changes;    // uploads after the first, one frame each, before the frames
  uint32_t unchanged;  // then checks in a row that find the bytes unchanged, up to the frames
  std::vector<const char*> switches;  // live switches on during the frames
  uint32_t phase;      // (first frame + base page) & 15
  const char* frames;
  int changeAt = -1;   // the frame before whose call a guest byte changes
};

// A texture's checks, frame after frame, by what it has been through and by the switches: with
// MOVRA_TEXTURE_CHECK_STAGGER a texture unchanged for 30 checks (and changed fewer than 8 times,
// unless MOVRA_STAGGER_CHANGING) is checked in frames where (frame + base page) & 3 is 0, from
// 300 unchanged checks & 15 (unless MOVRA_TEXTURE_CHECK_EVERY4); the frame before a check frame
// queues its hash, unless MOVRA_NO_TEXTURE_AHEAD. A change in a skipped frame waits for the next
// check frame, and after it the texture is checked every frame again.
TEST_F(TextureUpload, ChecksFollowTheStaggerSchedule) {
  ASSERT_EQ(quab2gpu::ContentHashWorkersRunning(), 0u);  // a check hashes a batch item itself
  constexpr const char* kStagger = "MOVRA_TEXTURE_CHECK_STAGGER";
  const StaggerCase cases[] = {
      {"staggering off: every frame", 0, 300, {}, 0, "CCCCCCCCCCCCCCCC"},
      {"30 unchanged: every fourth frame", 0, 30, {kStagger}, 0, "C..qC..qC..qC..q"},
      {"29 unchanged: the 30th check starts it", 0, 29, {kStagger}, 1, "C.qC..qC..q"},
      {"296 unchanged: every 16th frame after the 300th check", 0, 296, {kStagger}, 0,
       "C..qC..qC..qC..qC..............q"},
      {"300 unchanged: the page picks the frame", 0, 300, {kStagger}, 13, "..qC............"},
      {"300 unchanged with MOVRA_TEXTURE_CHECK_EVERY4", 0, 300,
       {kStagger, "MOVRA_TEXTURE_CHECK_EVERY4"}, 0, "C..qC..qC..qC..q"},
      {"7 changes", 7, 30, {kStagger}, 0, "C..qC..q"},
      {"8 changes: every frame", 8, 30, {kStagger}, 0, "CCCCCCCC"},
      {"8 changes with MOVRA_STAGGER_CHANGING", 8, 30, {kStagger, "MOVRA_STAGGER_CHANGING"}, 0,
       "C..qC..q"},
      {"MOVRA_NO_TEXTURE_AHEAD: nothing queued ahead", 0, 30,
       {kStagger, "MOVRA_NO_TEXTURE_AHEAD"}, 0, "C...c...c..."},
      {"a change in a skipped frame waits for the check", 0, 30, {kStagger}, 0, "C..qUCCC", 1},
  };
  quab2gpu::PrehashBatch& batch = quab2gpu::TexturePrehashBatch();
  DrawTestDevice& fixture = DrawTestDevice::Get();
  uint32_t address = 0x00400000;
  for (const StaggerCase& c : cases) {
    SCOPED_TRACE(c.name);
    address += 0x10000;
    FillPattern(address, 8192, 20 + c.changes);
    const TextureFetch fetch = Fetch({address, quab2gpu::kFormat8888, 4, 4});
    const uint64_t key = Key(fetch);
    OpenFrame();  // the case's uploads all go into this frame's list
    ASSERT_NE(Upload(fetch), nullptr) << fixture.context.textureFailure;
    for (uint32_t i = 0; i < c.changes; ++i) {
      quab2gpu::AdvanceFrameCounter();
      Guest(address)[i] ^= 0x40;
      ASSERT_NE(Upload(fetch), nullptr) << fixture.context.textureFailure;
    }
    // The unchanged checks in the frames just before the first, so the batch holds the last
    // one's hash.
    const uint64_t page = fetch.words[1] >> 12;
    uint64_t first = quab2gpu::FrameCounter() + c.unchanged + 1;
    while (((first + page) & 15) != c.phase) ++first;
    while (quab2gpu::FrameCounter() + c.unchanged + 1 < first) quab2gpu::AdvanceFrameCounter();
    for (uint32_t i = 0; i < c.unchanged; ++i) {
      quab2gpu::AdvanceFrameCounter();
      ASSERT_NE(Upload(fetch), nullptr);
      batch.Post(false);
    }
    quab2gpu::Texture2DEntryView entry;
    ASSERT_TRUE(quab2gpu::FindTexture2DEntry(key, entry));
    ASSERT_EQ(entry.changeCount, c.changes);
    ASSERT_EQ(entry.unchangedChecks, c.unchanged);

    for (const char* name : c.switches) quab2gpu::SetSwitch(name, true);
    std::string seen;
    for (int i = 0; c.frames[i] != 0; ++i) {
      quab2gpu::AdvanceFrameCounter();
      if (i == c.changeAt) Guest(address)[0] ^= 0x5A;
      quab2gpu::Texture2DEntryView before;
      quab2gpu::FindTexture2DEntry(key, before);
      const uint64_t uploads = quab2gpu::Texture2DUploads();
      const uint64_t taken = batch.HashedByTakers();
      EXPECT_NE(Upload(fetch), nullptr) << fixture.context.textureFailure;
      batch.Post(false);
      quab2gpu::Texture2DEntryView after;
      quab2gpu::FindTexture2DEntry(key, after);
      EXPECT_EQ(after.checkedFrame, quab2gpu::FrameCounter());
      if (quab2gpu::Texture2DUploads() != uploads)
        seen += 'U';
      else if (after.unchangedChecks == before.unchangedChecks + 1)
        seen += batch.HashedByTakers() != taken ? 'C' : 'c';
      else
        seen += batch.ItemCount() != 0 ? 'q' : '.';
    }
    for (const char* name : c.switches) quab2gpu::SetSwitch(name, false);
    fixture.FinishFrame();
    EXPECT_EQ(seen, c.frames);
  }
}

// ---- GPU-native uploads sampled by a draw ----------------------------------------------------

// The half float of a value that one holds exactly (0 or a normal number).
uint16_t HalfOf(float value) {
  if (value == 0.0f) return 0;
  int exponent = 0;
  const float mantissa = std::frexp(value, &exponent);  // value = mantissa * 2^exponent
  const uint32_t fraction = static_cast<uint32_t>((mantissa * 2.0f - 1.0f) * 1024.0f);
  return static_cast<uint16_t>((exponent + 14) << 10 | fraction);
}

// Channel c (r, g, b, a) of texel (x, y) of the 4 x 4 test textures, every value one a half
// float holds exactly; "16" has only r, a multiple of 1/255.
float ChannelValue(uint32_t format, uint32_t x, uint32_t y, uint32_t c) {
  const float i = static_cast<float>(4 * y + x);
  if (format == quab2gpu::kFormat16) return (16.0f * i + 15.0f) / 255.0f;
  if (format == quab2gpu::kFormat16161616F) {
    const float v[4] = {(x + 1) / 4.0f, (y + 1) / 8.0f, i / 16.0f, 1.0f - x / 8.0f};
    return v[c];
  }
  const float v[4] = {i / 16.0f + 1.0f / 32.0f, 0.75f - y / 16.0f, x / 4.0f, 0.5f + y / 8.0f};
  return v[c];
}

// The texel (x, y) as the guest stores it: little-endian channels, then the endian mode's swap.
std::vector<uint8_t> GuestTexel(uint32_t format, uint32_t endian, uint32_t x, uint32_t y) {
  std::vector<uint8_t> bytes;
  auto put = [&](const void* value, size_t size) {
    const uint8_t* p = static_cast<const uint8_t*>(value);
    bytes.insert(bytes.end(), p, p + size);
  };
  if (format == quab2gpu::kFormat16) {
    const long k = std::lround(ChannelValue(format, x, y, 0) * 255);
    const uint16_t v = static_cast<uint16_t>(k * 257);  // k / 255 as a 16-bit fraction
    put(&v, 2);
  }
  for (uint32_t c = 0; c < 4 && format == quab2gpu::kFormat16161616F; ++c) {
    const uint16_t half = HalfOf(ChannelValue(format, x, y, c));
    put(&half, 2);
  }
  for (uint32_t c = 0; c < 4 && format == quab2gpu::kFormat32323232F; ++c) {
    const float value = ChannelValue(format, x, y, c);
    put(&value, 4);
  }
  const size_t unit = endian == 1 ? 2 : endian == 2 ? 4 : 1;
  for (size_t at = 0; at + unit <= bytes.size(); at += unit)
    std::reverse(bytes.begin() + at, bytes.begin() + at + unit);
  return bytes;
}

struct NativeCase {
  const char* name;
  uint32_t format;
  uint32_t endian;
  const char* liveSwitch;  // on for the case, or null
  uint32_t dxgiFormat;
  uint8_t native;
};

// Textures whose blocks go up as they are, untiled and swapped, into R16_UNORM,
// R16G16B16A16_FLOAT and R32G32B32A32_FLOAT, drawn and read back: each pixel the texel its
// centre falls on as the shader reads the format (R16 as red alone, the others as their four
// channels through the half-float target); with MOVRA_NO_NATIVE_R16 a "16" texture is decoded on
// the CPU instead, to the grey the decoder makes.
TEST_F(TextureUpload, NativeFormatsAreSampledAsTheGuestWroteThem) {
  const NativeCase cases[] = {
      {"16 as R16_UNORM", quab2gpu::kFormat16, 1, nullptr, DXGI_FORMAT_R16_UNORM, 1},
      {"16 decoded with MOVRA_NO_NATIVE_R16", quab2gpu::kFormat16, 1, "MOVRA_NO_NATIVE_R16",
       DXGI_FORMAT_R8G8B8A8_UNORM, 0},
      {"16161616F as R16G16B16A16_FLOAT", quab2gpu::kFormat16161616F, 1, nullptr,
       DXGI_FORMAT_R16G16B16A16_FLOAT, 1},
      {"32323232F as R32G32B32A32_FLOAT", quab2gpu::kFormat32323232F, 2, nullptr,
       DXGI_FORMAT_R32G32B32A32_FLOAT, 1},
  };
  DrawTestDevice& fixture = DrawTestDevice::Get();
  uint32_t address = 0x00600000;
  for (const NativeCase& c : cases) {
    SCOPED_TRACE(c.name);
    address += 0x10000;
    GuestFetch guest{address, c.format, 4, 4};
    guest.endian = c.endian;
    const TextureFetch fetch = Fetch(guest);
    uint32_t edge = 0, log2Bytes = 0;
    ASSERT_TRUE(quab2gpu::FormatBlockInfo(c.format, edge, log2Bytes));
    std::memset(Guest(address), 0xEE, 0x8000);
    std::vector<uint8_t> expected(4 * 4 * 4);
    for (uint32_t y = 0; y < 4; ++y)
      for (uint32_t x = 0; x < 4; ++x) {
        const std::vector<uint8_t> texel = GuestTexel(c.format, c.endian, x, y);
        ASSERT_EQ(texel.size(), size_t{1} << log2Bytes);
        std::memcpy(Guest(address) + quab2gpu::TiledOffset2D(x, y, 32, log2Bytes), texel.data(),
                    texel.size());
        // R16_UNORM reads as (r, 0, 0, 1).
        const float r16[4] = {ChannelValue(c.format, x, y, 0), 0.0f, 0.0f, 1.0f};
        uint32_t rgba = 0;
        for (uint32_t ch = 0; ch < 4; ++ch) {
          const float value =
              c.format == quab2gpu::kFormat16 ? r16[ch] : ChannelValue(c.format, x, y, ch);
          rgba |= movratest::Channel8(value) << (8 * ch);
        }
        std::memcpy(expected.data() + 4 * (4 * y + x), &rgba, 4);
      }
    if (c.native == 0) {
      ASSERT_TRUE(quab2gpu::DecodeTextureAt(fetch, Guest(address), 0x8000, expected,
                                            quab2gpu::CurrentTextureSwitches()));
    }
    if (c.liveSwitch != nullptr) quab2gpu::SetSwitch(c.liveSwitch, true);
    SetUpDraw(guest);
    OpenFrame();
    quab2gpu::DrawImpl(fixture.context, kInitiator, 0, 0);
    const Picture picture = fixture.FinishFrame();
    if (c.liveSwitch != nullptr) quab2gpu::SetSwitch(c.liveSwitch, false);
    quab2gpu::Texture2DEntryView entry;
    ASSERT_TRUE(quab2gpu::FindTexture2DEntry(Key(fetch), entry)) << fixture.context.textureFailure;
    EXPECT_EQ(entry.dxgiFormat, c.dxgiFormat);
    EXPECT_EQ(entry.native, c.native);
    EXPECT_EQ(CountPrefix(fixture.Recorded(), "list CopyTextureRegion"), 1u);
    ExpectSampled(picture, expected);
  }
}

// ---- dumps -------------------------------------------------------------------------------------

// The working folder moved into a fresh temporary folder for a scope, and back.
class InTempFolder {
 public:
  explicit InTempFolder(const char* name)
      : saved_(std::filesystem::current_path()), folder_(movratest::TempFolder(name)) {
    std::filesystem::current_path(folder_);
  }
  ~InTempFolder() {
    std::filesystem::current_path(saved_);
    std::error_code error;
    std::filesystem::remove_all(folder_, error);
  }
  InTempFolder(const InTempFolder&) = delete;
  InTempFolder& operator=(const InTempFolder&) = delete;
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path saved_;
  std::filesystem::path folder_;
};

// The PNG file the dumps write for what the decoder makes of the fetch's level 0.
std::string DecodedPng(const TextureFetch& fetch) {
  std::vector<uint8_t> pixels;
  EXPECT_TRUE(quab2gpu::DecodeTextureAt(fetch, Guest(fetch.physicalAddress()),
                                        movratest::kPhysicalViewCommitted - fetch.physicalAddress(),
                                        pixels, quab2gpu::CurrentTextureSwitches()));
  const std::vector<uint8_t> png = quab2gpu::EncodePng(fetch.widthMinusOne() + 1,
                                                       fetch.heightMinusOne() + 1, pixels.data());
  return std::string(png.begin(), png.end());
}

// With MOVRA_DUMP_TEXTURES on, the traced frame uploads every 2D texture again through the CPU
// decode with one level, also one that goes up in its own blocks, logs each and writes it to
// "out/tex" under the working folder; the next frame goes back to the blocks and the mips. Off,
// or outside the traced frame, nothing is written.
TEST_F(TextureUpload, TracedFrameDumpsItsTexturesWithMovraDumpTextures) {
  const GuestFetch bc{0x00700000, quab2gpu::kFormatDxt1, 64, 64, true, 1, 0x00710000};
  const GuestFetch rgba{0x00720000, quab2gpu::kFormat8888, 4, 4};
  FillPattern(bc.address, 0x2000, 30);
  FillPattern(bc.mipAddress, 0x2000, 31);
  FillPattern(rgba.address, 0x2000, 32);
  const TextureFetch fetches[2] = {Fetch(bc), Fetch(rgba)};
  const char* const files[2] = {"out/tex/00700000_DXT1_64x64.png",
                                "out/tex/00720000_8888_4x4.png"};
  struct Case {
    const char* name;
    bool dumpSwitch;
    bool traced;
  };
  const Case cases[] = {
      {"switch off, traced frame", false, true},
      {"switch on, untraced frame", true, false},
      {"switch on, traced frame", true, true},
  };
  TextureFetch level;
  ASSERT_TRUE(quab2gpu::RebaseToMip(fetches[0], 1, level, quab2gpu::CurrentTextureSwitches()));
  DrawTestDevice& fixture = DrawTestDevice::Get();
  InTempFolder folder("texture_dumps");
  OpenFrame();
  for (const TextureFetch& fetch : fetches) ASSERT_NE(Upload(fetch), nullptr);
  fixture.FinishFrame();
  EXPECT_EQ(CountPrefix(fixture.Recorded(), "list CopyTextureRegion"), 3u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code error;
    std::filesystem::remove_all("out", error);
    quab2gpu::SetSwitch("MOVRA_DUMP_TEXTURES", c.dumpSwitch);
    OpenFrame();
    if (c.traced) quab2gpu::SetDrawTraceFrame(quab2gpu::FrameCounter() + 1);
    const size_t mark = movratest::LogMark();
    uint32_t format[2];
    uint8_t native[2];
    for (int i = 0; i < 2; ++i)
      EXPECT_NE(Upload(fetches[i], format[i], native[i]), nullptr)
          << fixture.context.textureFailure;
    quab2gpu::SetDrawTraceFrame(0);
    fixture.FinishFrame();
    quab2gpu::SetSwitch("MOVRA_DUMP_TEXTURES", false);
    const bool dumped = c.dumpSwitch && c.traced;
    EXPECT_EQ(format[0], dumped ? 28u : static_cast<uint32_t>(DXGI_FORMAT_BC1_UNORM));
    EXPECT_EQ(native[0], dumped ? 0u : 1u);
    EXPECT_EQ(CountPrefix(fixture.Recorded(), "list CopyTextureRegion"), dumped ? 2u : 0u);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(std::filesystem::exists(files[i]), dumped) << files[i];
      if (dumped) {
        EXPECT_EQ(movratest::FileBytes(files[i]), DecodedPng(fetches[i])) << files[i];
      }
    }
    const std::vector<std::string> expectedLines = {
        "texture upload: 00700000 DXT1 64x64 (changed)",
        "texture upload: 00720000 8888 4x4 (changed)"};
    EXPECT_EQ(movratest::LinesSince(mark, "texture upload: "),
              dumped ? expectedLines : std::vector<std::string>{});
    EXPECT_FALSE(std::filesystem::exists("texture.png"));
  }

  // The frame after the dump: the blocks again, with their mip level.
  OpenFrame();
  uint32_t format;
  uint8_t native;
  EXPECT_NE(Upload(fetches[0], format, native), nullptr);
  fixture.FinishFrame();
  EXPECT_EQ(format, static_cast<uint32_t>(DXGI_FORMAT_BC1_UNORM));
  EXPECT_EQ(native, 1u);
  quab2gpu::Texture2DEntryView entry;
  ASSERT_TRUE(quab2gpu::FindTexture2DEntry(Key(fetches[0]), entry));
  EXPECT_EQ(entry.mipLevels, 2u);
}

// MOVRA_DUMP_TEXTURE is read once, so each value runs in a child of its own: from the working
// folder argv[0], one frame uploads a tiled 8888 texture (endian 8-in-32) at kDumpTarget and
// one beside it, writes the decoded PNG of the first to "expected.png" and prints the lines
// about texture.png and MOVRA_DUMP_TEXTURE.
constexpr uint32_t kDumpTarget = 0x00740000;

MOVRA_CHILD(dump_texture) {
  if (argc < 1 || !PrepareDevice()) return 2;
  std::filesystem::current_path(argv[0]);
  GuestFetch target{kDumpTarget, quab2gpu::kFormat8888, 4, 4};
  target.endian = 2;
  const GuestFetch beside{kDumpTarget + 0x10000, quab2gpu::kFormat8888, 4, 4};
  FillPattern(target.address, 0x2000, 40);
  FillPattern(beside.address, 0x2000, 41);
  const size_t mark = movratest::LogMark();
  OpenFrame();
  const bool uploaded = Upload(Fetch(target)) != nullptr && Upload(Fetch(beside)) != nullptr;
  DrawTestDevice::Get().FinishFrame();
  if (!uploaded) return 3;
  const std::string png = DecodedPng(Fetch(target));
  std::FILE* expected = std::fopen("expected.png", "wb");
  if (expected == nullptr) return 4;
  std::fwrite(png.data(), 1, png.size(), expected);
  std::fclose(expected);
  for (const std::string& line : movratest::LinesSince(mark, "renderer: ")) {
    if (line.find("texture.png") != std::string::npos ||
        line.find("MOVRA_DUMP_TEXTURE") != std::string::npos)
      std::printf("%s\n", line.c_str());
  }
  return 0;
}

// MOVRA_DUMP_TEXTURE names the texture's guest address in hexadecimal, with or without "0x": its
// CPU upload goes to "texture.png" in the working folder, with a line that names its format,
// size and layout; other textures, and every texture without the variable or with 0, write
// nothing. Text that is no hexadecimal address says so and dumps nothing.
TEST(TextureDump, MovraDumpTextureWritesTheTextureAtItsAddress) {
  constexpr char kWrote[] = "renderer: wrote texture.png (8888 4x4, endian 2, tiled 1, pitch 32)\n";
  struct Case {
    const char* name;
    const char* value;  // null: unset
    bool dumped;
    std::string lines;
  };
  const Case cases[] = {
      {"the address", "00740000", true, kWrote},
      {"the address with 0x", "0x740000", true, kWrote},
      {"0: off", "0", false, ""},
      {"unset", nullptr, false, ""},
      {"no hexadecimal number", "74000g", false,
       "renderer: MOVRA_DUMP_TEXTURE \"74000g\" is no hexadecimal guest address: no texture is "
       "dumped\n"},
      {"past 32 bits", "100740000", false,
       "renderer: MOVRA_DUMP_TEXTURE \"100740000\" is no hexadecimal guest address: no texture "
       "is dumped\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path folder = movratest::TempFolder("texture_dump");
    movratest::EnvChanges env = {{"MOVRA_DUMP_TEXTURE", std::nullopt}};
    if (c.value != nullptr) env[0].second = c.value;
    const movratest::ChildResult result =
        movratest::RunChild("dump_texture", {folder.string()}, env);
    EXPECT_EQ(result.exitCode, 0) << result.err.substr(0, 4000);
    EXPECT_EQ(result.out, c.lines);
    EXPECT_EQ(std::filesystem::exists(folder / "texture.png"), c.dumped);
    if (c.dumped) {
      EXPECT_EQ(movratest::FileBytes(folder / "texture.png"),
                movratest::FileBytes(folder / "expected.png"));
    }
    std::error_code error;
    std::filesystem::remove_all(folder, error);
  }
}

// ---- the upload timer --------------------------------------------------------------------------

// The clock of the upload timer's child: on the thread that armed it, the first reading after
// Arm gives kBase and every later one kBase + the armed step, so an upload's timer measures the
// step exactly; other threads read kBase.
struct StepClock {
  static constexpr int64_t kBase = 1'000'000'000;
  static std::atomic<int64_t>& Step() {
    static std::atomic<int64_t> step{0};
    return step;
  }
  static std::atomic<uint32_t>& Reads() {
    static std::atomic<uint32_t> reads{0};
    return reads;
  }
  static std::atomic<DWORD>& Thread() {
    static std::atomic<DWORD> thread{0};
    return thread;
  }
  static int64_t Now() {
    if (GetCurrentThreadId() != Thread().load()) return kBase;
    return Reads().fetch_add(1) == 0 ? kBase : kBase + Step().load();
  }
  static void Arm(int64_t stepNs) {
    Step() = stepNs;
    Reads() = 0;
    Thread() = GetCurrentThreadId();
  }
  static void Install() {
    quab2gpu::ClockHooks hooks = quab2gpu::SystemClock();
    hooks.nowNs = &Now;
    quab2gpu::InstallClock(hooks);
  }
};

// MOVRA_PERF is read once: the child uploads, one frame each, a new texture that takes 2.0 ms
// (not over the limit), a new one that takes 2.5 ms, the same one changed taking 12.34 ms and
// unchanged (no upload) with 50 ms on the clock, and prints the "perf: texture" lines.
MOVRA_CHILD(texture_perf) {
  StepClock::Install();
  if (!PrepareDevice()) return 2;
  struct Step {
    uint32_t address;
    bool change;
    int64_t stepNs;
  };
  const Step steps[] = {
      {0x00800000, false, 2'000'000},
      {0x00810000, false, 2'500'000},
      {0x00810000, true, 12'340'000},
      {0x00810000, false, 50'000'000},
  };
  FillPattern(0x00800000, 0x2000, 50);
  FillPattern(0x00810000, 0x2000, 51);
  const size_t mark = movratest::LogMark();
  for (const Step& step : steps) {
    if (step.change) Guest(step.address)[0] ^= 0x77;
    OpenFrame();
    StepClock::Arm(step.stepNs);
    ID3D12Resource* texture = Upload(Fetch({step.address, quab2gpu::kFormat8888, 4, 4}));
    StepClock::Arm(0);
    DrawTestDevice::Get().FinishFrame();
    if (texture == nullptr) return 3;
  }
  for (const std::string& line : movratest::LinesSince(mark, "perf: texture"))
    std::printf("%s\n", line.c_str());
  return 0;
}

// With MOVRA_PERF set, an upload that takes more than 2 ms says how long, whether the texture
// was new or changed; a check that uploads nothing is not timed. Without it nothing is logged.
TEST(TextureUploadTime, MovraPerfLogsUploadsOverTwoMilliseconds) {
  const movratest::ChildResult on =
      movratest::RunChild("texture_perf", {}, {{"MOVRA_PERF", "1"}});
  EXPECT_EQ(on.exitCode, 0) << on.err.substr(0, 4000);
  EXPECT_EQ(on.out,
            "perf: texture 00810000 8888 4x4 new took 2.5 ms\n"
            "perf: texture 00810000 8888 4x4 changed took 12.3 ms\n");
  const movratest::ChildResult off =
      movratest::RunChild("texture_perf", {}, {{"MOVRA_PERF", std::nullopt}});
  EXPECT_EQ(off.exitCode, 0) << off.err.substr(0, 4000);
  EXPECT_EQ(off.out, "");
}

}  // namespace

namespace button_sheets {

constexpr uint32_t kSheetSize = 128;  // sheets 1 to 5
constexpr uint32_t kSheetBytes = kSheetSize * kSheetSize;  // DXT5: one byte a texel

GuestFetch SheetFetch(uint32_t address) {
  return GuestFetch{address, quab2gpu::kFormatDxt5, kSheetSize, kSheetSize, false};
}

// DXT5 blocks whose colours and alphas vary from block to block.
void FillSheet(uint32_t address, uint32_t seed) {
  uint8_t* p = Guest(address);
  for (uint32_t i = 0; i < kSheetBytes; ++i)
    p[i] = static_cast<uint8_t>((i * 29 + seed * 53 + (i >> 4) * 7) & 0xFF);
}

uint64_t SheetHash(uint32_t address) { return quab2gpu::Fnv1a64(Guest(address), kSheetBytes); }

// The texture's texels, read back from the GPU after the frame that uploaded it (RGBA8 only).
std::vector<uint8_t> ReadBack(ID3D12Resource* texture) {
  DrawTestDevice& fixture = DrawTestDevice::Get();
  std::vector<uint8_t> rows;
  EXPECT_HRESULT_SUCCEEDED(fixture.allocator->Reset());
  EXPECT_HRESULT_SUCCEEDED(fixture.list->Reset(fixture.allocator.Get(), nullptr));
  quab2gpu::Transition(fixture.list.Get(), texture,
                       D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE |
                           D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE,
                       D3D12_RESOURCE_STATE_COPY_SOURCE);
  Microsoft::WRL::ComPtr<ID3D12Fence> fence;
  EXPECT_HRESULT_SUCCEEDED(
      fixture.device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(&fence)));
  EXPECT_HRESULT_SUCCEEDED(movratest::ReadTextureRows(
      fixture.device, fixture.queue, fixture.list.Get(), fence.Get(), texture,
      DXGI_FORMAT_R8G8B8A8_UNORM, kSheetSize, kSheetSize, 4, &rows,
      D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE |
          D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE));
  return rows;
}

// The sheet at `address` decoded as the CPU path decodes it, repainted for `value` (none: as is).
std::vector<uint8_t> Expected(uint32_t address, uint32_t sheet, const char* value) {
  std::vector<uint8_t> decoded;
  EXPECT_TRUE(quab2gpu::DecodeTextureAt(Fetch(SheetFetch(address)), Guest(address), kSheetBytes,
                                        decoded, quab2gpu::CurrentTextureSwitches()));
  if (value != nullptr && decoded.size() == size_t{kSheetBytes} * 4)
    quab2gpu::RedrawButtonSheetFor(value, sheet, reinterpret_cast<uint32_t*>(decoded.data()),
                                   kSheetSize);
  return decoded;
}

struct SheetUpload {
  ID3D12Resource* texture;
  uint32_t dxgiFormat;
  uint8_t native;
  uint64_t uploads;  // uploads this call made
  std::vector<uint8_t> texels;  // read back when it went up as RGBA8
};

// One frame that uploads the texture at `address` with TQ5_BUTTON_ICONS set to `value` (null:
// unset).
SheetUpload UploadFrame(uint32_t address, const char* value) {
  SetEnvironmentVariableA("TQ5_BUTTON_ICONS", value);
  const GuestFetch guest = SheetFetch(address);
  SetUpDraw(guest);
  OpenFrame();
  const uint64_t before = quab2gpu::Texture2DUploads();
  SheetUpload result{};
  result.texture = Upload(Fetch(guest), result.dxgiFormat, result.native);
  result.uploads = quab2gpu::Texture2DUploads() - before;
  DrawTestDevice::Get().FinishFrame();
  if (result.texture != nullptr && result.dxgiFormat == 28)
    result.texels = ReadBack(result.texture);
  return result;
}

}  // namespace button_sheets

// A button sheet (known by its content hash) goes up in its own blocks while TQ5_BUTTON_ICONS is
// off and is decoded and repainted on the CPU while it asks; each new value of the switch makes
// the unchanged guest bytes count as changed, an unchanged value does not. A texture of the same
// size and format whose bytes differ from the sheet's in one place is never repainted, and a
// candidate whose bytes run into unreadable memory is no sheet (and no crash).
TEST_F(TextureUpload, ButtonSheetsAreRepaintedAsTheIconSwitchAsks) {
  using namespace button_sheets;
  constexpr uint32_t kSelect = 0x00900000;     // sheet 4, "Select"
  constexpr uint32_t kOnFirst = 0x00910000;    // sheet 1, first uploaded with the switch on
  constexpr uint32_t kLookAlike = 0x00920000;  // the Select sheet with one byte changed
  constexpr uint32_t kTorn = static_cast<uint32_t>(movratest::kPhysicalViewCommitted) - 0x2000;
  FillSheet(kSelect, 1);
  FillSheet(kOnFirst, 2);
  FillSheet(kLookAlike, 1);
  Guest(kLookAlike)[kSheetBytes / 2] ^= 0x40;
  for (uint32_t i = 0; i < 0x2000; ++i) Guest(kTorn)[i] = Guest(kSelect)[i];  // the rest unreadable
  static uint64_t hashes[quab2gpu::kButtonSheetCount] = {};
  hashes[1] = SheetHash(kOnFirst);
  hashes[4] = SheetHash(kSelect);
  quab2gpu::UseButtonSheetHashes(&hashes);

  struct Step {
    const char* value;
    bool uploads;
    const char* repaint;  // the value the texels follow; null: native blocks
  };
  const Step steps[] = {
      {nullptr, true, nullptr},
      {"ps", true, "ps"},
      {"ps", false, "ps"},
      {"kb:a=Space;start=Q;", true, "kb:a=Space;start=Q;"},
      {"kb:a=Space;start=Q;", false, "kb:a=Space;start=Q;"},
      {"kb:a=Tab;", true, "kb:a=Tab;"},
      {"off", true, nullptr},
      {nullptr, false, nullptr},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.value != nullptr ? step.value : "(unset)");
    const SheetUpload got = UploadFrame(kSelect, step.value);
    ASSERT_NE(got.texture, nullptr);
    EXPECT_EQ(got.uploads, step.uploads ? 1u : 0u);
    if (step.repaint == nullptr) {
      EXPECT_EQ(got.native, 1u);
      EXPECT_NE(got.dxgiFormat, 28u);
      continue;
    }
    EXPECT_EQ(got.native, 0u);
    ASSERT_EQ(got.dxgiFormat, 28u);
    const std::vector<uint8_t> want = Expected(kSelect, 4, step.repaint);
    EXPECT_TRUE(got.texels == want) << "texels differ from the repainted sheet";
    EXPECT_FALSE(got.texels == Expected(kSelect, 4, nullptr)) << "the sheet was not repainted";
  }

  // First seen with the switch on: repainted at once, and kept at the next check.
  SheetUpload first = UploadFrame(kOnFirst, "ps");
  ASSERT_NE(first.texture, nullptr);
  EXPECT_EQ(first.uploads, 1u);
  ASSERT_EQ(first.dxgiFormat, 28u);
  EXPECT_TRUE(first.texels == Expected(kOnFirst, 1, "ps"));
  EXPECT_EQ(UploadFrame(kOnFirst, "ps").uploads, 0u);

  const SheetUpload lookAlike = UploadFrame(kLookAlike, "ps");
  ASSERT_NE(lookAlike.texture, nullptr);
  EXPECT_EQ(lookAlike.native, 1u);
  EXPECT_EQ(UploadFrame(kLookAlike, "kb:a=Space;").uploads, 0u);

  // Its readable part goes up as it is (in its own blocks), unrepainted.
  const SheetUpload torn = UploadFrame(kTorn, "ps");
  if (torn.texture != nullptr) EXPECT_EQ(torn.native, 1u);

  SetEnvironmentVariableA("TQ5_BUTTON_ICONS", nullptr);
  quab2gpu::UseButtonSheetHashes(nullptr);
}
