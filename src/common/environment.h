// Environment switches that are on when the variable exists, whatever its value. Free of
// Windows headers.
#pragma once

#include <cstdlib>

namespace quab2gpu {

inline bool EnvironmentSet(const char* name) { return std::getenv(name) != nullptr; }

}  // namespace quab2gpu
