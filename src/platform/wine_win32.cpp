// The Win32 form: Wine's ntdll exports wine_get_version, Windows' does not.
#include "platform/wine.h"

#include <windows.h>

namespace quab2gpu {

bool RunningUnderWine() {
  static const bool wine = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

}  // namespace quab2gpu
