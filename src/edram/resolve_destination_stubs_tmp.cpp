// Temporary: replaced when the real step lands.
#include <algorithm>

#include "edram/resolve_destination.h"

namespace quab2gpu {

// Treats each copy as an image of its own, with no column, placement or band search. The key still
// steps back by the rows above the rectangle, so tiles stacked vertically share one image.
void DecideResolveDestination(DrawContext&, ResolveCall& call) {
  const uint32_t pitch = call.destPitch & 0x3FFF;
  const uint32_t height = (call.destPitch >> 16) & 0x3FFF;
  ResolveDestination& d = call.destination;
  // Reset first, so no column or band values from earlier use remain.
  d = ResolveDestination{};
  d.key = (call.destBase - static_cast<uint32_t>(call.rect.top) * pitch * call.tileBpp) &
          0x1FFFFFFFu;
  d.width = pitch == 0 ? 1 : std::min(1280u, pitch);
  d.rows = std::min(std::max<uint32_t>(static_cast<uint32_t>(call.rect.top) + height, 1u), 2048u);
}
void TraceResolveOutsideTile(const ResolveCall&) {}
void TraceResolveBlitDropped(const ResolveCall&, const GuestRect&, uint32_t) {}
bool TakeColumnDecisionLine() { return false; }

}  // namespace quab2gpu
