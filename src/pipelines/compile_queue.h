// The compile queue: urgent and background requests for records whose compiled code was not
// found, the held set after the precompile, promotion, and the pool of compile workers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "d3d12/d3d12_extra.h"

namespace quab2gpu {

struct CompiledShader;

// Any thread (GetShader, under the shader lock). Queues a pending record.
void QueueShaderCompile(CompiledShader* record, bool background);
// Any thread. Moves a pending record's background job to the front of the urgent queue; no lock
// when the record is not pending or no background job is outstanding.
void PromoteShaderCompile(CompiledShader* record);
// Any thread (the motion variants). Appends to the background queue whatever the hold flag says.
void PushBackgroundCompile(CompiledShader* record);

// Once per process (GetShader's first record): starts `count` detached workers (at least one),
// below normal priority; later calls do nothing.
void StartCompileWorkers(uint32_t count);
// max(2, hardwareThreads - 1); 2 when the system reports no count (0).
uint32_t CompileWorkerCount(uint32_t hardwareThreads);

// Worker thread. Compiles the record, writes the cache file, publishes its state.
void CompileShaderJob(CompiledShader* record);

// The precompile's end: background requests are held from now on.
void HoldBackgroundCompiles();
bool BackgroundCompilesHeld();

std::atomic<int32_t>& UrgentCompilesQueued();
std::atomic<int32_t>& BackgroundCompilesQueued();
std::atomic<uint32_t>& ShadersCompiled();

// Under the queue lock, for the hang report: urgent queue, background queue and held set sizes.
struct CompileQueueCounts {
  int32_t queued = 0;
  int32_t background = 0;
  int32_t parked = 0;
};
CompileQueueCounts ReadCompileQueueCounts();

// Any thread but a worker. Returns once both queues are empty and no worker is inside a job
// (held records do not count); at once when that is so already.
void WaitCompileQueueIdle();

// Tests: replaces the compiler CompileShaderJob calls (DXC or fxc) with `compile`; null puts
// the real one back. Arguments: HLSL text, pixel, out object, out errors.
using ShaderCompileFunction =
    std::function<HRESULT(const std::string& hlsl, bool pixel, ID3DBlob** object, ID3DBlob** errors)>;
void SetShaderCompilerForTest(ShaderCompileFunction compile);

}  // namespace quab2gpu
