#include "renderer/picture_display.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "command_processor/draw_context.h"
#include "common/config.h"
#include "common/host_table.h"
#include "common/log.h"
#include "d3d12/d3d12_extra.h"
#include "d3d12/d3d12_transition.h"
#include "d3d12/resource_desc.h"
#include "presenter/device.h"
#include "presenter/presenter.h"
#include "presenter/swap_chain.h"
#include "renderer/frame_end.h"
#include "renderer/renderer.h"
#include "support/child_process.h"
#include "support/d3d12_readback.h"
#include "support/fake_gpu_sync.h"
#include "support/log_text.h"

namespace quab2gpu {
namespace {

// Every pixel names its own column and row, so an output pixel tells where it came from.
std::vector<uint32_t> CoordinatePicture(uint32_t width, uint32_t height) {
  std::vector<uint32_t> picture(size_t{width} * height);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) picture[size_t{y} * width + x] = x << 16 | y;
  return picture;
}

struct Fitted {
  uint32_t width, height, pitch;
  std::vector<uint8_t> bytes;
  uint32_t At(uint32_t x, uint32_t y) const {
    return reinterpret_cast<const uint32_t*>(bytes.data() + size_t{pitch} * y)[x];
  }
  uint32_t Column(uint32_t x, uint32_t y) const { return At(x, y) >> 16; }
  uint32_t Row(uint32_t x, uint32_t y) const { return At(x, y) & 0xFFFF; }
};

Fitted Fit(uint32_t width, uint32_t height, uint32_t outWidth, uint32_t outHeight) {
  std::vector<uint32_t> picture = CoordinatePicture(width, height);
  Fitted fitted{outWidth, outHeight, (outWidth * 4 + 255) / 256 * 256, {}};
  fitted.bytes.assign(size_t{fitted.pitch} * outHeight, 0xEE);
  FitPicture(picture.data(), width, height, fitted.bytes.data(), outWidth, outHeight,
             fitted.pitch);
  return fitted;
}

TEST(FitPicture, WideOutputsTakeTheFullWidthWithoutMargins) {
  const struct {
    uint32_t outWidth, outHeight;
  } cases[] = {{1920, 1080}, {1920, 1200}, {1440, 1080}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.outWidth << "x" << c.outHeight);
    Fitted fitted = Fit(1280, 720, c.outWidth, c.outHeight);
    EXPECT_EQ(fitted.Column(0, 0), 0u);
    EXPECT_EQ(fitted.Column(c.outWidth - 1, 0), 1279u);
    EXPECT_EQ(fitted.Row(0, c.outHeight - 1), 719u);
    // Columns step through the picture at its own rate: x * 1280 / width.
    for (uint32_t x : {1u, 2u, 3u, 700u, c.outWidth / 2})
      EXPECT_EQ(fitted.Column(x, 5), uint64_t{x} * 1280 / c.outWidth) << x;
    for (uint32_t y : {1u, 2u, 3u, 541u})
      EXPECT_EQ(fitted.Row(9, y), uint64_t{y} * 720 / c.outHeight) << y;
  }
}

TEST(FitPicture, NarrowPicturesKeepTheirShapeBetweenEdgeFilledMargins) {
  // 1280 x 1024 on 1920 x 1080: 1350 columns wide, 285 columns of margin on each side.
  Fitted fitted = Fit(1280, 1024, 1920, 1080);
  for (uint32_t x : {0u, 100u, 284u, 285u}) EXPECT_EQ(fitted.Column(x, 40), 0u) << x;
  EXPECT_EQ(fitted.Column(286, 40), 1280u / 1350);
  EXPECT_EQ(fitted.Column(285 + 675, 40), 675u * 1280 / 1350);
  for (uint32_t x : {1634u, 1635u, 1800u, 1919u}) EXPECT_EQ(fitted.Column(x, 40), 1279u) << x;
  EXPECT_EQ(fitted.Row(0, 1079), 1079u * 1024 / 1080);
}

TEST(FitPicture, RowPaddingIsLeftAloneAndEmptySizesWriteNothing) {
  Fitted fitted = Fit(4, 2, 3, 2);  // 12 bytes of pixels in a 256-byte row
  EXPECT_EQ(fitted.bytes[12], 0xEE);
  EXPECT_EQ(fitted.bytes[255], 0xEE);
  for (const auto& sizes : {std::vector<uint32_t>{0, 720, 1920, 1080},
                            std::vector<uint32_t>{1280, 720, 0, 1080},
                            std::vector<uint32_t>{1280, 720, 1920, 0}}) {
    std::vector<uint32_t> picture(16, 7);
    std::vector<uint8_t> out(64, 0xEE);
    FitPicture(picture.data(), sizes[0], sizes[1], out.data(), sizes[2], sizes[3], 16);
    EXPECT_EQ(out, std::vector<uint8_t>(64, 0xEE));
  }
  // A picture far wider than tall on a flat output: one fitted column, the rest margins.
  Fitted flat = Fit(1, 4000, 5, 1);
  for (uint32_t x = 0; x < 5; ++x) EXPECT_EQ(flat.Column(x, 0), 0u);
}

TEST(LoadingPictureSize, StartsAt1280By720AndKeepsTheLastStored) {
  uint32_t width = 0, height = 0;
  LoadingPictureSize(&width, &height);
  EXPECT_EQ(width, 1280u);
  EXPECT_EQ(height, 720u);
  SetLoadingPictureSize(1920, 1080);
  LoadingPictureSize(&width, &height);
  EXPECT_EQ(width, 1920u);
  EXPECT_EQ(height, 1080u);
}

// Executes the closed `list` on `queue` and waits at most 10 s for it through `fence`, which
// counts the lists run that way: true when it finished.
bool ExecuteAndWait(ID3D12CommandQueue* queue, ID3D12GraphicsCommandList* list,
                    ID3D12Fence* fence) {
  const uint64_t value = fence->GetCompletedValue() + 1;
  ID3D12CommandList* lists[] = {list};
  queue->ExecuteCommandLists(1, lists);
  queue->Signal(fence, value);
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  fence->SetEventOnCompletion(value, event);
  const bool done = WaitForSingleObject(event, 10000) == WAIT_OBJECT_0;
  CloseHandle(event);
  return done;
}

// Reads one back buffer back on the presenter's queue, after everything queued before.
struct BackBufferReadback {
  ID3D12Device* device = GetDevice();
  ID3D12CommandQueue* queue = GetCommandQueue();
  Microsoft::WRL::ComPtr<ID3D12CommandAllocator> allocator;
  Microsoft::WRL::ComPtr<ID3D12GraphicsCommandList> list;
  Microsoft::WRL::ComPtr<ID3D12Fence> fence;
  Microsoft::WRL::ComPtr<ID3D12Resource> buffer;
  uint32_t width = 0, height = 0, rowPitch = 0;

  bool Init(uint32_t w, uint32_t h) {
    width = w;
    height = h;
    rowPitch = movratest::ReadbackRowPitch(w);
    return SUCCEEDED(device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT,
                                                    IID_PPV_ARGS(&allocator))) &&
           SUCCEEDED(device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT,
                                               allocator.Get(), nullptr, IID_PPV_ARGS(&list))) &&
           SUCCEEDED(list->Close()) &&
           SUCCEEDED(device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(&fence))) &&
           SUCCEEDED(movratest::CreateReadbackBuffer(device, uint64_t{rowPitch} * h, &buffer));
  }

  // The back buffer's bytes, rows rowPitch apart; empty when the copy did not finish.
  std::vector<uint8_t> Read(ID3D12Resource* back,
                            D3D12_RESOURCE_STATES state = D3D12_RESOURCE_STATE_PRESENT) {
    allocator->Reset();
    list->Reset(allocator.Get(), nullptr);
    Transition(list.Get(), back, state, D3D12_RESOURCE_STATE_COPY_SOURCE);
    D3D12_TEXTURE_COPY_LOCATION dst{};
    dst.pResource = buffer.Get();
    dst.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
    dst.PlacedFootprint.Footprint = {DXGI_FORMAT_R8G8B8A8_UNORM, width, height, 1, rowPitch};
    D3D12_TEXTURE_COPY_LOCATION src{};
    src.pResource = back;
    src.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
    list->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
    Transition(list.Get(), back, D3D12_RESOURCE_STATE_COPY_SOURCE, state);
    list->Close();
    const bool done = ExecuteAndWait(queue, list.Get(), fence.Get());
    std::vector<uint8_t> bytes;
    uint8_t* mapped = nullptr;
    if (!done || FAILED(buffer->Map(0, nullptr, reinterpret_cast<void**>(&mapped)))) return bytes;
    bytes.assign(mapped, mapped + size_t{rowPitch} * height);
    buffer->Unmap(0, nullptr);
    return bytes;
  }
};

uint32_t BackBufferIndex() { return CurrentSwapChain()->GetCurrentBackBufferIndex(); }

// A 64 x 48 picture whose texels name their position.
std::vector<uint32_t> TestPicture() {
  std::vector<uint32_t> picture(64 * 48);
  for (uint32_t y = 0; y < 48; ++y)
    for (uint32_t x = 0; x < 64; ++x)
      picture[y * 64 + x] = (x * 4) | (y * 5) << 8 | 128u << 16 | 255u << 24;
  return picture;
}

// Prints "read 1 mismatches 0" when `shown` holds the picture fitted to 320 x 180.
void PrintMismatches(const std::vector<uint32_t>& picture, const std::vector<uint8_t>& shown,
                     uint32_t rowPitch) {
  std::vector<uint8_t> expected(size_t{rowPitch} * 180);
  FitPicture(picture.data(), 64, 48, expected.data(), 320, 180, rowPitch);
  uint32_t mismatches = 0;
  for (uint32_t y = 0; y < 180 && !shown.empty(); ++y)
    for (uint32_t x = 0; x < 320; ++x) {
      const size_t at = size_t{y} * rowPitch + size_t{x} * 4;
      if (std::memcmp(&shown[at], &expected[at], 4) != 0 && mismatches++ == 0)
        std::printf("first mismatch at %u,%u: %u %u %u %u\n", x, y, shown[at], shown[at + 1],
                    shown[at + 2], shown[at + 3]);
    }
  std::printf("read %d mismatches %u\n", shown.empty() ? 0 : 1, mismatches);
}

// The children's output: 320 x 180 in a window, in the cache folder `cacheDir`.
void ConfigureOutput(const char* cacheDir) {
  Config& config = GetConfig();
  config.cacheDir = cacheDir;
  config.fullscreen = 0;
  config.outputWidth = 320;
  config.outputHeight = 180;
}

// Starts the presenter on a window of its own titled `title`, then the renderer: 0, or the
// child's exit code for the step that failed (3 the presenter, 4 the renderer).
int StartOnOwnWindow(const char* cacheDir, const wchar_t* title) {
  ConfigureOutput(cacheDir);
  GetConfig().windowTitle = title;
  StartPresenter();
  for (int waited = 0; !PresenterReady() && waited < 20000; waited += 5) Sleep(5);
  if (!PresenterReady()) return 3;
  DrawContext context;
  RendererEntryTable().draw(context, 0, 0, 0);
  return RendererReady() ? 0 : 4;
}

PresentedImage gPresented = {};
int gPresents = 0;
void KeepPresented(const PresentedImage* image) {
  gPresented = *image;
  ++gPresents;
}

// Starts the presenter for a host that presents on the device it lends (a window of its own,
// the presenter's device and queue), each presented record kept in gPresented, then the
// renderer: 0, or the child's exit code for the step that failed (3 the window, 4 the host's
// presents, 5 the renderer).
int StartOnHost(const char* cacheDir) {
  ConfigureOutput(cacheDir);
  HWND window = CreateWindowExW(0, L"STATIC", L"host", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0,
                                400, 300, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  if (!window) return 3;
  Config& config = GetConfig();
  config.hostWindow = window;
  config.hostDevice = GetDevice();
  config.hostQueue = GetCommandQueue();
  InstallHost({.presentImage = &KeepPresented});
  StartPresenter();
  if (!HostPresents()) return 4;
  DrawContext context;
  RendererEntryTable().draw(context, 0, 0, 0);
  return RendererReady() ? 0 : 5;
}

// 1 when the swap chain has moved on from back buffer `index`.
int PresentedSince(uint32_t index) { return BackBufferIndex() != index ? 1 : 0; }

// Calls `present` twice behind a frame fence that has not reached the last picture's value,
// then once more on the real fence; prints "stalled presented N" and "after presented N".
template <typename Present>
void PresentStalledThenFree(Present present) {
  Microsoft::WRL::ComPtr<ID3D12Fence> realFence = RendererState().frameFence;
  movratest::FakeFence* stalled = new movratest::FakeFence;  // the renderer may keep it
  RendererState().frameFence = stalled;
  const uint32_t index = BackBufferIndex();
  present();
  present();
  std::printf("stalled presented %d\n", PresentedSince(index));
  RendererState().frameFence = realFence;
  present();
  std::printf("after presented %d\n", PresentedSince(index));
}

// Runs child `name` with a cache folder of its own, `folder` and the process id, made before and
// removed after. The plug-in presents on its own window unless `hostPresents`.
movratest::ChildResult RunWithCacheFolder(const char* name, const std::string& folder,
                                          bool hostPresents) {
  const std::filesystem::path cache =
      std::filesystem::current_path() / (folder + std::to_string(movratest::CurrentProcessId()));
  std::filesystem::create_directories(cache);
  const movratest::ChildResult result = movratest::RunChild(
      name, {cache.string()},
      {{"MOVRA_HEADLESS", std::nullopt},
       {"MOVRA_NO_RENDER", std::nullopt},
       {"MOVRA_RING_MB", "16"},
       {"MOVRA_NO_HOST_PRESENT",
        hostPresents ? std::nullopt : std::optional<std::string>("1")}});
  std::filesystem::remove_all(cache);
  return result;
}

// args: the cache folder. Starts the presenter and the renderer on a 320 x 180 window, shows a
// 64 x 48 picture (240 columns wide after fitting, 40 columns of margin on each side) and reads
// the presented back buffer; then shows pictures while the last one seems still on the GPU.
MOVRA_CHILD(show_picture) {
  if (argc < 1) return 2;
  if (const int failed = StartOnOwnWindow(argv[0], L"Movra picture test")) return failed;
  BackBufferReadback readback;
  if (!readback.Init(320, 180)) return 5;

  const std::vector<uint32_t> picture = TestPicture();
  SetLoadingPictureSize(64, 48);
  std::vector<uint32_t> shortPicture(picture.begin(), picture.end() - 1);
  uint32_t index = BackBufferIndex();
  ShowPicture(shortPicture);
  std::printf("short picture presented %d\n", PresentedSince(index));

  ShowPicture(picture);
  std::printf("presented %d\n", PresentedSince(index));
  PrintMismatches(picture, readback.Read(BackBuffer(index)), readback.rowPitch);

  // A fence that has not reached the last picture's value: the next pictures are skipped.
  PresentStalledThenFree([&] { ShowPicture(picture); });
  WaitLogDrained();
  return 0;
}

TEST(ShowPicture, PresentsTheFittedPictureAndSkipsWhileTheLastIsOnTheGpu) {
  const movratest::ChildResult result = RunWithCacheFolder("show_picture", "show_picture_", false);
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_EQ(result.out,
            "short picture presented 0\n"
            "presented 1\n"
            "read 1 mismatches 0\n"
            "stalled presented 0\n"
            "after presented 1\n")
      << result.err;
  const std::vector<std::string> skips =
      movratest::MessagesWithPrefix(movratest::Lines(result.err), "renderer: picture skipped");
  ASSERT_EQ(skips.size(), 1u) << result.err;
  EXPECT_EQ(skips[0].rfind("renderer: picture skipped; the last one is still on the GPU (fence ",
                           0),
            0u);
}

// args: the cache folder. The host presents on the lent device: the picture goes to
// Host::presentImage, in the copy-destination state, and no swap chain is involved.
MOVRA_CHILD(host_shows_picture) {
  if (argc < 1) return 2;
  if (const int failed = StartOnHost(argv[0])) return failed;
  BackBufferReadback readback;
  if (!readback.Init(320, 180)) return 6;
  const std::vector<uint32_t> picture = TestPicture();
  SetLoadingPictureSize(64, 48);
  ShowPicture(picture);
  std::printf("presents %d kind %u frame %llu size %ux%u state %X overlay %d\n", gPresents,
              gPresented.kind, static_cast<unsigned long long>(gPresented.frame),
              gPresented.width, gPresented.height, gPresented.imageState,
              gPresented.overlay != nullptr ? 1 : 0);
  if (gPresented.image == nullptr) return 7;
  PrintMismatches(picture,
                  readback.Read(gPresented.image, D3D12_RESOURCE_STATE_COPY_DEST),
                  readback.rowPitch);
  WaitLogDrained();
  return 0;
}

TEST(ShowPicture, AHostThatPresentsGetsThePictureRecord) {
  const movratest::ChildResult result =
      RunWithCacheFolder("host_shows_picture", "host_picture_", true);
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_EQ(result.out,
            "presents 1 kind 2 frame 0 size 320x180 state 400 overlay 0\n"
            "read 1 mismatches 0\n")
      << result.err;
}

// A 320 x 180 texture standing for the frame end's last front image: every texel names its
// position, and it is left readable by every stage, as the frame end leaves its image.
Microsoft::WRL::ComPtr<ID3D12Resource> HeldTestImage() {
  ID3D12Device* device = GetDevice();
  ID3D12CommandQueue* queue = GetCommandQueue();
  Microsoft::WRL::ComPtr<ID3D12Resource> image, upload;
  D3D12_HEAP_PROPERTIES heap = HeapProperties(D3D12_HEAP_TYPE_DEFAULT);
  const D3D12_RESOURCE_DESC desc = Texture2DDesc(320, 180, DXGI_FORMAT_R8G8B8A8_UNORM);
  if (FAILED(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc,
                                             D3D12_RESOURCE_STATE_COPY_DEST, nullptr,
                                             IID_PPV_ARGS(&image))))
    return nullptr;
  heap.Type = D3D12_HEAP_TYPE_UPLOAD;
  const D3D12_RESOURCE_DESC buffer = BufferDesc(1280 * 180);
  uint32_t* texels = nullptr;
  if (FAILED(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &buffer,
                                             D3D12_RESOURCE_STATE_GENERIC_READ, nullptr,
                                             IID_PPV_ARGS(&upload))) ||
      FAILED(upload->Map(0, nullptr, reinterpret_cast<void**>(&texels))))
    return nullptr;
  for (uint32_t y = 0; y < 180; ++y)
    for (uint32_t x = 0; x < 320; ++x) texels[y * 320 + x] = x | (y << 8) | (0x5Au << 16) | 0xFF000000u;
  upload->Unmap(0, nullptr);
  Microsoft::WRL::ComPtr<ID3D12CommandAllocator> allocator;
  Microsoft::WRL::ComPtr<ID3D12GraphicsCommandList> list;
  Microsoft::WRL::ComPtr<ID3D12Fence> fence;
  if (FAILED(device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT,
                                            IID_PPV_ARGS(&allocator))) ||
      FAILED(device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator.Get(),
                                       nullptr, IID_PPV_ARGS(&list))) ||
      FAILED(device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(&fence))))
    return nullptr;
  D3D12_TEXTURE_COPY_LOCATION dst = {};
  dst.pResource = image.Get();
  dst.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
  D3D12_TEXTURE_COPY_LOCATION src = {};
  src.pResource = upload.Get();
  src.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
  src.PlacedFootprint.Footprint = {DXGI_FORMAT_R8G8B8A8_UNORM, 320, 180, 1, 1280};
  list->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
  Transition(list.Get(), image.Get(), D3D12_RESOURCE_STATE_COPY_DEST,
             static_cast<D3D12_RESOURCE_STATES>(D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE |
                                                D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE));
  list->Close();
  return ExecuteAndWait(queue, list.Get(), fence.Get()) ? image : nullptr;
}

// Prints "read 1 mismatches 0" when `shown` holds the held test image where no progress
// overlay can cover it: the left 20 columns and the bottom 10 rows.
void PrintHeldMismatches(const std::vector<uint8_t>& shown, uint32_t rowPitch) {
  uint32_t mismatches = 0;
  for (uint32_t y = 0; y < 180 && !shown.empty(); ++y)
    for (uint32_t x = 0; x < 320; ++x) {
      if (x >= 20 && y < 170) continue;
      uint32_t texel = 0;
      std::memcpy(&texel, &shown[size_t{y} * rowPitch + size_t{x} * 4], 4);
      const uint32_t expected = x | (y << 8) | (0x5Au << 16) | 0xFF000000u;
      if (texel != expected && mismatches++ == 0)
        std::printf("first mismatch at %u,%u: %08X\n", x, y, texel);
    }
  std::printf("read %d mismatches %u\n", shown.empty() ? 0 : 1, mismatches);
}

// args: the cache folder. Presents a held frame on a 320 x 180 window: nothing before there is
// a frame to hold, then the image in the back buffer; nothing while the last picture seems
// still on the GPU, and again once it has finished.
MOVRA_CHILD(hold_present) {
  if (argc < 1) return 2;
  if (const int failed = StartOnOwnWindow(argv[0], L"Movra held present test")) return failed;
  BackBufferReadback readback;
  if (!readback.Init(320, 180)) return 5;

  uint32_t index = BackBufferIndex();
  const int64_t before = LastHeldPresentNs().load();
  HoldPresent();
  std::printf("nothing held presented %d time noted %d\n", PresentedSince(index),
              LastHeldPresentNs().load() > before ? 1 : 0);

  Microsoft::WRL::ComPtr<ID3D12Resource> held = HeldTestImage();
  if (!held) return 6;
  SetHeldImageForTest(held.Get());
  for (int round = 0; round < 2; ++round) {
    index = BackBufferIndex();
    HoldPresent();
    std::printf("presented %d\n", PresentedSince(index));
    PrintHeldMismatches(readback.Read(BackBuffer(index)), readback.rowPitch);
  }

  PresentStalledThenFree([] { HoldPresent(); });
  // Pictures and held frames share the command set; a picture still follows.
  const std::vector<uint32_t> picture = TestPicture();
  SetLoadingPictureSize(64, 48);
  index = BackBufferIndex();
  ShowPicture(picture);
  std::printf("picture presented %d\n", PresentedSince(index));
  SetHeldImageForTest(nullptr);
  WaitLogDrained();
  return 0;
}

TEST(HoldPresent, PresentsTheHeldFrameAndSkipsWhileTheLastPictureIsOnTheGpu) {
  const movratest::ChildResult result = RunWithCacheFolder("hold_present", "hold_present_", false);
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_EQ(result.out,
            "nothing held presented 0 time noted 1\n"
            "presented 1\n"
            "read 1 mismatches 0\n"
            "presented 1\n"
            "read 1 mismatches 0\n"
            "stalled presented 0\n"
            "after presented 1\n"
            "picture presented 1\n")
      << result.err;
  const std::vector<std::string> skips =
      movratest::MessagesWithPrefix(movratest::Lines(result.err), "renderer: picture skipped");
  EXPECT_EQ(skips.size(), 1u) << result.err;
}

// args: the cache folder. The host presents on the lent device: the held frame goes to
// Host::presentImage as a record of kind 1, in the state the frame end left it in.
MOVRA_CHILD(host_holds_present) {
  if (argc < 1) return 2;
  if (const int failed = StartOnHost(argv[0])) return failed;
  HoldPresent();
  std::printf("nothing held presents %d\n", gPresents);
  Microsoft::WRL::ComPtr<ID3D12Resource> held = HeldTestImage();
  if (!held) return 6;
  SetHeldImageForTest(held.Get());
  HoldPresent();
  const PresentedImage& r = gPresented;
  const bool overlayFields =
      r.overlay == nullptr
          ? r.overlayWidth == 0 && r.overlayHeight == 0 && r.overlayX == 0 && r.overlayY == 0 &&
                r.overlayState == 0
          : r.overlayWidth == 520 && r.overlayHeight == 140 && r.overlayX == 24 &&
                r.overlayY == 24 && r.overlayState == 0x800;
  std::printf("presents %d kind %u frame %llu image %d size %ux%u state %X overlay fields %d\n",
              gPresents, r.kind, static_cast<unsigned long long>(r.frame),
              r.image == held.Get() ? 1 : 0, r.width, r.height, r.imageState,
              overlayFields ? 1 : 0);
  SetHeldImageForTest(nullptr);
  WaitLogDrained();
  return 0;
}

TEST(HoldPresent, AHostThatPresentsGetsTheHeldFrameRecord) {
  const movratest::ChildResult result =
      RunWithCacheFolder("host_holds_present", "host_hold_", true);
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_EQ(result.out,
            "nothing held presents 0\n"
            "presents 1 kind 1 frame 0 image 1 size 320x180 state C0 overlay fields 1\n")
      << result.err;
}

}  // namespace
}  // namespace quab2gpu
