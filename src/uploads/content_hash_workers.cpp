#include "uploads/content_hash_workers.h"

namespace quab2gpu {

// Texture uploads do not queue prehash requests or record ranges yet.
void StartContentHashWorkers() {}
void HandOffTexturePrehash() {}
void HandOffUploadRanges(uint64_t, uint64_t) {}
size_t TextureMapSize() { return 0; }

}  // namespace quab2gpu
