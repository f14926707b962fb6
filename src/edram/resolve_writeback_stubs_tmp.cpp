// Temporary: replaced when the real step lands.
#include "edram/resolve_writeback.h"

namespace quab2gpu {

void ResolveWriteback(DrawContext&, const ResolveCall&) {}

}  // namespace quab2gpu
