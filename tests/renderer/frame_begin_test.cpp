// Frame begin on the real renderer under Wine, with a stand-in frame fence whose completed value
// each case sets: the frame end is played by the case (close the list, give the slot the next
// fence value, move to the next slot).
#include "renderer/frame_begin.h"

#include <gtest/gtest.h>

#include <wrl/client.h>

#include <cstdio>
#include <string>
#include <thread>

#include "command_processor/draw_context.h"
#include "command_processor/live_mailboxes.h"
#include "common/config.h"
#include "edram/blit_pipelines.h"
#include "renderer/command_recorder.h"
#include "renderer/frame_counters.h"
#include "renderer/frame_slot.h"
#include "renderer/renderer.h"
#include "renderer/renderer_globals.h"
#include "support/child_process.h"
#include "support/fake_fence.h"
#include "support/log_text.h"
#include "uploads/upload_ring.h"

namespace {

using Microsoft::WRL::ComPtr;
using movratest::ChildResult;
using movratest::CountingUnknown;
using movratest::FakeFence;
using movratest::Lines;
using movratest::MessagesWithPrefix;
using movratest::RunChild;

// The renderer started, with the stand-in as its frame fence.
FakeFence& StartWithFakeFence() {
  static FakeFence* fence = new FakeFence;  // the renderer keeps it to the end
  quab2gpu::InitRenderer();
  quab2gpu::RendererState().frameFence = fence;
  return *fence;
}

// What the frame end does once the frame's list is closed and executed.
void EndFrame() {
  quab2gpu::MainRecorder().DirectList()->Close();
  quab2gpu::FrameSlot& slot = quab2gpu::CurrentFrameSlot();
  slot.fenceValue = quab2gpu::RendererGlobalValues().nextFenceValue.fetch_add(1);
  quab2gpu::AdvanceFrameSlot();
  quab2gpu::ClearFrameOpen();
}

bool CacheAtReset(const quab2gpu::CachedDrawState& cache) {
  return cache.viewport[0] == -1.0f && cache.scissor[0] == -1 && cache.pipeline == nullptr &&
         cache.topology == 0;
}

// Fourteen frames with the GPU three frames behind: one line a frame.
MOVRA_CHILD(frame_stream) {
  FakeFence& fence = StartWithFakeFence();
  quab2gpu::DrawContext context;
  CountingUnknown retired;
  for (uint32_t frame = 0; frame < 14; ++frame) {
    fence.Complete(frame >= 3 ? frame - 2 : 0);  // frames up to frame - 3 are done
    quab2gpu::BeginFrame(context);
    const uint32_t index = quab2gpu::FrameIndex();
    quab2gpu::CachedDrawState& cache = quab2gpu::CurrentDrawCache(context);
    const bool reset = CacheAtReset(cache);
    cache.viewport[0] = 5.0f;  // a draw recorded state
    quab2gpu::BeginFrame(context);
    std::printf("frame %u slot %u index +%u reset %d kept %d releases %u waits %zu\n", frame,
                quab2gpu::CurrentSlotIndex(), quab2gpu::FrameIndex() - index + 1, reset ? 1 : 0,
                context.cache.viewport[0] == 5.0f ? 1 : 0, retired.releases(),
                fence.Armed().size());
    if (frame == 10) {
      quab2gpu::CurrentFrameSlot().deferredReleases.push_back(ComPtr<IUnknown>(&retired));
    }
    EndFrame();
  }
  return 0;
}

// The fourth frame finds its slot's last frame still on the GPU.
MOVRA_CHILD(slot_wait) {
  FakeFence& fence = StartWithFakeFence();
  quab2gpu::DrawContext context;
  for (int frame = 0; frame < 3; ++frame) {
    quab2gpu::BeginFrame(context);
    EndFrame();
  }
  std::printf("before %zu\n", fence.Armed().size());
  std::thread begin([&] { quab2gpu::BeginFrame(context); });
  fence.WaitUntilArmed(1);
  std::printf("armed %llu own event %d open %d\n",
              static_cast<unsigned long long>(fence.Armed()[0]),
              fence.ArmedEvents()[0] == context.fenceWaitEvent ? 1 : 0,
              quab2gpu::FrameOpen() ? 1 : 0);
  fence.Complete(1);
  begin.join();
  std::printf("open %d slot %u\n", quab2gpu::FrameOpen() ? 1 : 0, quab2gpu::CurrentSlotIndex());
  return 0;
}

// Runs a frame begin on another thread, held at its first armed wait past `armedBefore` until
// the case has printed what it sees; then completes `value`.
template <typename Print>
void BeginHeld(FakeFence& fence, quab2gpu::DrawContext& context, uint64_t value, Print print) {
  const size_t armedBefore = fence.Armed().size();
  std::thread begin([&] { quab2gpu::BeginFrame(context); });
  fence.WaitUntilArmed(armedBefore + 1);
  print(fence.Armed().back(),
        fence.ArmedEvents().back() == quab2gpu::RendererState().fenceEvent);
  fence.Complete(value);
  begin.join();
}

MOVRA_CHILD(live_changes) {
  FakeFence& fence = StartWithFakeFence();
  quab2gpu::Config& config = quab2gpu::GetConfig();
  quab2gpu::RendererObjects& objects = quab2gpu::RendererState();
  quab2gpu::DrawContext context;
  quab2gpu::BeginFrame(context);
  EndFrame();  // value 1 is in flight

  quab2gpu::PostOutputSize(1600, 900);
  BeginHeld(fence, context, 1, [&](uint64_t armed, bool idleEvent) {
    std::printf("size held on %llu idle event %d config %ux%u open %d\n",
                static_cast<unsigned long long>(armed), idleEvent ? 1 : 0, config.outputWidth,
                config.outputHeight, quab2gpu::FrameOpen() ? 1 : 0);
  });
  std::printf("size config %ux%u cached %ux%u readback %llu\n", config.outputWidth,
              config.outputHeight, quab2gpu::OutputWidth(), quab2gpu::OutputHeight(),
              static_cast<unsigned long long>(ResourceDesc(objects.outputReadback.Get()).Width));
  EndFrame();  // value 2

  quab2gpu::PostOutputSize(1600, 900);
  quab2gpu::BeginFrame(context);
  std::printf("same size waits %zu\n", fence.Armed().size());
  EndFrame();  // value 3

  quab2gpu::PostAntiAliasing(1);
  quab2gpu::BeginFrame(context);
  std::printf("aa 1 waits %zu samples %u count %u\n", fence.Armed().size(), config.msaaSamples,
              quab2gpu::AntiAliasingLevel());
  EndFrame();  // value 4

  fence.Complete(3);  // frame 3's value 4 is still in flight
  const uint32_t supported = quab2gpu::SupportedSampleCount(4);
  const uint32_t generation = quab2gpu::PipelineGeneration();
  quab2gpu::PostAntiAliasing(4);
  if (supported == 1) {
    quab2gpu::BeginFrame(context);
  } else {
    BeginHeld(fence, context, 4, [&](uint64_t armed, bool idleEvent) {
      std::printf("aa held on %llu idle event %d count %u generation +%u\n",
                  static_cast<unsigned long long>(armed), idleEvent ? 1 : 0,
                  quab2gpu::AntiAliasingLevel(), quab2gpu::PipelineGeneration() - generation);
    });
  }
  std::printf("aa 4 supported %u samples %u count %u generation +%u\n", supported,
              config.msaaSamples, quab2gpu::AntiAliasingLevel(),
              quab2gpu::PipelineGeneration() - generation);
  EndFrame();

  config.upscaler = quab2gpu::kUpscalerDlss;  // a temporal upscaler keeps anti-aliasing off
  quab2gpu::PostAntiAliasing(8);
  fence.Complete(5);
  quab2gpu::BeginFrame(context);
  std::printf("aa with upscaler count %u\n", quab2gpu::AntiAliasingLevel());
  return 0;
}

// A full ring asked for 32 MB: each slot grows at its own next begin and keeps its old ring for
// one more turn.
MOVRA_CHILD(ring_growth) {
  FakeFence& fence = StartWithFakeFence();
  quab2gpu::DrawContext context;
  quab2gpu::BeginFrame(context);
  EndFrame();
  quab2gpu::RequestRingSize(32ull << 20);
  for (uint32_t frame = 1; frame < 6; ++frame) {
    fence.Complete(frame);
    quab2gpu::BeginFrame(context);
    const quab2gpu::FrameSlot& slot = quab2gpu::CurrentFrameSlot();
    std::printf("frame %u slot %u ring %llu MB mapped %d kept %zu used %llu\n", frame,
                quab2gpu::CurrentSlotIndex(), static_cast<unsigned long long>(slot.ringSize >> 20),
                slot.ringBase != nullptr ? 1 : 0, slot.deferredReleases.size(),
                static_cast<unsigned long long>(slot.ringUsed.load()));
    quab2gpu::RingAlloc(256, 256);
    EndFrame();
  }
  return 0;
}

// The shutdown's wait for the last frames: at once when they are done, a timeout (here of 0 ms)
// while one is not, and the end of a longer wait when the GPU completes the last value.
MOVRA_CHILD(exit_wait) {
  FakeFence& fence = StartWithFakeFence();
  quab2gpu::DrawContext context;
  for (int frame = 0; frame < 2; ++frame) {
    quab2gpu::BeginFrame(context);
    EndFrame();  // values 1 and 2
  }
  fence.Complete(2);
  std::printf("done %d armed %zu\n", quab2gpu::WaitForGpuIdleAtExit(0) ? 1 : 0,
              fence.Armed().size());
  fence.Complete(0);
  quab2gpu::BeginFrame(context);
  EndFrame();  // value 3
  fence.Complete(2);
  const size_t armed = fence.Armed().size();
  const bool behind = quab2gpu::WaitForGpuIdleAtExit(0);
  std::printf("behind %d armed %llu\n", behind ? 1 : 0,
              static_cast<unsigned long long>(fence.Armed().back()));
  bool idle = false;
  std::thread wait([&] { idle = quab2gpu::WaitForGpuIdleAtExit(60000); });
  fence.WaitUntilArmed(armed + 2);
  fence.Complete(3);
  wait.join();
  std::printf("completed %d\n", idle ? 1 : 0);
  return 0;
}

class FrameBegin : public ::testing::Test {
 protected:
  static ChildResult Run(const char* child) {
    return RunChild(child, {},
                    {{"MOVRA_LEAN_FETCH", std::nullopt},
                     {"MOVRA_NO_RENDER", std::nullopt},
                     {"MOVRA_PERF", std::nullopt},
                     {"MOVRA_TEMPORAL_MSAA", std::nullopt},
                     {"MOVRA_RING_MB", "16"},
                     {"MOVRA_HEADLESS", "1"}});
  }
  static bool Has(const ChildResult& result, const std::string& line) {
    return result.out.find(line + "\n") != std::string::npos;
  }
};

TEST_F(FrameBegin, ThreeFramesInFlightNeverWaitPastTheSlotsFence) {
  const ChildResult result = Run("frame_stream");
  ASSERT_EQ(result.exitCode, 0) << result.err;
  for (uint32_t frame = 0; frame < 14; ++frame) {
    // The stand-in retired in frame 10 (slot 1) is released when frame 13 begins.
    const std::string line = movratest::Text(
        "frame %u slot %u index +1 reset 1 kept 1 releases %u waits 0", frame, frame % 3,
        frame >= 13 ? 1u : 0u);
    EXPECT_TRUE(Has(result, line)) << line << "\n" << result.out;
  }
  const std::vector<std::string> begins =
      MessagesWithPrefix(Lines(result.err), "renderer: frame ");
  ASSERT_EQ(begins.size(), 10u) << result.err;
  EXPECT_EQ(begins[0], "renderer: frame 0 begins on slot 0 (fence 0, completed 0, 0 releases)");
  EXPECT_EQ(begins[3], "renderer: frame 3 begins on slot 0 (fence 1, completed 1, 0 releases)");
  EXPECT_EQ(begins[9], "renderer: frame 9 begins on slot 0 (fence 7, completed 7, 0 releases)");
}

TEST_F(FrameBegin, SlotStillOnTheGpuIsWaitedForOnTheThreadsOwnEvent) {
  const ChildResult result = Run("slot_wait");
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_TRUE(Has(result, "before 0")) << result.out;
  EXPECT_TRUE(Has(result, "armed 1 own event 1 open 0")) << result.out;
  EXPECT_TRUE(Has(result, "open 1 slot 0")) << result.out;
}

TEST_F(FrameBegin, LiveChangesWaitForTheIdleGpuFirst) {
  const ChildResult result = Run("live_changes");
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // Nothing of the new size is applied while the GPU still runs value 1.
  EXPECT_TRUE(Has(result, "size held on 1 idle event 1 config 1280x720 open 0")) << result.out;
  unsigned width = 0, height = 0, cachedWidth = 0, cachedHeight = 0;
  unsigned long long readback = 0;
  const size_t at = result.out.find("size config ");
  ASSERT_NE(at, std::string::npos) << result.out;
  ASSERT_EQ(std::sscanf(result.out.c_str() + at, "size config %ux%u cached %ux%u readback %llu",
                        &width, &height, &cachedWidth, &cachedHeight, &readback),
            5);
  EXPECT_EQ(width, 1600u);
  EXPECT_EQ(height, 900u);
  EXPECT_EQ(readback, quab2gpu::ReadbackSize(cachedWidth, cachedHeight));
  EXPECT_EQ(MessagesWithPrefix(Lines(result.err), "renderer: output"),
            std::vector<std::string>{
                movratest::Text("renderer: output %ux%u (live)", cachedWidth, cachedHeight)});
  // The same size again and the anti-aliasing level already in use change nothing.
  EXPECT_TRUE(Has(result, "same size waits 1")) << result.out;
  EXPECT_TRUE(Has(result, "aa 1 waits 1 samples 1 count 1")) << result.out;

  unsigned supported = 0;
  const size_t aa = result.out.find("aa 4 supported ");
  ASSERT_NE(aa, std::string::npos) << result.out;
  ASSERT_EQ(std::sscanf(result.out.c_str() + aa, "aa 4 supported %u", &supported), 1);
  std::vector<std::string> aaLines;  // the live changes, not the start-up's level
  for (const std::string& line : MessagesWithPrefix(Lines(result.err), "renderer: anti-aliasing"))
    if (line.ends_with("(live)")) aaLines.push_back(line);
  if (supported == 1) {
    EXPECT_TRUE(Has(result, "aa 4 supported 1 samples 4 count 1 generation +0")) << result.out;
    EXPECT_TRUE(aaLines.empty()) << result.err;
  } else {
    EXPECT_TRUE(Has(result, "aa held on 4 idle event 1 count 1 generation +0")) << result.out;
    EXPECT_TRUE(Has(result, movratest::Text("aa 4 supported %u samples 4 count %u generation +1",
                                            supported, supported)))
        << result.out;
    // The upscaler's case goes back to one sample.
    EXPECT_EQ(aaLines, (std::vector<std::string>{
                           movratest::Text("renderer: anti-aliasing %ux (live)", supported),
                           "renderer: anti-aliasing 1x (live)"}));
  }
  EXPECT_TRUE(Has(result, "aa with upscaler count 1")) << result.out;
}

TEST_F(FrameBegin, GrownRingReachesEachSlotAtItsNextBegin) {
  const ChildResult result = Run("ring_growth");
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const char* lines[] = {
      "frame 1 slot 1 ring 32 MB mapped 1 kept 1 used 0",
      "frame 2 slot 2 ring 32 MB mapped 1 kept 1 used 0",
      "frame 3 slot 0 ring 32 MB mapped 1 kept 1 used 0",
      "frame 4 slot 1 ring 32 MB mapped 1 kept 0 used 0",  // the old ring went at this begin
      "frame 5 slot 2 ring 32 MB mapped 1 kept 0 used 0",
  };
  for (const char* line : lines) EXPECT_TRUE(Has(result, line)) << line << "\n" << result.out;
  EXPECT_EQ(MessagesWithPrefix(Lines(result.err), "renderer: upload ring grown"),
            std::vector<std::string>(3, "renderer: upload ring grown to 32 MB"));
}

TEST_F(FrameBegin, ShutdownWaitsForTheLastFramesAtMostItsTime) {
  const ChildResult result = Run("exit_wait");
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_TRUE(Has(result, "done 1 armed 0")) << result.out;
  EXPECT_TRUE(Has(result, "behind 0 armed 3")) << result.out;
  EXPECT_TRUE(Has(result, "completed 1")) << result.out;
}

}  // namespace
