// Diagnostics the shell starts or hands to the Host table: the debug server, the performance
// thread and thread-stack dumps.
#pragma once

namespace quab2gpu {

// Called once by StartGpu. Starts the debug server when MOVRA_DEBUG asks for it.
void StartDebugServer();
// Body of the detached performance thread (under Wine or with MOVRA_PERF).
void PerfThread();
// Any thread. Writes the stacks of the process's threads with the reason.
void LogThreadStacks(const char* reason);

}  // namespace quab2gpu
