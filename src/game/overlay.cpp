#include "game/overlay.h"

namespace quab2gpu {

void DrawOverlay(ID3D12CommandQueue*, ID3D12Resource*) {
  // No overlay recording can be published yet: the game's overlay exports are not built.
}

}  // namespace quab2gpu
