// The passes over the front image at the frame end: the guest's display gamma and the debug
// views.
#pragma once

#include <cstdint>

struct ID3D12Resource;

namespace quab2gpu {

struct DrawContext;

// Frame-ending thread. The gamma pass on `front` (guest copy format `fmt`); its output image, in
// the copy-source state, or null when it did not run.
ID3D12Resource* RunGammaPass(DrawContext& context, ID3D12Resource* front, uint32_t fmt);
// Frame-ending thread. The debug views of `shown`: their output (copy source, *state 0x800), or
// `shown` unchanged.
ID3D12Resource* RunDebugViews(DrawContext& context, ID3D12Resource* shown, uint32_t* state);

}  // namespace quab2gpu
