#include "diagnostics/diagnostics.h"

#include "common/stop_signal.h"
#include "platform/thread_name.h"

namespace quab2gpu {

// The busy-thread reports and the stack dumps are not in this build yet; these entries keep
// their call sites in place.

void PerfThread(StopSignal& stop) {
  NameThisThread(L"gpu perf");
  // The reports themselves are not built yet; the thread waits out its turns until the
  // shutdown, as the reporting thread will, rather than ending at once while the plug-in starts.
  while (!stop.WaitFor(5000)) {
  }
}

void LogThreadStacks(const char*) {}

}  // namespace quab2gpu
