// Temporary: replaced when the real step lands.
#include "pipelines/shader_scan.h"

namespace quab2gpu {

bool TakeFoundShaders(std::vector<FoundShader>&, size_t) { return false; }

}  // namespace quab2gpu
