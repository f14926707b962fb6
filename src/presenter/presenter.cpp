/*
 * Runs the placeholder screen: a detached thread that owns the window, its message pump and the
 * first swap chain, and draws until another component takes over presenting. StartPresenter starts
 * that thread unless the run is headless or the host presents. Posting a picture or a tick changes
 * a counter under pictureLock and wakes the thread, which draws when the counter differs from the
 * last one drawn. Each pass of the loop holds the turn mutex, and StopPresenter uses that to stop
 * the thread between passes.
 */
#include "presenter/presenter.h"

#include <windows.h>

#include "d3d12/d3d12_extra.h"
#include <wrl/client.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/config.h"
#include "d3d12/check.h"
#include "d3d12/d3d12_transition.h"
#include "presenter/device.h"
#include "common/host_table.h"
#include "common/log.h"
#include "common/stop_signal.h"
#include "presenter/presenter_window.h"
#include "presenter/swap_chain.h"
#include "common/switches.h"
#include "platform/thread_name.h"

namespace quab2gpu {
namespace {

using Microsoft::WRL::ComPtr;

constexpr uint32_t kPictureWidth = 1280;
constexpr uint32_t kPictureHeight = 720;
// Four bytes a pixel give 5120 bytes a row, a multiple of the 256 that Direct3D 12 demands of a
// row pitch in a buffer-to-texture copy. Another width may need padded rows, and then the plain
// memcpy of the picture no longer fits.
constexpr uint32_t kPictureRowPitch = kPictureWidth * 4;
constexpr size_t kPictureBytes = size_t{kPictureRowPitch} * kPictureHeight;
// The longest wait for a picture, and so the longest the window's messages go unpumped while the
// loop is idle.
constexpr auto kLoopWake = std::chrono::milliseconds(16);

// The loop's Direct3D objects belong to the presenter thread alone. The device and queue are
// borrowed from device.cpp, which keeps them for the process.
struct LoopResources {
  ID3D12Device* device = nullptr;
  ID3D12CommandQueue* queue = nullptr;
  ComPtr<ID3D12CommandAllocator> allocators[kSwapChainBuffers];
  ComPtr<ID3D12GraphicsCommandList> list;
  ComPtr<ID3D12Fence> fence;
  HANDLE event = nullptr;
  ComPtr<ID3D12Resource> uploads[kSwapChainBuffers];
  // The fence value signalled after the last frame that used each buffer. 0 means not used yet and
  // passes without a wait, since the fence itself starts at 0; nextFence starts at 1 for the same
  // reason.
  uint64_t bufferFence[kSwapChainBuffers] = {};
  uint64_t nextFence = 1;
};

// Two locks with a fixed order: the thread takes pictureLock while it holds turn, so code holding
// pictureLock must not take turn. pictureLock guards picture, posted and drawn; turn guards
// threadStarted and stopped.
struct PresenterState {
  std::atomic<bool> takenOver{false};
  // The thread holds `turn` while it starts up and while it draws; once `stopped` is set under
  // it, the thread parks at its next turn.
  bool threadStarted = false;
  std::mutex turn;
  bool stopped = false;
  StopSignal parked;
  std::mutex pictureLock;
  std::condition_variable pictureWake;
  std::vector<uint8_t> picture;
  uint64_t posted = 0;
  uint64_t drawn = 0;
  std::atomic<uint64_t> turns{0};
  LoopResources loop;
};

// Never destroyed: the detached presenter thread may still wait on the mutex while the process
// runs its at-exit destructors.
PresenterState& State() {
  static PresenterState* state = new PresenterState;
  return *state;
}

void CreateLoopResources(LoopResources& r) {
  for (ComPtr<ID3D12CommandAllocator>& allocator : r.allocators) {
    HRESULT hr =
        r.device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_PPV_ARGS(&allocator));
    CheckCreation<Fatal>("presenter", "CreateCommandAllocator", hr);
  }
  HRESULT hr = r.device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT,
                                           r.allocators[0].Get(), nullptr, IID_PPV_ARGS(&r.list));
  CheckCreation<Fatal>("presenter", "CreateCommandList", hr);
  // A command list is created open, but DrawPicture begins with Reset, which requires a closed
  // one.
  r.list->Close();
  hr = r.device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(&r.fence));
  CheckCreation<Fatal>("presenter", "CreateFence", hr);
  // Auto-reset and initially unsignalled: each wait in DrawPicture consumes its own signal.
  r.event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!r.event)
    Fatal("presenter: %s failed (%08lX)", "CreateEventW",
          static_cast<unsigned long>(HRESULT_FROM_WIN32(GetLastError())));

  D3D12_HEAP_PROPERTIES heap{};
  heap.Type = D3D12_HEAP_TYPE_UPLOAD;
  D3D12_RESOURCE_DESC desc{};
  desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
  // For a buffer the width is the size in bytes, the other dimensions are 1 and the layout has to
  // be row-major. Upload-heap resources must start in the generic-read state.
  desc.Width = kPictureBytes;
  desc.Height = 1;
  desc.DepthOrArraySize = 1;
  desc.MipLevels = 1;
  desc.SampleDesc.Count = 1;
  desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
  for (ComPtr<ID3D12Resource>& upload : r.uploads) {
    hr = r.device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc,
                                           D3D12_RESOURCE_STATE_GENERIC_READ, nullptr,
                                           IID_PPV_ARGS(&upload));
    CheckCreation<Fatal>("presenter", "CreateCommittedResource(upload)", hr);
  }
}

// True when a full held picture went into upload buffer `index`.
bool CopyHeldPicture(PresenterState& state, uint32_t index) {
  // Held through the memcpy, so PostPicture cannot swap the vector away halfway.
  std::lock_guard<std::mutex> lock(state.pictureLock);
  // Fails before the first post, when the vector is empty, and for a posted picture with the wrong
  // byte count; DrawPicture then shows the pulse.
  if (state.picture.size() != kPictureBytes) return false;
  void* mapped = nullptr;
  D3D12_RANGE nothingRead{0, 0};
  if (FAILED(state.loop.uploads[index]->Map(0, &nothingRead, &mapped))) return false;
  std::memcpy(mapped, state.picture.data(), kPictureBytes);
  state.loop.uploads[index]->Unmap(0, nullptr);
  return true;
}

// One placeholder picture: the posted picture when one is held, else the pulse for tick n.
void DrawPicture(PresenterState& state, uint64_t n) {
  LoopResources& r = state.loop;
  IDXGISwapChain3* swapChain = CurrentSwapChain();
  uint32_t index = swapChain->GetCurrentBackBufferIndex();
  // The allocator and the upload buffer of this index may still be in use by the GPU from their
  // last frame. Resetting or overwriting them before that frame's fence value is reached would
  // corrupt work in flight.
  if (r.fence->GetCompletedValue() < r.bufferFence[index]) {
    r.fence->SetEventOnCompletion(r.bufferFence[index], r.event);
    WaitForSingleObject(r.event, INFINITE);
  }
  ID3D12GraphicsCommandList* list = r.list.Get();
  r.allocators[index]->Reset();
  list->Reset(r.allocators[index].Get(), nullptr);
  ID3D12Resource* back = BackBuffer(index);

  if (CopyHeldPicture(state, index)) {
    Transition(list, back, D3D12_RESOURCE_STATE_PRESENT, D3D12_RESOURCE_STATE_COPY_DEST);
    D3D12_TEXTURE_COPY_LOCATION src{};
    src.pResource = r.uploads[index].Get();
    src.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
    src.PlacedFootprint.Footprint = {DXGI_FORMAT_R8G8B8A8_UNORM, kPictureWidth, kPictureHeight,
                                     1, kPictureRowPitch};
    D3D12_TEXTURE_COPY_LOCATION dst{};
    dst.pResource = back;
    dst.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
    // The output, and so the back buffer, may be smaller than the picture: cut it there.
    D3D12_RESOURCE_DESC backDesc = ResourceDesc(back);
    // With a 1024 by 576 back buffer the box is 1024 by 576, the picture's top-left part. A box
    // reaching past the target would make the copy invalid.
    D3D12_BOX box{0, 0, 0,
                  static_cast<UINT>(std::min<uint64_t>(kPictureWidth, backDesc.Width)),
                  std::min<UINT>(kPictureHeight, backDesc.Height), 1};
    list->CopyTextureRegion(&dst, 0, 0, 0, &src, &box);
    Transition(list, back, D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_PRESENT);
  } else {
    // A triangle wave over 120 ticks: t rises from 0 at n = 0 to 60 at n = 60 and falls again,
    // with 30 at n = 90 and 1 at n = 119. Green moves between 0.15 and 0.25.
    uint64_t phase = n % 60;
    float t = static_cast<float>(n % 120 < 60 ? phase : 60 - phase);
    const float color[4] = {0.05f, 0.15f + 0.1f * t / 60.0f, 0.12f, 1.0f};
    Transition(list, back, D3D12_RESOURCE_STATE_PRESENT, D3D12_RESOURCE_STATE_RENDER_TARGET);
    list->ClearRenderTargetView(BackBufferView(index), color, 0, nullptr);
    Transition(list, back, D3D12_RESOURCE_STATE_RENDER_TARGET, D3D12_RESOURCE_STATE_PRESENT);
  }
  list->Close();
  ID3D12CommandList* lists[] = {list};
  r.queue->ExecuteCommandLists(1, lists);
  swapChain->Present(0, DXGI_PRESENT_ALLOW_TEARING);
  // Signalled after the list and the present on the same queue, so reaching the value means the
  // GPU has finished with this buffer's allocator and upload.
  uint64_t value = r.nextFence++;
  r.bufferFence[index] = value;
  r.queue->Signal(r.fence.Get(), value);
}

// Windows delivers messages to the thread that created the window, so this has to run on the
// presenter thread. PeekMessageW returns at once when the queue is empty.
void PumpMessages() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

[[noreturn]] void PresenterThread() {
  NameThisThread(L"presenter");
  PresenterState& state = State();
  {
    // Held for the whole start-up, so StopPresenter either gets in first and no window is opened,
    // or waits until everything exists.
    std::unique_lock<std::mutex> turn(state.turn);
    if (state.stopped) {
      turn.unlock();
      state.parked.Park();
    }
    OpenPresenterWindow();
    EnsureDevice();
    state.loop.device = GetDevice();
    state.loop.queue = GetCommandQueue();
    const Config& config = GetConfig();
    CreateSwapChain(config.outputWidth, config.outputHeight, kFrameGenOff);
    CreateLoopResources(state.loop);
    // Comes last because BlitToBackBuffer and PresentFrame do nothing until the presenter is
    // ready.
    SetPresenterReady(true);
    LogPrintf("presenter: window and D3D12 swap chain ready");
  }

  for (;;) {
    std::unique_lock<std::mutex> turn(state.turn);
    if (state.stopped) {
      // No messages and no pictures any more: the thread waits there until the process ends.
      turn.unlock();
      state.parked.Park();
    }
    PumpMessages();
    uint64_t n = 0;
    bool draw = false;
    {
      std::unique_lock<std::mutex> lock(state.pictureLock);
      auto pending = [&] {
        return state.posted != state.drawn && !state.takenOver.load(std::memory_order_acquire);
      };
      // After the take-over a picture may stay pending for good; the wait still paces the pump.
      if (!pending()) state.pictureWake.wait_for(lock, kLoopWake, pending);
      // Tested again because the wait also ends by timeout with nothing posted.
      if (pending()) {
        // Jumps to the newest count: with posted at 5 and drawn at 2, one picture is drawn and the
        // ones between are skipped.
        state.drawn = state.posted;
        n = state.drawn;
        draw = true;
      }
    }
    // Runs after pictureLock is released: CopyHeldPicture locks the same mutex, and posters need
    // not wait for the GPU.
    if (draw) DrawPicture(state, n);
    state.turns.fetch_add(1, std::memory_order_release);
  }
}

}  // namespace

void StartPresenter() {
  const Config& config = GetConfig();
  // Also taken when just one half is set, so that EnsureDevice reports the mistake at start, even
  // in a headless run.
  if (config.hostDevice || config.hostQueue) EnsureDevice();
  if (std::getenv("MOVRA_HEADLESS")) return;
  static Switch noHostPresent("MOVRA_NO_HOST_PRESENT");
  if (GetHost().presentImage && !noHostPresent.on) {
    if (!config.hostDevice || !config.hostQueue)
      Fatal("presenter: Host::presentImage needs Config::hostDevice and Config::hostQueue (the "
            "host presents on the queue Movra renders on)");
    UseHostPresentsWindow(config.hostWindow);
    LogPrintf("presenter: the host presents (no swap chain)");
    return;
  }
  {
    // Set before the thread exists, so a StopPresenter call that comes right after this one waits
    // for the thread instead of reporting it as never started.
    std::lock_guard<std::mutex> turn(State().turn);
    State().threadStarted = true;
  }
  std::thread(PresenterThread).detach();
}

bool StopPresenter(uint32_t ms) {
  PresenterState& state = State();
  {
    // Waits for a start-up or drawing in progress; that time is not part of ms. The lock is
    // released before WaitParked because the thread needs it to see stopped.
    std::lock_guard<std::mutex> turn(state.turn);
    if (!state.threadStarted) return true;
    state.stopped = true;
  }
  if (state.parked.WaitParked(ms)) return true;
  LogPrintf("presenter: the presenter thread did not stop within %u ms", ms);
  return false;
}

// The caller's vector is left empty whether the picture is accepted or not. Sizes other than 1280
// by 720 are dropped without a wake-up.
void PostPicture(int32_t width, int32_t height, std::vector<uint8_t>&& picture) {
  std::vector<uint8_t> taken = std::move(picture);
  picture.clear();
  if (width != static_cast<int32_t>(kPictureWidth) ||
      height != static_cast<int32_t>(kPictureHeight))
    return;
  PresenterState& state = State();
  {
    std::lock_guard<std::mutex> lock(state.pictureLock);
    // The previous picture ends up in taken and is freed on return, outside the lock.
    state.picture.swap(taken);
    ++state.posted;
  }
  state.pictureWake.notify_one();
}

// Sets the counter instead of adding to it, so a tick equal to the last one drawn draws nothing.
// If a full picture is held, it is drawn again in place of the pulse.
void PostPresenterTick(uint64_t n) {
  PresenterState& state = State();
  {
    std::lock_guard<std::mutex> lock(state.pictureLock);
    state.posted = n;
  }
  state.pictureWake.notify_one();
}

// Returns false to the first caller and true to later ones. The thread draws no further picture
// once it sees the flag, though one already begun is finished, and it goes on pumping messages.
bool TakeOverPresenting() { return State().takenOver.exchange(true, std::memory_order_acq_rel); }

bool HostPresents() { return HostPresentsWindow(); }

uint64_t PresenterTurns() { return State().turns.load(std::memory_order_acquire); }

}  // namespace quab2gpu
