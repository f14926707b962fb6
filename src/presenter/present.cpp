/*
 * Puts a finished image on screen in two steps: BlitToBackBuffer records the copy into the
 * caller's command list, and PresentFrame shows the result once that list has been executed. Both
 * find the target through the swap chain's current back buffer index, which Present moves on, so
 * each blit has to be followed by its own present. Placement comes from PlanBlit; this code turns
 * the plan into barriers, a clear and copies.
 */
#include "presenter/present.h"

#include <windows.h>

#include "d3d12/d3d12_extra.h"

#include <atomic>

#include "presenter/blit_geometry.h"
#include "common/config.h"
#include "presenter/device.h"
#include "common/host_table.h"
#include "common/log.h"
#include "d3d12/d3d12_transition.h"
#include "presenter/swap_chain.h"
#include "upscaling/upscaler_client.h"

namespace quab2gpu {
namespace {

D3D12_TEXTURE_COPY_LOCATION Subresource0(ID3D12Resource* resource) {
  D3D12_TEXTURE_COPY_LOCATION location{};
  location.pResource = resource;
  location.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
  location.SubresourceIndex = 0;
  return location;
}

void CopyRegion(ID3D12GraphicsCommandList* list, ID3D12Resource* target, ID3D12Resource* source,
                uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  D3D12_TEXTURE_COPY_LOCATION dst = Subresource0(target);
  D3D12_TEXTURE_COPY_LOCATION src = Subresource0(source);
  // The box starts at the source's top-left corner and its right and bottom are exclusive, so a
  // source larger than the plan's size loses its right and bottom edges. Nothing is scaled.
  D3D12_BOX box{0, 0, 0, width, height, 1};
  list->CopyTextureRegion(&dst, x, y, 0, &src, &box);
}

// A device lost to removal or reset ends presenting for good; one line says so, not one a frame.
void LogLostDeviceOnce(HRESULT hr) {
  // exchange returns the earlier value, so one caller logs even if several arrive together.
  static std::atomic<bool> logged{false};
  if (logged.exchange(true)) return;
  LogPrintf("presenter: Present failed, device lost (%08lX)", static_cast<unsigned long>(hr));
}

}  // namespace

bool BlitToBackBuffer(ID3D12GraphicsCommandList* list, ID3D12Resource* image,
                      ID3D12Resource* inset) {
  if (!PresenterReady()) return false;
  IDXGISwapChain3* swapChain = CurrentSwapChain();
  if (!swapChain) return false;
  uint32_t index = swapChain->GetCurrentBackBufferIndex();
  ID3D12Resource* back = BackBuffer(index);
  if (!back) return false;

  D3D12_RESOURCE_DESC imageDesc = ResourceDesc(image);
  D3D12_RESOURCE_DESC backDesc = ResourceDesc(back);
  uint32_t insetWidth = 0;
  uint32_t insetHeight = 0;
  if (inset) {
    D3D12_RESOURCE_DESC insetDesc = ResourceDesc(inset);
    insetWidth = static_cast<uint32_t>(insetDesc.Width);
    insetHeight = insetDesc.Height;
  }
  // A 1280 by 720 image on a 1920 by 1080 back buffer lands at 320, 180 with a clear; equal sizes
  // give a whole copy at 0, 0.
  BlitPlan plan = PlanBlit(static_cast<uint32_t>(imageDesc.Width), imageDesc.Height,
                           static_cast<uint32_t>(backDesc.Width), backDesc.Height,
                           inset != nullptr, insetWidth, insetHeight);

  // The clear needs the render-target state and the copies need copy-dest. Both branches end in
  // copy-dest, which the copies and the last barrier rely on.
  if (plan.clear) {
    Transition(list, back, D3D12_RESOURCE_STATE_PRESENT, D3D12_RESOURCE_STATE_RENDER_TARGET);
    static const float kBlack[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    list->ClearRenderTargetView(BackBufferView(index), kBlack, 0, nullptr);
    Transition(list, back, D3D12_RESOURCE_STATE_RENDER_TARGET, D3D12_RESOURCE_STATE_COPY_DEST);
  } else {
    Transition(list, back, D3D12_RESOURCE_STATE_PRESENT, D3D12_RESOURCE_STATE_COPY_DEST);
  }
  if (plan.wholeCopy) {
    list->CopyResource(back, image);
  } else {
    CopyRegion(list, back, image, plan.x, plan.y, plan.width, plan.height);
  }
  // Recorded after the image so that the inset lies on top of it.
  if (plan.inset)
    CopyRegion(list, back, inset, plan.insetX, plan.insetY, plan.insetWidth, plan.insetHeight);
  Transition(list, back, D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_PRESENT);
  return true;
}

void PresentFrame() {
  if (!PresenterReady()) return;
  IDXGISwapChain3* swapChain = CurrentSwapChain();
  if (!swapChain) return;
  if (auto hook = GetHost().beforePresent)
    hook(GetCommandQueue(), BackBuffer(swapChain->GetCurrentBackBufferIndex()));
  // Read once, so the calls before and after Present go by the same kind even if the setting
  // changes in between.
  uint32_t kind = FrameGenKind();
  if (kind == kFrameGenFsr) CallFgBeforePresent();
  if (kind == kFrameGenDlss) DlssgBeforePresent();
  // DXGI accepts the tearing flag only with a sync interval of 0, so the vsync path passes no
  // flags.
  HRESULT hr = GetConfig().vsync ? swapChain->Present(1, 0)
                                 : swapChain->Present(0, DXGI_PRESENT_ALLOW_TEARING);
  if (hr == DXGI_ERROR_DEVICE_REMOVED || hr == DXGI_ERROR_DEVICE_RESET) LogLostDeviceOnce(hr);
  if (kind == kFrameGenDlss) DlssgAfterPresent();
}

void GetOutputSize(uint32_t* width, uint32_t* height) { GetConfig().OutputSize(width, height); }

}  // namespace quab2gpu
