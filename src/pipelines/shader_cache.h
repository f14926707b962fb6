// Compiled shader code kept on disk between runs, one file per cache key in the cache folder's
// "shadercache", written through a temporary name and a rename; and the background optimiser,
// which recompiles fxc's unoptimised code into the optimised files later runs prefer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace quab2gpu {

struct CompiledShader;

// "%016llx.dxil" with DXC, else "%016llx.o.dxbc" (optimised) or "%016llx.dxbc".
std::filesystem::path ShaderBlobPath(uint64_t cacheKey, bool optimised);
// Under the shader lock. Reads the record's cache file whole into its blob; false on a miss
// (missing, empty or short file).
bool ReadShaderBlob(CompiledShader& record);
// Any thread. Writes `length` bytes through a unique temporary file and a rename; never reports.
void WriteFileAtomic(const std::filesystem::path& path, const void* data, size_t length);
// Any thread. Queues one optimised recompile of `cacheKey` per run.
void QueueShaderOptimise(uint64_t cacheKey, bool isPixel, const std::string& hlsl);
// MOVRA_OPTIMIZE_SHADERS, read once.
bool BackgroundOptimising();

}  // namespace quab2gpu
