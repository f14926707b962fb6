#include "ui_recording.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "jov/jovruntime.h"

namespace movraplay {
namespace {

using jov::ui::ImmediateDraw;
using jov::ui::ImmediateDrawBatch;
using jov::ui::ImmediateDrawer;
using jov::ui::ImmediateTexture;
using jov::ui::ImmediateVertex;
using jov::ui::UIDrawContext;

using CreateDrawerFn = ImmediateDrawer* (*)();
using OverlayCallbackFn = bool (*)(void* user, uint32_t width, uint32_t height);
using SetCallbackFn = void (*)(OverlayCallbackFn fn, void* user);
using CaptureFn = void (*)(void* user, UIDrawContext* context, uint32_t height);
using OverlayCaptureFn = void (*)(ImmediateDrawer* drawer, uint32_t width, uint32_t height,
                                  CaptureFn fn, void* user);

// The UI's coordinate space, the guest picture's size: the plug-in maps it onto the back buffer.
constexpr float kSpaceWidth = 1280.0f;
constexpr float kSpaceHeight = 720.0f;
// The textured quad's texture: four quadrants of one colour each, 32 x 32 texels apiece, so
// that linear sampling blends only within a texel of the quadrants' borders.
constexpr uint32_t kTextureSize = 64;

struct UiState {
  std::mutex lock;  // held by a capture and by the stop; guards everything below
  bool running = false;
  SetCallbackFn setCallback = nullptr;
  OverlayCaptureFn capture = nullptr;
  ImmediateDrawer* drawer = nullptr;  // made by the plug-in, deleted through its destructor
  std::unique_ptr<ImmediateTexture> texture;
};

UiState& Ui() {
  static UiState* state = new UiState;  // lives with the process
  return *state;
}

// Colours as the vertex layout holds them: bytes R, G, B, A.
constexpr uint32_t Rgba(uint32_t rgb, uint32_t alpha = 0xFF) {
  return (rgb >> 16 & 0xFF) | (rgb >> 8 & 0xFF) << 8 | (rgb & 0xFF) << 16 | alpha << 24;
}

// The two triangles of the rectangle (left, top)-(right, bottom), texture coordinates 0 to 1.
void AddRectangle(std::vector<ImmediateVertex>& vertices, float left, float top, float right,
                  float bottom, uint32_t colour) {
  const ImmediateVertex corners[4] = {{left, top, 0.0f, 0.0f, colour},
                                      {right, top, 1.0f, 0.0f, colour},
                                      {left, bottom, 0.0f, 1.0f, colour},
                                      {right, bottom, 1.0f, 1.0f, colour}};
  for (int i : {0, 1, 2, 2, 1, 3}) vertices.push_back(corners[i]);
}

ImmediateDraw Triangles(int32_t count, int32_t first) {
  ImmediateDraw draw;
  draw.primitive_type = jov::ui::ImmediatePrimitiveType::kTriangles;
  draw.count = count;
  draw.index_offset = first;
  return draw;
}

// One UI frame. The picture it leaves is listed, in painting order, in
// tests/streams/resolve_clears_overlay.picture (the picture test reads it).
void DrawUi(void* user, UIDrawContext* context, uint32_t) {
  UiState& ui = *static_cast<UiState*>(user);
  ImmediateDrawer& drawer = *ui.drawer;
  drawer.Begin(*context, kSpaceWidth, kSpaceHeight);

  // Flat rectangles in one batch without indices, a draw each: a bar, one over the guest's red
  // and background, a translucent white one, and one cut by its scissor.
  std::vector<ImmediateVertex> flat;
  AddRectangle(flat, 40, 20, 1240, 60, Rgba(0xE0E0E0));
  AddRectangle(flat, 300, 200, 620, 360, Rgba(0xFF00FF));
  AddRectangle(flat, 40, 660, 400, 700, Rgba(0xFFFFFF, 0x80));
  AddRectangle(flat, 820, 480, 1120, 700, Rgba(0x00FFFF));
  ImmediateDrawBatch batch;
  batch.vertices = flat.data();
  batch.vertex_count = static_cast<int32_t>(flat.size());
  drawer.StartBatch(batch);
  for (int32_t i = 0; i < 3; ++i) drawer.DrawElements(Triangles(6, 6 * i));
  ImmediateDraw cut = Triangles(6, 18);
  cut.scissor = true;
  cut.scissor_left = 820;
  cut.scissor_top = 480;
  cut.scissor_width = 300;
  cut.scissor_height = 120;
  drawer.DrawElements(cut);
  drawer.FinishBatch();

  // The textured quad: four vertices and six indices, white vertices times the texture.
  const uint32_t white = Rgba(0xFFFFFF);
  const ImmediateVertex quad[4] = {{880, 120, 0.0f, 0.0f, white},
                                   {1136, 120, 1.0f, 0.0f, white},
                                   {880, 376, 0.0f, 1.0f, white},
                                   {1136, 376, 1.0f, 1.0f, white}};
  const uint16_t indices[6] = {0, 1, 2, 2, 1, 3};
  batch.vertices = quad;
  batch.vertex_count = 4;
  batch.indices = indices;
  batch.index_count = 6;
  drawer.StartBatch(batch);
  ImmediateDraw textured = Triangles(6, 0);
  textured.texture = ui.texture.get();
  drawer.DrawElements(textured);
  drawer.FinishBatch();

  drawer.End();
}

// Presenting thread, at every present: one capture at the back buffer's size.
bool OnPresent(void* user, uint32_t width, uint32_t height) {
  UiState& ui = *static_cast<UiState*>(user);
  std::lock_guard<std::mutex> hold(ui.lock);
  if (!ui.running) return false;
  ui.capture(ui.drawer, width, height, DrawUi, &ui);
  return true;
}

template <typename Fn>
Fn Export(HMODULE plugin, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(plugin, name)));
}

}  // namespace

bool StartUiRecording(HMODULE plugin) {
  UiState& ui = Ui();
  const auto create = Export<CreateDrawerFn>(plugin, "tq5_movra_create_overlay_drawer");
  const auto setCallback = Export<SetCallbackFn>(plugin, "tq5_movra_set_overlay_callback");
  const auto capture = Export<OverlayCaptureFn>(plugin, "tq5_movra_overlay_capture");
  if (!create || !setCallback || !capture) {
    std::fprintf(stderr, "movra-play: jovgpu-movra.dll has no overlay exports: no UI\n");
    return false;
  }
  ImmediateDrawer* drawer = create();
  if (drawer == nullptr) {
    std::fprintf(stderr, "movra-play: the plug-in made no overlay drawer: no UI\n");
    return false;
  }
  constexpr uint32_t quadrants[4] = {0xFF8000, 0x8000FF, 0x00C080, 0xFFD0A0};
  std::vector<uint8_t> texels(size_t{kTextureSize} * kTextureSize * 4);
  for (uint32_t y = 0; y < kTextureSize; ++y)
    for (uint32_t x = 0; x < kTextureSize; ++x) {
      const uint32_t rgb = quadrants[(y >= kTextureSize / 2) * 2 + (x >= kTextureSize / 2)];
      uint8_t* texel = &texels[(size_t{y} * kTextureSize + x) * 4];
      texel[0] = rgb >> 16 & 0xFF;
      texel[1] = rgb >> 8 & 0xFF;
      texel[2] = rgb & 0xFF;
      texel[3] = 0xFF;
    }
  std::unique_ptr<ImmediateTexture> texture = drawer->MakeTexture(
      kTextureSize, kTextureSize, jov::ui::ImmediateTextureFilter::kLinear, false, texels.data());
  {
    std::lock_guard<std::mutex> hold(ui.lock);
    ui.setCallback = setCallback;
    ui.capture = capture;
    ui.drawer = drawer;
    ui.texture = std::move(texture);
    ui.running = true;
  }
  setCallback(OnPresent, &ui);
  std::printf("movra-play: UI overlay recording on\n");
  std::fflush(stdout);
  return true;
}

void StopUiRecording() {
  UiState& ui = Ui();
  SetCallbackFn setCallback = nullptr;
  {
    std::lock_guard<std::mutex> hold(ui.lock);
    if (!ui.running) return;
    setCallback = ui.setCallback;
  }
  setCallback(nullptr, nullptr);
  // A present that read the callback before it went runs it now or has run it: the lock waits
  // for it, and `running` false makes a late one return at once.
  std::lock_guard<std::mutex> hold(ui.lock);
  ui.running = false;
  ui.texture.reset();
  delete ui.drawer;
  ui.drawer = nullptr;
}

}  // namespace movraplay
