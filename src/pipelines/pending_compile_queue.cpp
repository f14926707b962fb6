// Throw-away stand-ins until the compiled-shader cache lands; deleted then.
#include "pipelines/shader_cache.h"

namespace quab2gpu {

std::filesystem::path ShaderBlobPath(uint64_t, bool) { return {}; }

void QueueShaderOptimise(uint64_t, bool, const std::string&) {}

bool BackgroundOptimising() { return false; }

}  // namespace quab2gpu
