#include "command_processor/draw_front.h"

#include <atomic>
#include <compare>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "common/log.h"
#include "command_processor/renderer_entries.h"
#include "xenos/texture_fetch.h"
#include "xenos/texture_format.h"
#include "command_processor/texture_census.h"
#include "command_processor/texture_fetch_registers.h"

namespace quab2gpu {
namespace {

constexpr uint32_t kSmallestRecordedSideMinusOne = 15;  // 16 × 16 texels and up
constexpr uint64_t kFrameLogInterval = 600;

// Census order and identity: two bindings of one image (same base, format family and size) are
// one texture to the viewer, whatever their sampling words say.
struct CensusKey {
  uint32_t base;
  uint32_t format;
  uint32_t width;
  uint32_t height;
  auto operator<=>(const CensusKey&) const = default;
};

CensusKey KeyOf(const BoundTexture& texture) {
  return CensusKey{texture.baseAddress(), FoldTextureFormat(texture.format()),
                   texture.widthMinusOne() + 1, texture.heightMinusOne() + 1};
}

bool Recordable(const BoundTexture& texture) {
  return texture.fetchType() == kFetchConstantTexture && texture.dimension() == kTexture2D &&
         IsDecodableFormat(FoldTextureFormat(texture.format())) &&
         texture.widthMinusOne() >= kSmallestRecordedSideMinusOne &&
         texture.heightMinusOne() >= kSmallestRecordedSideMinusOne;
}

struct TextureViewState {
  // Any value but the empty one turns the viewer on, "0" too.
  const bool on = [] {
    const char* value = std::getenv("MOVRA_TEXVIEW");
    return value != nullptr && *value != '\0';
  }();

  // Piece workers record concurrently; a lock per draw is cheap next to 32 register reads in a
  // debugging mode.
  std::mutex censusLock;
  std::map<CensusKey, BoundTexture> census;

  std::mutex handOverLock;
  std::condition_variable handedOver;
  std::vector<BoundTexture> list;
  bool listReady = false;
  uint32_t takersWaiting = 0;

  std::once_flag viewerStarted;
};

// Never destroyed: the viewer thread waits on the hand-over while the process exits.
TextureViewState& View() {
  static TextureViewState* state = new TextureViewState;
  return *state;
}

// Built while the plug-in loads, so the mode is the one the launch chose, not the environment
// of the first draw.
[[maybe_unused]] const bool kViewBuiltAtLoad = (View(), true);

struct FrontCounts {
  std::atomic<uint32_t> draws{0};  // of the current frame, from every drawing thread
};

FrontCounts& Counts() {
  static FrontCounts counts;
  return counts;
}

void RecordBoundTextures(const DrawContext& context, TextureViewState& view) {
  BoundTexture found[kTextureFetchSlots];
  uint32_t count = 0;
  for (uint32_t slot = 0; slot < kTextureFetchSlots; ++slot) {
    ReadTextureFetch(context, found[count], slot);
    if (Recordable(found[count])) ++count;
  }
  if (count == 0) return;
  std::lock_guard<std::mutex> hold(view.censusLock);
  // try_emplace keeps the frame's first record of a key.
  for (uint32_t i = 0; i < count; ++i) view.census.try_emplace(KeyOf(found[i]), found[i]);
}

}  // namespace

bool TextureViewMode() { return View().on; }

void DrawFront(DrawContext& context, uint32_t initiator, uint32_t indexBase, uint32_t indexSize) {
  Counts().draws.fetch_add(1, std::memory_order_relaxed);
  TextureViewState& view = View();
  if (!view.on) {
    Renderer().draw(context, initiator, indexBase, indexSize);
    return;
  }
  RecordBoundTextures(context, view);
}

void FrameEndFront(DrawContext& context, uint64_t frame, uint32_t frontBuffer) {
  TextureViewState& view = View();
  if (!view.on) {
    Renderer().swapFrame(context, frame, frontBuffer);
    Counts().draws.store(0, std::memory_order_relaxed);
    return;
  }
  std::call_once(view.viewerStarted, StartTextureViewer);

  std::vector<BoundTexture> frameTextures;
  {
    std::lock_guard<std::mutex> hold(view.censusLock);
    frameTextures.reserve(view.census.size());
    for (const auto& entry : view.census) frameTextures.push_back(entry.second);
    view.census.clear();
  }
  const size_t bound = frameTextures.size();
  {
    std::lock_guard<std::mutex> hold(view.handOverLock);
    view.list.swap(frameTextures);
    view.listReady = true;
  }
  view.handedOver.notify_all();

  const uint32_t draws = Counts().draws.exchange(0, std::memory_order_relaxed);
  if (frame % kFrameLogInterval == 0)
    LogPrintf("gpu: frame %llu: %u draws, %zu textures bound",
              static_cast<unsigned long long>(frame), draws, bound);
  // No SwapFrame: the renderer neither ends frames nor presents, so the screen is the viewer's.
}

std::vector<BoundTexture> TakeFrameTextures() {
  TextureViewState& view = View();
  std::vector<BoundTexture> taken;
  std::unique_lock<std::mutex> hold(view.handOverLock);
  ++view.takersWaiting;
  view.handedOver.notify_all();  // for WaitTextureHandOverIdle
  view.handedOver.wait(hold, [&] { return view.listReady; });
  --view.takersWaiting;
  taken.swap(view.list);
  view.listReady = false;
  return taken;
}

void WaitTextureHandOverIdle() {
  TextureViewState& view = View();
  std::unique_lock<std::mutex> hold(view.handOverLock);
  view.handedOver.wait(hold, [&] { return view.takersWaiting > 0 && !view.listReady; });
}

uint32_t TextureTakersWaiting() {
  TextureViewState& view = View();
  std::lock_guard<std::mutex> hold(view.handOverLock);
  return view.takersWaiting;
}

}  // namespace quab2gpu
