#include "edram/guest_writeback.h"

namespace quab2gpu {

// The conversion into guest formats is not here yet: guest memory is left as it is.
void WritebackToGuest(const uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                      uint32_t, uint8_t, uint32_t, uint32_t, uint32_t, uint32_t) {}

}  // namespace quab2gpu
