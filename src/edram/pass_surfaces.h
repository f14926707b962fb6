// The EDRAM host surfaces and their binding to the current pass.
#pragma once

namespace quab2gpu {

struct DrawContext;

// Frame begin, GPU idle. Moves every host surface into the current slot's deferred releases, so
// that surfaces are made again at the current size and sample count.
void ReleaseAllSurfaces();
// Drawing thread. Binds the current pass's colour and depth surfaces on the thread's recorder;
// `rebind` binds them again even when unchanged.
void BindPassSurfaces(DrawContext& context, bool rebind);

}  // namespace quab2gpu
