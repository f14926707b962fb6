// The host's "core" logger as the diagnostics use it: one finished line per call, written as the
// single argument of "{}". Kept apart so that only core_log.cpp compiles spdlog.
#pragma once

#include <string>

namespace quab2gpu {

enum class CoreLevel { kInfo, kWarning, kError };

// Any thread. Nothing is written when the host has no "core" logger or it is set above `level`.
void CoreLog(CoreLevel level, const std::string& line);

}  // namespace quab2gpu
