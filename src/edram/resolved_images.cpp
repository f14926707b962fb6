#include "edram/resolved_images.h"

namespace quab2gpu {

// No resolve makes images yet.
const ResolvedImage* FindResolvedImage(uint32_t) { return nullptr; }

}  // namespace quab2gpu
