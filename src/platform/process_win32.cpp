// The Win32 form: TerminateProcess, and the C runtime's environment beside the process's own.
#include "platform/process.h"

#include <windows.h>

#include <cstdlib>
#include <string>

namespace quab2gpu {

void EndProcessNow(int code) {
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
  std::_Exit(code);  // not reached: TerminateProcess of the own process does not return
}

void SetEnvironmentValue(const char* name, const char* value) {
  _putenv_s(name, value ? value : "");
  SetEnvironmentVariableA(name, value);
}

bool ProcessEnvironmentHas(const char* name) {
  char value[2];
  return GetEnvironmentVariableA(name, value, sizeof value) != 0;
}

std::optional<std::filesystem::path> EnvironmentPath(const char* name) {
  const std::wstring wideName(name, name + std::char_traits<char>::length(name));
  const wchar_t* value = _wgetenv(wideName.c_str());
  if (!value) return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace quab2gpu
