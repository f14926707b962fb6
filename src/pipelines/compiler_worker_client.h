// The client side of the movra-dxc worker processes: one worker per compiling thread, started
// at its first compile and kept for the thread's life, fed one request at a time over two
// pipes. A worker that dies (or does not answer in time) costs a retry on a new one.
#pragma once

#include <cstdint>
#include <string>

#include "d3d12/d3d12_extra.h"

namespace quab2gpu {

// Any thread. The worker program's path, decided at the first call and kept: movra-dxc.exe
// beside the host executable, empty when it is absent or MOVRA_DXC_INPROC or MOVRA_FXC is set.
// Logs the choice when a worker is found.
const std::wstring& FindDxcWorker();

// Compiling thread. CompileDxc on the worker path: the same arguments and results; up to three
// attempts, each on a new worker when the previous one died or answered a success with an
// object that is no shader container.
HRESULT CompileInWorker(const std::string& hlsl, bool pixel, ID3DBlob** object, ID3DBlob** errors);

// Compiling thread; also its exit hook. Closes the thread's pipes and process handle, so its
// worker reads the end of its input and exits.
void CloseThreadWorker();

// Compiling thread. The process id of the thread's worker; 0 when it has none.
uint32_t ThreadWorkerProcessId();

// For tests, before any compile: every exchange is timed as if the timer queue had no timer
// to give (by a thread of its own).
void UseNoTimerQueueForTest();

}  // namespace quab2gpu
