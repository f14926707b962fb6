// The Win32 form: SetThreadDescription where the system has it.
#include "platform/thread_name.h"

#include <windows.h>

namespace quab2gpu {

void NameThisThread(const wchar_t* name) {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  FARPROC proc = kernel ? GetProcAddress(kernel, "SetThreadDescription") : nullptr;
  if (!proc) return;
  reinterpret_cast<SetDescription>(reinterpret_cast<void (*)()>(proc))(GetCurrentThread(), name);
}

}  // namespace quab2gpu
