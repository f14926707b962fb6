#include "edram/pass_binding.h"

namespace quab2gpu {

// No pass surfaces exist yet, so there is nothing to bind.
void BindPassSurfaces(DrawContext&, bool) {}

}  // namespace quab2gpu
