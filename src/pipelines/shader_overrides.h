// The draw path's use of the shader override aliases: for the duration of a draw the thread's
// current shader hashes are replaced by their aliases, so that the lookups find the overridden
// records, and the guest's hashes are put back afterwards.
#pragma once

#include <cstdint>

namespace quab2gpu {

struct DrawContext;

// The thread's hashes as they were before ApplyShaderOverrides.
struct SavedShaderHashes {
  uint64_t pixel = 0;
  uint64_t vertex = 0;
};

// Drawing thread. Saves the context's current hashes into `saved` and replaces each by its
// override alias (itself while it has none).
void ApplyShaderOverrides(DrawContext& context, SavedShaderHashes& saved);

// Drawing thread. Puts back the hashes ApplyShaderOverrides saved.
void RestoreShaderHashes(DrawContext& context, const SavedShaderHashes& saved);

}  // namespace quab2gpu
