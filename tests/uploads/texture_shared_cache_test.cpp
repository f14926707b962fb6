// The 2D texture upload's shared cache, in a process configured with draw workers
// (MOVRA_DRAW_WORKERS, set before anything reads it): a thread that records a draw piece finds
// a texture another thread uploaded in the frame without taking TextureLock, a thread of the
// main list does not look there, and drawing threads uploading and looking up the same fetches
// at once get one texture per fetch, uploaded once. Each drawing thread records into an
// immediate recorder over a stand-in list of its own; the textures are made on Wine's device
// and the frame's ring is plain memory.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "command_processor/draw_context.h"
#include "command_processor/texture_fetch_registers.h"
#include "common/guest_memory.h"
#include "presenter/device.h"
#include "renderer/command_recorder.h"
#include "renderer/frame_counters.h"
#include "renderer/frame_slot.h"
#include "renderer/renderer.h"
#include "support/mock_command_list.h"
#include "support/physical_view.h"
#include "support/texture_fetches.h"
#include "uploads/texture_upload_2d.h"
#include "uploads/texture_uploads.h"
#include "xenos/texture_format.h"

namespace {

using movratest::PhysicalView;
using quab2gpu::TextureFetch;

// Draw workers configured, as the set-up writes it for parallel pieces; before main, so before
// the upload reads it.
[[maybe_unused]] const bool kDrawWorkers = [] {
  _putenv_s("MOVRA_DRAW_WORKERS", "4");
  return true;
}();

constexpr size_t kRingBytes = 4u << 20;

void FillPattern(uint32_t address, size_t bytes, uint32_t seed) {
  uint8_t* p = PhysicalView() + address;
  for (size_t i = 0; i < bytes; ++i)
    p[i] = static_cast<uint8_t>((i * 29 + seed * 7 + (i >> 6)) & 0xFF);
}

// A drawing thread's recording target: an immediate recorder over a stand-in list whose calls
// land in `log`, the recording state that names it (a draw piece's when `piece`), and the
// thread's context. Used on one thread.
struct DrawingThread {
  movratest::CallLog log;
  movratest::MockCommandList list{log, "list"};
  quab2gpu::CommandRecorder recorder;
  quab2gpu::RecordingState state;
  quab2gpu::DrawContext context;

  explicit DrawingThread(bool piece) {
    quab2gpu::CommandRecorder::Init(&recorder, &list, true);
    state.recorder = &recorder;
    state.inPiece = piece;
    state.keepSurfaceState = piece;
    context.recordingState = &state;
  }

  ID3D12Resource* Upload(const TextureFetch& fetch, uint32_t& format, uint8_t& native) {
    format = 0;
    native = 0xFF;
    context.textureFailure[0] = 0;
    return quab2gpu::Upload2DTexture(context, fetch, format, native);
  }

  size_t Copies() {
    size_t n = 0;
    for (const std::string& line : log.Lines())
      n += line.find("CopyTextureRegion") != std::string::npos;
    return n;
  }
};

class SharedTextureCache : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    quab2gpu::RendererState().device = quab2gpu::GetDevice();
    static std::vector<uint8_t>* ring = new std::vector<uint8_t>(kRingBytes);
    quab2gpu::FrameSlot& slot = quab2gpu::CurrentFrameSlot();
    slot.ringBase = ring->data();
    slot.ringSize = kRingBytes;
    slot.ringUsed.store(0);
    if (PhysicalView() != nullptr) quab2gpu::SetGuestBase(movratest::PhysicalViewGuestBase());
  }

  void SetUp() override {
    ASSERT_NE(PhysicalView(), nullptr);
    ASSERT_NE(quab2gpu::RendererState().device, nullptr);
    ASSERT_STREQ(std::getenv("MOVRA_DRAW_WORKERS"), "4");
  }

  // A frame of its own for the caches and the change check, with an empty ring.
  static void NextFrame() {
    quab2gpu::AdvanceFrameCounter();
    quab2gpu::CurrentFrameSlot().ringUsed.store(0);
  }
};

// What one upload call on a thread of its own gave and cost.
struct Call {
  ID3D12Resource* texture = nullptr;
  uint32_t format = 0;
  uint8_t native = 0;
  uint64_t locked = 0;  // TextureLock taken, by this call alone (no other thread uploads)
  size_t calls = 0;     // calls recorded into the thread's own list
  size_t copies = 0;
  std::string failure;
};

Call OnNewThread(bool piece, const TextureFetch& fetch) {
  Call out;
  std::thread([&] {
    DrawingThread thread(piece);
    const uint64_t locked = quab2gpu::Texture2DLockedCalls();
    out.texture = thread.Upload(fetch, out.format, out.native);
    out.locked = quab2gpu::Texture2DLockedCalls() - locked;
    out.calls = thread.log.Size();
    out.copies = thread.Copies();
    out.failure = thread.context.textureFailure;
  }).join();
  return out;
}

// A piece thread takes the texture another thread uploaded in the frame from the shared cache,
// without TextureLock and without recording anything; a thread of the main list takes the lock
// and reuses the entry. The shared cache holds only the frame's answers: in the next frame a
// piece takes the lock and checks, and a piece that uploads a change records the copy into its
// own list, where the next piece finds the texture again without the lock.
TEST_F(SharedTextureCache, APieceFindsATextureAnotherThreadUploadedWithoutTheLock) {
  const TextureFetch fetch = movratest::TiledFetch2D(0x00300000, quab2gpu::kFormat8888, 4, 4);
  FillPattern(0x00300000, 0x2000, 1);
  NextFrame();
  DrawingThread main(false);
  uint32_t format;
  uint8_t native;
  ID3D12Resource* uploaded = main.Upload(fetch, format, native);
  ASSERT_NE(uploaded, nullptr) << main.context.textureFailure;
  EXPECT_EQ(main.Copies(), 1u);
  const uint64_t uploads = quab2gpu::Texture2DUploads();

  const Call piece = OnNewThread(true, fetch);
  EXPECT_EQ(piece.texture, uploaded) << piece.failure;
  EXPECT_EQ(piece.format, 28u);
  EXPECT_EQ(piece.native, 0u);
  EXPECT_EQ(piece.locked, 0u);
  EXPECT_EQ(piece.calls, 0u);
  const Call other = OnNewThread(false, fetch);
  EXPECT_EQ(other.texture, uploaded);
  EXPECT_EQ(other.locked, 1u);
  EXPECT_EQ(other.calls, 0u);
  EXPECT_EQ(quab2gpu::Texture2DUploads(), uploads);

  NextFrame();
  const Call nextFrame = OnNewThread(true, fetch);
  EXPECT_EQ(nextFrame.texture, uploaded);
  EXPECT_EQ(nextFrame.locked, 1u);
  EXPECT_EQ(nextFrame.calls, 0u);
  EXPECT_EQ(quab2gpu::Texture2DUploads(), uploads);

  PhysicalView()[0x00300000] ^= 0x21;
  NextFrame();
  const size_t mainCalls = main.log.Size();
  const Call changed = OnNewThread(true, fetch);
  EXPECT_EQ(changed.texture, uploaded) << changed.failure;
  EXPECT_EQ(changed.locked, 1u);
  EXPECT_EQ(changed.copies, 1u);
  EXPECT_EQ(quab2gpu::Texture2DUploads(), uploads + 1);
  EXPECT_EQ(main.log.Size(), mainCalls);
  const Call after = OnNewThread(true, fetch);
  EXPECT_EQ(after.texture, uploaded);
  EXPECT_EQ(after.locked, 0u);
  EXPECT_EQ(after.calls, 0u);
}

// Six drawing threads, every other one a piece, call for the same four fetches in shuffled
// orders, many times a frame, over five frames in which one texture changes once. Each thread
// gets for a fetch the one texture every other thread gets, in the fetch's format; each
// texture is uploaded once when it is new and once after its change, with one copy recorded on
// whichever thread uploaded it.
TEST_F(SharedTextureCache, ThreadsAtOnceGetOneTexturePerFetchUploadedOnce) {
  constexpr int kThreads = 6;
  constexpr int kCallsPerFetch = 12;
  constexpr int kFrames = 5;
  constexpr int kChangeFrame = 2;
  struct Texture {
    uint32_t address;
    uint32_t format;
    uint32_t width, height;
    uint32_t dxgiFormat;
  };
  const Texture textures[] = {
      {0x00400000, quab2gpu::kFormat8888, 4, 4, 28},
      {0x00410000, quab2gpu::kFormat8888, 16, 16, 28},
      {0x00420000, quab2gpu::kFormatDxt1, 32, 32, DXGI_FORMAT_BC1_UNORM},
      {0x00430000, quab2gpu::kFormat565, 8, 8, 28},
  };
  constexpr int kFetches = static_cast<int>(std::size(textures));
  constexpr int kChanged = 1;
  std::vector<TextureFetch> fetches;
  for (const Texture& t : textures) {
    FillPattern(t.address, 0x4000, t.address >> 16);
    fetches.push_back(movratest::TiledFetch2D(t.address, t.format, t.width, t.height));
  }

  // One frame's answers of each thread.
  struct Answer {
    ID3D12Resource* texture[kFetches] = {};
    uint32_t format[kFetches] = {};
    uint8_t native[kFetches] = {};
    int inconsistent = 0;  // calls whose answer differed from the thread's first of the frame
    int failed = 0;
    std::string failure;
  };
  Answer answers[kThreads];
  size_t copies[kThreads] = {};

  // The frame gate: the test thread opens frame `open`, each drawing thread does its calls and
  // counts itself done.
  std::mutex lock;
  std::condition_variable wake;
  int open = -1;
  int done = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      DrawingThread thread(t % 2 == 0);
      uint32_t order[kFetches];
      for (int k = 0; k < kFetches; ++k) order[k] = static_cast<uint32_t>(k);
      uint32_t mix = 0x9E3779B9u * static_cast<uint32_t>(t + 1);
      for (int frame = 0; frame < kFrames; ++frame) {
        {
          std::unique_lock<std::mutex> hold(lock);
          wake.wait(hold, [&] { return open >= frame; });
        }
        Answer& answer = answers[t];
        answer = Answer{};
        for (int round = 0; round < kCallsPerFetch; ++round) {
          for (int k = kFetches - 1; k > 0; --k) {
            mix = mix * 1664525u + 1013904223u;
            std::swap(order[k], order[(mix >> 16) % static_cast<uint32_t>(k + 1)]);
          }
          for (uint32_t k : order) {
            uint32_t format;
            uint8_t native;
            ID3D12Resource* texture = thread.Upload(fetches[k], format, native);
            if (texture == nullptr) {
              ++answer.failed;
              answer.failure = thread.context.textureFailure;
            } else if (answer.texture[k] == nullptr) {
              answer.texture[k] = texture;
              answer.format[k] = format;
              answer.native[k] = native;
            } else if (texture != answer.texture[k] || format != answer.format[k] ||
                       native != answer.native[k]) {
              ++answer.inconsistent;
            }
          }
        }
        copies[t] = thread.Copies();
        std::lock_guard<std::mutex> hold(lock);
        ++done;
        wake.notify_all();
      }
    });

  ID3D12Resource* first[kFetches] = {};
  size_t copiesBefore = 0;
  for (int frame = 0; frame < kFrames; ++frame) {
    SCOPED_TRACE("frame " + std::to_string(frame));
    NextFrame();
    if (frame == kChangeFrame) PhysicalView()[textures[kChanged].address] ^= 0x3C;
    const uint64_t uploads = quab2gpu::Texture2DUploads();
    {
      std::lock_guard<std::mutex> hold(lock);
      done = 0;
      open = frame;
    }
    wake.notify_all();
    {
      std::unique_lock<std::mutex> hold(lock);
      wake.wait(hold, [&] { return done == kThreads; });
    }
    const uint64_t expected = frame == 0 ? kFetches : frame == kChangeFrame ? 1 : 0;
    EXPECT_EQ(quab2gpu::Texture2DUploads() - uploads, expected);
    size_t copiesNow = 0;
    for (int t = 0; t < kThreads; ++t) copiesNow += copies[t];
    EXPECT_EQ(copiesNow - copiesBefore, expected);
    copiesBefore = copiesNow;
    for (int t = 0; t < kThreads; ++t) {
      SCOPED_TRACE("thread " + std::to_string(t));
      EXPECT_EQ(answers[t].failed, 0) << answers[t].failure;
      EXPECT_EQ(answers[t].inconsistent, 0);
      for (int k = 0; k < kFetches; ++k) {
        if (first[k] == nullptr) first[k] = answers[t].texture[k];
        EXPECT_EQ(answers[t].texture[k], first[k]) << "fetch " << k;
        EXPECT_EQ(answers[t].format[k], textures[k].dxgiFormat) << "fetch " << k;
        EXPECT_EQ(answers[t].native[k], textures[k].dxgiFormat == 28 ? 0u : 1u) << "fetch " << k;
      }
    }
  }
  for (std::thread& thread : threads) thread.join();
  for (int k = 0; k < kFetches; ++k) {
    quab2gpu::Texture2DEntryView entry;
    ASSERT_TRUE(quab2gpu::FindTexture2DEntry(
        quab2gpu::TextureKey2D(fetches[k], quab2gpu::FoldTextureFormat(fetches[k].format())),
        entry));
    EXPECT_EQ(entry.changeCount, k == kChanged ? 1u : 0u) << "fetch " << k;
    EXPECT_EQ(entry.unchangedChecks, k == kChanged ? kFrames - 1u - kChangeFrame : kFrames - 1u)
        << "fetch " << k;
    EXPECT_EQ(entry.checkedFrame, quab2gpu::FrameCounter());
  }
}

}  // namespace
