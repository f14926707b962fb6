// Temporary: replaced when the real step lands.
#include "edram/resolve_clears.h"

namespace quab2gpu {

void ResolveClears(DrawContext&, const ResolveCall&) {}

}  // namespace quab2gpu
