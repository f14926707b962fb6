#include "edram/pass_surfaces.h"

namespace quab2gpu {

// No host surfaces are made yet.
void ReleaseAllSurfaces() {}
void BindPassSurfaces(DrawContext&, bool) {}

}  // namespace quab2gpu
