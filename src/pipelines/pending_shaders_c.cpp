// Throw-away stand-ins until the compile queue and the manifest writer's paths land; deleted
// then.
#include <cstdio>

#include "common/config.h"
#include "pipelines/compile_queue.h"
#include "pipelines/manifest.h"

namespace quab2gpu {

void QueueShaderCompile(CompiledShader*, bool) {}
void PromoteShaderCompile(CompiledShader*) {}
void StartCompileWorkers(uint32_t) {}
uint32_t CompileWorkerCount(uint32_t) { return 2; }
void HoldBackgroundCompiles() {}

std::filesystem::path ShaderMicrocodePath(bool isPixel, uint64_t hash) {
  char name[40];
  std::snprintf(name, sizeof name, "%s_%016llx.ucode", isPixel ? "ps" : "vs",
                static_cast<unsigned long long>(hash));
  return GetConfig().cacheDir / "shadercache" / name;
}

}  // namespace quab2gpu
