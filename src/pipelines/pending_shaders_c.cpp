// Throw-away stand-ins until the compile queue lands; deleted then.
#include "pipelines/compile_queue.h"

namespace quab2gpu {

void QueueShaderCompile(CompiledShader*, bool) {}
void PromoteShaderCompile(CompiledShader*) {}
void StartCompileWorkers(uint32_t) {}
uint32_t CompileWorkerCount(uint32_t) { return 2; }
void HoldBackgroundCompiles() {}

}  // namespace quab2gpu
