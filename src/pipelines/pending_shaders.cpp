// Throw-away stand-ins until the compiled-shader records land; deleted then.
#include "pipelines/compiled_shader.h"
#include "pipelines/shader_lookup.h"

namespace quab2gpu {

// Hands out one shared record in state 2 (failed), made at the first call and never freed. Callers
// get a non-null pointer and must check its state.
CompiledShader* GetShaderCached(uint64_t, const std::vector<uint32_t>&, bool, bool) {
  static CompiledShader* failed = [] {
    auto* record = new CompiledShader;
    record->state.store(2);
    return record;
  }();
  return failed;
}

bool LoadShaderMicrocode(uint32_t, uint64_t, std::vector<uint32_t>&) { return false; }

bool SeedListedPipeline(uint32_t&, const PipelineKey&) { return false; }

size_t ShaderMapSize() { return 0; }

}  // namespace quab2gpu
