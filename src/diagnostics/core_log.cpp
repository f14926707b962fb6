/*
 * Passes one line to the host's "core" logger when that logger exists and takes the level.
 */
#include "diagnostics/core_log.h"

#include <spdlog/spdlog.h>

#include "jov/jovruntime.h"

namespace quab2gpu {

void CoreLog(CoreLevel level, const std::string& line) {
  // Registered once, at the first call; C++ makes this initialisation thread-safe.
  static const jov::LogCategoryId category = jov::RegisterLogCategory("core");
  spdlog::logger* logger = jov::GetLoggerRaw(category);
  const spdlog::level::level_enum wanted = level == CoreLevel::kError     ? spdlog::level::err
                                           : level == CoreLevel::kWarning ? spdlog::level::warn
                                                                          : spdlog::level::info;
  // As an argument the line may hold braces without their being read as format fields.
  if (logger && logger->should_log(wanted)) logger->log(wanted, "{}", line);
}

}  // namespace quab2gpu
