// Kept apart from host_log.h so that looking the logger up does not compile spdlog.
#include "jov/jovruntime.h"

namespace quab2gpu {

spdlog::logger* HostLogger() {
  static const jov::LogCategoryId category = jov::RegisterLogCategory("core");
  return jov::GetLoggerRaw(category);
}

}  // namespace quab2gpu
