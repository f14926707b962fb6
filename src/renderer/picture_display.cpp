#include "renderer/picture_display.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>

#include "common/host_table.h"
#include "common/log.h"
#include "common/log_budget.h"
#include "d3d12/d3d12_transition.h"
#include "d3d12/resource_desc.h"
#include "pipelines/progress_overlay.h"
#include "platform/clock.h"
#include "presenter/present.h"
#include "presenter/presenter.h"
#include "renderer/command_recorder.h"
#include "renderer/frame_counters.h"
#include "renderer/frame_end.h"
#include "renderer/renderer.h"
#include "renderer/renderer_globals.h"
#include "renderer/resource_counts.h"
#include "renderer/submission.h"

namespace quab2gpu {
namespace {

using Microsoft::WRL::ComPtr;

std::atomic<uint64_t> gLoadingPictureSize{uint64_t{1280} << 32 | 720};

// The output-sized texture a picture is shown from, kept in COPY_DEST between uses, and its
// mapped upload buffer.
struct PictureTarget {
  ComPtr<ID3D12Resource> texture;
  ComPtr<ID3D12Resource> upload;
  uint8_t* uploadMapped = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t rowPitch = 0;
};

// One picture at a time: ShowPicture and HoldPresent share the command set and the target.
std::mutex& PictureLock() {
  static std::mutex* lock = new std::mutex;  // released with the process
  return *lock;
}

// The held present's share of the picture upload buffer, handed out from the start each time.
struct HeldUploadSpace {
  PictureCommands* commands = nullptr;
  uint64_t used = 0;
};
HeldUploadSpace& HeldUpload() {
  static HeldUploadSpace space;
  return space;
}

std::atomic<ID3D12Resource*> gHeldImageForTest{nullptr};

ID3D12Resource* HeldImage() {
  ID3D12Resource* image = gHeldImageForTest.load(std::memory_order_acquire);
  return image != nullptr ? image : RetainedFrontImage();
}

// The command set's last submission has not finished: its allocator must not be reset, so the
// picture is skipped.
bool StillOnTheGpu(const PictureCommands& commands, ID3D12Fence* fence) {
  const uint64_t completed = fence->GetCompletedValue();
  if (completed >= commands.fenceValue) return false;
  static LogBudget skipped;
  if (skipped.Take(1))
    LogPrintf("renderer: picture skipped; the last one is still on the GPU (fence %llu, "
              "completed %llu)",
              static_cast<unsigned long long>(commands.fenceValue),
              static_cast<unsigned long long>(completed));
  return true;
}

// Signals the renderer's fence behind the command set's submission and waits up to 500 ms.
void FenceSubmission(PictureCommands& commands, RendererObjects& objects) {
  const uint64_t value = RendererGlobalValues().nextFenceValue.fetch_add(1);
  objects.queue->Signal(objects.frameFence.Get(), value);
  commands.fenceValue = value;
  if (objects.frameFence->GetCompletedValue() < value) WaitQueueFence(value, 500);
}

// The picture's closed list executed after whatever the main recorder holds (recorded before
// it), then shown: handed to the host as `record` when the host presents, else presented; the
// command set fenced.
void SubmitPicture(PictureCommands& commands, RendererObjects& objects, bool hostPresents,
                   PresentedImage record) {
  MainRecorder().DirectList();
  ID3D12CommandList* lists[] = {commands.list.Get()};
  ExecuteLists(1, lists);
  if (hostPresents) {
    if (auto present = GetHost().presentImage) present(&record);
  } else {
    PresentFrame();
  }
  FenceSubmission(commands, objects);
}

PictureTarget& Target() {
  static PictureTarget* target = new PictureTarget;  // released with the process
  return *target;
}

// False, with `target` left empty, when the texture cannot be made.
bool MakeTarget(ID3D12Device* device, uint32_t width, uint32_t height, PictureTarget& target) {
  const D3D12_HEAP_PROPERTIES heap = HeapProperties(D3D12_HEAP_TYPE_DEFAULT);
  const D3D12_RESOURCE_DESC desc = Texture2DDesc(width, height, DXGI_FORMAT_R8G8B8A8_UNORM);
  if (FAILED(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc,
                                             D3D12_RESOURCE_STATE_COPY_DEST, nullptr,
                                             IID_PPV_ARGS(&target.texture)))) {
    target.texture.Reset();
    return false;
  }
  CountResourceCreated("texture");
  target.width = width;
  target.height = height;
  target.rowPitch = (width * 4 + 255) & ~255u;
  CreateBufferResource(target.upload, uint64_t{target.rowPitch} * height, D3D12_HEAP_TYPE_UPLOAD,
                       D3D12_RESOURCE_STATE_GENERIC_READ);
  void* mapped = nullptr;
  const D3D12_RANGE nothingRead = {0, 0};
  target.upload->Map(0, &nothingRead, &mapped);
  target.uploadMapped = static_cast<uint8_t*>(mapped);
  return true;
}

}  // namespace

void SetLoadingPictureSize(uint32_t width, uint32_t height) {
  gLoadingPictureSize.store(uint64_t{width} << 32 | height, std::memory_order_release);
}

void LoadingPictureSize(uint32_t* width, uint32_t* height) {
  uint64_t size = gLoadingPictureSize.load(std::memory_order_acquire);
  *width = static_cast<uint32_t>(size >> 32);
  *height = static_cast<uint32_t>(size);
}

void FitPicture(const uint32_t* picture, uint32_t width, uint32_t height, uint8_t* out,
                uint32_t outWidth, uint32_t outHeight, uint64_t rowPitch) {
  if (width == 0 || height == 0 || outWidth == 0 || outHeight == 0) return;
  // A picture far wider than tall on a flat output still covers one column.
  const uint64_t fitted = std::max<uint64_t>(
      1, std::min<uint64_t>(uint64_t{width} * outHeight / height, outWidth));
  const uint64_t margin = (outWidth - fitted) / 2;
  for (uint32_t y = 0; y < outHeight; ++y) {
    const uint32_t* source = picture + uint64_t{height} * y / outHeight * width;
    uint32_t* row = reinterpret_cast<uint32_t*>(out + rowPitch * y);
    for (uint32_t x = 0; x < outWidth; ++x) {
      const uint64_t k = x < margin ? 0 : std::min<uint64_t>(x - margin, fitted - 1);
      row[x] = source[k * width / fitted];
    }
  }
}

PictureCommands* GetPictureCommands() {
  static PictureCommands* commands = nullptr;  // lives for the process once made
  if (commands != nullptr) return commands;
  ID3D12Device* device = RendererState().device;
  ComPtr<ID3D12CommandAllocator> allocator;
  ComPtr<ID3D12GraphicsCommandList> list;
  if (FAILED(device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT,
                                            IID_PPV_ARGS(&allocator))) ||
      FAILED(device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator.Get(), nullptr,
                                       IID_PPV_ARGS(&list))))
    return nullptr;
  list->Close();
  commands = new PictureCommands;
  commands->allocator = std::move(allocator);
  commands->list = std::move(list);
  CreateBufferResource(commands->overlayUpload, kOverlayUploadBytes, D3D12_HEAP_TYPE_UPLOAD,
                       D3D12_RESOURCE_STATE_GENERIC_READ);
  void* mapped = nullptr;
  const D3D12_RANGE nothingRead = {0, 0};
  commands->overlayUpload->Map(0, &nothingRead, &mapped);
  commands->overlayMapped = static_cast<uint8_t*>(mapped);
  return commands;
}

void ShowPicture(const std::vector<uint32_t>& picture) {
  std::lock_guard<std::mutex> hold(PictureLock());
  uint32_t width = 0;
  uint32_t height = 0;
  LoadingPictureSize(&width, &height);
  const uint32_t outWidth = OutputWidth();
  const uint32_t outHeight = OutputHeight();
  RendererObjects& objects = RendererState();
  if (objects.device == nullptr || !objects.frameFence) return;
  if (uint64_t{picture.size()} * 4 != uint64_t{width} * height * 4) return;

  PictureCommands* commands = GetPictureCommands();
  if (commands == nullptr) return;
  // The list, its allocator and the upload buffer may still be in use by the last picture.
  if (StillOnTheGpu(*commands, objects.frameFence.Get())) return;
  PictureTarget& target = Target();
  if (!target.texture || target.width != outWidth || target.height != outHeight) {
    target = PictureTarget{};
    if (!MakeTarget(objects.device, outWidth, outHeight, target)) return;
  }

  FitPicture(picture.data(), width, height, target.uploadMapped, outWidth, outHeight,
             target.rowPitch);

  ID3D12GraphicsCommandList* list = commands->list.Get();
  commands->allocator->Reset();
  list->Reset(commands->allocator.Get(), nullptr);
  D3D12_TEXTURE_COPY_LOCATION dst = {};
  dst.pResource = target.texture.Get();
  dst.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
  dst.SubresourceIndex = 0;
  D3D12_TEXTURE_COPY_LOCATION src = {};
  src.pResource = target.upload.Get();
  src.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
  src.PlacedFootprint.Offset = 0;
  src.PlacedFootprint.Footprint = {DXGI_FORMAT_R8G8B8A8_UNORM, outWidth, outHeight, 1,
                                   target.rowPitch};
  list->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
  // The presenter copies the picture into the back buffer, so it is a copy source meanwhile.
  Transition(list, target.texture.Get(), D3D12_RESOURCE_STATE_COPY_DEST,
             D3D12_RESOURCE_STATE_COPY_SOURCE);
  const bool hostPresents = HostPresents();
  const bool blitted = hostPresents || BlitToBackBuffer(list, target.texture.Get(), nullptr);
  Transition(list, target.texture.Get(), D3D12_RESOURCE_STATE_COPY_SOURCE,
             D3D12_RESOURCE_STATE_COPY_DEST);
  list->Close();
  if (!blitted) return;

  PresentedImage record = {};
  record.kind = 2;
  record.frame = FrameCounter();
  record.image = target.texture.Get();
  record.width = outWidth;
  record.height = outHeight;
  record.imageState = D3D12_RESOURCE_STATE_COPY_DEST;
  SubmitPicture(*commands, objects, hostPresents, record);
}

void HoldPresent() {
  LastHeldPresentNs().store(NowNs(), std::memory_order_relaxed);
  std::lock_guard<std::mutex> hold(PictureLock());
  RendererObjects& objects = RendererState();
  ID3D12Resource* held = HeldImage();
  if (held == nullptr || objects.device == nullptr || !objects.frameFence) return;
  PictureCommands* commands = GetPictureCommands();
  if (commands == nullptr) return;
  // The overlay's uploads and the list may still be read by the last picture.
  if (StillOnTheGpu(*commands, objects.frameFence.Get())) return;

  HeldUpload() = HeldUploadSpace{commands, 0};
  ID3D12GraphicsCommandList* list = commands->list.Get();
  commands->allocator->Reset();
  list->Reset(commands->allocator.Get(), nullptr);
  ID3D12Resource* overlay = RenderProgressOverlay(list, HeldOverlayUpload, 1);
  // The frame end leaves its front image readable by every stage between frames.
  const D3D12_RESOURCE_STATES kHeldState = static_cast<D3D12_RESOURCE_STATES>(
      D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE | D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
  Transition(list, held, kHeldState, D3D12_RESOURCE_STATE_COPY_SOURCE);
  const bool hostPresents = HostPresents();
  const bool blitted = hostPresents || BlitToBackBuffer(list, held, overlay);
  Transition(list, held, D3D12_RESOURCE_STATE_COPY_SOURCE, kHeldState);
  list->Close();
  HeldUpload().commands = nullptr;
  if (!blitted) return;

  PresentedImage record = {};
  record.kind = 1;
  record.frame = FrameCounter();
  SetPresentedImage(record, held, kHeldState);
  SetPresentedOverlay(record, overlay);
  SubmitPicture(*commands, objects, hostPresents, record);
}

bool HeldOverlayUpload(uint64_t bytes, uint64_t alignment, ID3D12Resource** buffer,
                       uint64_t* offset, void** mapped) {
  HeldUploadSpace& space = HeldUpload();
  if (space.commands == nullptr || space.commands->overlayMapped == nullptr) return false;
  const uint64_t align = alignment == 0 ? 1 : alignment;
  const uint64_t at = (space.used + align - 1) / align * align;
  if (at > kOverlayUploadBytes || bytes > kOverlayUploadBytes - at) return false;
  space.used = at + bytes;
  *buffer = space.commands->overlayUpload.Get();
  *offset = at;
  *mapped = space.commands->overlayMapped;  // the buffer's start, as the ring provider gives it
  return true;
}

void SetHeldImageForTest(ID3D12Resource* image) {
  gHeldImageForTest.store(image, std::memory_order_release);
}

std::atomic<int64_t>& LastHeldPresentNs() {
  static std::atomic<int64_t> last{0};
  return last;
}

}  // namespace quab2gpu
