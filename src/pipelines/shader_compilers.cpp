// fxc and DXC loaded at run time, the choice of the DXC path, DXC in process behind the crash
// guard and DXC through one dxc.exe process per shader.
#include "pipelines/shader_compilers.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "common/environment.h"
#include "common/log.h"
#include "common/shader_container.h"
#include "jovgpu/dxc_worker.h"
#include "pipelines/compiler_processes.h"
#include "pipelines/compiler_worker_client.h"
#include "platform/guarded_copy.h"

namespace quab2gpu {
namespace {

using D3DCompileProc = HRESULT(WINAPI*)(LPCVOID, SIZE_T, LPCSTR, const D3D_SHADER_MACRO*,
                                        ID3DInclude*, LPCSTR, LPCSTR, UINT, UINT, ID3DBlob**,
                                        ID3DBlob**);
using D3DCreateBlobProc = HRESULT(WINAPI*)(SIZE_T, ID3DBlob**);

// Marks a dxc.exe that was ended here for running too long, or whose exit code could not be read.
// It lies below 0xC0000000, so RunDxcExe tests for it separately to retry it like a crash.
constexpr DWORD kKilledExitCode = 0xDEAD;
// The access violation status, which RunDxcExe's test for codes from 0xC0000000 up takes as a
// crash.
constexpr DWORD kTestFaultExitCode = 0xC0000005;

// The host executable's full path, however long.
std::wstring ExecutablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    // A path that does not fit is cut and the buffer's size returned, so only a smaller count
    // means a whole path. The buffer doubles from 260 through 520 and 1040 up to 33280, where the
    // last try is made.
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    if (path.size() >= 32768) return {};
    path.resize(path.size() * 2);
  }
}

// `folder` must end in its slash, as ExeDirectory returns it. The flag makes the search for the
// library's own dependencies start in that folder.
HMODULE LoadBeside(const std::wstring& folder, const wchar_t* name) {
  return LoadLibraryExW((folder + name).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

// fxc: beside the executable, else the system's copy (never another folder of the search path).
HMODULE LoadD3DCompiler() {
  // Runs once, with other first callers waiting for it. A failed load is remembered as null and
  // not tried again.
  static const HMODULE module = [] {
    HMODULE loaded = nullptr;
    const std::wstring folder = ExeDirectory();
    if (!folder.empty()) loaded = LoadBeside(folder, L"d3dcompiler_47.dll");
    LogPrintf("d3dcompiler: %s", loaded ? "using d3dcompiler_47.dll beside the executable"
                                        : "using the system's d3dcompiler_47.dll");
    if (!loaded)
      loaded = LoadLibraryExW(L"d3dcompiler_47.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!loaded) LogPrintf("d3dcompiler: d3dcompiler_47.dll not found: no shader can be compiled");
    return loaded;
  }();
  return module;
}

// Null when the library or the export is missing; CallD3DCompile turns that into E_NOTIMPL.
D3DCompileProc FindD3DCompile() {
  static const auto entry = [] {
    HMODULE module = LoadD3DCompiler();
    return module ? reinterpret_cast<D3DCompileProc>(
                        reinterpret_cast<void*>(GetProcAddress(module, "D3DCompile")))
                  : nullptr;
  }();
  return entry;
}

D3DCreateBlobProc FindD3DCreateBlob() {
  static const auto entry = [] {
    HMODULE module = LoadD3DCompiler();
    return module ? reinterpret_cast<D3DCreateBlobProc>(
                        reinterpret_cast<void*>(GetProcAddress(module, "D3DCreateBlob")))
                  : nullptr;
  }();
  return entry;
}

// Decides for all DXC routes, not just the in-process one: when this is null CompileDxc returns
// E_NOTIMPL, even with a dxc.exe in the folder.
DxcCreateInstanceProc LoadDxcCompiler() {
  static const DxcCreateInstanceProc entry = []() -> DxcCreateInstanceProc {
    if (EnvironmentSet("MOVRA_FXC")) return nullptr;
    const std::wstring folder = ExeDirectory();
    if (folder.empty()) return nullptr;
    // Loaded first so that dxcompiler.dll finds this copy of the library that signs its output.
    // The result is not checked, as DXC is used without it too.
    LoadBeside(folder, L"dxil.dll");
    HMODULE module = LoadBeside(folder, L"dxcompiler.dll");
    auto found = module ? reinterpret_cast<DxcCreateInstanceProc>(
                              reinterpret_cast<void*>(GetProcAddress(module, "DxcCreateInstance")))
                        : nullptr;
    LogPrintf("dxc: %s", found ? "compiling shaders with dxcompiler.dll beside the executable "
                                 "(DXIL, SM 6.0)"
                               : "not found: fxc compiles the shaders");
    return found;
  }();
  return entry;
}

// dxc.exe beside the executable, unless DXC is to run in this process (or not at all).
std::wstring FindDxcExe() {
  std::wstring path;
  if (!EnvironmentSet("MOVRA_DXC_INPROC") && !EnvironmentSet("MOVRA_FXC")) {
    const std::wstring folder = ExeDirectory();
    if (!folder.empty()) path = folder + L"dxc.exe";
    // An empty path is the answer for "no dxc.exe", so a file that does not exist clears it.
    if (!path.empty() && GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) path.clear();
  }
  LogPrintf("dxc: %s", path.empty()
                           ? "compiling in the game's process (dxcompiler.dll)"
                           : "compiling in a separate process (dxc.exe): a compiler crash costs "
                             "one retry, not the game");
  return path;
}

enum class DxcPath { kWorker, kDxcExe, kInProcess };

// `dxcExe` is filled only for kDxcExe and empty for the other two paths.
struct DxcRoute {
  DxcPath path;
  std::wstring dxcExe;
};

// The worker is preferred, then dxc.exe, then this process. The choice is made once, so later
// changes to the folder or the environment have no effect; FindDxcExe and its log line run only
// when no worker was found.
const DxcRoute& ChooseDxcPath() {
  static const DxcRoute route = [] {
    if (!FindDxcWorker().empty()) return DxcRoute{DxcPath::kWorker, {}};
    std::wstring exe = FindDxcExe();
    if (!exe.empty()) return DxcRoute{DxcPath::kDxcExe, std::move(exe)};
    return DxcRoute{DxcPath::kInProcess, {}};
  }();
  return route;
}

// Atomic because SetCompilerTimeouts may change them while other threads compile.
std::atomic<uint32_t> g_timeoutWorkerMs{CompilerTimeouts{}.workerReplyMs};
std::atomic<uint32_t> g_timeoutDxcExeMs{CompilerTimeouts{}.dxcExeMs};

const char* StageName(bool pixel) { return pixel ? "pixel" : "vertex"; }

// A compile that succeeded with bytes that are no shader container has failed after all; the
// reason follows the compiler's own message text in *errors (when the caller takes it).
HRESULT RefuseNonContainer(const char* fault, size_t size, ID3DBlob** errors) {
  // *errors must be null or a blob the caller owns. Its text is copied before it is released, so a
  // message "w" comes back as "w", a line break and the reason.
  if (errors) {
    std::string text;
    if (*errors) {
      text.assign(static_cast<const char*>((*errors)->GetBufferPointer()),
                  (*errors)->GetBufferSize());
      // A text blob of the compiler's may count its terminating NUL.
      while (!text.empty() && text.back() == '\0') text.pop_back();
      if (!text.empty()) text += '\n';
      (*errors)->Release();
      *errors = nullptr;
    }
    char reason[160];
    std::snprintf(reason, sizeof reason,
                  "the compiler's output is no shader container (%s, %zu bytes)", fault, size);
    *errors = new BytesBlob(text + reason);
  }
  return E_FAIL;
}

// ---- In process ----

// The calling thread's compiler, made at its first in-process compile and released when the
// thread ends; a crashed one is dropped without a call.
struct ThreadCompiler {
  // Both stay null until MakeThreadCompiler fills them, and are set to null again after a crash,
  // so the destructor passes over crashed objects.
  IDxcCompiler3* compiler = nullptr;
  IDxcUtils* utils = nullptr;

  ~ThreadCompiler() {
    ReleaseThreadCompiler();
    ReleaseThreadDxcUtils();
  }
  void ReleaseThreadCompiler() {
    if (compiler) compiler->Release();
    compiler = nullptr;
  }
  void ReleaseThreadDxcUtils() {
    if (utils) utils->Release();
    utils = nullptr;
  }
};

// One state per thread, so compiles on different threads never share a compiler object.
ThreadCompiler& CurrentThreadCompiler() {
  thread_local ThreadCompiler state;
  return state;
}

// Makes only what is missing, so it is cheap to call before each compile. A pointer is put back to
// null when its creation fails, which keeps the destructor from releasing something never
// obtained. A compiler made before the utils failed is kept for the next call.
bool MakeThreadCompiler(DxcCreateInstanceProc create, ThreadCompiler& state) {
  if (!state.compiler && FAILED(create(CLSID_DxcCompiler, __uuidof(IDxcCompiler3),
                                       reinterpret_cast<void**>(&state.compiler)))) {
    state.compiler = nullptr;
    return false;
  }
  if (!state.utils &&
      FAILED(create(CLSID_DxcUtils, __uuidof(IDxcUtils), reinterpret_cast<void**>(&state.utils)))) {
    state.utils = nullptr;
    return false;
  }
  return true;
}

// More than a count for the log: once it is not 0, CompileInProcess runs its attempts one at a
// time for the rest of the run.
std::atomic<int32_t> g_inProcessFaults{0};
std::atomic<int32_t> g_dxcExeFaults{0};

std::mutex& CompilerCrashLock() {
  static std::mutex lock;
  return lock;
}

// Starts from the environment's value at first use. The in-process and dxc.exe paths count down
// separately.
std::atomic<int32_t>& InProcessCountdown() {
  static std::atomic<int32_t> countdown{ReadTestDxcFault()};
  return countdown;
}

std::atomic<int32_t>& DxcExeCountdown() {
  static std::atomic<int32_t> countdown{ReadTestDxcFault()};
  return countdown;
}

// A write to address 0, the fault a test asks for; the pointer is read from a volatile so the
// compiler cannot see it is null and turn the store into a trap.
int* volatile g_nowhere = nullptr;
void CrashForTest() { *g_nowhere = 1; }

// Carries the arguments and results of one Compile call through the single context pointer that
// GuardedCall passes on.
struct GuardedCompile {
  IDxcCompiler3* compiler;
  const DxcBuffer* source;
  LPCWSTR* arguments;
  UINT32 argumentCount;
  IDxcResult* result;
  HRESULT hr;
};

// The test fault is raised inside the guard, so it takes the same way back as a real compiler
// crash.
void CompileInsideGuard(void* context) {
  auto& job = *static_cast<GuardedCompile*>(context);
  if (TestFaultDue(InProcessCountdown())) CrashForTest();
  job.hr = job.compiler->Compile(job.source, job.arguments, job.argumentCount, nullptr,
                                 __uuidof(IDxcResult), reinterpret_cast<void**>(&job.result));
}

// A fault inside the compiler comes back as E_UNEXPECTED with its exception code.
HRESULT CompileGuarded(GuardedCompile& job, DWORD* exception) {
  uint32_t code = 0;
  if (!GuardedCall(&CompileInsideGuard, &job, &code)) {
    *exception = code;
    // The fault may have come in the middle of writing the result, so whatever the pointer holds
    // is dropped unreleased.
    job.result = nullptr;
    return E_UNEXPECTED;
  }
  *exception = 0;
  // The compiler might return E_UNEXPECTED of its own accord, so callers tell a crash by a nonzero
  // *exception and not by the HRESULT.
  return job.hr;
}

// Makes up to three attempts, but only a crash leads to another one; a shader the compiler rejects
// is reported after the first. On success the caller owns *object, and *errors may hold warnings.
HRESULT CompileInProcess(DxcCreateInstanceProc create, const std::string& hlsl, bool pixel,
                         ID3DBlob** object, ID3DBlob** errors) {
  ThreadCompiler& state = CurrentThreadCompiler();
  if (!MakeThreadCompiler(create, state)) return E_FAIL;
  const wchar_t* arguments[MOVRA_DXC_MAX_ARGUMENTS];
  const UINT32 count = MovraDxcArguments(pixel, arguments);
  const DxcBuffer source{hlsl.data(), hlsl.size(), DXC_CP_UTF8};

  IDxcResult* result = nullptr;
  HRESULT hr = E_FAIL;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Taken only once a fault has been counted, and for one attempt at a time. Compiles already
    // running without it when the first fault comes are not waited for.
    std::unique_lock<std::mutex> serial(CompilerCrashLock(), std::defer_lock);
    if (g_inProcessFaults.load() != 0) serial.lock();
    GuardedCompile job{state.compiler, &source, const_cast<LPCWSTR*>(arguments),
                       count,          nullptr, E_FAIL};
    DWORD exception = 0;
    hr = CompileGuarded(job, &exception);
    if (exception == 0) {
      result = job.result;
      break;
    }
    const int32_t n = g_inProcessFaults.fetch_add(1) + 1;
    LogPrintf("dxc: compiler crashed (exception %08lX) on a %s shader, %s (fault %d this run)",
              static_cast<unsigned long>(exception), StageName(pixel),
              attempt < 2 ? "trying again on a new compiler, one shader at a time from now"
                          : "giving up on it",
              static_cast<int>(n));
    // The crashed objects may be in any state: no method of theirs is called again.
    state.compiler = nullptr;
    state.utils = nullptr;
    // After the third crash the thread is left without a compiler, and its next compile starts by
    // making a new pair.
    if (attempt == 2 || !MakeThreadCompiler(create, state)) return E_FAIL;
  }
  if (FAILED(hr)) {
    if (result) result->Release();
    return hr;
  }
  if (!result) return E_FAIL;
  // `hr` only says whether the call itself worked; whether the shader compiled is in the result's
  // status.
  HRESULT status = E_FAIL;
  result->GetStatus(&status);
  // Read before the status is checked, so that warnings of a successful compile reach the caller
  // as well as errors. Empty text leaves *errors null.
  if (errors) {
    IDxcBlobUtf8* text = nullptr;
    if (SUCCEEDED(result->GetOutput(DXC_OUT_ERRORS, __uuidof(IDxcBlobUtf8),
                                    reinterpret_cast<void**>(&text), nullptr)) &&
        text) {
      if (text->GetStringLength() != 0) BlobAsD3DBlob(text, errors);
      text->Release();
    }
  }
  if (FAILED(status)) {
    result->Release();
    return status;
  }
  IDxcBlob* code = nullptr;
  HRESULT outcome = E_FAIL;
  if (SUCCEEDED(result->GetOutput(DXC_OUT_OBJECT, __uuidof(IDxcBlob),
                                  reinterpret_cast<void**>(&code), nullptr)) &&
      code) {
    const size_t size = code->GetBufferSize();
    // An empty object is not checked as a container: it ends as plain E_FAIL without a reason
    // added to *errors.
    const char* fault = size == 0 ? nullptr : ShaderContainerFault(code->GetBufferPointer(), size);
    if (size != 0 && !fault) {
      *object = code;
      // The reference now belongs to the caller through *object, so it is not released here.
      code = nullptr;
      outcome = S_OK;
    } else {
      if (fault) outcome = RefuseNonContainer(fault, size, errors);
      code->Release();
    }
  }
  result->Release();
  return outcome;
}

// ---- dxc.exe per shader ----

const std::wstring& DxcTempDir() {
  static const std::wstring folder = [] {
    wchar_t buffer[261];
    const DWORD n = GetTempPathW(261, buffer);
    // GetTempPathW gives 0 on failure and the size needed when the buffer is too small. In both
    // cases the folder becomes "movra-dxc\" relative to the current directory.
    std::wstring path = (n == 0 || n > 260) ? std::wstring() : std::wstring(buffer, n);
    path += L"movra-dxc\\";
    // The result is ignored because the folder usually exists from an earlier run; if it cannot be
    // made, writing the source fails later.
    CreateDirectoryW(path.c_str(), nullptr);
    return path;
  }();
  return folder;
}

// Numbers the temporary files, so that threads compiling at the same time do not share names.
std::atomic<uint32_t> g_dxcExeRuns{0};

bool WriteWholeFile(const std::wstring& path, const std::string& bytes) {
  FILE* file = _wfopen(path.c_str(), L"wb");
  if (!file) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // fclose comes first so the file is closed even after a short write. Its result counts because
  // buffered bytes may fail to reach the disk only then.
  return std::fclose(file) == 0 && written;
}

// Needed for folders with spaces. Nothing is escaped, as a Windows path cannot contain a quote.
std::wstring Quoted(const std::wstring& text) { return L"\"" + text + L"\""; }

// `base` is the path without extension that the source, object and error files share. Crashes and
// timeouts are tried up to three times; an ordinary compile error returns at once with the text of
// the .err file.
HRESULT RunDxcExe(const std::wstring& exe, const std::wstring& base, bool pixel, ID3DBlob** object,
                  ID3DBlob** errors) {
  const std::wstring dxil = base + L".dxil";
  const std::wstring err = base + L".err";
  std::wstring command = Quoted(exe) + L" -nologo";
  const wchar_t* arguments[MOVRA_DXC_MAX_ARGUMENTS];
  const uint32_t count = MovraDxcArguments(pixel, arguments);
  for (uint32_t i = 0; i < count; ++i) command += std::wstring(L" ") + arguments[i];
  command += L" -Fo " + Quoted(dxil) + L" -Fe " + Quoted(err) + L" " + Quoted(base + L".hlsl");

  for (int run = 0; run < 3; ++run) {
    // Removes what a crashed run may have left, so that it cannot be taken for this run's output.
    DeleteFileW(dxil.c_str());
    PROCESS_INFORMATION process{};
    // A fresh copy for each run, so changes made to the line while starting a process do not carry
    // over.
    std::wstring line = command;
    DWORD error = 0;
    // The test fault ends the process before it runs: it starts suspended, inside the job.
    const bool fault = TestFaultDue(DxcExeCountdown());
    const ProcessStart started = StartCompilerProcess(exe, line, {}, fault, process, error);
    // A refused start is neither logged nor retried, and E_ABORT lets the caller tell it from a
    // failed compile.
    if (started == ProcessStart::kRefused) return E_ABORT;
    if (started == ProcessStart::kFailed) {
      LogPrintf("dxc: dxc.exe did not start (error %lu)", static_cast<unsigned long>(error));
      return E_FAIL;
    }
    if (fault) TerminateProcess(process.hProcess, kTestFaultExitCode);
    // Preset because a process that runs into the time limit is never asked for its exit code.
    DWORD exitCode = kKilledExitCode;
    if (WaitForSingleObject(process.hProcess, g_timeoutDxcExeMs.load()) != WAIT_OBJECT_0) {
      TerminateProcess(process.hProcess, kKilledExitCode);
      // Termination is not immediate: the wait of up to 5 s lets the process let go of its files
      // before they are deleted or written again.
      WaitForSingleObject(process.hProcess, 5000);
    } else if (!GetExitCodeProcess(process.hProcess, &exitCode)) {
      exitCode = kKilledExitCode;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);

    if (exitCode == 0) {
      std::string bytes;
      // An exit code of 0 without output is a failure too, and carries no message.
      if (!ReadWholeFile(dxil, bytes) || bytes.empty()) return E_FAIL;
      if (const char* fault = ShaderContainerFault(bytes.data(), bytes.size()))
        return RefuseNonContainer(fault, bytes.size(), errors);
      *object = new BytesBlob(std::move(bytes));
      return S_OK;
    }
    // Codes from 0xC0000000 up are the system's error statuses, as a crashed process leaves them.
    // An exit code of 1 is below that and goes on to the error text.
    if (exitCode >= 0xC0000000u || exitCode == kKilledExitCode) {
      const int32_t n = g_dxcExeFaults.fetch_add(1) + 1;
      LogPrintf("dxc: dxc.exe crashed (exit %08lX) on a %s shader, %s (fault %d this run)",
                static_cast<unsigned long>(exitCode), StageName(pixel),
                run == 2 ? "giving up on it" : "trying again", static_cast<int>(n));
      continue;
    }
    if (errors) {
      std::string text;
      if (ReadWholeFile(err, text) && !text.empty()) *errors = new BytesBlob(std::move(text));
    }
    return E_FAIL;
  }
  // Reached only after the third crash or timeout.
  return E_FAIL;
}

HRESULT CompileWithDxcExe(const std::wstring& exe, const std::string& hlsl, bool pixel,
                          ID3DBlob** object, ID3DBlob** errors) {
  // Each call takes its own number: process 4120 and run 7 give "4120-7.hlsl", ".dxil" and ".err".
  // The process id keeps two running games apart in the shared folder.
  const uint32_t n = g_dxcExeRuns.fetch_add(1);
  const std::wstring base =
      DxcTempDir() + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(n);
  const std::wstring source = base + L".hlsl";
  if (!WriteWholeFile(source, hlsl)) {
    // A write that failed part way may have left a file behind.
    DeleteFileW(source.c_str());
    return E_FAIL;
  }
  const HRESULT hr = RunDxcExe(exe, base, pixel, object, errors);
  // The three files go whatever the outcome, which is possible because RunDxcExe has read the
  // object and the error text into memory.
  DeleteFileW(source.c_str());
  DeleteFileW((base + L".dxil").c_str());
  DeleteFileW((base + L".err").c_str());
  return hr;
}

}  // namespace

HRESULT CallD3DCompile(LPCVOID source, SIZE_T sourceSize, LPCSTR sourceName,
                       const D3D_SHADER_MACRO* defines, ID3DInclude* include, LPCSTR entryPoint,
                       LPCSTR target, UINT flags1, UINT flags2, ID3DBlob** code,
                       ID3DBlob** errors) {
  // Cleared first, so a caller that looks at *errors after E_NOTIMPL finds null.
  if (errors) *errors = nullptr;
  D3DCompileProc compile = FindD3DCompile();
  if (!compile) return E_NOTIMPL;
  return compile(source, sourceSize, sourceName, defines, include, entryPoint, target, flags1,
                 flags2, code, errors);
}

HRESULT CallD3DCreateBlob(SIZE_T size, ID3DBlob** blob) {
  D3DCreateBlobProc create = FindD3DCreateBlob();
  if (!create) return E_NOTIMPL;
  return create(size, blob);
}

// The first call loads the libraries and writes the log line; later ones only read the remembered
// result.
bool DxcAvailable() { return LoadDxcCompiler() != nullptr; }

HRESULT CompileDxc(const std::string& hlsl, bool pixel, ID3DBlob** object, ID3DBlob** errors) {
  *object = nullptr;
  if (errors) *errors = nullptr;
  DxcCreateInstanceProc create = LoadDxcCompiler();
  if (!create) return E_NOTIMPL;
  // Asked only once DXC is known to be there, so a run on fxc neither looks for a worker nor logs
  // a route.
  const DxcRoute& route = ChooseDxcPath();
  switch (route.path) {
    case DxcPath::kWorker:
      return CompileInWorker(hlsl, pixel, object, errors);
    case DxcPath::kDxcExe:
      return CompileWithDxcExe(route.dxcExe, hlsl, pixel, object, errors);
    case DxcPath::kInProcess:
      break;
  }
  return CompileInProcess(create, hlsl, pixel, object, errors);
}

std::wstring ExeDirectory() {
  std::wstring path = ExecutablePath();
  const size_t slash = path.find_last_of(L"\\/");
  // Keeps the slash: "C:\Game\app.exe" gives "C:\Game\", ready for a file name to be added. An
  // empty result means the path could not be read.
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

HANDLE CreateWorkerJob() {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // Processes in the job are ended when its last handle closes, which also happens when this
    // process exits or crashes.
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }
  return job;
}

// Made once and never closed here, as closing it would end the processes inside. Null when the job
// could not be created.
HANDLE WorkerJob() {
  static const HANDLE job = CreateWorkerJob();
  return job;
}

// An empty file gives true with empty `bytes`, so callers that need content test for that
// themselves.
bool ReadWholeFile(const std::wstring& path, std::string& bytes) {
  bytes.clear();
  FILE* file = _wfopen(path.c_str(), L"rb");
  if (!file) return false;
  char chunk[65536];
  for (;;) {
    const size_t got = std::fread(chunk, 1, sizeof chunk, file);
    if (got == 0) break;
    bytes.append(chunk, got);
  }
  std::fclose(file);
  return true;
}

// *blob must be null or a blob the caller owns, which is released first. DXC's blobs answer to the
// ID3D10Blob interface, so no bytes are copied; the query adds a reference, and the caller still
// releases `text`.
HRESULT BlobAsD3DBlob(IDxcBlobUtf8* text, ID3DBlob** blob) {
  if (*blob) (*blob)->Release();
  *blob = nullptr;
  return text->QueryInterface(__uuidof(ID3D10Blob), reinterpret_cast<void**>(blob));
}

// 0 when the variable is unset or no number, which leaves the test fault off.
int32_t ReadTestDxcFault() {
  const char* value = std::getenv("MOVRA_TEST_DXC_FAULT");
  return value ? static_cast<int32_t>(std::atol(value)) : 0;
}

// From 3, the first two calls give false, the third true and later ones false. The exchange makes
// each concurrent call take its own count, so only one gets the fault; when it fails it reloads
// `left`.
bool TestFaultDue(std::atomic<int32_t>& countdown) {
  int32_t left = countdown.load();
  while (left > 0)
    if (countdown.compare_exchange_weak(left, left - 1)) return left == 1;
  return false;
}

CompilerTimeouts GetCompilerTimeouts() {
  return {g_timeoutWorkerMs.load(), g_timeoutDxcExeMs.load()};
}

// Takes effect at the next wait that reads a limit; a wait already running on dxc.exe keeps its
// old one.
void SetCompilerTimeouts(const CompilerTimeouts& timeouts) {
  g_timeoutWorkerMs = timeouts.workerReplyMs;
  g_timeoutDxcExeMs = timeouts.dxcExeMs;
}

// The reference added here belongs to the caller. For an unknown interface *object is set to null.
HRESULT STDMETHODCALLTYPE BytesBlob::QueryInterface(REFIID riid, void** object) {
  if (!object) return E_POINTER;
  if (riid == __uuidof(IUnknown) || riid == __uuidof(ID3D10Blob)) {
    AddRef();
    *object = static_cast<ID3D10Blob*>(this);
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE BytesBlob::AddRef() { return references_.fetch_add(1) + 1; }

ULONG STDMETHODCALLTYPE BytesBlob::Release() {
  // fetch_sub returns the count before the change, so only the call that drops the last reference
  // sees 0. The result is kept in a local because the object is gone after the delete.
  const ULONG left = references_.fetch_sub(1) - 1;
  if (left == 0) delete this;
  return left;
}

// Points into the blob's own bytes, so it is valid only while a reference is held.
LPVOID STDMETHODCALLTYPE BytesBlob::GetBufferPointer() { return bytes_.data(); }

SIZE_T STDMETHODCALLTYPE BytesBlob::GetBufferSize() { return bytes_.size(); }

}  // namespace quab2gpu
