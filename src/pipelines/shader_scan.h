// The background scan of guest memory for shader programs that no draw has used yet.
#pragma once

namespace quab2gpu {

// Renderer start-up, once: starts the shader-scan thread.
void StartShaderScanThread();

}  // namespace quab2gpu
