// Stand-ins for the recorder, the guest-memory heap and the blit pipelines until their own
// files land: the renderer starts in copy mode, with an immediate main recorder and no blits.
#include "edram/blit_pipelines.h"
#include "renderer/command_recorder.h"
#include "uploads/guest_heap.h"

namespace quab2gpu {

void CommandRecorder::Init(CommandRecorder* recorder, ID3D12GraphicsCommandList* list,
                           bool immediate) {
  recorder->commandList = list;
  recorder->immediate = immediate;
}

void InstallDrawHook(DrawHook) {}

void MapGuestMemory(ID3D12Device*) {}

ID3D12Resource* GuestBuffer() { return nullptr; }

void CreateBlitPipelines() {}

}  // namespace quab2gpu
