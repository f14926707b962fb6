// Compiler processes made inside the compiler job, and the gate the shutdown closes.
#include "pipelines/compiler_processes.h"

#include <atomic>
#include <chrono>
#include <vector>

#include "common/log.h"
#include "pipelines/shader_compilers.h"

namespace quab2gpu {
namespace {

constexpr DWORD kNotInJobExitCode = 0xDEAD;

StartGate& CompilerStarts() {
  static StartGate gate;
  return gate;
}

std::atomic<bool> g_refusalLogged{false};

// A process-thread attribute list of up to two entries, deleted with the object.
class AttributeList {
 public:
  AttributeList() {
    SIZE_T bytes = 0;
    InitializeProcThreadAttributeList(nullptr, 2, 0, &bytes);
    storage_.resize(bytes);
    ready_ = bytes != 0 && InitializeProcThreadAttributeList(Get(), 2, 0, &bytes);
  }
  ~AttributeList() {
    if (ready_) DeleteProcThreadAttributeList(Get());
  }
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;

  bool Ready() const { return ready_; }
  // `value` must stay in place until the process is created.
  bool Add(DWORD_PTR attribute, void* value, SIZE_T bytes) {
    return ready_ && UpdateProcThreadAttribute(Get(), 0, attribute, value, bytes, nullptr, nullptr);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST Get() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  }

 private:
  std::vector<char> storage_;
  bool ready_ = false;
};

ProcessStart StartInJob(const std::wstring& program, std::wstring& command,
                        const CompilerProcessHandles& handles, bool suspended,
                        PROCESS_INFORMATION& info, DWORD& error) {
  info = {};
  AttributeList attributes;
  if (!attributes.Ready()) {
    error = GetLastError();
    return ProcessStart::kFailed;
  }
  std::vector<HANDLE> inherited(handles.inherited, handles.inherited + handles.inheritedCount);
  if (!inherited.empty() &&
      !attributes.Add(PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                      inherited.size() * sizeof(HANDLE))) {
    error = GetLastError();
    return ProcessStart::kFailed;
  }
  // With the job in the creation's attributes the process belongs to it before its first
  // instruction: there is no moment in which the end of this thread or process leaves it
  // outside. Assigned after the call instead, a process whose start this thread's or process's
  // end cut short was left outside the job, and stopped for good even when it was not asked to
  // be: under Wine such a process never ran a line of its own. Systems before Windows 10 refuse
  // the attribute.
  HANDLE jobs[1] = {WorkerJob()};
  const bool inJobFromCreation =
      jobs[0] && attributes.Add(PROC_THREAD_ATTRIBUTE_JOB_LIST, jobs, sizeof jobs);

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  if (handles.standardInput || handles.standardOutput || handles.standardError) {
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = handles.standardInput;
    startup.StartupInfo.hStdOutput = handles.standardOutput;
    startup.StartupInfo.hStdError = handles.standardError;
  }
  startup.lpAttributeList = attributes.Get();
  // No console: the programs talk through their pipes and files only. With a console of its own
  // (CREATE_NO_WINDOW) a process under Wine first starts a conhost.exe that inherits its
  // standard handles; a worker ended during that start leaves the conhost stopped for good,
  // holding the worker's pipe ends open, so its compiling thread never saw the worker die.
  DWORD flags = DETACHED_PROCESS | EXTENDED_STARTUPINFO_PRESENT;
  if (suspended && inJobFromCreation) flags |= CREATE_SUSPENDED;
  if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr,
                      inherited.empty() ? FALSE : TRUE, flags, nullptr, nullptr,
                      &startup.StartupInfo, &info)) {
    error = GetLastError();
    info = {};
    return ProcessStart::kFailed;
  }
  if (jobs[0] && !inJobFromCreation && !AssignProcessToJobObject(jobs[0], info.hProcess)) {
    // Outside the job nothing would end it with the game.
    error = GetLastError();
    TerminateProcess(info.hProcess, kNotInJobExitCode);
    WaitForSingleObject(info.hProcess, 5000);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    info = {};
    return ProcessStart::kFailed;
  }
  return ProcessStart::kStarted;
}

}  // namespace

bool StartGate::Enter() {
  std::lock_guard<std::mutex> hold(lock_);
  if (closed_) return false;
  ++inside_;
  return true;
}

void StartGate::Leave() {
  std::lock_guard<std::mutex> hold(lock_);
  if (--inside_ == 0) left_.notify_all();
}

bool StartGate::Close(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> hold(lock_);
  closed_ = true;
  return left_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return inside_ == 0; });
}

bool StartGate::Closed() {
  std::lock_guard<std::mutex> hold(lock_);
  return closed_;
}

ProcessStart StartCompilerProcess(const std::wstring& program, std::wstring& command,
                                  const CompilerProcessHandles& handles, bool suspended,
                                  PROCESS_INFORMATION& info, DWORD& error) {
  StartGate& gate = CompilerStarts();
  if (!gate.Enter()) {
    info = {};
    if (!g_refusalLogged.exchange(true))
      LogPrintf("dxc: shutting down: no new compiler process is started");
    return ProcessStart::kRefused;
  }
  const ProcessStart outcome = StartInJob(program, command, handles, suspended, info, error);
  gate.Leave();
  return outcome;
}

bool StopCompilerProcessStarts(uint32_t timeoutMs) {
  if (CompilerStarts().Close(timeoutMs)) return true;
  LogPrintf("dxc: compiler process starts still under way %u ms into the shutdown",
            static_cast<unsigned>(timeoutMs));
  return false;
}

}  // namespace quab2gpu
