#include "common/log.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/config.h"
#include "platform/text.h"
#include "support/child_process.h"

namespace {

namespace fs = std::filesystem;
using movratest::ChildResult;
using movratest::EnvChanges;
using movratest::Lines;
using movratest::RunChild;
using namespace std::chrono_literals;

constexpr size_t kStampLength = 12;  // "[   12.3456] "
constexpr size_t kMessageLimit = 2047;

// The message of a log line after its stamp, or nullopt when the stamp is malformed.
std::optional<std::string> Message(const std::string& line) {
  if (line.size() < kStampLength || line[0] != '[' || line[10] != ']' || line[11] != ' ')
    return std::nullopt;
  bool digitSeen = false;
  for (size_t i = 1; i < 10; ++i) {
    char c = line[i];
    bool ok = i == 5 ? c == '.' : (c >= '0' && c <= '9') || (c == ' ' && !digitSeen);
    if (!ok) return std::nullopt;
    digitSeen = digitSeen || (c >= '0' && c <= '9');
  }
  return line.substr(kStampLength);
}

double Stamp(const std::string& line) { return std::stod(line.substr(1, 9)); }

// The messages of every line of a text; a line without a proper stamp fails the test.
std::vector<std::string> Messages(const std::string& text) {
  std::vector<std::string> messages;
  for (const std::string& line : Lines(text)) {
    std::optional<std::string> message = Message(line);
    EXPECT_TRUE(message.has_value()) << "no stamp: " << line.substr(0, 80);
    messages.push_back(message.value_or(line));
  }
  return messages;
}

// A file's text with CR LF turned into LF (the log file is written in text mode).
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string text;
  for (char c : buffer.str())
    if (c != '\r') text += c;
  return text;
}

// A path of wide text, converted as the system names files (UTF-8 natively).
fs::path PathOf(const std::wstring& text) {
#ifdef _WIN32
  return fs::path(text);
#else
  const std::string utf8 = quab2gpu::WideToUtf8(text);
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
#endif
}

std::string Utf8(const fs::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// A fresh folder under the temporary folder, removed with its contents afterwards.
class TempDir {
 public:
  TempDir() {
    static int counter = 0;
    path_ = fs::temp_directory_path() /
            ("movra-log-test-" + std::to_string(movratest::CurrentProcessId()) + "-" +
             std::to_string(++counter));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Every child states both log variables, so the test's own environment cannot leak in.
EnvChanges LogEnv(std::optional<std::string> async, std::optional<std::string> dir) {
  return {{"MOVRA_LOG_ASYNC", std::move(async)}, {"MOVRA_LOG_DIR", std::move(dir)}};
}

std::vector<std::string> Numbered(const char* word, int from, int to) {
  std::vector<std::string> lines;
  for (int i = from; i < to; ++i) lines.push_back(std::string(word) + " " + std::to_string(i));
  return lines;
}

void LogWith(const char* prefix, const char* format, ...) MOVRA_PRINTF_FORMAT(2, 3);
void LogWith(const char* prefix, const char* format, ...) {
  va_list args;
  va_start(args, format);
  quab2gpu::LogLine(prefix, format, args);
  va_end(args);
}

std::string LastHistoryLine() {
  std::vector<std::string> last = quab2gpu::RecentLogLines(1);
  return last.empty() ? std::string() : last[0];
}

#ifdef _WIN32
// Holds or releases standard error with the C runtime DLL's own stream lock, the one its fwrite
// takes (mingw's static _lock_file takes another), so that a thread writing to it waits.
void HoldStderr(bool hold) {
  using StreamLock = void(__cdecl*)(FILE*);
  static HMODULE crt = GetModuleHandleA("msvcrt.dll");
  FARPROC proc = GetProcAddress(crt, hold ? "_lock_file" : "_unlock_file");
  if (!proc) {
    fputs("no stream lock in msvcrt.dll\n", stdout);
    std::exit(3);
  }
  reinterpret_cast<StreamLock>(reinterpret_cast<void (*)()>(proc))(stderr);
}
#else
// Holds or releases standard error with the stream lock its fwrite takes, so that a thread
// writing to it waits.
void HoldStderr(bool hold) {
  if (hold)
    flockfile(stderr);
  else
    funlockfile(stderr);
}
#endif

// ---- children ----

// Logs COUNT numbered lines, then prints RecentLogLines(N) to standard output.
MOVRA_CHILD(History) {
  int count = std::stoi(argv[0]);
  size_t n = std::stoul(argv[1]);
  for (int i = 0; i < count; ++i) quab2gpu::LogPrintf("line %d", i);
  for (const std::string& line : quab2gpu::RecentLogLines(n)) printf("%s\n", line.c_str());
  return 0;
}

// Logs COUNT lines before opening the file, then a few after; the second open must change
// nothing.
MOVRA_CHILD(EarlyLines) {
  int count = std::stoi(argv[0]);
  for (int i = 0; i < count; ++i) quab2gpu::LogPrintf("early %d", i);
  quab2gpu::OpenLogFile();
  quab2gpu::LogPrintf("late");
  quab2gpu::OpenLogFile();
  quab2gpu::LogPrintf("later");
  return 0;
}

// In the working folder argv[0], optionally with the cache folder argv[1], read-only when
// argv[2] says so: logs one line before and one after opening the file, and prints the log's
// folder.
MOVRA_CHILD(OpenAndLog) {
  fs::current_path(fs::path(argv[0]));
  if (argc > 1) quab2gpu::GetConfig().cacheDir = fs::path(argv[1]);
  quab2gpu::GetConfig().cacheReadOnly = argc > 2 && std::string(argv[2]) == "read-only";
  quab2gpu::LogPrintf("before open");
  quab2gpu::OpenLogFile();
  quab2gpu::LogPrintf("after open");
  printf("%s\n", Utf8(quab2gpu::LogFolder()).c_str());
  return 0;
}

// With standard error locked by this thread, a synchronous log still writes (the lock is
// recursive) while a writer thread must wait: whether the line reached the file before
// LogPrintf returned tells the mode.
MOVRA_CHILD(ModeProbe) {
  fs::path file = fs::path(argv[0]) / "movra.log";
  quab2gpu::OpenLogFile();
  HoldStderr(true);
  quab2gpu::LogPrintf("probe");
  bool before = ReadText(file).find("] probe\n") != std::string::npos;
  HoldStderr(false);
  quab2gpu::WaitLogDrained();
  bool after = ReadText(file).find("] probe\n") != std::string::npos;
  printf("%s %s\n", before ? "written-at-once" : "deferred", after ? "arrived" : "missing");
  return 0;
}

// MOVRA_LOG_ASYNC: lines queued before StopLogWriter reach the file by its return; with
// standard error locked, a line after it is written before LogPrintf returns (the writer would
// have to wait for the lock).
MOVRA_CHILD(StopWriter) {
  fs::path file = fs::path(argv[0]) / "movra.log";
  quab2gpu::OpenLogFile();
  for (int i = 0; i < 100; ++i) quab2gpu::LogPrintf("queued %d", i);
  quab2gpu::StopLogWriter();
  bool queued = ReadText(file).find("] queued 99\n") != std::string::npos;
  HoldStderr(true);
  quab2gpu::LogPrintf("after stop");
  bool atOnce = ReadText(file).find("] after stop\n") != std::string::npos;
  HoldStderr(false);
  printf("%s %s\n", queued ? "queued-written" : "queued-missing",
         atOnce ? "after-at-once" : "after-deferred");
  return 0;
}

// Four threads log at once, then one overlong line; after WaitLogDrained the history is
// printed for comparison with the file and standard error.
MOVRA_CHILD(ManyThreads) {
  static char buffer[1 << 20];
  setvbuf(stderr, buffer, _IOFBF, sizeof buffer);  // keeps pipe writes out of the timing
  quab2gpu::OpenLogFile();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) quab2gpu::LogPrintf("t%d %d", t, i);
    });
  for (std::thread& thread : threads) thread.join();
  quab2gpu::LogPrintf("%s", std::string(5000, 'x').c_str());
  quab2gpu::WaitLogDrained();
  for (const std::string& line : quab2gpu::RecentLogLines(2000)) printf("%s\n", line.c_str());
  return 0;
}

// Keeps the writer stuck on the first line (standard error locked) while more lines than the
// queue holds are logged; reports what reached the file and the history.
MOVRA_CHILD(QueueBound) {
  constexpr int kLines = 205000;
  static char buffer[1 << 20];
  setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
  fs::path file = fs::path(argv[0]) / "movra.log";
  quab2gpu::OpenLogFile();
  HoldStderr(true);
  quab2gpu::LogPrintf("q 0");
  quab2gpu::WaitLogDrained();  // returns once the writer took "q 0" alone (it blocks on it)
  for (int i = 1; i < kLines; ++i) quab2gpu::LogPrintf("q %d", i);
  std::string lastInHistory = LastHistoryLine();
  HoldStderr(false);
  quab2gpu::WaitLogDrained();
  quab2gpu::LogPrintf("end");

  std::string text;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  do {
    quab2gpu::WaitLogDrained();
    text = ReadText(file);
  } while (text.find("] end\n") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline);

  std::vector<std::string> lines = Lines(text);
  int written = 0;
  bool contiguous = true;
  for (const std::string& line : lines) {
    std::optional<std::string> message = Message(line);
    if (message && *message == "end") break;
    contiguous = contiguous && message && *message == "q " + std::to_string(written);
    ++written;
  }
  printf("history %s\nwritten %d\ncontiguous %d\nlast %s\n",
         Message(lastInHistory).value_or("?").c_str(), written, contiguous ? 1 : 0,
         lines.empty() ? "" : Message(lines.back()).value_or("?").c_str());
  return 0;
}

void ReportExitHandler() {
  fputs("exit handler ran\n", stdout);
  fflush(stdout);
}

struct ReportDestructor {
  ~ReportDestructor() {
    fputs("destructor ran\n", stdout);
    fflush(stdout);
  }
};

MOVRA_CHILD(FatalExit) {
  static ReportDestructor reporter;
  std::atexit(ReportExitHandler);
  quab2gpu::OpenLogFile();
  for (int i = 0; i < 200; ++i) quab2gpu::LogPrintf("before %d", i);
  quab2gpu::Fatal("boom %d", 7);
}

MOVRA_CHILD(LoadTime) {
  std::this_thread::sleep_for(150ms);
  quab2gpu::LogPrintf("late");
  printf("%s\n", LastHistoryLine().c_str());
  return 0;
}

// ---- line format ----

TEST(LogLine, StampPrefixAndMessage) {
  struct Case {
    const char* prefix;
    std::string message;
    std::string expected;
  };
  const Case cases[] = {
      {"", "plain words", "plain words"},
      {nullptr, "no prefix", "no prefix"},
      {"FATAL: ", "gone", "FATAL: gone"},
      {"", "", ""},
      {"", std::string(kMessageLimit, 'a'), std::string(kMessageLimit, 'a')},
      {"", std::string(kMessageLimit + 1, 'b'), std::string(kMessageLimit, 'b')},
      {"", std::string(5000, 'c'), std::string(kMessageLimit, 'c')},
      {"FATAL: ", std::string(5000, 'd'), "FATAL: " + std::string(kMessageLimit, 'd')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected.substr(0, 40) + " (" + std::to_string(c.expected.size()) + ")");
    double before = quab2gpu::LogSecondsSinceLoad();
    LogWith(c.prefix, "%s", c.message.c_str());
    double after = quab2gpu::LogSecondsSinceLoad();
    std::string line = LastHistoryLine();
    std::optional<std::string> message = Message(line);
    ASSERT_TRUE(message.has_value()) << line.substr(0, 40);
    EXPECT_EQ(*message, c.expected);
    EXPECT_GE(Stamp(line), before - 0.00005);
    EXPECT_LE(Stamp(line), after + 0.00005);
  }
}

TEST(LogLine, FormatsCExtendedConversions) {
  quab2gpu::LogPrintf("%d|%s|%5.2f|%zu|%016llx|%08lX|%hhu|%%", -7, "abc", 3.14159, size_t{42},
                      0xDEADBEEFull, 0xBEEFul, static_cast<unsigned char>(200));
  EXPECT_EQ(Message(LastHistoryLine()).value_or("?"),
            "-7|abc| 3.14|42|00000000deadbeef|0000BEEF|200|%");
}

TEST(LogClock, StampsCountFromLibraryLoad) {
  ChildResult child = RunChild("LoadTime", {}, LogEnv(std::nullopt, std::nullopt));
  ASSERT_EQ(child.exitCode, 0) << child.err;
  std::vector<std::string> out = Lines(child.out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(Message(out[0]).value_or("?"), "late");
  EXPECT_GE(Stamp(out[0]), 0.15);
}

// ---- history ----

TEST(LogHistory, RecentLinesAreTheLastOnesOldestFirst) {
  struct Case {
    int logged;
    int asked;
    int first;  // first line returned
    int count;
  };
  const Case cases[] = {
      {3, 10, 0, 3}, {3, 2, 1, 2},          {3, 0, 0, 0},         {0, 10, 0, 0},
      {2000, 2000, 0, 2000}, {2001, 2001, 1, 2000}, {2500, 5000, 500, 2000}, {2500, 1, 2499, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.logged) + " logged, " + std::to_string(c.asked) + " asked");
    ChildResult child = RunChild("History", {std::to_string(c.logged), std::to_string(c.asked)},
                                 LogEnv(std::nullopt, std::nullopt));
    ASSERT_EQ(child.exitCode, 0) << child.err.substr(0, 400);
    EXPECT_EQ(Messages(child.out), Numbered("line", c.first, c.first + c.count));
  }
}

// ---- the file ----

TEST(LogFile, EarlyLinesLeadTheFileUpToTheirBound) {
  struct Case {
    int early;
    int inFile;
  };
  for (Case c : {Case{3, 3}, Case{5000, 5000}, Case{5003, 5000}}) {
    SCOPED_TRACE(std::to_string(c.early) + " early lines");
    TempDir dir;
    ChildResult child =
        RunChild("EarlyLines", {std::to_string(c.early)}, LogEnv(std::nullopt, Utf8(dir.path())));
    ASSERT_EQ(child.exitCode, 0) << child.err.substr(0, 400);

    std::vector<std::string> inFile = Numbered("early", 0, c.inFile);
    inFile.insert(inFile.end(), {"late", "later"});
    EXPECT_EQ(Messages(ReadText(dir.path() / "movra.log")), inFile);

    std::vector<std::string> onStderr = Numbered("early", 0, c.early);
    onStderr.insert(onStderr.end(), {"late", "later"});
    EXPECT_EQ(Messages(child.err), onStderr);
  }
}

TEST(LogFile, PlaceFollowsLogDirElseCacheFolder) {
  enum class LogDir { kUnset, kEmpty, kFolder, kFolderWithSeparator };
  struct Case {
    const char* name;
    LogDir logDir;
    std::wstring logFolder;                // below the temporary folder
    std::optional<std::wstring> cacheDir;  // likewise
    std::optional<std::wstring> expected;  // folder of the file; nullopt: no file anywhere
    bool readOnly = false;                 // the cache folder is read-only
  };
  const std::wstring beyondCodePage = L"\u0436\u0443\u0440\u043d\u0430\u043b \u00e9";
  const wchar_t separator = fs::path::preferred_separator;
  const std::wstring nested = std::wstring(L"a") + separator + L"b" + separator + L"c";
  const Case cases[] = {
      {"log dir wins over the cache folder", LogDir::kFolder, L"logs", L"cache", L"logs"},
      {"log dir with a trailing separator", LogDir::kFolderWithSeparator, L"logs", std::nullopt,
       L"logs"},
      {"log dir beyond the code page", LogDir::kFolder, beyondCodePage, std::nullopt,
       beyondCodePage},
      {"nested cache folder is created", LogDir::kUnset, L"", nested, nested},
      {"empty log dir falls back to the cache folder", LogDir::kEmpty, L"", L"cache", L"cache"},
      {"missing log dir leaves standard error only", LogDir::kFolder, L"missing", L"cache",
       std::nullopt},
      // "blocker" is a file, so no folder can be made below it.
      {"a cache folder that cannot be made leaves standard error only", LogDir::kUnset, L"",
       std::wstring(L"blocker") + separator + L"cache", std::nullopt},
      // A read-only cache folder is never written, nor made when it is missing: the working
      // folder ("work") takes the log.
      {"a read-only cache folder gives way to the working folder", LogDir::kUnset, L"", L"cache",
       L"work", true},
      {"a missing read-only cache folder is not made", LogDir::kUnset, L"", nested, L"work", true},
      {"log dir wins over a read-only cache folder", LogDir::kFolder, L"logs", L"cache", L"logs",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::ofstream(dir.path() / "blocker") << "a file\n";
    fs::create_directories(dir.path() / "work");
    if (c.readOnly && c.cacheDir && *c.cacheDir == L"cache")
      fs::create_directories(dir.path() / "cache");
    fs::path logFolder = dir.path() / PathOf(c.logFolder);
    std::optional<std::string> logDir;
    if (c.logDir == LogDir::kEmpty) logDir = "";
    if (c.logDir == LogDir::kFolder) logDir = Utf8(logFolder);
    if (c.logDir == LogDir::kFolderWithSeparator)
      logDir = Utf8(logFolder) + static_cast<char>(fs::path::preferred_separator);
    if (c.expected && c.logDir != LogDir::kUnset && c.logDir != LogDir::kEmpty) {
      fs::create_directories(logFolder);
      std::ofstream(logFolder / "movra.log") << "stale\n";  // must be replaced
    }
    std::vector<std::string> args = {Utf8(dir.path() / "work")};
    if (c.cacheDir) args.push_back(Utf8(dir.path() / PathOf(*c.cacheDir)));
    if (c.readOnly) args.push_back("read-only");

    ChildResult child = RunChild("OpenAndLog", args, LogEnv(std::nullopt, logDir));
    ASSERT_EQ(child.exitCode, 0) << child.err;
    const std::vector<std::string> expected = {"before open", "after open"};
    std::vector<std::string> onStderr = Messages(child.err);
    if (!c.expected) {
      // A file that does not open says so once, between the lines around the open.
      ASSERT_EQ(onStderr.size(), 3u) << child.err;
      EXPECT_EQ(onStderr[1].rfind("gpu: the log file ", 0), 0u) << onStderr[1];
      EXPECT_NE(onStderr[1].find("movra.log cannot be written ("), std::string::npos)
          << onStderr[1];
      EXPECT_TRUE(onStderr[1].ends_with("): the log goes to standard error only")) << onStderr[1];
      onStderr.erase(onStderr.begin() + 1);
    }
    EXPECT_EQ(onStderr, expected);
    if (c.expected) {
      EXPECT_EQ(Messages(ReadText(dir.path() / PathOf(*c.expected) / "movra.log")), expected);
    }
    int files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
      files += entry.path().filename() == "movra.log";
    EXPECT_EQ(files, c.expected ? 1 : 0);
    if (c.readOnly) {
      // The folder the set-up names in its line is the one the file went to.
      const fs::path named = PathOf(quab2gpu::Utf8ToWide(Lines(child.out).at(0)));
      EXPECT_TRUE(fs::equivalent(named, c.logDir == LogDir::kFolder ? logFolder
                                                                     : dir.path() / "work"))
          << child.out;
      if (c.cacheDir) {
        EXPECT_EQ(fs::exists(dir.path() / PathOf(*c.cacheDir)), *c.cacheDir == L"cache");
      }
    }
  }
}

// ---- modes and the writer thread ----

TEST(LogMode, AnyValueOfLogAsyncMovesWritesOffTheCaller) {
  struct Case {
    std::optional<std::string> async;
    const char* expected;
  };
  const Case cases[] = {
      {std::nullopt, "written-at-once arrived"},
      {"", "deferred arrived"},
      {"0", "deferred arrived"},
      {"1", "deferred arrived"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.async ? "MOVRA_LOG_ASYNC=\"" + *c.async + "\"" : "MOVRA_LOG_ASYNC unset");
    TempDir dir;
    ChildResult child = RunChild("ModeProbe", {Utf8(dir.path())}, LogEnv(c.async, Utf8(dir.path())));
    ASSERT_EQ(child.exitCode, 0) << child.err;
    EXPECT_EQ(child.out, std::string(c.expected) + "\n");
  }
}

TEST(LogWriter, ConcurrentLinesArriveCompleteAndInHistoryOrder) {
  for (std::optional<std::string> async : {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(async ? "asynchronous" : "synchronous");
    TempDir dir;
    ChildResult child = RunChild("ManyThreads", {}, LogEnv(async, Utf8(dir.path())));
    ASSERT_EQ(child.exitCode, 0) << child.err.substr(0, 400);

    std::vector<std::string> fileLines = Lines(ReadText(dir.path() / "movra.log"));
    std::vector<std::string> messages = Messages(ReadText(dir.path() / "movra.log"));
    ASSERT_EQ(messages.size(), 4u * 500 + 1);
    EXPECT_EQ(Lines(child.err), fileLines);

    int next[4] = {0, 0, 0, 0};
    for (size_t i = 0; i + 1 < messages.size(); ++i) {
      int thread = -1, index = -1;
      ASSERT_EQ(sscanf(messages[i].c_str(), "t%d %d", &thread, &index), 2) << messages[i];
      ASSERT_TRUE(thread >= 0 && thread < 4) << messages[i];
      EXPECT_EQ(index, next[thread]++) << "out of order: " << messages[i];
    }
    EXPECT_EQ(messages.back(), std::string(kMessageLimit, 'x'));

    // The history took the lines in the order the file shows them.
    std::vector<std::string> history = Lines(child.out);
    ASSERT_EQ(history.size(), 2000u);
    EXPECT_TRUE(std::equal(history.begin(), history.end(), fileLines.end() - 2000));
  }
}

TEST(LogWriter, StopWritesWhatIsQueuedAndLaterLinesAtOnce) {
  for (std::optional<std::string> async : {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(async ? "asynchronous" : "synchronous");
    TempDir dir;
    ChildResult child = RunChild("StopWriter", {Utf8(dir.path())}, LogEnv(async, Utf8(dir.path())));
    ASSERT_EQ(child.exitCode, 0) << child.err.substr(0, 400);
    EXPECT_EQ(child.out, "queued-written after-at-once\n");
  }
}

TEST(LogWriter, FullQueueDropsNewLinesWhichStillReachHistory) {
  TempDir dir;
  ChildResult child = RunChild("QueueBound", {Utf8(dir.path())}, LogEnv("", Utf8(dir.path())));
  ASSERT_EQ(child.exitCode, 0) << child.err.substr(0, 400);
  std::vector<std::string> out = Lines(child.out);
  ASSERT_EQ(out.size(), 4u) << child.out;
  EXPECT_EQ(out[0], "history q 204999");
  int written = std::stoi(out[1].substr(8));
  // One line taken by the stuck writer (a few, should it have been slow to wake), then a
  // queue's worth; the rest is dropped.
  EXPECT_GE(written, 200001);
  EXPECT_LT(written, 205000);
  EXPECT_EQ(out[2], "contiguous 1");
  EXPECT_EQ(out[3], "last end");
}

// ---- Fatal ----

TEST(Fatal, EndsTheProcessWithCodeOneAfterItsLine) {
  for (std::optional<std::string> async : {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(async ? "asynchronous" : "synchronous");
    TempDir dir;
    ChildResult child = RunChild("FatalExit", {}, LogEnv(async, Utf8(dir.path())));
    EXPECT_EQ(child.exitCode, 1);
    EXPECT_EQ(child.out, "") << "exit handlers or destructors ran";

    std::vector<std::string> expected = Numbered("before", 0, 200);
    expected.push_back("FATAL: boom 7");
    EXPECT_EQ(Messages(child.err), expected);
    EXPECT_EQ(Messages(ReadText(dir.path() / "movra.log")), expected);
  }
}

}  // namespace
