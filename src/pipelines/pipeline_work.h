// The warm-up services the frame end drives once a frame: the start-up precompile, queued static
// shaders, and the count of pipeline builds and shader compiles under way. Entries of the
// warm-up that is not made yet do nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

namespace quab2gpu {

struct CompiledShader;

// Frame-ending thread. The start-up precompile on the first call; later calls return at once.
void Precompile();
// Frame-ending or drawing thread (pipelines/static_shaders.cpp). Hands the shaders the
// guest-memory scan found to the compile workers, 8 at a time, until none is left or a batch
// ends past `budgetMs` (0 or less: no limit); those still pending join `out` unless it is null.
void CompilePendingShaders(double budgetMs, std::vector<CompiledShader*>* out);
// Any thread. Pipeline builds and shader compiles under way.
std::atomic<int32_t>& PipelinesInFlight();

}  // namespace quab2gpu
