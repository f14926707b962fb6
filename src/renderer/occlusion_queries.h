// The guest's occlusion queries on host queries.
#pragma once

#include <cstdint>

namespace quab2gpu {

// Frame begin, after slot `slot`'s fence: reads back the answers of the queries that the slot's
// last frame made.
void ReadSlotQueryResults(uint32_t slot);

}  // namespace quab2gpu
