#include "pipelines/shader_scan.h"

namespace quab2gpu {

// The scan has no thread yet: shaders are found when draws load them.
void StartShaderScanThread() {}

void ScanGuestShaders(uint32_t) {}

}  // namespace quab2gpu
