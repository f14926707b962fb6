// Compiled shader code kept on disk between runs, one file per cache key in the cache folder's
// "shadercache", written through a temporary name and a rename; and the background optimiser,
// which recompiles fxc's unoptimised code into the optimised files later runs prefer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "d3d12/d3d12_extra.h"

namespace quab2gpu {

struct CompiledShader;

// "%016llx.dxil" with DXC, else "%016llx.o.dxbc" (optimised) or "%016llx.dxbc".
std::filesystem::path ShaderBlobPath(uint64_t cacheKey, bool optimised);
// Under the shader lock. Reads the record's cache file whole into its blob; false on a miss
// (missing, empty or short file, or one that is no shader container: logged, for the first few).
// With background optimising under fxc the optimised file is preferred, and a plain file found
// instead is queued for optimising.
bool ReadShaderBlob(CompiledShader& record);
// Any thread. Writes `length` bytes through a unique temporary file and a rename; never reports.
// Every path given lies in the cache folder: while it is read-only nothing is written.
void WriteFileAtomic(const std::filesystem::path& path, const void* data, size_t length);
// Any thread. Queues one optimised recompile of `cacheKey` per run; none while the cache folder
// is read-only.
void QueueShaderOptimise(uint64_t cacheKey, bool isPixel, const std::string& hlsl);
// MOVRA_OPTIMIZE_SHADERS, read once.
bool BackgroundOptimising();

// The optimiser's thread count for MOVRA_OPTIMIZE_THREADS's value (null when unset): a decimal
// number kept within 1 to 16; anything else gives 1.
uint32_t OptimiserThreadCount(const char* value);

// Any thread. Shaders the optimiser threads have compiled and written in this run.
uint32_t ShadersOptimised();

// Tests: blocks until no optimise job is queued or running.
void WaitShaderOptimiserIdle();

// Tests: replaces the optimiser threads' compiler (fxc with optimisation) with `compile`; null
// puts the real one back. Arguments: HLSL text, pixel, out object, out errors.
using ShaderOptimiseFunction = std::function<HRESULT(const std::string& hlsl, bool pixel,
                                                     ID3DBlob** object, ID3DBlob** errors)>;
void SetShaderOptimiserForTest(ShaderOptimiseFunction compile);

// Tests: called by ReadShaderBlob with the file's path after its size was taken and before its
// bytes are read, so a test can change the file in between; null removes it.
void SetShaderBlobReadHookForTest(void (*hook)(const std::filesystem::path& path));

}  // namespace quab2gpu
