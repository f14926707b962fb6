/*
 * Turns the immediate-mode draw calls of a UI frame into a Recording that another thread can fetch
 * whole. The capture export raises a flag around the game's function; Begin reads it to decide
 * whether the frame is recorded, StartBatch and DrawElements copy geometry and draws into
 * pending_, and End moves the result into shared state. Only the drawing side touches pending_, so
 * the recording lock covers little more than a pointer swap. The calls must come as Begin,
 * batches, End, because each step relies on flags set by the one before.
 */
#include "game/overlay_recording.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>

#include "common/log_budget.h"
#include "game/overlay.h"
#include "game/overlay_log_lines.h"

namespace quab2gpu {

namespace {

// Indices are 16-bit: a batch without indices of more vertices than this is split per draw.
constexpr uint32_t kIndexedVertexLimit = 65536;
// Pieces of a split draw: a multiple of three, so triangles never straddle two pieces.
constexpr uint32_t kSplitPieceVertices = 65535;

// One instance serves the whole process. No function here holds both mutexes at once, so there is
// no lock order to keep.
struct OverlayState {
  // Set only while tq5_movra_overlay_capture runs the game's function.
  std::atomic<bool> capturing{false};

  // The callback and its user pointer change together, so the presenter never pairs a new
  // function with an old pointer.
  std::mutex callbackLock;
  OverlayCallback callback;

  std::mutex recordingLock;
  std::shared_ptr<const Recording> published;

  LogBudget badDraws;
};

OverlayState& State() {
  static OverlayState state;
  return state;
}

void Publish(std::shared_ptr<const Recording> recording) {
  OverlayState& state = State();
  std::shared_ptr<const Recording> previous;
  {
    std::lock_guard<std::mutex> guard(state.recordingLock);
    previous = std::exchange(state.published, std::move(recording));
  }
  // The previous Recording may hold the last references of textures; dropping it outside the
  // lock keeps their retirement out of the critical section.
}

void RejectDraw(const char* reason, const jov::ui::ImmediateDraw& draw, size_t available) {
  if (State().badDraws.Take(8))
    CORE_LOG_WARN("overlay: draw of {} indices at {} dropped: {} ({} available)", draw.count,
                  draw.index_offset, reason, available);
}

}  // namespace

TextureData::~TextureData() {
  // A texture that was never uploaded has neither a resource nor a slot, so there is nothing to
  // retire.
  if (resource || descriptorSlot != -1) RetireOverlayTexture(resource, descriptorSlot);
}

// The base is initialised first, so it reads the size through data before data_ takes the pointer
// over.
OverlayTexture::OverlayTexture(std::shared_ptr<TextureData> data)
    : jov::ui::ImmediateTexture(data->width, data->height), data_(std::move(data)) {}

std::unique_ptr<jov::ui::ImmediateTexture> OverlayDrawer::MakeTexture(
    uint32_t width, uint32_t height, jov::ui::ImmediateTextureFilter, bool, const uint8_t* data) {
  if (width == 0 || height == 0) return nullptr;
  auto texture = std::make_shared<TextureData>();
  texture->width = width;
  texture->height = height;
  // Widening first keeps the product out of 32 bits: 32768 x 32768 x 4 is 2^32, which would wrap
  // to 0.
  const size_t bytes = size_t(width) * height * 4;
  // Without source data the texture starts as opaque white.
  if (data)
    texture->pixels.assign(data, data + bytes);
  else
    texture->pixels.assign(bytes, 0xFF);
  return std::make_unique<OverlayTexture>(std::move(texture));
}

void OverlayDrawer::Begin(jov::ui::UIDrawContext& context, float width, float height) {
  jov::ui::ImmediateDrawer::Begin(context, width, height);
  // Latched for the frame: when Begin runs outside a capture, End skips Publish and the earlier
  // Recording stays current.
  recording_ = State().capturing.load(std::memory_order_acquire);
  batchOpen_ = false;
  splitBatch_ = false;
  splitVertices_.clear();
  if (!recording_) return;
  pending_ = Recording{};
  pending_.captureWidth = context.render_target_width();
  pending_.captureHeight = context.render_target_height();
  pending_.drawWidth = width;
  pending_.drawHeight = height;
}

void OverlayDrawer::StartBatch(const jov::ui::ImmediateDrawBatch& batch) {
  batchOpen_ = false;
  splitBatch_ = false;
  splitVertices_.clear();
  // A frame that outlived its capture records no more: the capture's context it began with is
  // gone, and the scissor mapping would read it.
  if (!recording_ || !State().capturing.load(std::memory_order_acquire) ||
      batch.vertex_count <= 0 || !batch.vertices)
    return;
  const uint32_t count = uint32_t(batch.vertex_count);
  const auto* bytes = reinterpret_cast<const uint8_t*>(batch.vertices);
  const size_t vertexBytes = size_t(count) * kOverlayVertexBytes;
  const bool indexed = batch.indices && batch.index_count > 0;
  if (!indexed && count > kIndexedVertexLimit) {
    splitBatch_ = true;
    splitVertices_.assign(bytes, bytes + vertexBytes);
    batchOpen_ = true;
    return;
  }
  RecordedBatch& recorded = pending_.batches.emplace_back();
  recorded.vertices.assign(bytes, bytes + vertexBytes);
  if (indexed) {
    recorded.indices.assign(batch.indices, batch.indices + batch.index_count);
  } else {
    recorded.indices.resize(count);
    // At most 65536 vertices reach this loop, so the highest index is 65535 and the cast loses
    // nothing.
    for (uint32_t i = 0; i < count; ++i) recorded.indices[i] = uint16_t(i);
  }
  batchOpen_ = true;
}

void OverlayDrawer::DrawElements(const jov::ui::ImmediateDraw& draw) {
  if (!recording_ || !batchOpen_ || draw.count <= 0 ||
      draw.primitive_type != jov::ui::ImmediatePrimitiveType::kTriangles ||
      !State().capturing.load(std::memory_order_acquire))
    return;
  RecordedDraw recorded;
  if (!ScissorToRenderTarget(draw, recorded.scissorX, recorded.scissorY, recorded.scissorWidth,
                             recorded.scissorHeight))
    return;
  recorded.indexCount = uint32_t(draw.count);
  recorded.firstIndex = uint32_t(draw.index_offset);
  recorded.baseVertex = draw.base_vertex;
  // A null texture or one of another class fails the cast and leaves the recorded texture empty.
  // Sharing the data keeps it alive after the game destroys its OverlayTexture.
  if (auto* texture = dynamic_cast<OverlayTexture*>(draw.texture)) recorded.texture = texture->data();
  // This must come before back() below: a split batch adds no entry in StartBatch, so back() would
  // name an earlier batch or none.
  if (splitBatch_) {
    RecordOwnBatches(recorded);
    return;
  }
  RecordedBatch& batch = pending_.batches.back();
  // The sign is tested first because a negative offset wraps when widened: -1 with a count of 3
  // would sum to 2 and pass the range test.
  if (draw.index_offset < 0 || uint64_t(draw.index_offset) + uint64_t(draw.count) >
                                   batch.indices.size()) {
    RejectDraw("past the batch's indices", draw, batch.indices.size());
    return;
  }
  batch.draws.push_back(std::move(recorded));
}

// A draw of a batch too large for 16-bit indices, whose implicit indices are its vertex numbers:
// its vertex range goes into batches of its own, each small enough for 16-bit indices.
void OverlayDrawer::RecordOwnBatches(const RecordedDraw& draw) {
  const int64_t first = int64_t(draw.firstIndex) + draw.baseVertex;
  const uint64_t vertexCount = splitVertices_.size() / kOverlayVertexBytes;
  jov::ui::ImmediateDraw shown;
  shown.count = int32_t(draw.indexCount);
  shown.index_offset = int32_t(draw.firstIndex);
  // firstIndex carries the signed offset as unsigned, so casting it back exposes a negative one.
  if (int32_t(draw.firstIndex) < 0 || first < 0 || uint64_t(first) + draw.indexCount > vertexCount) {
    RejectDraw("past the batch's vertices", shown, size_t(vertexCount));
    return;
  }
  // A draw of 70002 vertices becomes pieces of 65535 and 4467, both whole triangles. The pieces
  // are appended in order, which preserves the draw order.
  for (uint32_t done = 0; done < draw.indexCount; done += kSplitPieceVertices) {
    const uint32_t piece = std::min(kSplitPieceVertices, draw.indexCount - done);
    RecordedBatch& batch = pending_.batches.emplace_back();
    const uint8_t* start = splitVertices_.data() + (uint64_t(first) + done) * kOverlayVertexBytes;
    batch.vertices.assign(start, start + size_t(piece) * kOverlayVertexBytes);
    batch.indices.resize(piece);
    for (uint32_t i = 0; i < piece; ++i) batch.indices[i] = uint16_t(i);
    // The copy carries the texture and scissor over; the index fields are then reset because the
    // piece owns its vertices, numbered from 0.
    RecordedDraw& part = batch.draws.emplace_back(draw);
    part.indexCount = piece;
    part.firstIndex = 0;
    part.baseVertex = 0;
  }
}

void OverlayDrawer::FinishBatch() {
  batchOpen_ = false;
  splitBatch_ = false;
  splitVertices_.clear();
}

void OverlayDrawer::End() {
  if (recording_) {
    auto recording = std::make_shared<Recording>(std::move(pending_));
    pending_ = Recording{};
    // A frame without batches is published too, and so replaces the picture before it.
    Publish(std::move(recording));
  }
  recording_ = false;
  batchOpen_ = false;
  jov::ui::ImmediateDrawer::End();
}

OverlayCallback CurrentOverlayCallback() {
  OverlayState& state = State();
  std::lock_guard<std::mutex> guard(state.callbackLock);
  // Returned by value, so the lock is already released when the caller uses the pair.
  return state.callback;
}

std::shared_ptr<const Recording> PublishedRecording() {
  OverlayState& state = State();
  std::lock_guard<std::mutex> guard(state.recordingLock);
  return state.published;
}

void DropPublishedRecording() { Publish(nullptr); }

}  // namespace quab2gpu

extern "C" {

jov::ui::ImmediateDrawer* tq5_movra_create_overlay_drawer() {
  return new quab2gpu::OverlayDrawer;
}

void tq5_movra_set_overlay_callback(quab2gpu::OverlayCallbackFn fn, void* user) {
  quab2gpu::OverlayState& state = quab2gpu::State();
  std::lock_guard<std::mutex> guard(state.callbackLock);
  state.callback.fn = fn;
  state.callback.user = fn ? user : nullptr;
}

void tq5_movra_overlay_capture(jov::ui::ImmediateDrawer* drawer, uint32_t width, uint32_t height,
                               quab2gpu::OverlayCaptureFn fn, void* user) {
  if (!drawer || !fn || width == 0 || height == 0) return;
  jov::ui::AppUIDrawContext context(nullptr, width, height);
  quab2gpu::OverlayState& state = quab2gpu::State();
  // Raised before fn so that a Begin inside it sees the flag, and lowered while the context is
  // still alive, since StartBatch and DrawElements take a raised flag as proof that the context
  // exists.
  state.capturing.store(true, std::memory_order_release);
  fn(user, &context, height);
  state.capturing.store(false, std::memory_order_release);
}

}  // extern "C"
