// Throw-away stand-ins until the pipeline builds and library saves land; deleted then.
#include "pipelines/pipeline_files.h"
#include "renderer/renderer_globals.h"

namespace quab2gpu {

void PipelineLibrarySaver(PipelineLibraryState*) {
  RendererGlobalValues().librarySaveInProgress.store(false);
}

}  // namespace quab2gpu
