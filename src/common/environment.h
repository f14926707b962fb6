// Environment switches that are on when the variable exists, whatever its value (an empty value
// counts as set). Free of Windows headers.
#pragma once

#include <cstdlib>

namespace quab2gpu {

// Any thread.
inline bool EnvironmentSet(const char* name) { return std::getenv(name) != nullptr; }

}  // namespace quab2gpu
