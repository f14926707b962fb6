// Resolve write-backs ordered behind the frame fence.
#pragma once

#include <cstdint>

namespace quab2gpu {

// Frame begin, after the slot's fence: drops the slot's queued entries and runs each record the
// slot armed this frame in its current generation (waiting while another thread runs one);
// then the slot arms from its first record again.
void RunSlotWritebacks(uint32_t slot);

}  // namespace quab2gpu
