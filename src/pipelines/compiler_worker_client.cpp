// Worker processes of movra-dxc: start, request and reply, dead workers, thread exit.
#include "pipelines/compiler_worker_client.h"

#include <algorithm>
#include <atomic>

#include "common/environment.h"
#include "common/log.h"
#include "common/shader_container.h"
#include "jovgpu/dxc_worker.h"
#include "pipelines/compiler_processes.h"
#include "pipelines/shader_compilers.h"

namespace quab2gpu {
namespace {

constexpr DWORD kPipeBytes = 0x100000;
constexpr DWORD kKilledExitCode = 0xDEAD;
constexpr DWORD kTestFaultExitCode = 0xC0000005;

void CloseIfSet(HANDLE& handle) {
  if (handle) CloseHandle(handle);
  handle = nullptr;
}

// The calling thread's worker; the destructor is the thread-exit hook.
struct ThreadWorker {
  HANDLE process = nullptr;
  HANDLE requestPipe = nullptr;  // write end of the worker's standard input
  HANDLE replyPipe = nullptr;    // read end of the worker's standard output

  ~ThreadWorker() { Close(); }
  void Close() {
    CloseIfSet(requestPipe);
    CloseIfSet(replyPipe);
    CloseIfSet(process);
  }
};

ThreadWorker& CurrentThreadWorker() {
  thread_local ThreadWorker worker;
  return worker;
}

std::atomic<int32_t> g_workerFaults{0};

std::atomic<int32_t>& WorkerCountdown() {
  static std::atomic<int32_t> countdown{ReadTestDxcFault()};
  return countdown;
}

// Starts the program with the two pipe ends as its standard input and output and NUL as its
// standard error, inheriting those handles and no other of this process. A failure with nothing
// left open when a pipe or the process cannot be made; E_ABORT once the plug-in shuts down.
HRESULT StartWorker(const std::wstring& program, ThreadWorker& worker) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE requestRead = nullptr;
  HANDLE replyWrite = nullptr;
  if (!CreatePipe(&requestRead, &worker.requestPipe, &inherit, kPipeBytes)) {
    worker.requestPipe = nullptr;
    return E_FAIL;
  }
  if (!CreatePipe(&worker.replyPipe, &replyWrite, &inherit, kPipeBytes)) {
    worker.replyPipe = nullptr;
    CloseHandle(requestRead);
    CloseIfSet(worker.requestPipe);
    return E_FAIL;
  }
  SetHandleInformation(worker.requestPipe, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(worker.replyPipe, HANDLE_FLAG_INHERIT, 0);
  // Whatever a runtime writes to standard error must not reach the reply pipe.
  HANDLE nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);
  if (nul == INVALID_HANDLE_VALUE) nul = nullptr;

  // The worker is in the job from its creation, and its input breaks with this process's end
  // of the pipe: whatever ends this thread or process, the worker ends too.
  const HANDLE inherited[3] = {requestRead, replyWrite, nul};
  const CompilerProcessHandles handles{requestRead, replyWrite, nul, inherited, nul ? 3u : 2u};
  std::wstring command = L"\"" + program + L"\"";
  PROCESS_INFORMATION info{};
  DWORD error = 0;
  const ProcessStart started =
      StartCompilerProcess(program, command, handles, false, info, error);
  CloseHandle(requestRead);
  CloseHandle(replyWrite);
  if (nul) CloseHandle(nul);

  if (started != ProcessStart::kStarted) {
    if (started == ProcessStart::kFailed)
      LogPrintf("dxc: movra-dxc.exe did not start (error %lu)", static_cast<unsigned long>(error));
    CloseIfSet(worker.requestPipe);
    CloseIfSet(worker.replyPipe);
    return started == ProcessStart::kRefused ? E_ABORT : E_FAIL;
  }
  CloseHandle(info.hThread);
  worker.process = info.hProcess;
  return S_OK;
}

bool WriteAll(HANDLE pipe, const void* data, size_t size) {
  auto* at = static_cast<const char*>(data);
  while (size > 0) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 0x40000000));
    DWORD written = 0;
    if (!WriteFile(pipe, at, chunk, &written, nullptr) || written == 0) return false;
    at += written;
    size -= written;
  }
  return true;
}

bool ReadAll(HANDLE pipe, void* data, size_t size) {
  auto* at = static_cast<char*>(data);
  while (size > 0) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 0x40000000));
    DWORD got = 0;
    if (!ReadFile(pipe, at, chunk, &got, nullptr) || got == 0) return false;
    at += got;
    size -= got;
  }
  return true;
}

struct Reply {
  int32_t status = 0;
  std::string object;
  std::string text;
};

// One request and its reply; false when the worker broke the exchange.
bool Exchange(ThreadWorker& worker, const std::string& hlsl, bool pixel, Reply& reply) {
  const DxcWorkerRequest request{MOVRA_DXC_MAGIC, pixel ? 1u : 0u,
                                 static_cast<uint32_t>(hlsl.size())};
  if (!WriteAll(worker.requestPipe, &request, sizeof request) ||
      !WriteAll(worker.requestPipe, hlsl.data(), request.sourceLength))
    return false;
  DxcWorkerReply header{};
  if (!ReadAll(worker.replyPipe, &header, sizeof header) || header.magic != MOVRA_DXC_MAGIC ||
      header.objectLength > MOVRA_DXC_MAX_LENGTH)
    return false;
  reply.status = header.status;
  reply.object.resize(header.objectLength);
  if (!ReadAll(worker.replyPipe, reply.object.data(), header.objectLength)) return false;
  uint32_t textLength = 0;
  if (!ReadAll(worker.replyPipe, &textLength, sizeof textLength) ||
      textLength > MOVRA_DXC_MAX_LENGTH)
    return false;
  reply.text.resize(textLength);
  return ReadAll(worker.replyPipe, reply.text.data(), textLength);
}

// A worker past its time is ended from a timer thread; its pipes then break and the exchange
// on the compiling thread fails like any dead worker's.
struct ReplyDeadline {
  HANDLE process;
  std::atomic<bool> fired{false};
};

VOID CALLBACK EndLateWorker(PVOID context, BOOLEAN) {
  auto* deadline = static_cast<ReplyDeadline*>(context);
  deadline->fired = true;
  TerminateProcess(deadline->process, kKilledExitCode);
}

std::atomic<bool> g_noTimerQueue{false};

// The deadline on a thread of its own, for when the timer queue has no timer to give: it ends
// the worker unless the exchange is over (`done` set) in time.
struct DeadlineWatch {
  ReplyDeadline* deadline;
  HANDLE done;
  DWORD ms;
};

DWORD WINAPI WatchReply(LPVOID context) {
  const auto* watch = static_cast<DeadlineWatch*>(context);
  if (WaitForSingleObject(watch->done, watch->ms) != WAIT_OBJECT_0)
    EndLateWorker(watch->deadline, TRUE);
  return 0;
}

// Exchange under the deadline kept by a thread; without an event or a thread to keep it, the
// worker is ended at once rather than left without a deadline, and the exchange fails.
bool WatchedExchange(ThreadWorker& worker, const std::string& hlsl, bool pixel, Reply& reply,
                     ReplyDeadline& deadline) {
  DeadlineWatch watch{&deadline, CreateEventW(nullptr, TRUE, FALSE, nullptr),
                      GetCompilerTimeouts().workerReplyMs};
  HANDLE watcher = watch.done ? CreateThread(nullptr, 0, &WatchReply, &watch, 0, nullptr)
                              : nullptr;
  if (!watcher) {
    LogPrintf("dxc: no timer for movra-dxc.exe's reply (error %lu): the worker is ended",
              static_cast<unsigned long>(GetLastError()));
    if (watch.done) CloseHandle(watch.done);
    EndLateWorker(&deadline, TRUE);
    return false;
  }
  const bool complete = Exchange(worker, hlsl, pixel, reply);
  SetEvent(watch.done);
  WaitForSingleObject(watcher, INFINITE);
  CloseHandle(watcher);
  CloseHandle(watch.done);
  return complete;
}

bool BoundedExchange(ThreadWorker& worker, const std::string& hlsl, bool pixel, Reply& reply) {
  ReplyDeadline deadline{worker.process};
  HANDLE timer = nullptr;
  bool complete;
  if (!g_noTimerQueue.load(std::memory_order_relaxed) &&
      CreateTimerQueueTimer(&timer, nullptr, &EndLateWorker, &deadline,
                            GetCompilerTimeouts().workerReplyMs, 0, WT_EXECUTEONLYONCE)) {
    complete = Exchange(worker, hlsl, pixel, reply);
    // Waits for a callback that is running, so the deadline outlives it.
    DeleteTimerQueueTimer(nullptr, timer, INVALID_HANDLE_VALUE);
  } else {
    complete = WatchedExchange(worker, hlsl, pixel, reply, deadline);
  }
  if (complete && deadline.fired) {
    // The reply made it just before the worker was ended: keep the reply, start afresh next time.
    WaitForSingleObject(worker.process, 5000);
    worker.Close();
  }
  return complete;
}

// The worker broke off: its pipes are closed first (a worker still alive then reads the end of
// its input and exits), then its exit code is taken.
DWORD DropDeadWorker(ThreadWorker& worker) {
  CloseIfSet(worker.requestPipe);
  CloseIfSet(worker.replyPipe);
  DWORD exitCode = 0;
  WaitForSingleObject(worker.process, 5000);
  if (!GetExitCodeProcess(worker.process, &exitCode)) exitCode = 0;
  CloseIfSet(worker.process);
  return exitCode;
}

}  // namespace

const std::wstring& FindDxcWorker() {
  static const std::wstring path = [] {
    std::wstring found;
    if (EnvironmentSet("MOVRA_DXC_INPROC") || EnvironmentSet("MOVRA_FXC")) return found;
    const std::wstring folder = ExeDirectory();
    if (folder.empty()) return found;
    found = folder + L"movra-dxc.exe";
    if (GetFileAttributesW(found.c_str()) == INVALID_FILE_ATTRIBUTES) {
      found.clear();
      return found;
    }
    LogPrintf(
        "dxc: compiling in worker processes (movra-dxc.exe): a compiler crash costs one "
        "retry, not the game");
    return found;
  }();
  return path;
}

HRESULT CompileInWorker(const std::string& hlsl, bool pixel, ID3DBlob** object, ID3DBlob** errors) {
  const std::wstring& program = FindDxcWorker();
  ThreadWorker& worker = CurrentThreadWorker();
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!worker.process) {
      const HRESULT started = StartWorker(program, worker);
      if (FAILED(started)) return started;
    }
    if (TestFaultDue(WorkerCountdown())) {
      TerminateProcess(worker.process, kTestFaultExitCode);
      WaitForSingleObject(worker.process, 5000);
    }
    Reply reply;
    const bool complete = BoundedExchange(worker, hlsl, pixel, reply);
    // A success whose object is no shader container is a broken worker, not code: it would be
    // kept in the cache folder for every later run.
    const char* fault = complete && reply.status >= 0 && !reply.object.empty()
                            ? ShaderContainerFault(reply.object.data(), reply.object.size())
                            : nullptr;
    if (complete && !fault) {
      if (errors && !reply.text.empty()) *errors = new BytesBlob(std::move(reply.text));
      if (reply.status < 0) return reply.status;
      if (reply.object.empty()) return E_FAIL;
      *object = new BytesBlob(std::move(reply.object));
      return S_OK;
    }
    if (fault) {
      DropDeadWorker(worker);
      const int32_t n = g_workerFaults.fetch_add(1) + 1;
      LogPrintf("dxc: movra-dxc.exe answered a %s shader with no shader container (%s, %zu "
                "bytes), %s (fault %d this run)",
                pixel ? "pixel" : "vertex", fault, reply.object.size(),
                attempt == 2 ? "giving up on it" : "a new worker tries again", static_cast<int>(n));
      continue;
    }
    const DWORD exitCode = DropDeadWorker(worker);
    const int32_t n = g_workerFaults.fetch_add(1) + 1;
    LogPrintf("dxc: movra-dxc.exe ended (exit %08lX) during a %s shader, %s (fault %d this run)",
              static_cast<unsigned long>(exitCode), pixel ? "pixel" : "vertex",
              attempt == 2 ? "giving up on it" : "a new worker tries again", static_cast<int>(n));
  }
  return E_FAIL;
}

void CloseThreadWorker() { CurrentThreadWorker().Close(); }

void UseNoTimerQueueForTest() { g_noTimerQueue = true; }

uint32_t ThreadWorkerProcessId() {
  const ThreadWorker& worker = CurrentThreadWorker();
  return worker.process ? GetProcessId(worker.process) : 0;
}

}  // namespace quab2gpu
