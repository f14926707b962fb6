/*
 * Draws a small status panel of shader and pipeline work and hands it over as a texture ready to
 * be copied from. A call gathers the counters into a snapshot, decides from it whether the panel
 * is wanted, and turns it into text. Only when the text has changed, and not too soon after the
 * last drawing, is the panel painted with GDI and its upload recorded on the caller's list. The
 * texture, its resource state and the last text persist between calls without a lock, so calls
 * must not overlap.
 */
#include "pipelines/progress_overlay.h"

#include <windows.h>
#include <wrl/client.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/log.h"
#include "common/png_writer.h"
#include "common/switches.h"
#include "d3d12/d3d12_extra.h"
#include "d3d12/d3d12_transition.h"
#include "pipelines/compile_queue.h"
#include "pipelines/compiled_shader.h"
#include "pipelines/lookahead.h"
#include "pipelines/pipeline_builds.h"
#include "pipelines/pipeline_lookup.h"
#include "pipelines/static_shaders.h"
#include "pipelines/warmup.h"
#include "pipelines/work_status.h"
#include "platform/clock.h"
#include "renderer/frame_slot.h"
#include "renderer/renderer.h"
#include "uploads/upload_ring.h"

namespace quab2gpu {

namespace {

using Microsoft::WRL::ComPtr;

constexpr uint32_t kOverlayWidth = 520;
constexpr uint32_t kOverlayHeight = 140;
constexpr uint32_t kOverlayRowPitch = 2304;  // 520 x 4 rounded up to 256
constexpr uint64_t kOverlayUploadSize = uint64_t{kOverlayRowPitch} * kOverlayHeight;  // 322560
// D3D12 requires the offset of a placed footprint to be a multiple of 512.
constexpr uint64_t kOverlayUploadAlignment = 512;
constexpr int64_t kRecentMs = 4000;
constexpr int64_t kRerenderNs = 200'000'000;
constexpr size_t kLineBytes = 160;
constexpr uint32_t kImageRowBytes = kOverlayWidth * 4;

constexpr COLORREF kFrameColour = RGB(255, 140, 0);
constexpr COLORREF kPanelColour = RGB(14, 16, 22);
constexpr COLORREF kTitleColour = RGB(255, 170, 40);
constexpr COLORREF kTextColour = RGB(235, 235, 235);
constexpr int kTextLeft = 12;
constexpr int kTextTop = 8;
constexpr int kLineSpacing = 22;

// textureState is the state after the commands recorded so far, and the next barrier starts from
// it. lastText and lastRenderNs describe the image in the texture and change only once a new
// upload is recorded.
struct OverlayState {
  ComPtr<ID3D12Resource> texture;
  D3D12_RESOURCE_STATES textureState = D3D12_RESOURCE_STATE_COPY_DEST;
  std::string lastText;
  int64_t lastRenderNs = 0;
};

// Never freed: the texture lives until the process ends, past the device's other users.
OverlayState& State() {
  static OverlayState* state = new OverlayState;
  return *state;
}

void AddLine(std::string& text, const char* format, ...) MOVRA_PRINTF_FORMAT(2, 3);
void AddLine(std::string& text, const char* format, ...) {
  char line[kLineBytes];
  va_list args;
  va_start(args, format);
  // vsnprintf cuts a line at 159 characters and always ends it, so a long label is shortened
  // rather than written past the buffer.
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  text += line;
  text += '\n';
}

bool CreateTexture(OverlayState& state) {
  ID3D12Device* device = RendererState().device;
  if (device == nullptr) return false;
  D3D12_HEAP_PROPERTIES heap{};
  heap.Type = D3D12_HEAP_TYPE_DEFAULT;
  D3D12_RESOURCE_DESC desc{};
  desc.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
  desc.Width = kOverlayWidth;
  desc.Height = kOverlayHeight;
  desc.DepthOrArraySize = 1;
  desc.MipLevels = 1;
  desc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
  desc.SampleDesc.Count = 1;
  desc.Layout = D3D12_TEXTURE_LAYOUT_UNKNOWN;
  ComPtr<ID3D12Resource> texture;
  // The texture starts as a copy destination, so the first upload needs no barrier before it.
  if (FAILED(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc,
                                             D3D12_RESOURCE_STATE_COPY_DEST, nullptr,
                                             IID_PPV_ARGS(&texture))))
    return false;
  state.texture = texture;
  state.textureState = D3D12_RESOURCE_STATE_COPY_DEST;
  return true;
}

// The panel drawn with GDI: an orange frame of 2 pixels around a dark panel, the title in
// orange, the other lines in light grey, in a fixed-pitch font. RGBA, row after row.
std::vector<uint8_t> RenderImage(const std::string& text) {
  std::vector<uint8_t> rgba(size_t{kOverlayWidth} * kOverlayHeight * 4, 0);
  HDC screen = GetDC(nullptr);
  HDC dc = CreateCompatibleDC(screen);
  ReleaseDC(nullptr, screen);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = kOverlayWidth;
  info.bmiHeader.biHeight = -static_cast<LONG>(kOverlayHeight);  // top-down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ oldBitmap = SelectObject(dc, bitmap);

  HBRUSH frame = CreateSolidBrush(kFrameColour);
  HBRUSH panel = CreateSolidBrush(kPanelColour);
  RECT whole{0, 0, static_cast<LONG>(kOverlayWidth), static_cast<LONG>(kOverlayHeight)};
  RECT inner{2, 2, static_cast<LONG>(kOverlayWidth) - 2, static_cast<LONG>(kOverlayHeight) - 2};
  FillRect(dc, &whole, frame);
  FillRect(dc, &inner, panel);

  HFONT font = CreateFontW(19, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                           OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                           FIXED_PITCH | FF_MODERN, L"Consolas");
  HGDIOBJ oldFont = SelectObject(dc, font);
  SetBkMode(dc, TRANSPARENT);
  size_t begin = 0;
  for (int i = 0; begin < text.size(); ++i) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    SetTextColor(dc, i == 0 ? kTitleColour : kTextColour);
    TextOutA(dc, kTextLeft, kTextTop + kLineSpacing * i, text.data() + begin,
             static_cast<int>(end - begin));
    begin = end + 1;
  }
  // GDI may batch its calls; the flush makes sure the drawing has reached the bitmap before its
  // memory is read directly.
  GdiFlush();

  // Without a bitmap the image stays all zero, which is fully transparent black.
  if (bits != nullptr) {
    const uint8_t* bgra = static_cast<const uint8_t*>(bits);
    // The bitmap stores blue first, so bytes 0 and 2 change places: the panel colour lies there as
    // 22, 16, 14 and comes out as 14, 16, 22. Alpha is forced to 255 because GDI drawing does not
    // supply a usable one. Rows of 32-bit pixels have no padding, so one running index covers the
    // image.
    for (size_t p = 0; p < size_t{kOverlayWidth} * kOverlayHeight; ++p) {
      rgba[4 * p + 0] = bgra[4 * p + 2];
      rgba[4 * p + 1] = bgra[4 * p + 1];
      rgba[4 * p + 2] = bgra[4 * p + 0];
      rgba[4 * p + 3] = 255;
    }
  }
  // The old objects go back in first, as a font or bitmap must not be deleted while selected into
  // a device context.
  SelectObject(dc, oldFont);
  SelectObject(dc, oldBitmap);
  DeleteObject(font);
  DeleteObject(frame);
  DeleteObject(panel);
  DeleteObject(bitmap);
  DeleteDC(dc);
  return rgba;
}

}  // namespace

OverlaySnapshot TakeOverlaySnapshot() {
  OverlaySnapshot s;
  WorkStatus& status = ProcessWorkStatus();
  s.presentHeld = PresentHeld().load() || WarmupHeldPresent().load();
  s.active = status.active.load();
  if (s.active > 0) {
    // The label and start time are read under the status lock so that they belong together and the
    // string cannot change during the copy. The count is read again here and is the one displayed;
    // jobs may have started or ended since the first read, so the text can say 0 in progress.
    std::lock_guard<std::mutex> hold(status.lock);
    s.label = status.label;
    s.activeSeconds = static_cast<double>(NowNs() - status.startNs) / 1e9;
    s.activeAgain = status.active.load();
  }
  s.lastEndMs = status.lastEndMs.load();
  s.nowMs = NowNs() / 1'000'000;
  s.shadersCompiled = ShadersCompiled().load();
  s.shadersFromCache = ShadersFromCache().load();
  s.pipelinesBuilt = PipelinesBuilt().load();
  s.pipelinesFromCache = PipelinesFromCache().load();
  s.lookaheadFound = PrewarmCounters().started.load();
  s.lookaheadDone = PrewarmCounters().finished.load();
  s.lookaheadWaiting = PrewarmListSize();
  s.warmupTotal = PrecompilePipelineTotal().load();
  s.warmupDone = PrecompilePipelineDone().load();
  s.firstBootTotal = StaticShaderTotal().load();
  s.firstBootDone = StaticShaderDone().load();
  return s;
}

bool OverlayWanted(const OverlaySnapshot& s) {
  // A last end of 0 means no work has ended yet. With an end at 10000 ms the panel stays until
  // 13999 and drops at 14000. If the end is later than nowMs, the negative difference becomes a
  // huge unsigned value and does not count as recent.
  const bool recent = s.lastEndMs != 0 &&
                      static_cast<uint64_t>(s.nowMs - s.lastEndMs) < static_cast<uint64_t>(kRecentMs);
  const bool warmup = s.warmupTotal != 0 && s.warmupDone < s.warmupTotal;
  const bool busy = s.active != 0;
  return recent || warmup || busy || s.presentHeld;
}

std::string OverlayText(const OverlaySnapshot& s) {
  std::string text;
  AddLine(text, "%s", s.presentHeld ? "Preparing shaders - please wait" : "Shader compiler");
  if (s.active > 0)
    AddLine(text, "Compiling %s  (%.1f s, %d in progress)", s.label.c_str(), s.activeSeconds,
            s.activeAgain);
  else
    AddLine(text, "Idle");
  AddLine(text, "Shaders    %u compiled, %u from cache", s.shadersCompiled, s.shadersFromCache);
  AddLine(text, "Pipelines  %u built, %u from cache", s.pipelinesBuilt, s.pipelinesFromCache);
  // Found includes the entries still waiting: 30 started and 5 waiting show as 35 found.
  if (s.presentHeld)
    AddLine(text, "This scene  %u pipelines found, %u done, %zu waiting",
            static_cast<uint32_t>(s.lookaheadFound + s.lookaheadWaiting), s.lookaheadDone,
            s.lookaheadWaiting);
  // The counters are separate atomics read at different moments, so the minimum keeps the line
  // from showing more done than the total.
  if (s.warmupTotal != 0)
    AddLine(text, "Warm-up    %u / %u pipelines", std::min(s.warmupDone, s.warmupTotal),
            s.warmupTotal);
  if (s.firstBootTotal != 0)
    AddLine(text, "First boot %u / %u game shaders compiled",
            std::min(s.firstBootDone, s.firstBootTotal), s.firstBootTotal);
  return text;
}

// Returns the texture in the copy-source state, or null when there is nothing to show or a step
// fails. The caller's list must run before the texture is used, as the upload is only recorded
// here.
ID3D12Resource* RenderProgressOverlay(ID3D12GraphicsCommandList* list,
                                      OverlayUploadProvider upload, uint32_t force) {
  static Switch noOverlay("MOVRA_NO_OVERLAY");
  if (noOverlay.on) return nullptr;
  const OverlaySnapshot snapshot = TakeOverlaySnapshot();
  if (!OverlayWanted(snapshot)) return nullptr;
  const std::string text = OverlayText(snapshot);
  const int64_t now = NowNs();

  OverlayState& state = State();
  // Unchanged text reuses the texture even with force set. Changed text waits until more than 200
  // ms have passed since the last drawing, unless force is nonzero: a change after 150 ms keeps
  // the old image, one after 250 ms is drawn.
  if (state.texture != nullptr &&
      (text == state.lastText || (force == 0 && now - state.lastRenderNs <= kRerenderNs)))
    return state.textureState == D3D12_RESOURCE_STATE_COPY_SOURCE ? state.texture.Get() : nullptr;
  if (state.texture == nullptr && !CreateTexture(state)) return nullptr;

  const std::vector<uint8_t> image = RenderImage(text);
  static Switch dump("MOVRA_OVERLAY_DUMP");
  if (dump.on) WritePng("overlay.png", kOverlayWidth, kOverlayHeight, image.data());

  ID3D12Resource* buffer = nullptr;
  uint64_t offset = 0;
  void* mapped = nullptr;
  // A failed upload leaves before any command is recorded or any state changed, so a later call
  // sees the old text and tries again.
  if (!upload(kOverlayUploadSize, kOverlayUploadAlignment, &buffer, &offset, &mapped) ||
      buffer == nullptr || mapped == nullptr)
    return nullptr;
  uint8_t* rows = static_cast<uint8_t*>(mapped) + offset;
  // Rows are copied one by one because the pitches differ: each has 2080 bytes of pixels in a
  // 2304-byte stride, and the last 224 bytes are left unwritten.
  for (uint32_t r = 0; r < kOverlayHeight; ++r)
    std::memcpy(rows + size_t{r} * kOverlayRowPitch, image.data() + size_t{r} * kImageRowBytes,
                kImageRowBytes);

  // From the second upload on, the texture is still a copy source from the previous one and must
  // be turned back before it can be written.
  if (state.textureState != D3D12_RESOURCE_STATE_COPY_DEST) {
    const D3D12_RESOURCE_BARRIER barrier = TransitionBarrier(
        state.texture.Get(), state.textureState, D3D12_RESOURCE_STATE_COPY_DEST, 0);
    list->ResourceBarrier(1, &barrier);
  }
  D3D12_TEXTURE_COPY_LOCATION to{};
  to.pResource = state.texture.Get();
  to.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
  to.SubresourceIndex = 0;
  D3D12_TEXTURE_COPY_LOCATION from{};
  from.pResource = buffer;
  from.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
  from.PlacedFootprint.Offset = offset;
  from.PlacedFootprint.Footprint = {DXGI_FORMAT_R8G8B8A8_UNORM, kOverlayWidth, kOverlayHeight, 1,
                                    kOverlayRowPitch};
  list->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
  const D3D12_RESOURCE_BARRIER barrier =
      TransitionBarrier(state.texture.Get(), D3D12_RESOURCE_STATE_COPY_DEST,
                        D3D12_RESOURCE_STATE_COPY_SOURCE, 0);
  list->ResourceBarrier(1, &barrier);
  // Updated at recording time, so the lists must execute in the order they were recorded for this
  // to match the GPU's view.
  state.textureState = D3D12_RESOURCE_STATE_COPY_SOURCE;
  state.lastText = text;
  state.lastRenderNs = now;
  return state.texture.Get();
}

// Takes the space from the current frame slot's upload ring. mapped receives the base of the ring,
// not the allocated place, so the caller adds the offset itself. When the ring is full the outputs
// are left untouched.
bool RingOverlayUpload(uint64_t bytes, uint64_t alignment, ID3D12Resource** buffer,
                       uint64_t* offset, void** mapped) {
  const uint64_t at = RingAlloc(bytes, alignment);
  if (at == kRingFull) return false;
  FrameSlot& slot = CurrentFrameSlot();
  *buffer = slot.uploadRing.Get();
  *offset = at;
  *mapped = slot.ringBase;
  return true;
}

}  // namespace quab2gpu
