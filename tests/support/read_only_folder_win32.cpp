// The Win32 form of the read-only folder's shell, for tests under Wine: Linux paths through
// Wine's kernel32, and /bin/sh started as a Linux program, which Wine does when CreateProcess
// is given one.
#include "support/read_only_folder.h"

#include <windows.h>

#include <fstream>
#include <string>
#include <system_error>

namespace movratest {

constexpr DWORD kShellWaitMs = 20000;

std::string ShellPath(const std::filesystem::path& path) {
  using UnixName = char*(CDECL*)(const wchar_t*);
  const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  const auto name = reinterpret_cast<UnixName>(
      reinterpret_cast<void (*)()>(GetProcAddress(kernel, "wine_get_unix_file_name")));
  if (name == nullptr) return {};
  char* unix = name(std::filesystem::absolute(path).wstring().c_str());
  if (unix == nullptr) return {};
  std::string text = unix;
  HeapFree(GetProcessHeap(), 0, unix);
  return text;
}

// Wine gives a Linux program neither a process handle nor an exit code (what it leaves in
// PROCESS_INFORMATION is not a handle and must not be closed or waited on), so a last line
// added to the script makes a marker file beside it, and its appearance is the end.
bool RunShellScript(const std::filesystem::path& script) {
  std::filesystem::path marker = script;
  marker += ".done";
  std::error_code ignored;
  std::filesystem::remove(marker, ignored);
  {
    std::ofstream out(script, std::ios::binary | std::ios::app);
    out << ": > '" << ShellPath(marker) << "'\n";
    if (!out.flush()) return false;
  }
  const std::string line = "/bin/sh \"" + ShellPath(script) + "\"";
  std::wstring command(line.begin(), line.end());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION unused{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &unused))
    return false;
  for (DWORD waited = 0; !std::filesystem::exists(marker, ignored); waited += 10) {
    if (waited >= kShellWaitMs) return false;
    Sleep(10);
  }
  std::filesystem::remove(marker, ignored);
  return true;
}

bool TakesNewFile(const std::filesystem::path& folder) {
  // A name of its own: a file left by an earlier probe must not answer for the folder. (Wine's
  // GetTempFileNameW reports a name even when the file could not be made.)
  static LONG counter = 0;
  for (;;) {
    const std::wstring probe =
        (folder / (L"movra-test-probe-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                   std::to_wstring(InterlockedIncrement(&counter)) + L".tmp"))
            .wstring();
    const HANDLE file =
        CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      CloseHandle(file);
      DeleteFileW(probe.c_str());
      return true;
    }
    if (GetLastError() != ERROR_FILE_EXISTS) return false;
  }
}

}  // namespace movratest
