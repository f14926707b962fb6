// Binding the current pass's EDRAM surfaces on the thread's list.
#pragma once

namespace quab2gpu {

struct DrawContext;

// Drawing thread. Binds the pass surfaces of the thread's recording state on its current list;
// `force` binds them again even when they did not change (a fresh list).
void BindPassSurfaces(DrawContext& ctx, bool force);

}  // namespace quab2gpu
