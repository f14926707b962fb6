// The game's UI frame, recorded instead of drawn: OverlayDrawer is the drawer the game draws its
// UI with, the three exports below are how the game reaches it, and the latest published
// Recording is what the presenting thread replays over the picture (game/overlay.h).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "jov/jovruntime.h"

struct ID3D12Resource;

namespace quab2gpu {

// One UI texture, shared by the game's OverlayTexture and by every recorded draw that uses it.
// Its destructor (the last reference gone, on any thread) hands the GPU copy to the overlay's
// retire list.
struct TextureData {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;  // RGBA rows, top to bottom; freed once uploaded
  ID3D12Resource* resource = nullptr;  // owned reference, set by the presenting thread
  int32_t descriptorSlot = -1;
  ~TextureData();
};

struct RecordedDraw {
  uint32_t indexCount = 0;
  uint32_t firstIndex = 0;
  int32_t baseVertex = 0;
  std::shared_ptr<TextureData> texture;
  uint32_t scissorX = 0;
  uint32_t scissorY = 0;
  uint32_t scissorWidth = 0;
  uint32_t scissorHeight = 0;
};

constexpr uint32_t kOverlayVertexBytes = 20;

struct RecordedBatch {
  std::vector<uint8_t> vertices;  // kOverlayVertexBytes each, as the game gave them
  std::vector<uint16_t> indices;
  std::vector<RecordedDraw> draws;
};

// One captured UI frame; never changed once published.
struct Recording {
  uint32_t captureWidth = 0;
  uint32_t captureHeight = 0;
  float drawWidth = 0.0f;
  float drawHeight = 0.0f;
  std::vector<RecordedBatch> batches;
};

class OverlayTexture final : public jov::ui::ImmediateTexture {
 public:
  explicit OverlayTexture(std::shared_ptr<TextureData> data);
  const std::shared_ptr<TextureData>& data() const { return data_; }

 private:
  std::shared_ptr<TextureData> data_;
};

// The game's UI thread. Records a frame only while tq5_movra_overlay_capture runs its function;
// otherwise Begin and End only pass through to the host's drawer.
class OverlayDrawer final : public jov::ui::ImmediateDrawer {
 public:
  OverlayDrawer() = default;
  ~OverlayDrawer() override = default;
  std::unique_ptr<jov::ui::ImmediateTexture> MakeTexture(uint32_t width, uint32_t height,
                                                         jov::ui::ImmediateTextureFilter filter,
                                                         bool repeat, const uint8_t* data) override;
  void Begin(jov::ui::UIDrawContext& context, float width, float height) override;
  void StartBatch(const jov::ui::ImmediateDrawBatch& batch) override;
  void DrawElements(const jov::ui::ImmediateDraw& draw) override;
  void FinishBatch() override;
  void End() override;
  void OnLeavePresenter() override {}
  void OnEnterPresenter() override {}

 private:
  void RecordOwnBatches(const RecordedDraw& draw);

  bool recording_ = false;
  bool batchOpen_ = false;
  // The open batch has more vertices than 16-bit indices reach and no indices of its own: its
  // vertices wait here and each draw becomes batches of its own vertex range.
  bool splitBatch_ = false;
  std::vector<uint8_t> splitVertices_;
  Recording pending_;
};

using OverlayCallbackFn = bool (*)(void* user, uint32_t width, uint32_t height);
using OverlayCaptureFn = void (*)(void* user, jov::ui::UIDrawContext* context, uint32_t height);

// Presenting thread. The callback and its user pointer, read together (null fn: none).
struct OverlayCallback {
  OverlayCallbackFn fn = nullptr;
  void* user = nullptr;
};
OverlayCallback CurrentOverlayCallback();
// Any thread. The published Recording (null when none), and dropping it.
std::shared_ptr<const Recording> PublishedRecording();
void DropPublishedRecording();

}  // namespace quab2gpu

// The game's entry points (any thread; captures from one thread at a time).
extern "C" {
__declspec(dllexport) jov::ui::ImmediateDrawer* tq5_movra_create_overlay_drawer();
__declspec(dllexport) void tq5_movra_set_overlay_callback(quab2gpu::OverlayCallbackFn fn,
                                                          void* user);
__declspec(dllexport) void tq5_movra_overlay_capture(jov::ui::ImmediateDrawer* drawer,
                                                     uint32_t width, uint32_t height,
                                                     quab2gpu::OverlayCaptureFn fn, void* user);
}
