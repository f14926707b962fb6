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
// Frame-ending thread. Installs queued static shaders within `budgetMs`; `out` may be null.
void CompilePendingShaders(double budgetMs, std::vector<CompiledShader*>* out);
// Any thread. Pipeline builds and shader compiles under way.
std::atomic<int32_t>& PipelinesInFlight();

}  // namespace quab2gpu
