// The presenter's swap chain on its own window: creation, the per-present hook, resizing, the
// frame-generation fallbacks without the upscaler plug-in, and the blit reaching the back
// buffer. The device, the window and the swap chain are process-wide, so each case runs in a
// child.
#include "presenter/swap_chain.h"

#include <gtest/gtest.h>

#include <windows.h>

#include "d3d12/d3d12_extra.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/config.h"
#include "d3d12/d3d12_transition.h"
#include "d3d12/resource_desc.h"
#include "presenter/device.h"
#include "common/host_table.h"
#include "common/log.h"
#include "presenter/present.h"
#include "presenter/presenter_window.h"
#include "support/child_process.h"
#include "support/d3d12_readback.h"
#include "support/log_text.h"

namespace {

using namespace quab2gpu;
using movratest::ChildResult;
using movratest::Lines;
using movratest::Message;
using movratest::RunChild;

// The settings come first because the opening reads them, and the window comes before the device.
// The children call this before they create a swap chain or touch the queue.
void OpenWindow(uint32_t width, uint32_t height) {
  Config& config = GetConfig();
  config.fullscreen = 0;
  config.outputWidth = width;
  config.outputHeight = height;
  config.windowTitle = L"Movra swap chain test";
  OpenPresenterWindow();
  EnsureDevice();
}

// Prints "name=ok" or "name=bad": the parent checks the lines, so a failure names its step.
void Report(const char* name, bool ok) { std::printf("%s=%s\n", name, ok ? "ok" : "bad"); }

void ReportSize(const char* name) {
  // Starting from zero gives the "0x0" line its meaning: no size is known yet.
  uint32_t w = 0;
  uint32_t h = 0;
  SwapChainSize(&w, &h);
  std::printf("%s=%ux%u\n", name, w, h);
}

// Each slot holds the swap chain's buffer of that index.
bool BuffersInOrder() {
  for (uint32_t i = 0; i < kSwapChainBuffers; ++i) {
    ID3D12Resource* buffer = nullptr;
    if (FAILED(CurrentSwapChain()->GetBuffer(i, IID_PPV_ARGS(&buffer)))) return false;
    // GetBuffer adds a reference, so the comparison is stored and the reference dropped before
    // either return. One kept here would make a later ResizeBuffers fail, which the resize_failure
    // child brings about on purpose.
    bool same = buffer == BackBuffer(i);
    buffer->Release();
    if (!same) return false;
  }
  return true;
}

// The two flags start true and stay false after the first mismatch, so one wrong call among
// several still shows at the end.
struct HookCalls {
  int count = 0;
  bool queueRight = true;
  bool bufferRight = true;
  ID3D12Resource* expectedBuffer = nullptr;
};
HookCalls g_hook;

// Runs inside PresentFrame and compares the arguments with the presenter's queue and with the
// buffer PresentCounted noted just before.
void CountingHook(ID3D12CommandQueue* queue, ID3D12Resource* backBuffer) {
  ++g_hook.count;
  g_hook.queueRight = g_hook.queueRight && queue == GetCommandQueue();
  g_hook.bufferRight = g_hook.bufferRight && backBuffer == g_hook.expectedBuffer;
}

void PresentCounted() {
  // The index has to be read before the present, because presenting moves the swap chain on to
  // another buffer.
  g_hook.expectedBuffer = BackBuffer(CurrentSwapChain()->GetCurrentBackBufferIndex());
  PresentFrame();
}

MOVRA_CHILD(lifecycle) {
  OpenWindow(640, 360);
  InstallHost({.beforePresent = &CountingHook});

  // With neither a swap chain nor the ready flag, the size has to read 0x0, and both calls below
  // have to return without effect, leaving the hook's count at 0.
  ReportSize("before_ready");
  SetFrameGeneration(kFrameGenDlss);  // not ready: nothing
  PresentFrame();
  std::printf("hook_before_ready=%d\n", g_hook.count);

  CreateSwapChain(640, 360, kFrameGenOff);
  SetPresenterReady(true);
  ReportSize("created");
  Report("buffers_created", BuffersInOrder());

  for (int i = 0; i < 3; ++i) PresentCounted();
  std::printf("hook=%d\n", g_hook.count);
  Report("hook_queue", g_hook.queueRight);
  Report("hook_buffer", g_hook.bufferRight);

  ResizeSwapChain(800, 448);
  ReportSize("resized");
  // A resize replaces the buffers, so the presenter's stored pointers have to be fetched anew.
  // This check would catch slots that still hold the old ones.
  Report("buffers_resized", BuffersInOrder());

  // The request fails without the plug-in and has to leave the plain swap chain at 800x448. It
  // also marks the kind as unavailable, which makes the next identical call do nothing.
  SetFrameGeneration(kFrameGenDlss);
  SetFrameGeneration(kFrameGenDlss);  // marked unavailable: nothing
  SetFrameGeneration(3);              // unknown kind: nothing
  SetFrameGeneration(kFrameGenFsr);
  std::printf("kind=%u\n", FrameGenKind());
  // One digit per kind, in the order 0 to 3. The expected "0110" means that kinds 1 and 2 were
  // tried and failed, while 0 and the unknown 3 carry no mark.
  std::printf("unavailable=%d%d%d%d\n", FrameGenUnavailable(0), FrameGenUnavailable(1),
              FrameGenUnavailable(2), FrameGenUnavailable(3));
  ReportSize("after_fallbacks");
  Report("buffers_after_fallbacks", BuffersInOrder());

  // A frame-generation request in a fresh creation falls back to a working plain swap chain.
  DestroySwapChain();
  // A fresh creation tries the kind again although it was marked before, so the expected log holds
  // the two DLSS lines a second time.
  CreateSwapChain(320, 240, kFrameGenDlss);
  ReportSize("recreated");
  Report("buffers_recreated", BuffersInOrder());
  PresentCounted();
  // The hook stays installed across the new creation and its count is not reset: three presents
  // before and one now give 4.
  std::printf("hook_after=%d\n", g_hook.count);
  Report("hook_buffer_after", g_hook.bufferRight);
  // The parent compares the log message by message, so the child waits for the log before it ends.
  WaitLogDrained();
  return 0;
}

std::vector<std::string> TaggedMessages(const ChildResult& child) {
  std::vector<std::string> found;
  for (const std::string& line : Lines(child.err)) {
    std::string message = Message(line);
    for (const char* prefix : {"presenter: ", "fg: ", "dlssg: "}) {
      // rfind with position 0 matches at the start of the text alone, so a tag further inside a
      // message does not count.
      if (message.rfind(prefix, 0) == 0) {
        found.push_back(message);
        break;
      }
    }
  }
  return found;
}

bool HasLine(const ChildResult& child, const std::string& line) {
  // Whole lines are compared, so "hook=3" is not satisfied by "hook=30".
  for (const std::string& l : Lines(child.out))
    if (l == line) return true;
  return false;
}

TEST(SwapChain, CreatesPresentsResizesAndFallsBackWithoutTheUpscalerPlugin) {
  ChildResult child = RunChild("lifecycle");
  ASSERT_EQ(child.exitCode, 0) << child.out << child.err;
  const char* const kExpectedOut[] = {
      "before_ready=0x0",
      "hook_before_ready=0",
      "created=640x360",
      "buffers_created=ok",
      "hook=3",
      "hook_queue=ok",
      "hook_buffer=ok",
      "resized=800x448",
      "buffers_resized=ok",
      "kind=0",
      "unavailable=0110",
      "after_fallbacks=800x448",
      "buffers_after_fallbacks=ok",
      "recreated=320x240",
      "buffers_recreated=ok",
      "hook_after=4",
      "hook_buffer_after=ok",
  };
  // These lines are checked for presence, not order. The log below is stricter: the same messages
  // in the same order, with none in between.
  for (const char* line : kExpectedOut)
    EXPECT_TRUE(HasLine(child, line)) << line << "\n" << child.out;

  // Each kind is tried once; the second request for DLSS and the unknown kind leave no line.
  const std::vector<std::string> expected = {
      "presenter: swap chain 800x448",
      "dlssg: DLSS frame generation needs a movra-upscalers.dll built with Streamline",
      "presenter: DLSS frame generation unavailable: the normal swap chain",
      "presenter: frame generation off",
      "fg: frame generation needs a newer movra-upscalers.dll (with FSR 3)",
      "presenter: FSR frame generation unavailable: the normal swap chain",
      "presenter: frame generation off",
      "dlssg: DLSS frame generation needs a movra-upscalers.dll built with Streamline",
      "presenter: DLSS frame generation unavailable: the normal swap chain",
  };
  // The first line starting with "presenter: swap chain" comes from the resize to 800x448; the
  // creation at 640x360 leaves none. If no line matched, the list would be empty and the
  // comparison would fail.
  std::vector<std::string> messages = TaggedMessages(child);
  // Lines of the window's own opening come first; compare from the first of ours.
  auto first = messages.begin();
  while (first != messages.end() && first->rfind("presenter: swap chain", 0) != 0) ++first;
  EXPECT_EQ(std::vector<std::string>(first, messages.end()), expected) << child.err;
}

// A back buffer still referenced outside the swap chain makes ResizeBuffers fail.
MOVRA_CHILD(resize_failure) {
  OpenWindow(640, 360);
  CreateSwapChain(640, 360, kFrameGenOff);
  SetPresenterReady(true);
  ID3D12Resource* held = nullptr;
  // This extra reference is what blocks the resize below.
  if (FAILED(CurrentSwapChain()->GetBuffer(1, IID_PPV_ARGS(&held)))) return 3;
  ResizeSwapChain(800, 448);
  ReportSize("after_failure");
  // After the failure the slots have to hold the swap chain's present buffers again, not null or
  // released pointers.
  Report("buffers_after_failure", BuffersInOrder());
  held->Release();
  // With the reference gone, presenting has to work on the old buffers. The same size is then
  // asked for again, which succeeds only if the failed attempt was not remembered as the current
  // size.
  PresentFrame();
  ResizeSwapChain(800, 448);
  ReportSize("after_retry");
  WaitLogDrained();
  return 0;
}

TEST(SwapChain, FailedResizeKeepsTheOldSizeAndItsBuffers) {
  ChildResult child = RunChild("resize_failure");
  ASSERT_EQ(child.exitCode, 0) << child.out << child.err;
  for (const char* line : {"after_failure=640x360", "buffers_after_failure=ok",
                           "after_retry=800x448"})
    EXPECT_TRUE(HasLine(child, line)) << line << "\n" << child.out;
  std::vector<std::string> messages = TaggedMessages(child);
  auto first = messages.begin();
  while (first != messages.end() && first->rfind("presenter: swap chain", 0) != 0) ++first;
  // Both attempts have to leave exactly one line each, the failure first.
  EXPECT_EQ(std::vector<std::string>(first, messages.end()),
            (std::vector<std::string>{"presenter: swap chain resize to 800x448 failed",
                                      "presenter: swap chain 800x448"}))
      << child.err;
}

// Blit and read-back helpers: one command list executed and waited for on the direct queue.
struct Gpu {
  // These initialisers run when a Gpu is constructed, so the device and the queue have to exist by
  // then: OpenWindow comes first.
  ID3D12Device* device = GetDevice();
  ID3D12CommandQueue* queue = GetCommandQueue();
  ID3D12CommandAllocator* allocator = nullptr;
  ID3D12GraphicsCommandList* list = nullptr;
  ID3D12Fence* fence = nullptr;
  uint64_t fenceValue = 0;

  bool Init() {
    // The chain stops at the first failure. A list from CreateCommandList is already open for
    // recording, so the first commands need no Reset.
    return SUCCEEDED(device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT,
                                                    IID_PPV_ARGS(&allocator))) &&
           SUCCEEDED(device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator,
                                               nullptr, IID_PPV_ARGS(&list))) &&
           SUCCEEDED(device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(&fence)));
  }
  // Submits what was recorded and returns with the list open again, so callers can record, run and
  // go on recording.
  void RunAndWait() {
    list->Close();
    ID3D12CommandList* lists[] = {list};
    queue->ExecuteCommandLists(1, lists);
    // The value grows with each call, so the wait is for this submission and not for an earlier
    // one. The event wait is limited to 10 s.
    queue->Signal(fence, ++fenceValue);
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    fence->SetEventOnCompletion(fenceValue, event);
    WaitForSingleObject(event, 10000);
    CloseHandle(event);
    // An allocator may be reset only once the GPU has finished its commands, hence after the wait.
    // The list is then reopened on it.
    allocator->Reset();
    list->Reset(allocator, nullptr);
  }
};


// A render-target texture of one colour, left in the copy-source state.
ID3D12Resource* SolidTexture(Gpu& gpu, uint32_t width, uint32_t height, const float color[4]) {
  const D3D12_HEAP_PROPERTIES heap = HeapProperties(D3D12_HEAP_TYPE_DEFAULT);
  D3D12_RESOURCE_DESC desc = Texture2DDesc(width, height, DXGI_FORMAT_R8G8B8A8_UNORM,
                                           1, D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET);
  ID3D12Resource* texture = nullptr;
  if (FAILED(gpu.device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc,
                                                 D3D12_RESOURCE_STATE_RENDER_TARGET, nullptr,
                                                 IID_PPV_ARGS(&texture))))
    return nullptr;
  D3D12_DESCRIPTOR_HEAP_DESC heapDesc{};
  heapDesc.Type = D3D12_DESCRIPTOR_HEAP_TYPE_RTV;
  heapDesc.NumDescriptors = 1;
  ID3D12DescriptorHeap* rtvHeap = nullptr;
  if (FAILED(gpu.device->CreateDescriptorHeap(&heapDesc, IID_PPV_ARGS(&rtvHeap)))) return nullptr;
  D3D12_CPU_DESCRIPTOR_HANDLE rtv = CpuHeapStart(rtvHeap);
  gpu.device->CreateRenderTargetView(texture, nullptr, rtv);
  // The texture was created in the render-target state, so it can be cleared without a barrier
  // first.
  gpu.list->ClearRenderTargetView(rtv, color, 0, nullptr);
  Transition(gpu.list, texture, D3D12_RESOURCE_STATE_RENDER_TARGET,
          D3D12_RESOURCE_STATE_COPY_SOURCE);
  // The texture is filled before the function returns, so the caller can use it as a copy source
  // straight away.
  gpu.RunAndWait();
  rtvHeap->Release();
  return texture;
}

// args: back-buffer width and height, image width and height, inset size (0: none), then
// pixels "x,y" to print as "x,y=r g b a".
MOVRA_CHILD(blit_readback) {
  // Each early return has its own code from 2 to 7, so the parent's exit code tells which step
  // failed.
  if (argc < 5) return 2;
  uint32_t bw = std::atoi(argv[0]), bh = std::atoi(argv[1]);
  uint32_t iw = std::atoi(argv[2]), ih = std::atoi(argv[3]), is = std::atoi(argv[4]);
  OpenWindow(bw, bh);
  CreateSwapChain(bw, bh, kFrameGenOff);
  Gpu gpu;
  if (!gpu.Init()) return 3;
  const float red[4] = {1, 0, 0, 1};
  const float green[4] = {0, 1, 0, 1};
  const float white[4] = {1, 1, 1, 1};
  ID3D12Resource* image = SolidTexture(gpu, iw, ih, red);
  // An inset size of 0 leaves the pointer null, and the blit is then called without an inset.
  ID3D12Resource* inset = is ? SolidTexture(gpu, is, is, green) : nullptr;
  if (!image || (is && !inset)) return 4;

  uint32_t index = CurrentSwapChain()->GetCurrentBackBufferIndex();
  ID3D12Resource* back = BackBuffer(index);
  // Earlier content that a clear must remove and a partial copy must keep.
  Transition(gpu.list, back, D3D12_RESOURCE_STATE_PRESENT, D3D12_RESOURCE_STATE_RENDER_TARGET);
  gpu.list->ClearRenderTargetView(BackBufferView(index), white, 0, nullptr);
  Transition(gpu.list, back, D3D12_RESOURCE_STATE_RENDER_TARGET, D3D12_RESOURCE_STATE_PRESENT);
  gpu.RunAndWait();

  // Before the ready flag is set the blit has to return false. The accepted one then goes into the
  // same list, still open, with the same resources.
  std::printf("blit_before_ready=%d\n", BlitToBackBuffer(gpu.list, image, inset) ? 1 : 0);
  SetPresenterReady(true);
  std::printf("blit=%d\n", BlitToBackBuffer(gpu.list, image, inset) ? 1 : 0);

  // The blit leaves the back buffer in the present state: read it back from there.
  uint32_t rowPitch = movratest::ReadbackRowPitch(bw);
  ID3D12Resource* readback = nullptr;
  if (FAILED(movratest::CreateReadbackBuffer(gpu.device, uint64_t{rowPitch} * bh, &readback)))
    return 5;
  Transition(gpu.list, back, D3D12_RESOURCE_STATE_PRESENT, D3D12_RESOURCE_STATE_COPY_SOURCE);
  // A buffer has no texture layout of its own, so the footprint describes the rows in it; the
  // source is named by subresource.
  D3D12_TEXTURE_COPY_LOCATION dst{};
  dst.pResource = readback;
  dst.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
  dst.PlacedFootprint.Footprint = {DXGI_FORMAT_R8G8B8A8_UNORM, bw, bh, 1, rowPitch};
  D3D12_TEXTURE_COPY_LOCATION src{};
  src.pResource = back;
  src.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
  gpu.list->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
  // The back buffer returns to the present state because PresentFrame at the end of this child
  // needs it there.
  Transition(gpu.list, back, D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_PRESENT);
  gpu.RunAndWait();

  uint8_t* pixels = nullptr;
  if (FAILED(readback->Map(0, nullptr, reinterpret_cast<void**>(&pixels)))) return 6;
  for (int i = 5; i < argc; ++i) {
    unsigned x = 0, y = 0;
    // Points outside the back buffer are refused, since they would read past the mapped rows.
    if (std::sscanf(argv[i], "%u,%u", &x, &y) != 2 || x >= bw || y >= bh) return 7;
    // Rows are rowPitch apart and pixels 4 bytes: in a buffer 128 wide, 95,47 lies at 47*512 +
    // 95*4 = 24444.
    const uint8_t* p = pixels + size_t{y} * rowPitch + size_t{x} * 4;
    std::printf("%u,%u=%u %u %u %u\n", x, y, p[0], p[1], p[2], p[3]);
  }
  readback->Unmap(0, nullptr);
  PresentFrame();
  return 0;
}

// Each pixel pairs a coordinate, passed on as an argument, with the colour text the child should
// print for it.
struct BlitCase {
  const char* name;
  std::vector<std::string> args;  // back buffer w h, image w h, inset size
  std::vector<std::pair<std::string, std::string>> pixels;
};

const char kRed[] = "255 0 0 255";
const char kGreen[] = "0 255 0 255";
const char kBlack[] = "0 0 0 255";
const char kWhite[] = "255 255 255 255";

// A 64x32 image in a 128x64 buffer starts at (128-64)/2 = 32 and (64-32)/2 = 16, covering columns
// 32 to 95 and rows 16 to 47. The points tested lie on both sides of these edges. With 31 rows in
// 32 the halved difference is 0, so the image sits at the top, and the white last row shows that
// nothing was cleared.
TEST(SwapChain, BlitPlacesTheImageInTheBackBuffer) {
  // In the inset case the image's far corner is at 96,48. The 32x32 inset starts 40 columns left
  // of it and 8 rows above, at 56,40, and covers columns 56 to 87. Its rows would run to 71, but
  // the buffer ends at 63. Column 88 shows the image at row 47 and the bar at row 50.
  const BlitCase cases[] = {
      {"smaller image: black bars, centred",
       {"128", "64", "64", "32", "0"},
       {{"0,0", kBlack}, {"31,16", kBlack}, {"32,16", kRed}, {"95,47", kRed}, {"96,47", kBlack},
        {"95,48", kBlack}, {"127,63", kBlack}}},
      {"same size: whole copy",
       {"64", "32", "64", "32", "0"},
       {{"0,0", kRed}, {"63,31", kRed}}},
      {"one row short: top, last row keeps its content",
       {"64", "32", "64", "31", "0"},
       {{"0,0", kRed}, {"63,30", kRed}, {"0,31", kWhite}, {"63,31", kWhite}}},
      {"larger image: cut, no clear",
       {"64", "32", "96", "48", "0"},
       {{"0,0", kRed}, {"63,31", kRed}}},
      {"inset beside the image's corner, cut at the edge",
       {"128", "64", "64", "32", "32"},
       {{"55,40", kRed}, {"56,40", kGreen}, {"87,63", kGreen}, {"88,47", kRed},
        {"88,50", kBlack}, {"55,50", kBlack}}},
  };
  for (const BlitCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    // The coordinates follow the five fixed arguments, which is where the child's loop starts
    // reading them.
    for (const auto& pixel : c.pixels) args.push_back(pixel.first);
    ChildResult child = RunChild("blit_readback", args);
    ASSERT_EQ(child.exitCode, 0) << child.out << child.err;
    EXPECT_TRUE(HasLine(child, "blit_before_ready=0")) << child.out;
    EXPECT_TRUE(HasLine(child, "blit=1")) << child.out;
    for (const auto& pixel : c.pixels) {
      // This rebuilds the line the child prints, coordinate, '=' and the four channel values, so
      // both sides have to keep the same format.
      std::string line = pixel.first + "=" + pixel.second;
      EXPECT_TRUE(HasLine(child, line)) << line << "\n" << child.out;
    }
  }
}

}  // namespace
