#include "diagnostics/diagnostics.h"

#include <chrono>
#include <thread>

namespace quab2gpu {

// The debug server, the busy-thread reports and the stack dumps are not in this build yet;
// these entries keep their call sites in place.
void StartDebugServer() {}

void PerfThread() {
  // The reports themselves are not built yet; the thread lives as long as the process, as the
  // reporting thread will, rather than ending at once while the plug-in starts.
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(5));
}

void LogThreadStacks(const char*) {}

}  // namespace quab2gpu
