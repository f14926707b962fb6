// The presenter's start: the mode it chooses, and the placeholder loop of the "presenter" thread
// reaching the back buffer until the renderer takes presenting over. The presenter is
// process-wide, so each case runs in a child.
#include "presenter/presenter.h"

#include <gtest/gtest.h>

#include <windows.h>

#include "d3d12/d3d12_extra.h"

#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/config.h"
#include "d3d12/d3d12_transition.h"
#include "presenter/device.h"
#include "command_processor/draw_context.h"
#include "command_processor/draw_front.h"
#include "common/host_table.h"
#include "common/log.h"
#include "presenter/presenter_window.h"
#include "support/child_process.h"
#include "support/d3d12_readback.h"
#include "support/log_text.h"
#include "presenter/swap_chain.h"

namespace {

using namespace quab2gpu;
using movratest::ChildResult;
using movratest::EnvChanges;
using movratest::Lines;
using movratest::Message;
using movratest::RunChild;

bool WaitFor(bool (*condition)(), DWORD milliseconds) {
  for (DWORD waited = 0; waited < milliseconds; waited += 5) {
    if (condition()) return true;
    Sleep(5);
  }
  return condition();
}

bool Ready() { return PresenterReady(); }

void UseOutput(uint32_t width, uint32_t height) {
  Config& config = GetConfig();
  config.fullscreen = 0;
  config.outputWidth = width;
  config.outputHeight = height;
  config.windowTitle = L"Movra presenter test";
}

// Reads back one back buffer on the direct queue, after whatever the loop queued there.
struct Readback {
  ID3D12Device* device = GetDevice();
  ID3D12CommandQueue* queue = GetCommandQueue();
  ID3D12CommandAllocator* allocator = nullptr;
  ID3D12GraphicsCommandList* list = nullptr;
  ID3D12Fence* fence = nullptr;
  ID3D12Resource* buffer = nullptr;
  uint64_t fenceValue = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t rowPitch = 0;

  bool Init(uint32_t w, uint32_t h) {
    width = w;
    height = h;
    rowPitch = movratest::ReadbackRowPitch(w);
    return SUCCEEDED(device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT,
                                                    IID_PPV_ARGS(&allocator))) &&
           SUCCEEDED(device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator,
                                               nullptr, IID_PPV_ARGS(&list))) &&
           SUCCEEDED(list->Close()) &&
           SUCCEEDED(device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(&fence))) &&
           SUCCEEDED(movratest::CreateReadbackBuffer(device, uint64_t{rowPitch} * h, &buffer));
  }

  void Barrier(ID3D12Resource* resource, D3D12_RESOURCE_STATES before,
               D3D12_RESOURCE_STATES after) {
    Transition(list, resource, before, after);
  }

  bool Read(ID3D12Resource* back) {
    allocator->Reset();
    list->Reset(allocator, nullptr);
    Barrier(back, D3D12_RESOURCE_STATE_PRESENT, D3D12_RESOURCE_STATE_COPY_SOURCE);
    D3D12_TEXTURE_COPY_LOCATION dst{};
    dst.pResource = buffer;
    dst.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
    dst.PlacedFootprint.Footprint = {DXGI_FORMAT_R8G8B8A8_UNORM, width, height, 1, rowPitch};
    D3D12_TEXTURE_COPY_LOCATION src{};
    src.pResource = back;
    src.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
    list->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
    Barrier(back, D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_PRESENT);
    list->Close();
    ID3D12CommandList* lists[] = {list};
    queue->ExecuteCommandLists(1, lists);
    queue->Signal(fence, ++fenceValue);
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    fence->SetEventOnCompletion(fenceValue, event);
    bool done = WaitForSingleObject(event, 10000) == WAIT_OBJECT_0;
    CloseHandle(event);
    return done;
  }

  std::string Pixel(uint32_t x, uint32_t y) {
    uint8_t* pixels = nullptr;
    if (FAILED(buffer->Map(0, nullptr, reinterpret_cast<void**>(&pixels)))) return "unmapped";
    const uint8_t* p = pixels + size_t{y} * rowPitch + size_t{x} * 4;
    char text[32];
    std::snprintf(text, sizeof(text), "%u %u %u %u", p[0], p[1], p[2], p[3]);
    buffer->Unmap(0, nullptr);
    return text;
  }
};

uint32_t g_watchedIndex = 0;
bool IndexMoved() { return CurrentSwapChain()->GetCurrentBackBufferIndex() != g_watchedIndex; }

// Runs `post`, then waits for the loop's present and reads back the buffer it drew into; false
// when no present came within `milliseconds`.
template <typename Post>
bool PresentedAfter(Readback& readback, Post post, DWORD milliseconds) {
  g_watchedIndex = CurrentSwapChain()->GetCurrentBackBufferIndex();
  post();
  if (!WaitFor(&IndexMoved, milliseconds)) return false;
  return readback.Read(BackBuffer(g_watchedIndex));
}

// Runs `post`, then lets the loop end two turns: the second began after the post, so a present
// the post asks for has come by then. True when the loop presented.
template <typename Post>
bool PresentsWithinTwoTurns(Post post) {
  g_watchedIndex = CurrentSwapChain()->GetCurrentBackBufferIndex();
  post();
  const uint64_t start = PresenterTurns();
  while (PresenterTurns() < start + 2) Sleep(1);
  return IndexMoved();
}

// A picture whose texels name their position, so a shifted or cut copy shows.
std::vector<uint8_t> Pattern(uint32_t width, uint32_t height) {
  std::vector<uint8_t> picture(size_t{width} * height * 4);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = &picture[(size_t{y} * width + x) * 4];
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(y);
      p[2] = static_cast<uint8_t>((x >> 8) | ((y >> 8) << 4));
      p[3] = 255;
    }
  return picture;
}

// args: output width and height. Prints "name=value" lines for the parent to check.
MOVRA_CHILD(loop) {
  if (argc < 2) return 2;
  uint32_t width = std::atoi(argv[0]), height = std::atoi(argv[1]);
  UseOutput(width, height);
  StartPresenter();
  if (!WaitFor(&Ready, 120000)) return 3;
  std::printf("host_presents=%d\n", HostPresents() ? 1 : 0);
  Readback readback;
  if (!readback.Init(width, height)) return 4;

  // Nothing is drawn before the first post.
  std::printf("idle_presents=%d\n", PresentsWithinTwoTurns([] {}) ? 1 : 0);

  for (uint64_t tick : {30, 59, 61, 120, 150}) {
    bool shown = PresentedAfter(readback, [&] { PostPresenterTick(tick); }, 5000);
    std::printf("tick%llu=%s\n", static_cast<unsigned long long>(tick),
                shown ? readback.Pixel(width / 2, height / 2).c_str() : "none");
  }

  std::vector<uint8_t> other = Pattern(640, 480);
  bool drawnOther = PresentsWithinTwoTurns([&] { PostPicture(640, 480, std::move(other)); });
  std::printf("other_size_presented=%d consumed=%d\n", drawnOther ? 1 : 0, other.empty() ? 1 : 0);

  std::vector<uint8_t> picture = Pattern(1280, 720);
  bool shown = PresentedAfter(readback, [&] { PostPicture(1280, 720, std::move(picture)); }, 5000);
  std::printf("picture_consumed=%d\n", picture.empty() ? 1 : 0);
  for (auto [x, y] : {std::pair<uint32_t, uint32_t>{0, 0}, {300, 200}, {width - 1, height - 1}})
    std::printf("picture%u,%u=%s\n", x, y, shown ? readback.Pixel(x, y).c_str() : "none");

  // A held picture wins over the pulse of a later tick.
  shown = PresentedAfter(readback, [] { PostPresenterTick(1000); }, 5000);
  std::printf("tick_with_picture=%s\n", shown ? readback.Pixel(300, 200).c_str() : "none");

  std::printf("first_take_over=%d\n", TakeOverPresenting() ? 1 : 0);
  bool drawnAfter = PresentsWithinTwoTurns([] { PostPicture(1280, 720, Pattern(1280, 720)); });
  std::printf("presented_after_take_over=%d\n", drawnAfter ? 1 : 0);
  std::printf("second_take_over=%d\n", TakeOverPresenting() ? 1 : 0);
  WaitLogDrained();
  return 0;
}

bool HasLine(const ChildResult& child, const std::string& line) {
  for (const std::string& l : Lines(child.out))
    if (l == line) return true;
  return false;
}

std::vector<std::string> PresenterMessages(const ChildResult& child) {
  std::vector<std::string> found;
  for (const std::string& line : Lines(child.err)) {
    std::string message = Message(line);
    if (message.rfind("presenter: ", 0) == 0) found.push_back(message);
  }
  return found;
}

std::string Texel(uint32_t x, uint32_t y) {
  return std::to_string(x & 255) + " " + std::to_string(y & 255) + " " +
         std::to_string((x >> 8) | ((y >> 8) << 4)) + " 255";
}

struct LoopCase {
  uint32_t width;
  uint32_t height;
};

TEST(Presenter, PlaceholderLoopShowsTicksAndPicturesUntilTakenOver) {
  // The full output, and one smaller than the picture, which cuts it at the back buffer.
  for (LoopCase c : {LoopCase{1280, 720}, LoopCase{640, 360}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    ChildResult child =
        RunChild("loop", {std::to_string(c.width), std::to_string(c.height)});
    ASSERT_EQ(child.exitCode, 0) << child.out << child.err;
    // The pulse: green 0.15 + 0.1 × t / 60 with t rising over 60 ticks, then falling.
    const std::string expected[] = {
        "host_presents=0",
        "idle_presents=0",
        "tick30=13 51 31 255",
        "tick59=13 63 31 255",
        "tick61=13 63 31 255",
        "tick120=13 38 31 255",
        "tick150=13 51 31 255",
        "other_size_presented=0 consumed=1",
        "picture_consumed=1",
        "picture0,0=" + Texel(0, 0),
        "picture300,200=" + Texel(300, 200),
        "picture" + std::to_string(c.width - 1) + "," + std::to_string(c.height - 1) + "=" +
            Texel(c.width - 1, c.height - 1),
        "tick_with_picture=" + Texel(300, 200),
        "first_take_over=0",
        "presented_after_take_over=0",
        "second_take_over=1",
    };
    for (const std::string& line : expected)
      EXPECT_TRUE(HasLine(child, line)) << line << "\n" << child.out;
    std::vector<std::string> messages = PresenterMessages(child);
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "presenter: window and D3D12 swap chain ready"),
              messages.end())
        << child.err;
  }
}

// Texture-view mode (MOVRA_TEXVIEW): the first frame end starts the viewer thread, and its
// picture of a frame without decodable textures (every byte 20) reaches the back buffer.
// args: the folder to run in, where MOVRA_DUMP_FRAME=1 puts frame.png.
MOVRA_CHILD(texture_view) {
  if (argc < 1 || !SetCurrentDirectoryA(argv[0])) return 2;
  UseOutput(1280, 720);
  StartPresenter();
  if (!WaitFor(&Ready, 120000)) return 3;
  Readback readback;
  if (!readback.Init(1280, 720)) return 4;
  bool shown = PresentedAfter(
      readback,
      [] {
        DrawContext context;
        FrameEndFront(context, 1, 0x1FFFF000);
      },
      5000);
  for (auto [x, y] : {std::pair<uint32_t, uint32_t>{0, 0}, {2, 2}, {641, 361}, {1279, 719}})
    std::printf("pixel%u,%u=%s\n", x, y, shown ? readback.Pixel(x, y).c_str() : "none");
  WaitLogDrained();
  // The viewer and presenter threads never end; leave without the exit handlers.
  std::fflush(nullptr);
  std::_Exit(0);
}

TEST(Presenter, TextureViewShowsTheViewersPicture) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::temp_directory_path() / "movra_texture_view_test";
  fs::remove_all(folder);
  fs::create_directories(folder);
  ChildResult child = RunChild("texture_view", {folder.string()},
                               {{"MOVRA_TEXVIEW", "1"}, {"MOVRA_DUMP_FRAME", "1"}});
  ASSERT_EQ(child.exitCode, 0) << child.out << child.err;
  for (const char* line : {"pixel0,0=20 20 20 20", "pixel2,2=20 20 20 20",
                           "pixel641,361=20 20 20 20", "pixel1279,719=20 20 20 20"})
    EXPECT_TRUE(HasLine(child, line)) << line << "\n" << child.out;
  std::vector<std::string> messages;
  for (const std::string& l : Lines(child.err)) messages.push_back(Message(l));
  EXPECT_NE(std::find(messages.begin(), messages.end(), "gpu: wrote frame.png"), messages.end())
      << child.err;
  // The picture as a PNG: 3686400 pixel bytes, a filter byte per row, 57 stored blocks, framing.
  std::error_code error;
  EXPECT_EQ(fs::file_size(folder / "frame.png", error), 3686400u + 720 + 57 * 5 + 63);
  fs::remove_all(folder, error);
}

void HostPresentImage(const PresentedImage*) {}

// args: "host_window" to lend a window, "present_image" to set Host::presentImage, "lend_device"
// to lend the device and queue. Prints the mode the presenter chose.
MOVRA_CHILD(mode) {
  UseOutput(320, 180);
  Config& config = GetConfig();
  HWND lent = nullptr;
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "host_window") {
      lent = CreateWindowExW(0, L"STATIC", L"host", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 400,
                             300, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
      if (!lent) return 3;
      config.hostWindow = lent;
    } else if (arg == "present_image") {
      InstallHost({.presentImage = &HostPresentImage});
    } else if (arg == "lend_device") {
      config.hostDevice = GetDevice();
      config.hostQueue = GetCommandQueue();
    }
  }
  StartPresenter();
  // Only the normal mode starts the presenter's thread, which makes the swap chain; it is waited
  // for as long as a loaded machine needs (the guard only ends a hang). The other modes start no
  // thread: they are settled when StartPresenter returns.
  const bool threadStarted = !HostPresents() && std::getenv("MOVRA_HEADLESS") == nullptr;
  const bool ready = threadStarted ? WaitFor(&Ready, 120000) : Ready();
  HWND main = PresenterMainWindow();
  std::printf("ready=%d host_presents=%d window=%s\n", ready ? 1 : 0, HostPresents() ? 1 : 0,
              !main ? "none" : main == lent ? "host" : PresenterOwnsWindow() ? "own" : "other");
  WaitLogDrained();
  return 0;
}

struct ModeCase {
  const char* name;
  std::vector<std::string> args;
  EnvChanges env;
  const char* expected;
  const char* message;  // a presenter line the child logs, or null
};

TEST(Presenter, StartChoosesTheMode) {
  const ModeCase cases[] = {
      {"own window", {}, {}, "ready=1 host_presents=0 window=own",
       "presenter: picture in the game window"},
      {"the host's window", {"host_window"}, {}, "ready=1 host_presents=0 window=host",
       "presenter: picture in the game window"},
      {"headless", {"host_window"}, {{"MOVRA_HEADLESS", "1"}},
       "ready=0 host_presents=0 window=none", nullptr},
      {"the host presents",
       {"host_window", "present_image", "lend_device"},
       {},
       "ready=0 host_presents=1 window=host",
       "presenter: the host presents (no swap chain)"},
      {"the host presents, refused by the switch",
       {"host_window", "present_image", "lend_device"},
       {{"MOVRA_NO_HOST_PRESENT", "1"}},
       "ready=1 host_presents=0 window=host",
       "presenter: window and D3D12 swap chain ready"},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ChildResult child = RunChild("mode", c.args, c.env);
    ASSERT_EQ(child.exitCode, 0) << child.out << child.err;
    EXPECT_TRUE(HasLine(child, c.expected)) << child.out;
    std::vector<std::string> messages = PresenterMessages(child);
    if (c.message)
      EXPECT_NE(std::find(messages.begin(), messages.end(), c.message), messages.end())
          << child.err;
    else
      EXPECT_TRUE(messages.empty()) << child.err;
  }
}

TEST(Presenter, HostPresentingWithoutTheLentQueueIsFatal) {
  ChildResult child = RunChild("mode", {"host_window", "present_image"});
  EXPECT_EQ(child.exitCode, 1) << child.out << child.err;
  std::vector<std::string> messages =
      movratest::MessagesWithPrefix(Lines(child.err), "FATAL: ");
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "FATAL: presenter: Host::presentImage needs Config::hostDevice and "
                      "Config::hostQueue (the host presents on the queue Movra renders on)"),
            messages.end())
      << child.err;
}

}  // namespace
