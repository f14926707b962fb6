// The Win32 form of the read-only folder, for tests under Wine: the folder's Linux path through
// Wine's kernel32, and the Linux chmod and chattr run by a Linux shell, which Wine starts when
// CreateProcess is given a Linux executable.
#include "support/read_only_folder.h"

#include <windows.h>

#include <string>
#include <system_error>

namespace movratest {
namespace {

constexpr DWORD kShellWaitMs = 20000;

// The path's Linux form; empty when this is not Wine.
std::string UnixPath(const std::filesystem::path& path) {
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

// Runs `script` in /bin/sh and waits until it has ended. Wine gives a Linux program neither a
// process handle nor an exit code (what it leaves in PROCESS_INFORMATION is not a handle and
// must not be closed or waited on), so the script's last command makes a marker file beside
// the folder, and its appearance is the end. False when it did not appear in time.
bool RunShell(const std::filesystem::path& folder, const std::string& script) {
  const std::filesystem::path marker = folder.wstring() + L".done";
  std::error_code ignored;
  std::filesystem::remove(marker, ignored);
  const std::string line = "/bin/sh -c \"" + script + "; : > '" + UnixPath(folder) + ".done'\"";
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

}  // namespace

bool TakesNewFile(const std::filesystem::path& folder) {
  // A name of its own: a file left by an earlier probe must not answer for the folder.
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

ReadOnlyFolder::ReadOnlyFolder(std::filesystem::path folder) : folder_(std::move(folder)) {
  const std::string unix = UnixPath(folder_);
  if (unix.empty()) {
    why_ = "no Linux path for the folder (not under Wine)";
    return;
  }
  // The chmod alone stops a user; chattr needs root and a file system with the attribute.
  if (!RunShell(folder_, "chmod a-w '" + unix + "'; chattr +i '" + unix + "' 2>/dev/null")) {
    why_ = "/bin/sh did not run chmod and chattr";
    return;
  }
  made_ = !TakesNewFile(folder_);
  if (!made_) why_ = "the folder still takes a new file after chmod a-w and chattr +i";
}

ReadOnlyFolder::~ReadOnlyFolder() {
  const std::string unix = UnixPath(folder_);
  // The immutable flag goes first: it refuses a chmod too.
  if (!unix.empty()) RunShell(folder_, "chattr -i '" + unix + "' 2>/dev/null; chmod u+w '" + unix + "'");
}

}  // namespace movratest
