// Throw-away stand-ins until the compile queue, the compiled-shader cache, and the debug hooks
// land; deleted then.
#include "pipelines/compile_queue.h"
#include "pipelines/shader_cache.h"
#include "pipelines/shader_debug_hooks.h"

namespace quab2gpu {

void QueueShaderCompile(CompiledShader*, bool) {}
void PromoteShaderCompile(CompiledShader*) {}
void StartCompileWorkers(uint32_t) {}
uint32_t CompileWorkerCount(uint32_t) { return 2; }
void HoldBackgroundCompiles() {}

bool ReadShaderBlob(CompiledShader&) { return false; }

void ShaderDebugHooks(CompiledShader&) {}
void DumpFailedMicrocode(const CompiledShader&) {}

}  // namespace quab2gpu
