/*
 * Creates, resizes and replaces the single swap chain, and keeps its back buffers and their
 * render-target views matched to it. CreateSwapChain tries the wanted frame-generation kind first
 * and falls back to a plain DXGI swap chain; ResizeSwapChain and SetFrameGeneration build on it
 * and on DestroySwapChain. The state has no lock: the release store of the ready flag hands it
 * from the thread that creates the chain to the one that uses it. The window must exist before the
 * first creation, because the target is taken from the presenter window's state.
 */
#include "presenter/swap_chain.h"

#include <windows.h>

#include <wrl/client.h>

#include <atomic>

#include "d3d12/check.h"
#include "presenter/device.h"
#include "common/log.h"
#include "presenter/presenter_window.h"
#include "upscaling/upscaler_client.h"

namespace quab2gpu {
namespace {

using Microsoft::WRL::ComPtr;

// Indexed by FrameGenerationKind, so the order must follow its values 0, 1 and 2.
const char* const kKindNames[] = {"off", "AMD FSR", "NVIDIA DLSS"};

// kind holds what was really made, not what was asked for. An entry of unavailable, indexed by
// kind, is set at the first failure and not cleared again, so SetFrameGeneration does not retry
// that kind.
struct SwapChainState {
  std::atomic<bool> ready{false};
  ComPtr<IDXGIFactory4> factory;
  ComPtr<IDXGISwapChain3> swapChain;
  ComPtr<ID3D12Resource> backBuffers[kSwapChainBuffers];
  ComPtr<ID3D12DescriptorHeap> rtvHeap;
  uint32_t rtvIncrement = 0;
  uint32_t kind = kFrameGenOff;
  bool unavailable[3] = {};
};

// Never destroyed: the swap chain serves the presenter and the renderer's frame thread for the
// life of the process, also while it runs its at-exit destructors.
SwapChainState& State() {
  static SwapChainState* state = new SwapChainState;
  return *state;
}

// The factory and the view heap outlive every swap chain, so they are made on first use only.
void EnsureFactoryAndHeap() {
  SwapChainState& s = State();
  if (!s.factory)
    CheckCreation<Fatal>("presenter", "CreateDXGIFactory2",
                         CreateDXGIFactory2(0, IID_PPV_ARGS(&s.factory)));
  // One slot per back buffer. The slots are reused by later swap chains: FetchBackBuffers writes
  // new views over the old ones, and the handle for a given index stays the same.
  if (!s.rtvHeap) {
    D3D12_DESCRIPTOR_HEAP_DESC desc{};
    desc.Type = D3D12_DESCRIPTOR_HEAP_TYPE_RTV;
    desc.NumDescriptors = kSwapChainBuffers;
    ID3D12Device* device = GetDevice();
    CheckCreation<Fatal>("presenter", "CreateDescriptorHeap",
                         device->CreateDescriptorHeap(&desc, IID_PPV_ARGS(&s.rtvHeap)));
    s.rtvIncrement = device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_RTV);
  }
}

// The child takes precedence, since it has the output's aspect and the main window then shows just
// the bars around it.
HWND TargetWindow() {
  HWND bars = PresenterBarsWindow();
  return bars ? bars : PresenterMainWindow();
}

DXGI_SWAP_CHAIN_DESC1 Description(uint32_t width, uint32_t height) {
  DXGI_SWAP_CHAIN_DESC1 desc{};
  desc.Width = width;
  desc.Height = height;
  desc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
  desc.Stereo = FALSE;
  // Flip-model swap chains cannot be multisampled, so the count has to be 1.
  desc.SampleDesc.Count = 1;
  desc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
  desc.BufferCount = kSwapChainBuffers;
  // While the window's size differs from the buffers', the picture is stretched to the window.
  desc.Scaling = DXGI_SCALING_STRETCH;
  desc.SwapEffect = DXGI_SWAP_EFFECT_FLIP_DISCARD;
  desc.AlphaMode = DXGI_ALPHA_MODE_UNSPECIFIED;
  // DXGI does not let ResizeBuffers add or remove this flag, so ResizeSwapChain passes the same
  // one again.
  desc.Flags = DXGI_SWAP_CHAIN_FLAG_ALLOW_TEARING;
  return desc;
}

// ResizeBuffers fails while references to the old back buffers are held, so this comes before it
// and before the swap chain is released.
void ReleaseBackBuffers() {
  for (ComPtr<ID3D12Resource>& buffer : State().backBuffers) buffer.Reset();
}

// Needs the view heap and a current swap chain. The null description gives each view the buffer's
// own format.
void FetchBackBuffers() {
  SwapChainState& s = State();
  ID3D12Device* device = GetDevice();
  for (uint32_t i = 0; i < kSwapChainBuffers; ++i) {
    CheckCreation<Fatal>("presenter", "GetBuffer",
                         s.swapChain->GetBuffer(i, IID_PPV_ARGS(&s.backBuffers[i])));
    device->CreateRenderTargetView(s.backBuffers[i].Get(), nullptr, BackBufferView(i));
  }
}

// Takes over a freshly made swap chain as the current one.
void AdoptSwapChain(const ComPtr<IDXGISwapChain1>& made) {
  ComPtr<IDXGISwapChain3> current;
  CheckCreation<Fatal>("presenter", "IDXGISwapChain3", made.As(&current));
  State().swapChain = std::move(current);
}

void PlacedAtNewSize(uint32_t width, uint32_t height) {
  LogPrintf("presenter: swap chain %ux%u", width, height);
  PlaceBarsWindow();
}

}  // namespace

void CreateSwapChain(uint32_t width, uint32_t height, uint32_t kind) {
  SwapChainState& s = State();
  EnsureFactoryAndHeap();
  // Set to off first, so that it is already right when the fallback below makes the plain chain.
  s.kind = kFrameGenOff;
  ID3D12CommandQueue* queue = GetCommandQueue();
  HWND target = TargetWindow();
  DXGI_SWAP_CHAIN_DESC1 desc = Description(width, height);
  bool made = false;
  if (kind == kFrameGenFsr || kind == kFrameGenDlss) {
    ComPtr<IDXGISwapChain1> frameGen;
    bool ok = kind == kFrameGenFsr
                  ? CallFgCreateSwapChain(s.factory.Get(), queue, target, desc, &frameGen)
                  : CallDlssgCreateSwapChain(s.factory.Get(), queue, target, desc, &frameGen);
    // Success needs both the result and an object; a call that reports success without a swap
    // chain also leads to the fallback.
    if (ok && frameGen) {
      AdoptSwapChain(frameGen);
      s.kind = kind;
      made = true;
    } else {
      s.unavailable[kind] = true;
      LogPrintf("presenter: %s frame generation unavailable: the normal swap chain",
                kind == kFrameGenFsr ? "FSR" : "DLSS");
    }
  }
  // A window can carry one flip-model swap chain at a time, which is why callers that replace a
  // chain run DestroySwapChain first.
  if (!made) {
    ComPtr<IDXGISwapChain1> plain;
    CheckCreation<Fatal>(
        "presenter", "CreateSwapChainForHwnd",
        s.factory->CreateSwapChainForHwnd(queue, target, &desc, nullptr, nullptr, &plain));
    AdoptSwapChain(plain);
  }
  // The presenter switches full screen itself; DXGI's own Alt+Enter would fight it.
  s.factory->MakeWindowAssociation(PresenterMainWindow(), DXGI_MWA_NO_ALT_ENTER);
  FetchBackBuffers();
}

void DestroySwapChain() {
  SwapChainState& s = State();
  ReleaseBackBuffers();
  // The order close, release, unload matters: the reference to the plug-in's swap chain is dropped
  // before the plug-in goes away.
  if (s.kind == kFrameGenDlss) {
    DlssgClose();
    s.swapChain.Reset();
    DlssgUnload();
  } else if (s.kind == kFrameGenFsr) {
    CallFgDestroySwapChain();
    s.swapChain.Reset();
  } else {
    s.swapChain.Reset();
  }
  s.kind = kFrameGenOff;
}

void ResizeSwapChain(uint32_t width, uint32_t height) {
  SwapChainState& s = State();
  if (!s.swapChain) return;
  if (s.kind != kFrameGenOff) {
    // The plug-in's swap chains hold state sized to their buffers; only a new one is safe.
    uint32_t kind = s.kind;
    // The kind was copied above because DestroySwapChain resets it. If the plug-in fails this
    // time, CreateSwapChain leaves a plain chain of the new size and marks the kind unavailable.
    DestroySwapChain();
    CreateSwapChain(width, height, kind);
    PlacedAtNewSize(width, height);
    return;
  }
  ReleaseBackBuffers();
  HRESULT hr = s.swapChain->ResizeBuffers(kSwapChainBuffers, width, height,
                                          DXGI_FORMAT_R8G8B8A8_UNORM,
                                          DXGI_SWAP_CHAIN_FLAG_ALLOW_TEARING);
  // Either way the buffers were released for the call: fetch them again (at the old size after
  // a failure) so presenting goes on.
  FetchBackBuffers();
  if (SUCCEEDED(hr)) {
    PlacedAtNewSize(width, height);
  } else {
    LogPrintf("presenter: swap chain resize to %ux%u failed", width, height);
  }
}

void SetFrameGeneration(uint32_t kind) {
  SwapChainState& s = State();
  // The range test comes first because kind indexes unavailable below. The ready test ensures
  // there is a swap chain to ask for its size.
  if (kind > kFrameGenDlss || !PresenterReady() || kind == s.kind) return;
  if (kind != kFrameGenOff && s.unavailable[kind]) return;
  DXGI_SWAP_CHAIN_DESC1 desc{};
  s.swapChain->GetDesc1(&desc);
  DestroySwapChain();
  CreateSwapChain(desc.Width, desc.Height, kind);
  // Prints the kind that came out: a request for kind 2 that fell back is logged as "off".
  LogPrintf("presenter: frame generation %s", kKindNames[s.kind]);
}

uint32_t FrameGenKind() { return State().kind; }

bool FrameGenUnavailable(uint32_t kind) {
  // The kind is tested before it is used as an index, so an unknown value such as 7 gives false.
  return (kind == kFrameGenFsr || kind == kFrameGenDlss) && State().unavailable[kind];
}

void SwapChainSize(uint32_t* width, uint32_t* height) {
  *width = 0;
  *height = 0;
  SwapChainState& s = State();
  // The zeros are already written, so leaving here or failing in GetDesc1 reports 0 × 0.
  if (!PresenterReady() || !s.swapChain) return;
  DXGI_SWAP_CHAIN_DESC1 desc{};
  if (SUCCEEDED(s.swapChain->GetDesc1(&desc))) {
    *width = desc.Width;
    *height = desc.Height;
  }
}

// Release here and acquire in PresenterReady: a thread that reads true also sees the swap chain,
// buffers and views written before the store.
void SetPresenterReady(bool ready) { State().ready.store(ready, std::memory_order_release); }
bool PresenterReady() { return State().ready.load(std::memory_order_acquire); }

IDXGISwapChain3* CurrentSwapChain() { return State().swapChain.Get(); }

ID3D12Resource* BackBuffer(uint32_t index) {
  return index < kSwapChainBuffers ? State().backBuffers[index].Get() : nullptr;
}

D3D12_CPU_DESCRIPTOR_HANDLE BackBufferView(uint32_t index) {
  SwapChainState& s = State();
  D3D12_CPU_DESCRIPTOR_HANDLE handle{};
  if (!s.rtvHeap || index >= kSwapChainBuffers) return handle;
  handle = CpuHeapStart(s.rtvHeap.Get());
  // Views lie rtvIncrement bytes apart, a distance that depends on the device: with 32, index 2 is
  // 64 bytes after the start.
  handle.ptr += static_cast<SIZE_T>(index) * s.rtvIncrement;
  return handle;
}

}  // namespace quab2gpu
