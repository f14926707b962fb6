// The Win32 form of the child runner: CreateProcessW with pipes, polled until the child ends.
#include "support/child_process.h"
#include "support/child_process_win32.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace movratest {
namespace {

// Measures first, then converts: the first call returns the number of wide characters, the second
// fills a string of that size. Empty text returns early because the API rejects a length of 0. The
// length is passed explicitly, so no terminating NUL is counted.
std::wstring Widen(const std::string& text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), (int)text.size(), nullptr, 0);
  std::wstring wide(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), (int)text.size(), wide.data(), n);
  return wide;
}

// Backslashes are special to the usual argument parsing only in front of a quote, so they are held
// back in `slashes` until the next character is known. Before a quote they are doubled and one
// more escapes the quote: one backslash and a quote become three backslashes and a quote. Before
// other characters they stay as they were. The outer quotes keep spaces and empty arguments
// intact.
std::wstring Quote(const std::wstring& arg) {
  std::wstring quoted = L"\"";
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    quoted.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    quoted += c;
  }
  quoted.append(slashes * 2, L'\\');
  return quoted + L"\"";
}

// The current environment with the changes applied, as a sorted, double-NUL-ended block.
std::wstring EnvironmentBlock(const EnvChanges& changes) {
  std::map<std::wstring, std::wstring> vars;
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
    std::wstring entry = p;
    // The search starts at 1 because Windows keeps entries whose names begin with '=': "=C:=C:\x"
    // splits at index 3 into the name "=C:" and the value "C:\x".
    size_t eq = entry.find(L'=', 1);
    if (eq == std::wstring::npos) continue;
    vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  FreeEnvironmentStringsW(block);
  for (const auto& [name, value] : changes) {
    if (value)
      vars[Widen(name)] = Widen(*value);
    else
      vars.erase(Widen(name));
  }
  std::wstring out;
  // The map's order sorts the entries. Each ends in its own NUL, and the one added after the loop
  // closes the block.
  for (const auto& [name, value] : vars) out += name + L"=" + value + L'\0';
  out += L'\0';
  return out;
}

// Moves what is waiting in the pipe into `text`; false once the pipe is closed and empty.
bool ReadAvailable(HANDLE pipe, std::string& text) {
  DWORD available = 0;
  if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return false;
  char buffer[4096];
  // Asks for no more than the peek reported, so ReadFile does not wait for data and the caller's
  // polling keeps its deadline. With 10000 bytes waiting the reads ask for 4096, 4096 and 1808.
  while (available > 0) {
    DWORD got = 0;
    if (!ReadFile(pipe, buffer, std::min<DWORD>(available, sizeof buffer), &got, nullptr) ||
        got == 0)
      return false;
    text.append(buffer, got);
    available -= got;
  }
  return true;
}

// Drops a CR only when an LF follows directly, so "a\r\r\n" becomes "a\r\n" and a lone CR stays.
// Callers pass the whole collected output, since a CR LF pair may be split between two reads.
std::string WithoutCarriageReturns(const std::string& text) {
  std::string unix;
  for (size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) unix += text[i];
  return unix;
}


// The quoted program path comes first, as the child's argv[0], followed by the --child switch and
// the extra arguments.
std::wstring ChildCommand(const std::wstring& exe, const std::string& name,
                          const std::vector<std::string>& args) {
  std::wstring command = Quote(exe) + L" " + Quote(L"--child=" + Widen(name));
  for (const auto& arg : args) command += L" " + Quote(Widen(arg));
  return command;
}

}  // namespace

bool StartWithHandles(const wchar_t* exe, std::wstring& command, const EnvChanges& env,
                      HANDLE job, HANDLE input, HANDLE output, HANDLE error,
                      PROCESS_INFORMATION& process) {
  // The attribute list stores pointers to these arrays, not copies, so both must live until the
  // process has been created.
  HANDLE inherited[] = {input, output, error};
  HANDLE jobs[] = {job};
  SIZE_T listBytes = 0;
  // This call is expected to fail; it only reports the bytes a list of two attributes needs.
  InitializeProcThreadAttributeList(nullptr, 2, 0, &listBytes);
  std::vector<char> listStorage(listBytes);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listStorage.data());
  InitializeProcThreadAttributeList(attributes, 2, 0, &listBytes);
  UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                            sizeof inherited, nullptr, nullptr);
  if (job)
    UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, jobs, sizeof jobs,
                              nullptr, nullptr);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input;
  startup.StartupInfo.hStdOutput = output;
  startup.StartupInfo.hStdError = error;
  startup.lpAttributeList = attributes;
  std::wstring environment = EnvironmentBlock(env);
  // The handle list narrows inheritance but does not replace it: the inherit flag must be TRUE and
  // the listed handles inheritable. CreateProcessW may write into the command line, hence the
  // mutable buffer.
  const BOOL started = CreateProcessW(exe, command.data(), nullptr, nullptr, TRUE,
                                      CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                                      environment.data(), nullptr, &startup.StartupInfo, &process);
  // Saved across the cleanup, so that the caller reads the error of CreateProcessW.
  const DWORD failure = GetLastError();
  DeleteProcThreadAttributeList(attributes);
  SetLastError(failure);
  return started != FALSE;
}

// Both members are set only after a successful start; each earlier return leaves them null, which
// the other methods test for.
StartedChild::StartedChild(const std::wstring& exe, const std::string& name,
                           const std::vector<std::string>& args, const EnvChanges& env,
                           const std::wstring& errorPath) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE outRead = nullptr, outWrite = nullptr;
  if (!CreatePipe(&outRead, &outWrite, &inherit, 0)) return;
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);
  HANDLE err = CreateFileW(errorPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inherit, CREATE_ALWAYS, 0, nullptr);
  std::wstring command = ChildCommand(exe, name, args);
  PROCESS_INFORMATION process{};
  const bool started = nul != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE &&
                       StartWithHandles(exe.c_str(), command, env, nullptr, nul, outWrite, err, process);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (err != INVALID_HANDLE_VALUE) CloseHandle(err);
  // The child now holds its own write end. Were this copy kept open, the pipe would never break
  // and ReadLine could not notice the end of the output.
  CloseHandle(outWrite);
  if (!started) {
    CloseHandle(outRead);
    return;
  }
  CloseHandle(process.hThread);
  process_ = process.hProcess;
  output_ = outRead;
}

StartedChild::~StartedChild() {
  // A zero wait only asks whether the child has ended, so a finished child is not terminated
  // again.
  if (process_ && WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) Terminate(99);
  if (process_) CloseHandle(process_);
  if (output_) CloseHandle(output_);
}

// Bytes beyond the returned line stay in `pending_` for the next call: after "ab\r\ncd" arrives,
// "ab" is returned and "cd" waits for its line end. Buffered lines are looked for first, so they
// are still delivered after the child has closed its output.
bool StartedChild::ReadLine(std::string& line) {
  const ULONGLONG deadline = GetTickCount64() + 60000;
  for (;;) {
    const size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      line = pending_.substr(0, end);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      pending_.erase(0, end + 1);
      return true;
    }
    if (!output_ || GetTickCount64() > deadline) return false;
    DWORD available = 0;
    if (!PeekNamedPipe(output_, nullptr, 0, nullptr, &available, nullptr)) return false;
    if (available == 0) {
      Sleep(1);
      continue;
    }
    char buffer[4096];
    DWORD got = 0;
    if (!ReadFile(output_, buffer, std::min<DWORD>(available, sizeof buffer), &got, nullptr) ||
        got == 0)
      return false;
    pending_.append(buffer, got);
  }
}

void StartedChild::Terminate(unsigned exitCode) {
  if (!process_) return;
  TerminateProcess(process_, exitCode);
  // TerminateProcess only requests the end; the wait makes sure the child is gone on return.
  WaitForSingleObject(process_, INFINITE);
}

// Also -1 when no child was started. Codes with the top bit set come out negative: 0xC0000005
// gives -1073741819. The handle stays open, so the call can be repeated.
int StartedChild::Wait() {
  if (!process_ || WaitForSingleObject(process_, 60000) != WAIT_OBJECT_0) return -1;
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  return static_cast<int>(code);
}

int CurrentProcessId() { return static_cast<int>(GetCurrentProcessId()); }

ChildResult RunChild(const std::string& name, const std::vector<std::string>& args,
                     const EnvChanges& env) {
  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  return RunChildFrom(exe, name, args, env);
}

ChildResult RunChildFrom(const std::wstring& exePath, const std::string& name,
                         const std::vector<std::string>& args, const EnvChanges& env) {
  ChildResult result;
  const wchar_t* exe = exePath.c_str();
  std::wstring command = ChildCommand(exePath, name, args);

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE outRead, outWrite, errRead, errWrite;
  CreatePipe(&outRead, &outWrite, &inherit, 0);
  CreatePipe(&errRead, &errWrite, &inherit, 0);
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);

  // The child and whatever it starts end with the job, at the latest when this process does;
  // it is in the job from its creation.
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  // Closing the last handle of the job ends all processes still in it, which happens at the end of
  // this function or when this process dies.
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);

  // The child inherits its three standard handles and nothing else: a process it leaves behind
  // then holds no pipe of this test's runner open.
  PROCESS_INFORMATION process{};
  const bool started =
      StartWithHandles(exe, command, env, job, nul, outWrite, errWrite, process);
  if (!started) {
    result.err += "CreateProcessW failed (" + std::to_string(GetLastError()) + ")\n";
  }
  // With the runner's write ends closed, the pipes can report their end once the child's side is
  // closed too.
  CloseHandle(nul);
  CloseHandle(outWrite);
  CloseHandle(errWrite);
  if (started) {
    // Poll instead of reading to the end: a process the child starts may inherit the pipes and
    // keep them open long after the child has exited.
    const ULONGLONG deadline = GetTickCount64() + 60000;
    std::string out, err;
    for (;;) {
      // Exit is checked before the pipes are read, so the last pass collects everything the child
      // wrote before ending. In the opposite order, output written between the read and the check
      // would be lost.
      bool exited = WaitForSingleObject(process.hProcess, 0) == WAIT_OBJECT_0;
      ReadAvailable(outRead, out);
      ReadAvailable(errRead, err);
      if (exited) break;
      if (GetTickCount64() > deadline) {
        // A child that overruns the deadline reports 99, with the output gathered so far.
        TerminateProcess(process.hProcess, 99);
        WaitForSingleObject(process.hProcess, INFINITE);
        break;
      }
      Sleep(1);
    }
    result.out = WithoutCarriageReturns(out);
    result.err += WithoutCarriageReturns(err);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    result.exitCode = (int)code;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  if (!started) {
    // What a child that died while starting left in its pipes.
    std::string out, err;
    ReadAvailable(outRead, out);
    ReadAvailable(errRead, err);
    result.out = WithoutCarriageReturns(out);
    result.err += WithoutCarriageReturns(err);
  }
  // Ends processes the child left running, so none outlives this call in the job.
  CloseHandle(job);
  CloseHandle(outRead);
  CloseHandle(errRead);
  return result;
}

}  // namespace movratest
