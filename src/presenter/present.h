// The end of every shown picture: the copy of the output image into the swap chain's current
// back buffer, centred with black bars, and the present with its hooks. Callers skip both in
// host-presents mode.
#pragma once

#include <cstdint>

struct ID3D12GraphicsCommandList;
struct ID3D12Resource;

namespace quab2gpu {

// Frame thread, after the take-over. Records into the caller's list the copy of image (in the
// copy-source state when the list runs) and of the optional inset into the current back buffer,
// which is in the present state before and after. False, with nothing recorded, while the
// presenter is not ready.
bool BlitToBackBuffer(ID3D12GraphicsCommandList* list, ID3D12Resource* image,
                      ID3D12Resource* inset);

// Frame thread, after the caller has executed the blit's list. Runs the per-present hook and
// the frame-generation hooks and presents; nothing while the presenter is not ready.
void PresentFrame();

// Any thread. The size of the picture the renderer produces.
void GetOutputSize(uint32_t* width, uint32_t* height);

}  // namespace quab2gpu
