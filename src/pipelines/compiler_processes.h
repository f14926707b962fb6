// Starting the compiler processes (movra-dxc workers and dxc.exe runs). Each is made inside the
// compiler job (WorkerJob) from its creation, so that no start, whatever ends the game's thread
// or process during it, leaves a process that outlives the game; and the plug-in's shutdown
// closes the door to new starts once those under way have finished.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "d3d12/d3d12_extra.h"

namespace quab2gpu {

// Counts the starts under way and refuses new ones once closed. Any thread.
class StartGate {
 public:
  // True when the caller may start and must Leave afterwards; false once Close ran.
  bool Enter();
  void Leave();
  // Refuses every later Enter, then waits up to `timeoutMs` for the entries under way to leave.
  // False when some are still inside at the deadline.
  bool Close(uint32_t timeoutMs);
  // Whether Close has run (it may still be waiting).
  bool Closed();

 private:
  std::mutex lock_;
  std::condition_variable left_;
  uint32_t inside_ = 0;
  bool closed_ = false;
};

enum class ProcessStart { kStarted, kRefused, kFailed };

// What a compiler process inherits: the standard handles of `startup` (when its flags ask for
// them) and exactly the `inheritedCount` handles of `inherited`, nothing else of this process.
struct CompilerProcessHandles {
  HANDLE standardInput = nullptr;
  HANDLE standardOutput = nullptr;
  HANDLE standardError = nullptr;
  const HANDLE* inherited = nullptr;
  uint32_t inheritedCount = 0;
};

// Compiling thread. Starts `program` with `command` (CreateProcessW may change it) without a
// console, inside the compiler job from its creation, so that it ends with the job whenever
// this thread or process ends, even inside the start. `suspended` keeps the main thread
// suspended (for the caller to end or resume); it is honoured only inside the job, since a
// suspended process outside it would never end. Where the system cannot create a process
// inside a job (before Windows 10), the process is assigned right after its start and ended
// when that fails; a start that this process's end cuts short then leaves it outside.
// kStarted fills `info` (the caller closes both handles); kFailed leaves nothing running and the
// error in `error`; kRefused once StopCompilerProcessStarts has run (logged once).
ProcessStart StartCompilerProcess(const std::wstring& program, std::wstring& command,
                                  const CompilerProcessHandles& handles, bool suspended,
                                  PROCESS_INFORMATION& info, DWORD& error);

// Shutdown (the plug-in's), once. Refuses every later compiler process start and waits up to
// `timeoutMs` for those under way, so that none is half made when the host ends the process.
// False, after a log line, when some were still under way at the deadline. The processes that
// run stay: they end with the job when the process ends.
bool StopCompilerProcessStarts(uint32_t timeoutMs);

}  // namespace quab2gpu
