// The game's UI overlay recording: capture scripts run through the real exports against the
// stand-in host's drawer base, and what each publishes.
#include "game/overlay_recording.h"

#include <gtest/gtest.h>

#include <cstring>
#include <atomic>
#include <functional>
#include <thread>
#include <memory>
#include <vector>


namespace {

using namespace quab2gpu;
using jov::ui::ImmediateDraw;
using jov::ui::ImmediateDrawBatch;
using jov::ui::ImmediateDrawer;
using jov::ui::ImmediatePrimitiveType;
using jov::ui::ImmediateVertex;
using jov::ui::UIDrawContext;

// One capture: the script runs as the game's function with the drawer and the capture's context.
using Script = std::function<void(ImmediateDrawer& drawer, UIDrawContext& context)>;

// Travels through the export as its untyped user pointer, from RunCapture to RunScript. It borrows
// the drawer and the script, so both have to outlive the capture call.
struct Capture {
  ImmediateDrawer* drawer;
  const Script* script;
  int calls = 0;
};

// Counts the call before running the script, so the count tells whether the export called back at
// all, whatever the script then does. The script must hold a callable: an empty std::function
// would throw here.
void RunScript(void* user, UIDrawContext* context, uint32_t) {
  auto* capture = static_cast<Capture*>(user);
  ++capture->calls;
  (*capture->script)(*capture->drawer, *context);
}

// Takes ownership of the raw pointer the export returns. The tests hand out drawer.get(), so the
// drawer has to stay in scope until its last capture or call.
std::unique_ptr<ImmediateDrawer> NewDrawer() {
  return std::unique_ptr<ImmediateDrawer>(tq5_movra_create_overlay_drawer());
}

// The Capture is a local and its count is read right after the export returns, so this works only
// with the callback run inside the call. The result is 1 for a capture that ran and 0 for a
// refused one.
int RunCapture(ImmediateDrawer* drawer, uint32_t width, uint32_t height, const Script& script) {
  Capture capture{drawer, &script};
  tq5_movra_overlay_capture(drawer, width, height, RunScript, &capture);
  return capture.calls;
}

// Gives each vertex values that depend on its index, so a byte comparison catches a copy taken
// from the wrong place. Vertex 9 starts with 9 and 18 and has colour 0xFF000009. Even index 69999
// fits in the 24 bits below the alpha byte.
std::vector<ImmediateVertex> Vertices(int count) {
  std::vector<ImmediateVertex> vertices(count);
  for (int i = 0; i < count; ++i)
    vertices[i] = {float(i), float(2 * i), 0.25f, 0.75f, 0xFF000000u | uint32_t(i)};
  return vertices;
}

// The batch points into the caller's vectors and copies nothing, so they must live through the
// StartBatch call that reads them. Without `indices` the index fields keep their defaults, which
// is how a test asks for a batch without indices.
ImmediateDrawBatch Batch(const std::vector<ImmediateVertex>& vertices,
                         const std::vector<uint16_t>* indices = nullptr) {
  ImmediateDrawBatch batch;
  batch.vertices = vertices.data();
  batch.vertex_count = int32_t(vertices.size());
  if (indices) {
    batch.indices = indices->data();
    batch.index_count = int32_t(indices->size());
  }
  return batch;
}

// The primitive type, texture and scissor keep their defaults. The tests below rely on those
// giving an accepted draw with a null texture, clipped to the whole capture.
ImmediateDraw Draw(int count, int offset = 0, int baseVertex = 0) {
  ImmediateDraw draw;
  draw.count = count;
  draw.index_offset = offset;
  draw.base_vertex = baseVertex;
  return draw;
}

// A 1280 x 720 capture of one frame: one batch of `vertices`, `draw` in it, finished and ended.
void CaptureOneDraw(ImmediateDrawer* drawer, const std::vector<ImmediateVertex>& vertices,
                    const ImmediateDraw& draw = Draw(3)) {
  RunCapture(drawer, 1280, 720, [&](ImmediateDrawer& d, UIDrawContext& context) {
    d.Begin(context, 1280.0f, 720.0f);
    d.StartBatch(Batch(vertices));
    d.DrawElements(draw);
    d.FinishBatch();
    d.End();
  });
}

// The published recording and the callback belong to the process, not to a drawer. Clearing the
// recording before and after each test keeps one test's result from satisfying another's checks,
// and clearing the callback drops pointers to a test's locals.
class OverlayRecordingTest : public testing::Test {
 protected:
  void SetUp() override { DropPublishedRecording(); }
  void TearDown() override {
    DropPublishedRecording();
    tq5_movra_set_overlay_callback(nullptr, nullptr);
  }
};

TEST_F(OverlayRecordingTest, CaptureWithoutSizeDrawerOrFunctionCallsNothing) {
  auto drawer = NewDrawer();
  struct Case {
    ImmediateDrawer* drawer;
    uint32_t width;
    uint32_t height;
    bool function;
  };
  // Each row spoils one argument and leaves the others valid, so a callback that does run points
  // to the check that let it through.
  const Case cases[] = {{drawer.get(), 0, 720, true},
                        {drawer.get(), 1280, 0, true},
                        {nullptr, 1280, 720, true},
                        {drawer.get(), 1280, 720, false}};
  const Script script = [](ImmediateDrawer&, UIDrawContext&) {};
  for (const Case& c : cases) {
    Capture capture{c.drawer, &script};
    // Calls the export directly because RunCapture always passes RunScript and could not express
    // the row with a null function.
    tq5_movra_overlay_capture(c.drawer, c.width, c.height, c.function ? RunScript : nullptr,
                              &capture);
    EXPECT_EQ(capture.calls, 0);
  }
  EXPECT_EQ(PublishedRecording(), nullptr);
}

TEST_F(OverlayRecordingTest, ContextCarriesTheCaptureSizeAndNoPresenter) {
  auto drawer = NewDrawer();
  const int calls = RunCapture(drawer.get(), 1920, 1080, [](ImmediateDrawer&, UIDrawContext& c) {
    EXPECT_EQ(c.presenter(), nullptr);
    EXPECT_EQ(c.render_target_width(), 1920u);
    EXPECT_EQ(c.render_target_height(), 1080u);
  });
  // The checks above sit inside the script, so they would pass silently if it never ran; the count
  // rules that out.
  EXPECT_EQ(calls, 1);
}

TEST_F(OverlayRecordingTest, MakeTextureCopiesDataOrFillsWhite) {
  auto drawer = NewDrawer();
  // A zero in either dimension yields a null texture, not an empty one.
  EXPECT_EQ(drawer->MakeTexture(0, 4, jov::ui::ImmediateTextureFilter::kLinear, false, nullptr),
            nullptr);
  EXPECT_EQ(drawer->MakeTexture(4, 0, jov::ui::ImmediateTextureFilter::kLinear, false, nullptr),
            nullptr);
  auto white = drawer->MakeTexture(2, 3, jov::ui::ImmediateTextureFilter::kNearest, true, nullptr);
  ASSERT_NE(white, nullptr);
  EXPECT_EQ(white->width, 2u);
  EXPECT_EQ(white->height, 3u);
  const auto& whiteData = static_cast<OverlayTexture&>(*white).data();
  // Four bytes a texel: 2 x 3 x 4 = 24, all 0xFF, which is opaque white.
  EXPECT_EQ(whiteData->pixels, std::vector<uint8_t>(24, 0xFF));
  // A new texture holds only its pixels: slot -1 and a null resource mean that MakeTexture has
  // assigned no descriptor and created no GPU resource.
  EXPECT_EQ(whiteData->descriptorSlot, -1);
  EXPECT_EQ(whiteData->resource, nullptr);
  const std::vector<uint8_t> bytes = {1, 2, 3, 4, 5, 6, 7, 8};
  auto copied = drawer->MakeTexture(2, 1, jov::ui::ImmediateTextureFilter::kLinear, false,
                                    bytes.data());
  EXPECT_EQ(static_cast<OverlayTexture&>(*copied).data()->pixels, bytes);
}

TEST_F(OverlayRecordingTest, BatchesWithAndWithoutIndicesAreCopied) {
  auto drawer = NewDrawer();
  auto texture = drawer->MakeTexture(1, 1, jov::ui::ImmediateTextureFilter::kLinear, false, nullptr);
  const auto first = Vertices(4);
  const std::vector<uint16_t> indices = {0, 1, 2, 2, 1, 3};
  const auto second = Vertices(3);
  RunCapture(drawer.get(), 1280, 720, [&](ImmediateDrawer& d, UIDrawContext& context) {
    // The drawing space is half the capture size on both axes, so a recording that mixed up the
    // two sizes would fail the checks below.
    d.Begin(context, 640.0f, 360.0f);
    d.StartBatch(Batch(first, &indices));
    // Count, index offset and base vertex are 3, 3 and 1, so the base vertex differs from the
    // other two and the recorded fields can be checked separately.
    ImmediateDraw textured = Draw(3, 3, 1);
    textured.texture = texture.get();
    d.DrawElements(textured);
    ImmediateDraw clipped = Draw(3);
    clipped.scissor = true;
    clipped.scissor_left = 10.0f;
    clipped.scissor_top = 20.0f;
    clipped.scissor_width = 100.0f;
    clipped.scissor_height = 50.0f;
    d.DrawElements(clipped);
    d.FinishBatch();
    d.StartBatch(Batch(second));
    d.DrawElements(Draw(3));
    d.FinishBatch();
    d.End();
  });
  auto recording = PublishedRecording();
  ASSERT_NE(recording, nullptr);
  EXPECT_EQ(recording->captureWidth, 1280u);
  EXPECT_EQ(recording->captureHeight, 720u);
  EXPECT_EQ(recording->drawWidth, 640.0f);
  EXPECT_EQ(recording->drawHeight, 360.0f);
  ASSERT_EQ(recording->batches.size(), 2u);
  const RecordedBatch& a = recording->batches[0];
  // Vertices are recorded as raw bytes, 20 for each: four floats and a 32-bit colour. Four of them
  // make the 80 bytes compared next.
  ASSERT_EQ(a.vertices.size(), 4u * 20u);
  EXPECT_EQ(std::memcmp(a.vertices.data(), first.data(), 80), 0);
  EXPECT_EQ(a.indices, indices);
  ASSERT_EQ(a.draws.size(), 2u);
  EXPECT_EQ(a.draws[0].indexCount, 3u);
  EXPECT_EQ(a.draws[0].firstIndex, 3u);
  EXPECT_EQ(a.draws[0].baseVertex, 1);
  EXPECT_EQ(a.draws[0].texture, static_cast<OverlayTexture&>(*texture).data());
  // A draw without a scissor is recorded with one that covers the capture, in target pixels (1280
  // x 720) and not in the 640 x 360 drawing space.
  EXPECT_EQ(a.draws[0].scissorX, 0u);
  EXPECT_EQ(a.draws[0].scissorWidth, 1280u);
  EXPECT_EQ(a.draws[0].scissorHeight, 720u);
  EXPECT_EQ(a.draws[1].texture, nullptr);
  // The stand-in's drawer maps the scissor from the 640 x 360 space onto the 1280 x 720 target.
  EXPECT_EQ(a.draws[1].scissorX, 20u);
  // Both axes scale by 2: left 10 and top 20 become 20 and 40, and the 100 x 50 size becomes 200 x
  // 100.
  EXPECT_EQ(a.draws[1].scissorY, 40u);
  EXPECT_EQ(a.draws[1].scissorWidth, 200u);
  EXPECT_EQ(a.draws[1].scissorHeight, 100u);
  const RecordedBatch& b = recording->batches[1];
  // A batch that came without indices is given a list counting up from 0, one entry for each of
  // its three vertices.
  EXPECT_EQ(b.indices, (std::vector<uint16_t>{0, 1, 2}));
  ASSERT_EQ(b.draws.size(), 1u);
}

TEST_F(OverlayRecordingTest, BadDrawsAreNotRecorded) {
  auto drawer = NewDrawer();
  const auto vertices = Vertices(6);
  ImmediateDraw lines = Draw(3);
  lines.primitive_type = ImmediatePrimitiveType::kLines;
  ImmediateDraw offTarget = Draw(3);
  offTarget.scissor = true;
  // Left edge 5000 lies beyond the 1280 pixel target, so nothing of the scissor remains after
  // clipping.
  offTarget.scissor_left = 5000.0f;
  offTarget.scissor_width = 10.0f;
  offTarget.scissor_height = 10.0f;
  // With 6 vertices and no indices, a draw must stay within 0 to 6: offset 4 plus count 3 ends at
  // 7, count 7 ends there too, and offset -1 starts too early. Zero and negative counts have
  // nothing to draw.
  const ImmediateDraw bad[] = {lines, Draw(0), Draw(-3), offTarget, Draw(3, 4), Draw(3, -1),
                               Draw(7)};
  for (const ImmediateDraw& draw : bad) {
    CaptureOneDraw(drawer.get(), vertices, draw);
    auto recording = PublishedRecording();
    ASSERT_NE(recording, nullptr);
    // The batch is still recorded when its only draw is refused, so the check has to look at the
    // draws and not at the number of batches.
    ASSERT_EQ(recording->batches.size(), 1u);
    EXPECT_TRUE(recording->batches[0].draws.empty()) << draw.count << " at " << draw.index_offset;
  }
}

TEST_F(OverlayRecordingTest, EmptyBatchDropsDrawsUntilTheNextBatch) {
  auto drawer = NewDrawer();
  const auto vertices = Vertices(3);
  const std::vector<ImmediateVertex> none;
  RunCapture(drawer.get(), 1280, 720, [&](ImmediateDrawer& d, UIDrawContext& context) {
    d.Begin(context, 1280.0f, 720.0f);
    // A batch with no vertices leaves no batch open and no entry in the recording, so the draw
    // after it has nowhere to go.
    d.StartBatch(Batch(none));
    d.DrawElements(Draw(3));
    d.FinishBatch();
    d.DrawElements(Draw(3));  // no batch open
    d.StartBatch(Batch(vertices));
    d.DrawElements(Draw(3));
    d.FinishBatch();
    d.End();
  });
  auto recording = PublishedRecording();
  ASSERT_NE(recording, nullptr);
  ASSERT_EQ(recording->batches.size(), 1u);
  EXPECT_EQ(recording->batches[0].draws.size(), 1u);
}

TEST_F(OverlayRecordingTest, FramesOutsideACaptureKeepThePublishedRecording) {
  auto drawer = NewDrawer();
  const auto vertices = Vertices(3);
  CaptureOneDraw(drawer.get(), vertices);
  auto published = PublishedRecording();
  ASSERT_NE(published, nullptr);
  // This context is built by hand and does not come from the capture export, so the drawer has to
  // tell the two apart; a whole frame through it must not publish.
  jov::ui::AppUIDrawContext context(nullptr, 640, 480);
  drawer->Begin(context, 640.0f, 480.0f);
  drawer->StartBatch(Batch(vertices));
  drawer->DrawElements(Draw(3));
  drawer->FinishBatch();
  drawer->End();
  // Compares the pointers, so even a new recording with equal contents would fail.
  EXPECT_EQ(PublishedRecording(), published);
}

TEST_F(OverlayRecordingTest, CaptureThatNeverEndsPublishesNothingAndIsDroppedByTheNext) {
  auto drawer = NewDrawer();
  const auto vertices = Vertices(3);
  RunCapture(drawer.get(), 1280, 720, [&](ImmediateDrawer& d, UIDrawContext& context) {
    d.Begin(context, 1280.0f, 720.0f);
    d.StartBatch(Batch(vertices));
    d.DrawElements(Draw(3));
  });
  // The script returned without FinishBatch or End, and it is End that publishes.
  EXPECT_EQ(PublishedRecording(), nullptr);
  // After its capture the frame takes no more batches or draws (its context is gone); its End
  // publishes what the capture recorded.
  drawer->DrawElements(Draw(3));
  drawer->StartBatch(Batch(vertices));
  drawer->DrawElements(Draw(3));
  drawer->End();
  auto unfinished = PublishedRecording();
  ASSERT_NE(unfinished, nullptr);
  ASSERT_EQ(unfinished->batches.size(), 1u);
  // Only the draw made inside the capture counts; the two draws and the batch attempted after it
  // left no trace.
  EXPECT_EQ(unfinished->batches[0].draws.size(), 1u);
  // A frame left unfinished is dropped by the next capture's Begin.
  RunCapture(drawer.get(), 1280, 720, [&](ImmediateDrawer& d, UIDrawContext& context) {
    d.Begin(context, 1280.0f, 720.0f);
    d.StartBatch(Batch(vertices));
    d.DrawElements(Draw(3));
  });
  RunCapture(drawer.get(), 800, 600, [&](ImmediateDrawer& d, UIDrawContext& context) {
    d.Begin(context, 800.0f, 600.0f);
    d.End();
  });
  auto recording = PublishedRecording();
  ASSERT_NE(recording, nullptr);
  // Width 800 identifies the later capture, and its empty batch list shows that the unfinished
  // frame's batch was not carried over.
  EXPECT_EQ(recording->captureWidth, 800u);
  EXPECT_TRUE(recording->batches.empty());
}

TEST_F(OverlayRecordingTest, CaptureWithoutBatchesReplacesThePublishedRecording) {
  auto drawer = NewDrawer();
  const auto vertices = Vertices(3);
  CaptureOneDraw(drawer.get(), vertices);
  RunCapture(drawer.get(), 1280, 720, [&](ImmediateDrawer& d, UIDrawContext& context) {
    d.Begin(context, 1280.0f, 720.0f);
    d.End();
  });
  auto recording = PublishedRecording();
  // An empty frame is a result of its own: the recording is non-null with no batches, so the
  // earlier triangle does not stay published.
  ASSERT_NE(recording, nullptr);
  EXPECT_TRUE(recording->batches.empty());
}

TEST_F(OverlayRecordingTest, LargeBatchWithoutIndicesIsSplitIntoBatchesThat16BitIndicesReach) {
  auto drawer = NewDrawer();
  // 70000 vertices are more than a 16-bit index can address, which forces the split.
  const auto vertices = Vertices(70000);
  RunCapture(drawer.get(), 1280, 720, [&](ImmediateDrawer& d, UIDrawContext& context) {
    d.Begin(context, 1280.0f, 720.0f);
    d.StartBatch(Batch(vertices));
    d.DrawElements(Draw(3, 6, 3));          // vertices 9 to 11
    d.DrawElements(Draw(69000, 900, 10));   // vertices 910 to 69909: two pieces
    // Ends at 69998 + 3 = 70001, one past the 70000 vertices, so it is dropped and adds no fourth
    // batch.
    d.DrawElements(Draw(3, 69998, 0));      // past the batch's vertices
    d.FinishBatch();
    d.End();
  });
  auto recording = PublishedRecording();
  ASSERT_NE(recording, nullptr);
  ASSERT_EQ(recording->batches.size(), 3u);
  struct Piece {
    uint32_t vertices;
    uint32_t firstVertex;
  };
  // The long draw is cut at 65535 vertices, a multiple of 3, so no triangle is divided: 21845
  // triangles go in the first piece and the other 3465 vertices, from 66445 on, in the second.
  const Piece pieces[] = {{3, 9}, {65535, 910}, {69000 - 65535, 910 + 65535}};
  for (size_t i = 0; i < 3; ++i) {
    const RecordedBatch& batch = recording->batches[i];
    ASSERT_EQ(batch.vertices.size(), pieces[i].vertices * 20u);
    EXPECT_EQ(std::memcmp(batch.vertices.data(), &vertices[pieces[i].firstVertex],
                          batch.vertices.size()),
              0);
    ASSERT_EQ(batch.indices.size(), pieces[i].vertices);
    // Indices restart at 0 in each piece, so the largest is 65534 and fits in 16 bits.
    EXPECT_EQ(batch.indices.back(), pieces[i].vertices - 1);
    ASSERT_EQ(batch.draws.size(), 1u);
    EXPECT_EQ(batch.draws[0].indexCount, pieces[i].vertices);
    // Offset and base vertex were already used to choose which vertices to copy, so both are 0
    // here; keeping them would apply the shift twice.
    EXPECT_EQ(batch.draws[0].firstIndex, 0u);
    EXPECT_EQ(batch.draws[0].baseVertex, 0);
  }
}

TEST_F(OverlayRecordingTest, TextureLivesWhileThePublishedRecordingUsesIt) {
  auto drawer = NewDrawer();
  auto texture = drawer->MakeTexture(2, 2, jov::ui::ImmediateTextureFilter::kLinear, false, nullptr);
  // A weak pointer watches the data without keeping it alive, so it expires once the last real
  // owner lets go.
  std::weak_ptr<TextureData> data = static_cast<OverlayTexture&>(*texture).data();
  const auto vertices = Vertices(3);
  RunCapture(drawer.get(), 1280, 720, [&](ImmediateDrawer& d, UIDrawContext& context) {
    d.Begin(context, 1280.0f, 720.0f);
    d.StartBatch(Batch(vertices));
    ImmediateDraw draw = Draw(3);
    draw.texture = texture.get();
    d.DrawElements(draw);
    d.FinishBatch();
    d.End();
  });
  // Destroys the game's texture object; the recorded draw's reference is what still holds the
  // data.
  texture.reset();
  EXPECT_FALSE(data.expired());
  DropPublishedRecording();
  EXPECT_TRUE(data.expired());
}

bool Accept(void*, uint32_t, uint32_t) { return true; }

TEST_F(OverlayRecordingTest, CallbackAndUserPointerAreReadTogether) {
  int user = 0;
  tq5_movra_set_overlay_callback(Accept, &user);
  OverlayCallback callback = CurrentOverlayCallback();
  EXPECT_EQ(callback.fn, &Accept);
  EXPECT_EQ(callback.user, &user);
  // The user pointer stays set on purpose: a null function alone has to read back as no callback.
  tq5_movra_set_overlay_callback(nullptr, &user);
  callback = CurrentOverlayCallback();
  EXPECT_EQ(callback.fn, nullptr);
}

// The tests tell the two callbacks apart by address. Their bodies differ, which matters because a
// linker that folds identical functions could give equal ones the same address.
bool AcceptOther(void*, uint32_t, uint32_t) { return false; }

// The presenter must never pair one callback with the other's user pointer, nor see a Recording
// torn by a capture on another thread.
TEST_F(OverlayRecordingTest, ReadersSeeWholeCallbacksAndRecordingsWhileTheGameChangesThem) {
  int first = 0;
  int second = 0;
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  // The thread uses this test's locals by reference and must be joined before they go. An ASSERT
  // between here and the join would return early and destroy a joinable thread, which terminates
  // the process.
  std::thread presenter([&] {
    while (!stop.load()) {
      const OverlayCallback callback = CurrentOverlayCallback();
      if (callback.fn == &Accept && callback.user != &first) ++torn;
      if (callback.fn == &AcceptOther && callback.user != &second) ++torn;
      auto recording = PublishedRecording();
      // Holds for every recording made below: n draws come with 3n vertices and so 3n generated
      // indices. With n = 3 that is 9 / 3 = 3 draws; a mix of two captures would break it.
      if (recording && !recording->batches.empty() &&
          recording->batches[0].draws.size() != recording->batches[0].indices.size() / 3)
        ++torn;
    }
  });
  auto drawer = NewDrawer();
  const auto vertices = Vertices(12);
  for (int i = 0; i < 2000; ++i) {
    if (i % 2) tq5_movra_set_overlay_callback(Accept, &first);
    else tq5_movra_set_overlay_callback(AcceptOther, &second);
    // Cycles through 1 to 4 draws, so successive recordings differ in size; 4 draws use all 12
    // vertices.
    const int draws = 1 + i % 4;
    RunCapture(drawer.get(), 1280, 720, [&](ImmediateDrawer& d, UIDrawContext& context) {
      d.Begin(context, 1280.0f, 720.0f);
      // This temporary vector dies at the end of the statement, before the first DrawElements, so
      // the drawer can read its vertices only during StartBatch.
      d.StartBatch(Batch(std::vector<ImmediateVertex>(vertices.begin(),
                                                      vertices.begin() + 3 * draws)));
      for (int k = 0; k < draws; ++k) d.DrawElements(Draw(3, 3 * k));
      d.FinishBatch();
      d.End();
    });
  }
  // Has to come before the join, since the presenter loops until it sees the flag.
  stop.store(true);
  presenter.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
