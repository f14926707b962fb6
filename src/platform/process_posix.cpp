// The POSIX form: _exit, and the one environment of the process.
#include "platform/process.h"

#include <unistd.h>

#include <cstdlib>

namespace quab2gpu {

void EndProcessNow(int code) { _exit(code); }

void SetEnvironmentValue(const char* name, const char* value) {
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

bool ProcessEnvironmentHas(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

std::optional<std::filesystem::path> EnvironmentPath(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace quab2gpu
