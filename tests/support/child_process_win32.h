// Win32 only: the start of a child process that the child-process helpers share with tests that
// start programs of their own.
#pragma once

#include <windows.h>

#include <string>

#include "support/child_process.h"

namespace movratest {

// Starts `command` (`exe` its program) with the three standard handles and no other handle of
// this process, with this process's environment changed by `env`, inside `job` from its
// creation when one is given. False when it could not start (GetLastError says why).
bool StartWithHandles(const wchar_t* exe, std::wstring& command, const EnvChanges& env,
                      HANDLE job, HANDLE input, HANDLE output, HANDLE error,
                      PROCESS_INFORMATION& process);

}  // namespace movratest
