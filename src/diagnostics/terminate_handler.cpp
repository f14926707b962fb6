#include "diagnostics/terminate_handler.h"

#include <cstdio>
#include <cstdlib>

#include "common/host_table.h"
#include "common/log.h"

namespace quab2gpu {

std::string TerminateExceptionText(std::exception_ptr exception) {
  if (!exception) return "?";
  try {
    std::rethrow_exception(exception);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
  }
  return "?";
}

void TerminateHandler() {
  const std::string text = TerminateExceptionText(std::current_exception());
  std::string context;
  if (auto crashContext = GetHost().crashContext) crashContext(&context, 24);
  LogPrintf("CRASH: std::terminate (%s): %s", text.c_str(), context.c_str());
  // With MOVRA_LOG_ASYNC the line is still in the writer's queue: give it the time Fatal gives.
  WaitLogDrained();
  std::fflush(nullptr);
  std::abort();
}

void InstallTerminateHandler() {
  // A thread-safe static: later calls cost one load.
  [[maybe_unused]] static const bool installed = (std::set_terminate(TerminateHandler), true);
}

}  // namespace quab2gpu
