// Throw-away stand-in until the override aliases land; deleted then.
#include "pipelines/compiled_shader.h"

namespace quab2gpu {

std::string ShaderOverrideText(uint64_t) { return {}; }

}  // namespace quab2gpu
