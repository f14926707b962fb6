// Stand-ins for the recorder and the blit pipelines until their own
// files land: the renderer starts with an immediate main recorder and no blits.
#include "edram/blit_pipelines.h"
#include "renderer/command_recorder.h"

namespace quab2gpu {

void CommandRecorder::Init(CommandRecorder* recorder, ID3D12GraphicsCommandList* list,
                           bool immediate) {
  recorder->commandList = list;
  recorder->immediate = immediate;
}

void InstallDrawHook(DrawHook) {}

void CreateBlitPipelines() {}

}  // namespace quab2gpu
