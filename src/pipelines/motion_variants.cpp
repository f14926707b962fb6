#include "pipelines/motion_variants.h"

#include <mutex>

#include "pipelines/compiled_shader.h"

namespace quab2gpu {

CompiledShader* GetMotionVariant(CompiledShader* shader) {
  if (shader == nullptr) return nullptr;
  // The variant is written under the shader lock by whoever makes it.
  std::lock_guard<std::mutex> lock(ShaderLock());
  return shader->motionVariant;
}

}  // namespace quab2gpu
