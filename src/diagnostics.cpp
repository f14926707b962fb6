#include "diagnostics.h"

namespace quab2gpu {

// The debug server, the busy-thread reports and the stack dumps are not in this build yet;
// these entries keep their call sites in place and do nothing.
void StartDebugServer() {}

void PerfThread() {}

void LogThreadStacks(const char*) {}

}  // namespace quab2gpu
