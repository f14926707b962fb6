/*
 * Checks the progress overlay at two levels. The text cases build a snapshot by hand and compare
 * whether a panel is wanted and what it says, with no device involved. The render cases drive
 * RenderProgressOverlay with a fake clock, a mock command list and an upload buffer in plain
 * memory, then read back the recorded commands and the pixels written. The render cases share
 * process-wide state (the overlay's texture, the counters, the held-present flag, the renderer's
 * device and the upload space), so each puts the flag, the device and the upload space back before
 * it ends.
 */
#include "pipelines/progress_overlay.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "common/switches.h"
#include "d3d12/d3d12_extra.h"
#include "pipelines/compile_queue.h"
#include "pipelines/compiled_shader.h"
#include "pipelines/warmup.h"
#include "renderer/renderer.h"
#include "support/counting_resource.h"
#include "support/fake_clock.h"
#include "support/forwarding_device.h"
#include "support/log_text.h"
#include "support/mock_command_list.h"

namespace quab2gpu {
namespace {

// The base every case changes. nowMs is large enough that a job end 4000 ms earlier is still a
// positive time, and the four counters are the numbers spelled out in kCounters, so the two must
// change together.
OverlaySnapshot Idle() {
  OverlaySnapshot s;
  s.nowMs = 100'000;
  s.shadersCompiled = 12;
  s.shadersFromCache = 30;
  s.pipelinesBuilt = 4;
  s.pipelinesFromCache = 9;
  return s;
}

constexpr const char* kCounters =
    "Shaders    12 compiled, 30 from cache\n"
    "Pipelines  4 built, 9 from cache\n";

// Keeps "no panel" apart from a panel's text: nullopt means OverlayWanted refused, and the text is
// then not asked for.
std::optional<std::string> Panel(const OverlaySnapshot& s) {
  if (!OverlayWanted(s)) return std::nullopt;
  return OverlayText(s);
}

TEST(ProgressOverlay, LinesFollowTheCounters) {
  const struct {
    const char* name;
    OverlaySnapshot (*snapshot)();
    std::optional<std::string> panel;
  } cases[] = {
      {"nothing going on", [] { return Idle(); }, std::nullopt},
      {"a held present alone",
       [] {
         OverlaySnapshot s = Idle();
         s.presentHeld = true;
         // The scene line reports 7 found, which is the 3 here plus the 4 still waiting; done is
         // printed as it stands.
         s.lookaheadFound = 3;
         s.lookaheadDone = 2;
         s.lookaheadWaiting = 4;
         return s;
       },
       std::string("Preparing shaders - please wait\nIdle\n") + kCounters +
           "This scene  7 pipelines found, 2 done, 4 waiting\n"},
      {"a job ended 3999 ms ago",
       [] {
         OverlaySnapshot s = Idle();
         // One millisecond inside the limit. The next case, at exactly 4000 ms, shows nothing, so
         // the limit itself is already too old.
         s.lastEndMs = s.nowMs - 3999;
         return s;
       },
       std::string("Shader compiler\nIdle\n") + kCounters},
      {"a job ended 4000 ms ago",
       [] {
         OverlaySnapshot s = Idle();
         s.lastEndMs = s.nowMs - 4000;
         return s;
       },
       std::nullopt},
      {"a job end stamped after now is not recent",
       [] {
         OverlaySnapshot s = Idle();
         // The age would be -5 ms, which a plain signed "less than 4000" test would accept; an end
         // later than now must not bring the panel up.
         s.lastEndMs = s.nowMs + 5;
         return s;
       },
       std::nullopt},
      {"compiling",
       [] {
         OverlaySnapshot s = Idle();
         s.active = 2;
         // active and activeAgain differ on purpose: the "in progress" number printed is this 3,
         // not the 2 above.
         s.activeAgain = 3;
         s.label = "pipeline 1234abcd/00ff00ff";
         s.activeSeconds = 2.5;
         return s;
       },
       std::string("Shader compiler\nCompiling pipeline 1234abcd/00ff00ff  (2.5 s, 3 in "
                   "progress)\n") +
           kCounters},
      {"the warm-up under way",
       [] {
         OverlaySnapshot s = Idle();
         s.warmupTotal = 40;
         s.warmupDone = 17;
         return s;
       },
       std::string("Shader compiler\nIdle\n") + kCounters + "Warm-up    17 / 40 pipelines\n"},
      {"a warm-up past its total shows the total twice, and alone shows nothing",
       [] {
         OverlaySnapshot s = Idle();
         s.warmupTotal = 5;
         // Done is cut to the total, giving 5 / 5, and a warm-up that has reached its total is no
         // reason by itself to show the panel.
         s.warmupDone = 7;
         return s;
       },
       std::nullopt},
      {"the same with a job just ended",
       [] {
         OverlaySnapshot s = Idle();
         s.warmupTotal = 5;
         s.warmupDone = 7;
         // The recent job end is what brings the panel up here; the finished warm-up still gets
         // its line.
         s.lastEndMs = s.nowMs - 10;
         return s;
       },
       std::string("Shader compiler\nIdle\n") + kCounters + "Warm-up    5 / 5 pipelines\n"},
      {"all seven lines while the present is held",
       [] {
         OverlaySnapshot s = Idle();
         s.presentHeld = true;
         s.active = 1;
         s.activeAgain = 1;
         s.label = "vs 0123456789abcdef";
         // Seconds are printed with one decimal, so 0.04 appears as 0.0.
         s.activeSeconds = 0.04;
         s.warmupTotal = 3;
         s.warmupDone = 1;
         s.firstBootTotal = 900;
         // One past the total: the line shows 900 / 900, cut in the same way as the warm-up count.
         s.firstBootDone = 901;
         return s;
       },
       std::string("Preparing shaders - please wait\n"
                   "Compiling vs 0123456789abcdef  (0.0 s, 1 in progress)\n") +
           kCounters +
           "This scene  0 pipelines found, 0 done, 0 waiting\n"
           "Warm-up    1 / 3 pipelines\n"
           "First boot 900 / 900 game shaders compiled\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Panel(c.snapshot()), c.panel);
  }
}

TEST(ProgressOverlay, LinesAreCutAt159Characters) {
  OverlaySnapshot s = Idle();
  s.active = 1;
  s.activeAgain = 1;
  s.label = std::string(300, 'x');
  const std::string text = OverlayText(s);
  // The label is on the second line, after the heading. Its length is the distance from here to
  // the next line end, so the line end itself is not counted.
  const size_t second = text.find('\n') + 1;
  const std::string line = text.substr(second, text.find('\n', second) - second);
  // "Compiling " takes 10 of the 159 characters, which leaves room for at most 149 of the label's
  // 300.
  EXPECT_EQ(line.size(), 159u);
  EXPECT_EQ(line.substr(0, 12), "Compiling xx");
}

// The upload space the tests hand out: a buffer that is never read by a GPU, and whether there is
// space this time.
struct TestUpload {
  movratest::CountingResource buffer;
  // 322560 bytes hold 140 rows of 2304 bytes; the extra 4096 leave room for the offset the image
  // starts at. The 0xCD fill matches neither the panel's nor the frame's colour, so a pixel that
  // was not written shows up in the checks.
  std::vector<uint8_t> bytes = std::vector<uint8_t>(322560 + 4096, 0xCD);
  bool full = false;
  uint64_t calls = 0;
};

// Made on first use and never deleted, so the buffer and its bytes stay valid until the process
// ends. Both render tests use this one object.
TestUpload& Upload() {
  static TestUpload* upload = new TestUpload;
  return *upload;
}

// A multiple of the 512 bytes asked for, and not zero, so that an image written or copied without
// its offset would be noticed.
constexpr uint64_t kUploadOffset = 1024;

// Stands in for the upload ring. It hands out the start of the mapped buffer, not the image's
// place in it, so the overlay has to add the offset itself. A refusal is counted too and leaves
// the three outputs untouched.
bool TestProvider(uint64_t bytes, uint64_t alignment, ID3D12Resource** buffer, uint64_t* offset,
                  void** mapped) {
  TestUpload& upload = Upload();
  ++upload.calls;
  // A row of 520 pixels takes 2080 bytes, rounded up to 2304 for D3D12's 256-byte row pitch; 2304
  // * 140 = 322560. The 512 is D3D12's alignment for texture data placed in a buffer.
  EXPECT_EQ(bytes, 322560u);
  EXPECT_EQ(alignment, 512u);
  if (upload.full) return false;
  *buffer = &upload.buffer;
  *offset = kUploadOffset;
  *mapped = upload.bytes.data();
  return true;
}

// The RGBA pixel (x, y) of the image last uploaded.
uint32_t UploadedPixel(uint32_t x, uint32_t y) {
  const uint8_t* p = Upload().bytes.data() + kUploadOffset + size_t{y} * 2304 + size_t{x} * 4;
  // The red byte goes to the top, so a pixel compares directly with a constant written as
  // 0xRRGGBBAA whatever the machine's byte order.
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Whether any pixel of text line `line` (from 0) differs from the panel's colour.
bool LineHasText(uint32_t line) {
  const uint32_t top = 8 + 22 * line;
  for (uint32_t y = top; y < top + 19 && y < 138; ++y)
    for (uint32_t x = 12; x < 518; ++x)
      if (UploadedPixel(x, y) != 0x0E1016FFu) return true;
  return false;
}

// One process-wide texture serves the whole run, so the cases follow each other as the frames of
// a run do.
TEST(ProgressOverlay, RendersOnChangeAtMostEvery200MsUnlessForced) {
  movratest::FakeClock clock;
  movratest::CallLog calls;
  movratest::MockCommandList list(calls, "list");
  static movratest::CountingResource texture;  // the overlay keeps it for the process
  movratest::ForwardingDevice device(nullptr);
  uint32_t creations = 0;
  bool refuse = true;
  device.createCommittedResource = [&](const D3D12_RESOURCE_DESC& desc,
                                       D3D12_RESOURCE_STATES state, const D3D12_CLEAR_VALUE*,
                                       REFIID, void** out) -> HRESULT {
    ++creations;
    EXPECT_EQ(desc.Width, 520u);
    EXPECT_EQ(desc.Height, 140u);
    EXPECT_EQ(desc.Format, DXGI_FORMAT_R8G8B8A8_UNORM);
    EXPECT_EQ(state, D3D12_RESOURCE_STATE_COPY_DEST);
    if (refuse) return E_OUTOFMEMORY;
    // The caller of CreateCommittedResource receives a reference of its own, so one is added for
    // the overlay.
    texture.AddRef();
    *out = static_cast<ID3D12Resource*>(&texture);
    return S_OK;
  };
  RendererState().device = &device;
  const std::string tex = movratest::Text("%llx", movratest::P(&texture));
  const std::string buf = movratest::Text("%llx", movratest::P(&Upload().buffer));
  const std::string copy = "list CopyTextureRegion dst=" + tex + "/0/0 0 0 0 src=" + buf +
                           "/1/1024/2304 box=none";
  // 400 is the copy-destination state and 800 the copy-source state, in hex. The texture is
  // created as a destination, so the first image needs no barrier before its copy; each later one
  // does.
  const std::string toSource = "list ResourceBarrier 1 [T " + tex + " 0 400->800]";
  const std::string toDest = "list ResourceBarrier 1 [T " + tex + " 0 800->400]";

  // Nothing to show: no texture is made.
  EXPECT_EQ(RenderProgressOverlay(&list, TestProvider, 0), nullptr);
  EXPECT_EQ(creations, 0u);
  WarmupHeldPresent() = true;

  // The texture cannot be made: nothing now, another try next time.
  EXPECT_EQ(RenderProgressOverlay(&list, TestProvider, 0), nullptr);
  EXPECT_EQ(creations, 1u);
  refuse = false;
  // The clock has not moved and the call is not forced, so a failed creation does not start the
  // 200 ms wait.
  EXPECT_EQ(RenderProgressOverlay(&list, TestProvider, 0), &texture);
  EXPECT_EQ(creations, 2u);
  EXPECT_EQ(calls.Lines(), (std::vector<std::string>{copy, toSource}));
  // Layout, not glyphs: a 2-pixel orange frame, the dark panel, text on the five lines of a held
  // present only.
  EXPECT_EQ(UploadedPixel(0, 0), 0xFF8C00FFu);
  EXPECT_EQ(UploadedPixel(1, 70), 0xFF8C00FFu);
  EXPECT_EQ(UploadedPixel(519, 139), 0xFF8C00FFu);
  EXPECT_EQ(UploadedPixel(2, 2), 0x0E1016FFu);
  EXPECT_EQ(UploadedPixel(517, 137), 0x0E1016FFu);
  for (uint32_t line = 0; line < 5; ++line) EXPECT_TRUE(LineHasText(line)) << line;
  EXPECT_FALSE(LineHasText(5));

  // A changed text 100 ms later: the first image again, nothing recorded; forced: at once.
  calls.Clear();
  ShadersCompiled() += 1;
  movratest::FakeClock::Advance(100'000'000);
  EXPECT_EQ(RenderProgressOverlay(&list, TestProvider, 0), &texture);
  EXPECT_TRUE(calls.Lines().empty());
  EXPECT_EQ(RenderProgressOverlay(&list, TestProvider, 1), &texture);
  EXPECT_EQ(calls.Lines(), (std::vector<std::string>{toDest, copy, toSource}));

  // The same text is not rendered again, forced or late.
  calls.Clear();
  movratest::FakeClock::Advance(300'000'000);
  EXPECT_EQ(RenderProgressOverlay(&list, TestProvider, 1), &texture);
  EXPECT_TRUE(calls.Lines().empty());

  // No upload space (a full ring): null now, the last image within 200 ms of it.
  ShadersCompiled() += 1;
  Upload().full = true;
  EXPECT_EQ(RenderProgressOverlay(&list, TestProvider, 1), nullptr);
  // The refusal must come before any barrier is recorded; the texture is still a copy source, as
  // the sequence expected below relies on.
  EXPECT_TRUE(calls.Lines().empty());
  ShadersCompiled() += 1;
  movratest::FakeClock::Advance(10'000'000);
  Upload().full = false;
  const uint64_t asked = Upload().calls;
  movratest::FakeClock::Advance(200'000'000);
  EXPECT_EQ(RenderProgressOverlay(&list, TestProvider, 0), &texture);
  // The text changed twice since the last image, but one request for space and one copy bring it
  // up to date.
  EXPECT_EQ(Upload().calls, asked + 1);
  EXPECT_EQ(calls.Lines(), (std::vector<std::string>{toDest, copy, toSource}));

  // MOVRA_NO_OVERLAY turns it off at once.
  SetSwitch("MOVRA_NO_OVERLAY", true);
  EXPECT_EQ(RenderProgressOverlay(&list, TestProvider, 1), nullptr);
  SetSwitch("MOVRA_NO_OVERLAY", false);
  EXPECT_EQ(RenderProgressOverlay(&list, TestProvider, 1), &texture);
  // One refused creation and one that succeeded: switching the overlay off and on keeps the
  // texture.
  EXPECT_EQ(creations, 2u);
  WarmupHeldPresent() = false;
  // The device is a local of this test, so the renderer must not keep its address.
  RendererState().device = nullptr;
}

// With the upload space full and the text changed, a forced call gives null, while an unforced one
// 100 ms after the last image gives that image, although its text is out of date.
TEST(ProgressOverlay, AFullUploadWithin200MsOfAnImageReturnsThatImage) {
  movratest::FakeClock clock;
  movratest::CallLog calls;
  movratest::MockCommandList list(calls, "list");
  static movratest::CountingResource texture;
  movratest::ForwardingDevice device(nullptr);
  device.createCommittedResource = [&](const D3D12_RESOURCE_DESC&, D3D12_RESOURCE_STATES,
                                       const D3D12_CLEAR_VALUE*, REFIID, void** out) -> HRESULT {
    texture.AddRef();
    *out = static_cast<ID3D12Resource*>(&texture);
    return S_OK;
  };
  RendererState().device = &device;
  WarmupHeldPresent() = true;
  ShadersFromCache() += 5;
  movratest::FakeClock::Advance(1'000'000'000);
  // The texture may be the one an earlier test had made, in which case this test's creation
  // function is not called; later checks therefore compare with what this call returned.
  ID3D12Resource* image = RenderProgressOverlay(&list, TestProvider, 1);
  ASSERT_NE(image, nullptr);
  ShadersFromCache() += 1;
  Upload().full = true;
  movratest::FakeClock::Advance(50'000'000);
  EXPECT_EQ(RenderProgressOverlay(&list, TestProvider, 1), nullptr);
  movratest::FakeClock::Advance(50'000'000);
  EXPECT_EQ(RenderProgressOverlay(&list, TestProvider, 0), image);
  Upload().full = false;
  WarmupHeldPresent() = false;
  RendererState().device = nullptr;
}

}  // namespace
}  // namespace quab2gpu
