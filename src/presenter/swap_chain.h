// The presenter's one swap chain: a plain flip-model swap chain on the target window, or a
// frame-generation swap chain made by the upscaler plug-in, with its three back buffers and
// their render-target views. The presenter thread creates it before it sets the ready flag;
// afterwards only the renderer's frame thread touches it, so no lock is taken.
#pragma once

#include "d3d12/d3d12_extra.h"


#include <cstdint>

namespace quab2gpu {

constexpr uint32_t kSwapChainBuffers = 3;

enum FrameGenerationKind : uint32_t {
  kFrameGenOff = 0,
  kFrameGenFsr = 1,
  kFrameGenDlss = 2,
};

// Presenter thread before the ready flag, else the frame thread. Makes the swap chain of that
// kind for the presenter's target window (the plain one when the kind fails, which marks it
// unavailable), its back buffers and their views. Failures of the plain one are fatal.
void CreateSwapChain(uint32_t width, uint32_t height, uint32_t kind);
// Frame thread. Releases back buffers and swap chain with the kind's teardown; kind becomes 0.
void DestroySwapChain();
// Frame thread. New size, same kind; a failed resize is logged and keeps the old size.
void ResizeSwapChain(uint32_t width, uint32_t height);
// Frame thread. Switches the frame-generation kind live; nothing before the ready flag, for an
// unknown, the current or an unavailable kind.
void SetFrameGeneration(uint32_t kind);

// Frame thread. The current kind, and whether kind 1 or 2 has failed for good.
uint32_t FrameGenKind();
bool FrameGenUnavailable(uint32_t kind);
// Frame thread. 0 × 0 before the ready flag, else the swap chain's current size.
void SwapChainSize(uint32_t* width, uint32_t* height);

// Presenter thread sets it once the swap chain exists and presenting may start; any thread reads.
void SetPresenterReady(bool ready);
bool PresenterReady();

// Frame thread. The swap chain, back buffer i and its render-target view; null (or a zero
// handle) before creation. Not AddRef'ed: the swap chain module owns them.
IDXGISwapChain3* CurrentSwapChain();
ID3D12Resource* BackBuffer(uint32_t index);
D3D12_CPU_DESCRIPTOR_HANDLE BackBufferView(uint32_t index);

}  // namespace quab2gpu
