// Throw-away stand-ins until the compiled-shader cache and the debug hooks land; deleted then.
#include "pipelines/shader_cache.h"
#include "pipelines/shader_debug_hooks.h"

namespace quab2gpu {

bool ReadShaderBlob(CompiledShader&) { return false; }

void ShaderDebugHooks(CompiledShader&) {}
void DumpFailedMicrocode(const CompiledShader&) {}

}  // namespace quab2gpu
