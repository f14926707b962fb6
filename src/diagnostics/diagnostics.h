// Diagnostics the shell starts or hands to the Host table: the debug server, the performance
// thread and thread-stack dumps.
#pragma once

namespace quab2gpu {

class StopSignal;

// Called once by StartGpu. Starts the debug server when MOVRA_DEBUG asks for it.
void StartDebugServer();
// Body of the performance thread (under Wine or with MOVRA_PERF), until `stop` is set; the
// shell owns the thread and the signal. Logs the busy threads at once and then every 5 s.
void PerfThread(StopSignal& stop);
// Any thread; one report at a time (the report mutex). Logs "perf: busy threads (<window> s):
// ..." to the host's "core" logger with the threads that used 5 % of a processor or more since
// the previous call, `windowSeconds` ago. No line when the threads cannot be listed.
void LogBusyThreads(double windowSeconds);
// Any thread. Writes the stacks of the process's other threads with the reason (Host's
// logThreadStacks); under Wine only one warning line.
void LogThreadStacks(const char* reason);

}  // namespace quab2gpu
