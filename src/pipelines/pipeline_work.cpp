#include "pipelines/pipeline_work.h"

#include "renderer/renderer.h"
#include "renderer/renderer_globals.h"

namespace quab2gpu {

// Compiles and builds are not made yet: nothing is compiled, built or known.

void Precompile() {}

void CompilePendingShaders(double, std::vector<CompiledShader*>*) {}

bool LoadShaderMicrocode(uint32_t, uint64_t, std::vector<uint32_t>& out) {
  out.clear();
  return false;
}

CompiledShader* GetShaderCached(uint64_t, const std::vector<uint32_t>&, bool, bool) {
  static CompiledShader* failed = [] {
    auto* record = new CompiledShader;
    record->state.store(2);
    return record;
  }();
  return failed;
}

std::shared_ptr<PipelineEntry> EnsurePipeline(CompiledShader*, CompiledShader*,
                                              const PipelineKey&) {
  auto entry = std::make_shared<PipelineEntry>();
  entry->state.store(2);
  return entry;
}

bool KnownPipeline(const PipelineKey&) { return false; }

bool SeedListedPipeline(uint32_t&, const PipelineKey&) { return false; }

std::atomic<int32_t>& PipelinesInFlight() {
  static std::atomic<int32_t> inFlight{0};
  return inFlight;
}

size_t ShaderMapSize() { return 0; }
size_t PipelineMapSize() { return 0; }

void PipelineLibrarySaver(PipelineLibraryState*) {
  RendererGlobalValues().librarySaveInProgress.store(false);
}

}  // namespace quab2gpu
