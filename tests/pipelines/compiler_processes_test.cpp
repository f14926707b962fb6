// Compiler processes never outlive the game: a host that is killed, or exits with or without the
// plug-in's shutdown, while its compiling threads keep starting movra-dxc workers or dxc.exe
// runs, leaves none of them behind. Each case runs a host of its own (a link of this program)
// from a folder that holds the compiler pieces, in no job of the test runner's, and afterwards
// looks for any process whose program lies in that folder.
#include "pipelines/compiler_processes.h"

#include <gtest/gtest.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pipelines/compiler_cases.h"
#include "pipelines/compiler_worker_client.h"
#include "pipelines/shader_compilers.h"
#include "support/child_process.h"
#include "support/text_lines.h"

namespace {

using namespace quab2gpu;
using movratest::EnvChanges;
using movratest::MarkedSource;

TEST(StartGate, CloseWaitsForTheStartsUnderWayThenRefusesNewOnes) {
  StartGate gate;
  ASSERT_TRUE(gate.Enter());
  std::atomic<bool> left{false};
  // Leaves only once Close has begun, so Close can only return by waiting for it.
  std::thread starter([&] {
    while (!gate.Closed()) std::this_thread::yield();
    left = true;
    gate.Leave();
  });
  EXPECT_TRUE(gate.Close(60000));
  EXPECT_TRUE(left.load());
  EXPECT_FALSE(gate.Enter());
  starter.join();
}

TEST(StartGate, CloseGivesUpAtItsDeadlineAndStillRefuses) {
  StartGate gate;
  ASSERT_TRUE(gate.Enter());
  EXPECT_FALSE(gate.Close(0));
  EXPECT_FALSE(gate.Enter());
  gate.Leave();
  EXPECT_TRUE(gate.Close(0));
}

void ShortenTimeouts(const char* ms) {
  CompilerTimeouts timeouts;
  timeouts.workerReplyMs = timeouts.dxcExeMs = static_cast<uint32_t>(std::atoi(ms));
  SetCompilerTimeouts(timeouts);
}

std::string Outcome(HRESULT hr, ID3DBlob* object) {
  if (object) object->Release();
  char text[16];
  std::snprintf(text, sizeof text, "%08lX", static_cast<unsigned long>(hr));
  return text;
}

// One compile on the calling thread, one on a new thread; then the plug-in's shutdown step;
// then the same two again. Prints a line for each.
MOVRA_CHILD(compile_around_stop) {
  auto compile = [](const char* where) {
    ID3DBlob* object = nullptr;
    const HRESULT hr = CompileDxc(MarkedSource("ok"), true, &object, nullptr);
    std::printf("%s %s worker %s\n", where, Outcome(hr, object).c_str(),
                ThreadWorkerProcessId() ? "yes" : "no");
  };
  auto round = [&] {
    compile("thread");
    std::thread(compile, "new-thread").join();
  };
  round();
  std::printf("stop %d\n", StopCompilerProcessStarts(5000) ? 1 : 0);
  round();
  return 0;
}

// The variables the compiler pieces read, all unset but for the case's.
EnvChanges CaseEnvironment(EnvChanges extra) {
  EnvChanges env = {{"MOVRA_FXC", std::nullopt},          {"MOVRA_DXC_INPROC", std::nullopt},
                    {"MOVRA_TEST_DXC_FAULT", std::nullopt}, {"STANDIN_DXC_MODE", std::nullopt},
                    {"STANDIN_DXCOMPILER_REFUSE", std::nullopt},
                    {"STANDIN_WORKER_REPLY", std::nullopt}};
  for (auto& change : extra) env.push_back(std::move(change));
  return env;
}

constexpr unsigned kWorkerCase = movratest::kWorkerProgram | movratest::kDxcompiler;
constexpr unsigned kDxcExeCase = movratest::kDxcExe | movratest::kDxcompiler;

// After the shutdown step no process starts: a compile that needs one fails with E_ABORT (said
// once in the log), while a thread that has its worker goes on compiling on it.
TEST(CompilerProcesses, ShutdownRefusesNewStartsButKeepsRunningWorkers) {
  const char* refused = "dxc: shutting down: no new compiler process is started";
  struct Case {
    const char* name;
    unsigned pieces;
    std::vector<std::string> out;
    const char* pathLine;
  } cases[] = {
      {"stop_worker",
       kWorkerCase,
       {"thread 00000000 worker yes", "new-thread 00000000 worker yes", "stop 1",
        "thread 00000000 worker yes", "new-thread 80004004 worker no"},
       "dxc: compiling in worker processes (movra-dxc.exe): a compiler crash costs one retry, "
       "not the game"},
      {"stop_dxc_exe",
       kDxcExeCase,
       {"thread 00000000 worker no", "new-thread 00000000 worker no", "stop 1",
        "thread 80004004 worker no", "new-thread 80004004 worker no"},
       "dxc: compiling in a separate process (dxc.exe): a compiler crash costs one retry, not "
       "the game"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folder = movratest::MakeCase(c.name, c.pieces | movratest::kHost);
    const auto result = movratest::RunChildFrom(movratest::HostIn(folder), "compile_around_stop",
                                                {}, CaseEnvironment({}));
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(movratest::Lines(result.out), c.out);
    EXPECT_EQ(movratest::CompilerLogLines(result.err),
              (std::vector<std::string>{
                  "dxc: compiling shaders with dxcompiler.dll beside the executable (DXIL, SM 6.0)",
                  c.pathLine, refused}));
    movratest::RemoveCase(folder);
  }
}

// Writes a line to standard output without the C runtime's stream lock, which a thread ended
// by the process's exit could leave held.
void WriteOut(const std::string& line) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()),
            &written, nullptr);
}

// The longest a host waits for its threads' compiles to begin.
constexpr uint32_t kHostWaitMs = 40000;

// argv: threads, timeout in ms, ending, compiles before the ending, and the id of a process that
// is to hold the compiler job as well (0: none). Each thread compiles the marked source "hang"
// in a loop, so every attempt starts a process that is ended at the time limit and the next
// attempt starts another: the threads keep starting compiler processes. A
// line "compile N" goes out as the N-th compile begins. Ending "none" runs until the process is
// killed; "exit" ends the process (ExitProcess, which ends the other threads wherever they are)
// once the given number of compiles has begun; "shutdown" runs the plug-in's shutdown step
// before that exit. The job's handle in the holder goes out first, as "job <value>". A host
// whose n-th compile has not begun within kHostWaitMs says so on standard error and ends with
// exit code 4.
MOVRA_CHILD(compile_on_threads) {
  if (argc < 5) return 2;
  const int threads = std::atoi(argv[0]);
  ShortenTimeouts(argv[1]);
  const std::string ending = argv[2];
  const int endAfter = std::atoi(argv[3]);
  if (const DWORD holderId = static_cast<DWORD>(std::atol(argv[4]))) {
    HANDLE holder = OpenProcess(PROCESS_DUP_HANDLE, FALSE, holderId);
    HANDLE held = nullptr;
    if (!holder || !DuplicateHandle(GetCurrentProcess(), WorkerJob(), holder, &held, 0, FALSE,
                                    DUPLICATE_SAME_ACCESS))
      return 3;
    CloseHandle(holder);
    char line[64];
    std::snprintf(line, sizeof line, "job %llx\n",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(held)));
    WriteOut(line);
  }
  std::mutex lock;
  std::condition_variable begun;
  int compiles = 0;
  std::vector<std::thread> compilers;
  for (int t = 0; t < threads; ++t) {
    compilers.emplace_back([&] {
      for (;;) {
        {
          std::lock_guard<std::mutex> hold(lock);
          WriteOut("compile " + std::to_string(++compiles) + "\n");
        }
        begun.notify_all();
        ID3DBlob* object = nullptr;
        CompileDxc(MarkedSource("hang"), true, &object, nullptr);
        if (object) object->Release();
      }
    });
  }
  if (ending != "none") {
    {
      std::unique_lock<std::mutex> hold(lock);
      if (!begun.wait_for(hold, std::chrono::milliseconds(kHostWaitMs),
                          [&] { return compiles >= endAfter; })) {
        const std::string line = "host: compile " + std::to_string(endAfter) +
                                 " did not begin within " + std::to_string(kHostWaitMs / 1000) +
                                 " s (" + std::to_string(compiles) + " began)\n";
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), line.data(), static_cast<DWORD>(line.size()),
                  &written, nullptr);
        ExitProcess(4);
      }
    }
    if (ending == "shutdown") StopCompilerProcessStarts(5000);
    ExitProcess(0);
  }
  for (auto& compiler : compilers) compiler.join();
  return 0;
}

std::wstring Lower(std::wstring text) {
  for (auto& c : text) {
    if (c == L'/') c = L'\\';
    c = static_cast<wchar_t>(towlower(c));
  }
  return text;
}

// Every process whose program lies in `folder` and is named `program`.
std::vector<DWORD> ProcessesIn(const std::filesystem::path& folder, const wchar_t* program) {
  const std::wstring prefix = Lower(folder.wstring() + L"\\");
  std::vector<DWORD> found;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return found;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (_wcsicmp(entry.szExeFile, program) != 0) continue;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
    if (!process) continue;
    wchar_t image[MAX_PATH * 2];
    DWORD size = MAX_PATH * 2;
    if (QueryFullProcessImageNameW(process, 0, image, &size) &&
        Lower(std::wstring(image, size)).find(prefix) != std::wstring::npos)
      found.push_back(entry.th32ProcessID);
    CloseHandle(process);
  }
  CloseHandle(snapshot);
  return found;
}

// Under Wine every process is also a Unix process, and /proc (through drive Z:) lists those
// whose start never finished and that Windows no longer lists: the command lines that name a
// compiler program of `folder`.
int UnixProcessesIn(const std::filesystem::path& folder) {
  const std::wstring prefix = Lower(folder.wstring() + L"\\");
  int found = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator at("Z:\\proc", error), end; !error && at != end;
       at.increment(error)) {
    const std::filesystem::directory_entry& entry = *at;
    const std::wstring name = entry.path().filename().wstring();
    if (name.empty() || name.find_first_not_of(L"0123456789") != std::wstring::npos) continue;
    // Read with the plain calls: a process that ends meanwhile makes the read fail.
    HANDLE file = CreateFileW((entry.path() / "cmdline").c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE) continue;
    std::string bytes;
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) bytes.append(chunk, got);
    CloseHandle(file);
    const std::wstring line = Lower(std::wstring(bytes.begin(), bytes.end()));
    for (const wchar_t* program : {L"movra-dxc.exe", L"dxc.exe"})
      if (line.find(prefix + program) != std::wstring::npos) {
        ++found;
        break;
      }
  }
  return found;
}

// The compiler processes of the case's folder that have not ended 10 s after their host and its
// job (the job of a host that is gone may take a moment to end them). Ends those Windows lists,
// so that they outlive neither the case nor the test session, and counts those only Unix lists.
int LeftBehind(const std::filesystem::path& folder) {
  const ULONGLONG deadline = GetTickCount64() + 10000;
  auto left = [&] { return static_cast<DWORD>(std::max<LONGLONG>(0, deadline - GetTickCount64())); };
  int count = 0;
  for (const wchar_t* program : {L"movra-dxc.exe", L"dxc.exe"}) {
    for (DWORD id : ProcessesIn(folder, program)) {
      HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, id);
      if (!process) continue;
      if (WaitForSingleObject(process, left()) != WAIT_OBJECT_0) {
        ++count;
        TerminateProcess(process, 77);
        // Past the deadline each gets half a second: many of them cost no more than the bound.
        WaitForSingleObject(process, std::max<DWORD>(left(), 500));
      }
      CloseHandle(process);
    }
  }
  // A Unix process that is being ended leaves /proc shortly after.
  int unixOnly = UnixProcessesIn(folder);
  while (unixOnly > 0 && left() > 0) {
    Sleep(20);
    unixOnly = UnixProcessesIn(folder);
  }
  return std::max(count, unixOnly);
}

// The compiler job of a host, held by this process too (the host's "job" line), so that it
// outlives the host: which processes the host made inside it can be seen after the host's end.
HANDLE HeldJob(movratest::StartedChild& host) {
  std::string line;
  if (!host.ReadLine(line) || line.rfind("job ", 0) != 0) return nullptr;
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::strtoull(line.c_str() + 4, nullptr, 16)));
}

// Whether every compiler process of the case's folder that Unix lists has come through the
// start of a Wine process, that is, has a thread in the job, waiting up to 30 s for it. A
// process that the host's end stopped before Wine spawned it for Unix never gets a thread; the
// job's end ends it as it is.
bool JobProcessesStarted(HANDLE job, const std::filesystem::path& folder) {
  const ULONGLONG deadline = GetTickCount64() + 30000;
  for (;;) {
    struct {
      JOBOBJECT_BASIC_PROCESS_ID_LIST list;
      ULONG_PTR more[255];
    } ids{};
    ids.list.NumberOfAssignedProcesses = 256;
    if (!QueryInformationJobObject(job, JobObjectBasicProcessIdList, &ids, sizeof ids, nullptr))
      return false;
    const std::vector<ULONG_PTR> inJob(ids.list.ProcessIdList,
                                       ids.list.ProcessIdList + ids.list.NumberOfProcessIdsInList);
    int started = 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry))
      if (entry.cntThreads > 0 &&
          std::find(inJob.begin(), inJob.end(), entry.th32ProcessID) != inJob.end())
        ++started;
    CloseHandle(snapshot);
    if (UnixProcessesIn(folder) <= started) return true;
    if (GetTickCount64() > deadline) return false;
    Sleep(10);
  }
}

std::string FileText(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

struct ProcessPath {
  const char* name;
  unsigned pieces;
  EnvChanges env;
};

// Both paths keep starting processes that would never end by themselves: a hanging compile in a
// worker, a hanging dxc.exe. 150 ms of it, then the time limit ends the process and the next
// attempt starts another.
const ProcessPath kWorkers{"worker", kWorkerCase, CaseEnvironment({})};
const ProcessPath kDxcExeRuns{"dxc_exe", kDxcExeCase,
                              CaseEnvironment({{"STANDIN_DXC_MODE", "hang"}})};

constexpr int kThreads = 4;
constexpr const char* kLimitMs = "150";
// The host's end comes as its n-th compile begins, for each of these n: each lands at another
// point of the threads' starts.
constexpr int kEndPoints[] = {1, 2, 3, 4, 5, 6, 8, 10, 12};

std::filesystem::path EndCase(const char* how, const ProcessPath& path, int n) {
  return movratest::MakeCase(std::string(how) + "_" + path.name + "_" + std::to_string(n),
                             path.pieces | movratest::kHost);
}

// Under Wine 8.0 a process that its job ends before its start has come through Wine's own
// start-up (the host ended inside CreateProcessW) can be left hanging there, a Unix process
// Windows no longer lists. That is Wine's, not the plug-in's: where the host's end can fall
// inside a start, the test holds the host's job past the host's end, lets every process in it
// finish its start, and only then closes the job, as the host's end would have.
void ReleaseHeldJob(HANDLE job, const std::filesystem::path& folder) {
  EXPECT_TRUE(JobProcessesStarted(job, folder));
  CloseHandle(job);
}

std::string ThisProcess() { return std::to_string(GetCurrentProcessId()); }

// How the host ends while its threads start compiler processes: "killed" (TerminateProcess as
// its n-th compile begins); "shutdown" (the plug-in's shutdown step, then ExitProcess, as a game
// ends; nothing is held, since no start may be under way at the exit); "exit" (ExitProcess at
// once, which ends the other threads wherever they are, starts included).
struct HostEnd {
  const char* name;
  const ProcessPath* path;
  const char* ending;
};

void PrintTo(const HostEnd& end, std::ostream* out) { *out << end.name; }

// A bound on every step of a case: a step that takes longer than kStepBoundMs ends this program
// at once (exit code 3) with a line on standard error that names the case and what the step
// waited for, followed by the host's standard error, so that a hang fails there and says where
// instead of running into the runner's time limit. Steps are begun by the test's thread; the
// watch runs on a thread of its own.
class StepBound {
 public:
  static constexpr DWORD kStepBoundMs = 45000;
  static constexpr ULONGLONG kSlowStepMs = 10000;

  StepBound(std::string where, std::filesystem::path hostErrors, DWORD boundMs = kStepBoundMs)
      : where_(std::move(where)), hostErrors_(std::move(hostErrors)), boundMs_(boundMs),
        wake_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
    watch_ = std::thread([this] { Watch(); });
  }
  ~StepBound() {
    Step("");
    {
      std::lock_guard<std::mutex> hold(lock_);
      done_ = true;
    }
    SetEvent(wake_);
    watch_.join();
    CloseHandle(wake_);
  }
  StepBound(const StepBound&) = delete;
  StepBound& operator=(const StepBound&) = delete;

  // Begins the step that waits for `what`; the bound starts again. A step that took more than
  // 10 s is noted on standard output: a case that comes near the runner's limit says where its
  // time went.
  void Step(std::string what) {
    const ULONGLONG now = GetTickCount64();
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (serial_ != 0 && now - begun_ > kSlowStepMs)
        std::printf("slow: %s: %.1f s for %s\n", where_.c_str(), (now - begun_) / 1000.0,
                    what_.c_str());
      what_ = std::move(what);
      begun_ = now;
      ++serial_;
    }
    SetEvent(wake_);
  }

 private:
  void Watch() {
    std::unique_lock<std::mutex> hold(lock_);
    while (!done_) {
      const uint64_t serial = serial_;
      hold.unlock();
      const DWORD woke = WaitForSingleObject(wake_, boundMs_);
      hold.lock();
      if (woke == WAIT_TIMEOUT && serial == serial_ && !done_) Fail();
    }
  }

  // Under lock_. Written without the C runtime, whose stream locks the test's thread may hold.
  void Fail() {
    std::string text = "hang: " + where_ + ": waited " + std::to_string(boundMs_) + " ms for " +
                       what_ + "\n";
    HANDLE file = CreateFileW(hostErrors_.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      text += "host's standard error:\n";
      char chunk[4096];
      DWORD got = 0;
      while (text.size() < 65536 && ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0)
        text.append(chunk, got);
      CloseHandle(file);
    }
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()),
              &written, nullptr);
    TerminateProcess(GetCurrentProcess(), 3);
  }

  const std::string where_;
  const std::filesystem::path hostErrors_;
  const DWORD boundMs_;
  HANDLE wake_;
  std::mutex lock_;
  std::string what_ = "the case to begin";
  uint64_t serial_ = 0;
  ULONGLONG begun_ = 0;
  bool done_ = false;
  std::thread watch_;
};

// A step that never ends, under a bound of 50 ms: the program must end with the bound's line.
MOVRA_CHILD(step_past_its_bound) {
  const std::filesystem::path errors = std::filesystem::path(argv[0]) / "host.err";
  {
    std::ofstream file(errors, std::ios::binary);
    file << "dxc: the host's last line\n";
  }
  StepBound bound("a case", errors, 50);
  bound.Step("a gate that never opens");
  HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  WaitForSingleObject(never, INFINITE);
  return 0;
}

TEST(StepBound, EndsTheProgramNamingTheStepAndShowingTheHostsErrors) {
  const auto folder = movratest::CaseFolder("step_bound");
  const auto result =
      movratest::RunChild("step_past_its_bound", {folder.string()}, CaseEnvironment({}));
  EXPECT_EQ(result.exitCode, 3);
  EXPECT_EQ(result.err,
            "hang: a case: waited 50 ms for a gate that never opens\n"
            "host's standard error:\n"
            "dxc: the host's last line\n");
  movratest::RemoveCase(folder);
}

class CompilerProcessesAfterTheHost : public testing::TestWithParam<HostEnd> {};

TEST_P(CompilerProcessesAfterTheHost, NoneOutlivesItsEndWhileStartingThem) {
  const HostEnd& end = GetParam();
  const ProcessPath& path = *end.path;
  const std::string ending = end.ending;
  const bool killed = ending == "killed";
  const bool hold = ending != "shutdown";
  for (int n : kEndPoints) {
    const std::string where = std::string(end.name) + " at compile " + std::to_string(n);
    SCOPED_TRACE(where);
    const auto folder = EndCase(end.ending, path, n);
    StepBound bound(where, folder / "host.err");
    {
      bound.Step("the host's start");
      movratest::StartedChild host(
          movratest::HostIn(folder), "compile_on_threads",
          {std::to_string(kThreads), kLimitMs, killed ? "none" : ending, std::to_string(n),
           hold ? ThisProcess() : "0"},
          path.env, (folder / "host.err").wstring());
      ASSERT_TRUE(host.Started());
      HANDLE job = nullptr;
      if (hold) {
        bound.Step("the host's \"job\" line");
        job = HeldJob(host);
        ASSERT_NE(job, nullptr) << FileText(folder / "host.err");
      }
      std::string line;
      if (killed) {
        bound.Step("the host's line \"compile " + std::to_string(n) + "\"");
        for (int seen = 0; seen < n;) {
          ASSERT_TRUE(host.ReadLine(line)) << FileText(folder / "host.err");
          if (line.rfind("compile ", 0) == 0) ++seen;
        }
        bound.Step("the host's end after TerminateProcess");
        host.Terminate(99);
      } else {
        bound.Step("the end of the host's standard output (its " + ending + " at compile " +
                   std::to_string(n) + ")");
        while (host.ReadLine(line)) {
        }
        bound.Step("the host's end (its " + ending + " at compile " + std::to_string(n) + ")");
        EXPECT_EQ(host.Wait(), 0) << FileText(folder / "host.err");
      }
      if (job) {
        bound.Step("the starts of the processes in the host's job, then the job's close");
        ReleaseHeldJob(job, folder);
      }
      bound.Step("the host's end when the case lets it go");
    }
    bound.Step("the end of the compiler processes the host left");
    ASSERT_EQ(LeftBehind(folder), 0) << FileText(folder / "host.err");
    bound.Step("the removal of the case's folder");
    movratest::RemoveCase(folder);
  }
}

const HostEnd kHostEnds[] = {
    {"worker_killed", &kWorkers, "killed"},   {"worker_shutdown", &kWorkers, "shutdown"},
    {"worker_exit", &kWorkers, "exit"},       {"dxc_exe_killed", &kDxcExeRuns, "killed"},
    {"dxc_exe_shutdown", &kDxcExeRuns, "shutdown"}, {"dxc_exe_exit", &kDxcExeRuns, "exit"},
};

INSTANTIATE_TEST_SUITE_P(Ends, CompilerProcessesAfterTheHost, testing::ValuesIn(kHostEnds),
                         [](const testing::TestParamInfo<HostEnd>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
