#include "renderer/index_preparation.h"

namespace quab2gpu {

// No index copy is queued yet.
void RecordPendingIndexCopies(DrawContext&) {}

}  // namespace quab2gpu
