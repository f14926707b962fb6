// Diagnostics the shell starts or hands to the Host table: the debug server, the performance
// thread and thread-stack dumps.
#pragma once

namespace quab2gpu {

class StopSignal;

// Called once by StartGpu. Starts the debug server when MOVRA_DEBUG asks for it.
void StartDebugServer();
// Body of the performance thread (under Wine or with MOVRA_PERF), until `stop` is set; the
// shell owns the thread and the signal.
void PerfThread(StopSignal& stop);
// Any thread. Writes the stacks of the process's threads with the reason.
void LogThreadStacks(const char* reason);

}  // namespace quab2gpu
