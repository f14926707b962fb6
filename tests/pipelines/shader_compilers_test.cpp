// The compiler back ends as a game process meets them: each case is a child process started
// from a folder that holds a link of this program and the pieces the case puts beside it
// (movra-dxc.exe, the dxc.exe stand-in, the dxcompiler.dll and dxil.dll stand-ins), since the
// path is chosen once per process from what lies beside the executable.
#include "pipelines/shader_compilers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/shader_container.h"
#include "jovgpu/dxc_worker.h"
#include "pipelines/compiler_cases.h"
#include "pipelines/compiler_worker_client.h"
#include "platform/address_wait.h"
#include "support/child_process.h"
#include "support/shader_container_bytes.h"
#include "support/text_lines.h"

namespace {

using namespace quab2gpu;
using movratest::CompilerLogLines;
using movratest::EnvChanges;
using movratest::MarkedSource;

// Takes over the caller's reference: the bytes are copied out first, then the blob is released, so
// the pointer must not be used afterwards. A null blob becomes "-", which keeps "no blob" apart
// from an empty one in the printed line.
std::string BlobText(ID3DBlob* blob) {
  if (!blob) return "-";
  std::string text(static_cast<const char*>(blob->GetBufferPointer()), blob->GetBufferSize());
  blob->Release();
  return text;
}

// Applies the limits the parent test passes through the environment. When CASE_TIMEOUT_MS is
// unset, SetCompilerTimeouts is not called and the limits stay as they were; for
// CASE_NO_TIMER_QUEUE only its presence counts, not its value.
void ShortenTimeouts() {
  if (const char* ms = std::getenv("CASE_TIMEOUT_MS")) {
    CompilerTimeouts timeouts;
    // One number serves both paths, so a hang case can use the same switch for movra-dxc.exe and
    // dxc.exe: "1500" gives each a limit of 1500 ms.
    timeouts.workerReplyMs = timeouts.dxcExeMs = static_cast<uint32_t>(std::atoi(ms));
    SetCompilerTimeouts(timeouts);
  }
  if (std::getenv("CASE_NO_TIMER_QUEUE")) UseNoTimerQueueForTest();
}

// Compiles one marked source per argument ("ps:<marker>" or "vs:<marker>") and prints a line
// for each: result, object (the text inside its shader container), errors, and whether the
// thread's worker is new, the one before, or none.
MOVRA_CHILD(compile_dxc) {
  // Comes before the first compile so that even that one runs under the case's limits.
  ShortenTimeouts();
  std::printf("available %d\n", DxcAvailable() ? 1 : 0);
  uint32_t lastWorker = 0;
  for (int i = 0; i < argc; ++i) {
    const std::string item = argv[i];
    // Whatever does not start with "ps:" is compiled as a vertex shader. The marker begins after
    // three characters, so "vs:crash" gives pixel = false and the marker "crash"; an argument
    // shorter than three characters would make substr throw.
    const bool pixel = item.rfind("ps:", 0) == 0;
    ID3DBlob* object = nullptr;
    ID3DBlob* errors = nullptr;
    const HRESULT hr = CompileDxc(MarkedSource(item.substr(3)), pixel, &object, &errors);
    // Asked on the compiling thread after the compile, so it names the worker left after any
    // retries. A worker that died during an earlier attempt is not seen here, which is why a
    // compile that succeeds on its second worker still prints a plain "new".
    const uint32_t worker = ThreadWorkerProcessId();
    const char* workerState = worker == 0 ? "none" : worker == lastWorker ? "kept" : "new";
    lastWorker = worker;
    // Only a real object is unwrapped from its container; a null one goes straight to BlobText for
    // its "-". Both branches pass through BlobText, so the reference is dropped once either way.
    const std::string objectText =
        object ? movratest::TextInContainer(BlobText(object)) : BlobText(object);
    const std::string errorText = BlobText(errors);
    // Reply() builds the same line for the expectations and RunCase compares whole lines, so the
    // two formats have to change together.
    std::printf("hr %08lX object %s errors %s worker %s\n", static_cast<unsigned long>(hr),
                objectText.c_str(), errorText.c_str(), workerState);
  }
  return 0;
}

// Takes the arguments from MovraDxcArguments itself, so the expected objects follow a change of
// the compiler switches without edits here. Each wide character is cut to one char, which holds
// only while the arguments are plain ASCII.
std::string Arguments(bool pixel) {
  const wchar_t* arguments[MOVRA_DXC_MAX_ARGUMENTS];
  const uint32_t n = MovraDxcArguments(pixel, arguments);
  std::string joined;
  for (uint32_t i = 0; i < n; ++i) {
    if (i) joined += ' ';
    for (const wchar_t* c = arguments[i]; *c; ++c) joined += static_cast<char>(*c);
  }
  return joined;
}

std::string Length(const std::string& marker) {
  return std::to_string(MarkedSource(marker).size());
}

// What the stand-ins make of a marked source: compiled by dxcompiler.dll in `process`, or by
// the dxc.exe stand-in.
std::string DxilObject(const std::string& process, bool pixel, const std::string& marker) {
  return "STANDIN-DXIL|" + process + "|" + Arguments(pixel) + "|" + Length(marker) +
         "|encoding 65001";
}
// Has no process field, since dxc.exe is its own process; the different prefix is enough to tell
// this path from the dxcompiler.dll ones.
std::string DxcExeObject(bool pixel, const std::string& marker) {
  return "STANDIN-DXC|" + Arguments(pixel) + "|" + Length(marker);
}
// The link in a case folder has to carry the test program's own file name, because the in-process
// cases expect this name inside the object.
std::string Host() { return movratest::TestProgram().filename().string(); }

// The length of what the dxcompiler.dll stand-in answers for "standin:garbage" in movra-dxc.exe.
size_t Garbage(const std::string& marker) {
  return std::strlen("STANDIN-GARBAGE|") + DxilObject("movra-dxc.exe", true, marker).size();
}
// The message text of a success without a shader container.
std::string NoContainer(const char* fault, size_t bytes) {
  // The byte count is that of the refused output, so a case also proves that the whole output
  // reached the check.
  return std::string("the compiler's output is no shader container (") + fault + ", " +
         std::to_string(bytes) + " bytes)";
}

// Mirrors the line compile_dxc prints for one compile. Pass "-" for an object or error text that
// must be null, and "none", "new" or "kept" for the worker.
std::string Reply(const char* hr, const std::string& object, const std::string& errors,
                  const char* worker) {
  return std::string("hr ") + hr + " object " + object + " errors " + errors + " worker " + worker;
}

// These texts are compared whole with the child's log, so rewording a message in the compiler code
// means changing it here too. In the cases, kBeside comes first whenever a compiler is found,
// followed by one line naming the chosen path.
const char* kBeside =
    "dxc: compiling shaders with dxcompiler.dll beside the executable (DXIL, SM 6.0)";
const char* kWorkerLine =
    "dxc: compiling in worker processes (movra-dxc.exe): a compiler crash costs one retry, not "
    "the game";
const char* kDxcExeLine =
    "dxc: compiling in a separate process (dxc.exe): a compiler crash costs one retry, not the "
    "game";
const char* kInProcessLine = "dxc: compiling in the game's process (dxcompiler.dll)";
const char* kMissing = "dxc: not found: fxc compiles the shaders";
const char* kFailMessage = "standin.hlsl:1:1: error: marked to fail";
const char* kWarnMessage = "standin.hlsl:1:1: warning: marked to warn";

// The switches of the case, and every other compiler switch unset.
EnvChanges CaseEnvironment(EnvChanges extra) {
  // std::nullopt marks a variable to be removed, so a switch set in the shell that runs the tests
  // does not leak into a case.
  EnvChanges env = {{"MOVRA_FXC", std::nullopt},
                    {"MOVRA_DXC_INPROC", std::nullopt},
                    {"MOVRA_TEST_DXC_FAULT", std::nullopt},
                    {"STANDIN_DXC_MODE", std::nullopt},
                    {"STANDIN_DXCOMPILER_REFUSE", std::nullopt},
                    {"CASE_TIMEOUT_MS", std::nullopt},
                    {"CASE_NO_TIMER_QUEUE", std::nullopt},
                    {"STANDIN_WORKER_REPLY", std::nullopt}};
  // The case's own changes go in last: a variable it sets is then listed twice, first as unset and
  // then with its value, and the later entry has to win when the list is applied.
  for (auto& change : extra) env.push_back(std::move(change));
  return env;
}

// One child process and what must come out of it. The compiles run in order on one thread of that
// process, so a later entry can check what an earlier one left behind, such as a kept worker or a
// growing fault count.
struct CompilerCase {
  // Also names the case's folder, so it has to be usable as a folder name.
  const char* name;
  // Bit flags for the pieces put into the folder; RunCase adds kHost itself.
  unsigned pieces;
  EnvChanges env;
  std::vector<std::string> compiles;
  std::vector<std::string> replies;  // after the "available" line
  std::vector<std::string> log;      // every "dxc:" line, in order
  // Stands last with a default so that the cases which find a compiler can leave it out; only
  // those without one write the 0.
  int available = 1;
};

// Builds the folder, runs compile_dxc in it and compares output and log as complete lists, so an
// extra, missing or reordered line fails the case. A mismatch in the lists still reaches
// RemoveCase.
void RunCase(const CompilerCase& c) {
  SCOPED_TRACE(c.name);
  const auto folder = movratest::MakeCase(c.name, c.pieces | movratest::kHost);
  const auto result = movratest::RunChildFrom(movratest::HostIn(folder), "compile_dxc", c.compiles,
                                              CaseEnvironment(c.env));
  // A failed assertion returns from this function only: the folder of that case stays on disk and
  // the caller's loop goes on with the next case.
  ASSERT_EQ(result.exitCode, 0) << result.err;
  std::vector<std::string> expected = {"available " + std::to_string(c.available)};
  expected.insert(expected.end(), c.replies.begin(), c.replies.end());
  EXPECT_EQ(movratest::Lines(result.out), expected);
  EXPECT_EQ(CompilerLogLines(result.err), c.log) << result.err;
  movratest::RemoveCase(folder);
}

// With every piece present, the path taken shows which one has precedence and not merely which one
// exists.
constexpr unsigned kAll = movratest::kWorkerProgram | movratest::kDxcExe | movratest::kDxcompiler;

// The path follows what lies beside the executable and the two switches, and says so once.
TEST(CompilerPath, FollowsWhatIsBesideTheExecutable) {
  // Taken together the cases give the order of choice: movra-dxc.exe first, then dxc.exe, then the
  // game's own process. MOVRA_DXC_INPROC skips the first two although they are present.
  // dxcompiler.dll is needed for each path, so the two programs without it count as no compiler,
  // and CompileDxc then answers 80004001 (E_NOTIMPL).
  const std::vector<CompilerCase> cases = {
      {"all_present",
       kAll,
       {},
       {"ps:ok"},
       {Reply("00000000", DxilObject("movra-dxc.exe", true, "ok"), "-", "new")},
       {kBeside, kWorkerLine}},
      {"dxc_exe_without_worker",
       movratest::kDxcExe | movratest::kDxcompiler,
       {},
       {"ps:ok"},
       {Reply("00000000", DxcExeObject(true, "ok"), "-", "none")},
       {kBeside, kDxcExeLine}},
      {"compiler_alone",
       movratest::kDxcompiler,
       {},
       {"vs:ok"},
       {Reply("00000000", DxilObject(Host(), false, "ok"), "-", "none")},
       {kBeside, kInProcessLine}},
      {"in_process_asked",
       kAll,
       {{"MOVRA_DXC_INPROC", "1"}},
       {"ps:ok"},
       {Reply("00000000", DxilObject(Host(), true, "ok"), "-", "none")},
       {kBeside, kInProcessLine}},
      {"fxc_asked",
       kAll,
       {{"MOVRA_FXC", ""}},
       {"ps:ok"},
       {Reply("80004001", "-", "-", "none")},
       {},
       0},
      {"no_compiler",
       movratest::kWorkerProgram | movratest::kDxcExe,
       {},
       {"ps:ok"},
       {Reply("80004001", "-", "-", "none")},
       {kMissing},
       0},
  };
  for (const auto& c : cases) RunCase(c);
}

// The attempt counts from 0 within one shader, so 0 and 1 announce another try and 2 gives up. The
// fault number runs on across shaders: when two shaders in a row lose their workers, the second
// starts at attempt 0 with fault 4.
std::string WorkerEnded(const char* exit, bool pixel, int attempt, int fault) {
  return std::string("dxc: movra-dxc.exe ended (exit ") + exit + ") during a " +
         (pixel ? "pixel" : "vertex") + " shader, " +
         (attempt == 2 ? "giving up on it" : "a new worker tries again") + " (fault " +
         std::to_string(fault) + " this run)";
}

// Leaves out dxc.exe, so a case cannot pass by way of that path when the worker fails.
constexpr unsigned kWorkerCase = movratest::kWorkerProgram | movratest::kDxcompiler;

// For a worker that replied in full but with an unusable object. It logs the reason and size
// instead of an exit code, and it counts attempts and faults in the same way as WorkerEnded.
std::string WorkerAnswered(bool pixel, const char* fault, size_t bytes, int attempt, int fault_n) {
  return std::string("dxc: movra-dxc.exe answered a ") + (pixel ? "pixel" : "vertex") +
         " shader with no shader container (" + fault + ", " + std::to_string(bytes) +
         " bytes), " + (attempt == 2 ? "giving up on it" : "a new worker tries again") +
         " (fault " + std::to_string(fault_n) + " this run)";
}

TEST(CompilerWorker, AnswersRetriesAndReplacesWorkers) {
  // Both expected objects name movra-dxc.exe, so a compile that slipped into the test's own
  // process would not match.
  const std::string ps = DxilObject("movra-dxc.exe", true, "ok");
  const std::string vs = DxilObject("movra-dxc.exe", false, "ok");
  // A compiler that reports an error (80070057) or whose call fails (8007000E) has still answered,
  // so no fault is logged, and after the error the next compile finds the worker "kept". A lost
  // worker is replaced up to twice per shader. In worker_test_fault the first worker dies with
  // fault 1, the second answers and prints "new", and the next compile prints "kept".
  const std::vector<CompilerCase> cases = {
      {"worker_serves_a_thread",
       kWorkerCase,
       {},
       {"ps:ok", "vs:ok"},
       {Reply("00000000", ps, "-", "new"), Reply("00000000", vs, "-", "kept")},
       {kBeside, kWorkerLine}},
      {"worker_kept_after_compile_error",
       kWorkerCase,
       {},
       {"ps:error", "ps:ok"},
       {Reply("80070057", "-", kFailMessage, "new"), Reply("00000000", ps, "-", "kept")},
       {kBeside, kWorkerLine}},
      {"worker_warning_travels",
       kWorkerCase,
       {},
       {"ps:warning"},
       {Reply("00000000", DxilObject("movra-dxc.exe", true, "warning"), kWarnMessage, "new")},
       {kBeside, kWorkerLine}},
      {"worker_compile_call_fails",
       kWorkerCase,
       {},
       {"ps:refuse"},
       {Reply("8007000E", "-", "-", "new")},
       {kBeside, kWorkerLine}},
      {"worker_test_fault",
       kWorkerCase,
       {{"MOVRA_TEST_DXC_FAULT", "1"}},
       {"ps:ok", "ps:ok"},
       {Reply("00000000", ps, "-", "new"), Reply("00000000", ps, "-", "kept")},
       {kBeside, kWorkerLine, WorkerEnded("C0000005", true, 0, 1)}},
      {"worker_crash_gives_up_then_recovers",
       kWorkerCase,
       {},
       {"vs:crash", "ps:ok"},
       {Reply("80004005", "-", "-", "none"), Reply("00000000", ps, "-", "new")},
       {kBeside, kWorkerLine, WorkerEnded("C0000005", false, 0, 1),
        WorkerEnded("C0000005", false, 1, 2), WorkerEnded("C0000005", false, 2, 3)}},
      {"worker_without_compiler",
       kWorkerCase,
       {{"STANDIN_DXCOMPILER_REFUSE", "1"}},
       {"ps:ok", "vs:ok"},
       {Reply("80004005", "-", "-", "none"), Reply("80004005", "-", "-", "none")},
       {kBeside, kWorkerLine, WorkerEnded("00000002", true, 0, 1),
        WorkerEnded("00000002", true, 1, 2), WorkerEnded("00000002", true, 2, 3),
        WorkerEnded("00000002", false, 0, 4), WorkerEnded("00000002", false, 1, 5),
        WorkerEnded("00000002", false, 2, 6)}},
      // No retry and no other path; the next compile tries to start a worker again.
      {"worker_does_not_start",
       movratest::kBrokenWorker | movratest::kDxcompiler,
       {},
       {"ps:ok", "vs:ok"},
       {Reply("80004005", "-", "-", "none"), Reply("80004005", "-", "-", "none")},
       {kBeside, kWorkerLine, "dxc: movra-dxc.exe did not start (error 193)",
        "dxc: movra-dxc.exe did not start (error 193)"}},
      // Only the hanging compile runs under the short limit: a limit that a compile must beat
      // would be a wall-clock bound.
      // A compiler that answers every shader with bytes that are no container: each answer
      // costs a worker, the third ends the shader, and the next shader starts afresh.
      {"worker_compiler_answers_garbage",
       kWorkerCase,
       {},
       {"ps:garbage", "vs:ok"},
       {Reply("80004005", "-", "-", "none"), Reply("00000000", vs, "-", "new")},
       {kBeside, kWorkerLine, WorkerAnswered(true, "no DXBC magic", Garbage("garbage"), 0, 1),
        WorkerAnswered(true, "no DXBC magic", Garbage("garbage"), 1, 2),
        WorkerAnswered(true, "no DXBC magic", Garbage("garbage"), 2, 3)}},
      {"worker_hanging_past_its_time",
       kWorkerCase,
       {{"CASE_TIMEOUT_MS", "1500"}},
       {"ps:hang"},
       {Reply("80004005", "-", "-", "none")},
       {kBeside, kWorkerLine, WorkerEnded("0000DEAD", true, 0, 1),
        WorkerEnded("0000DEAD", true, 1, 2), WorkerEnded("0000DEAD", true, 2, 3)}},
      // With no timer from the timer queue a thread keeps each exchange's deadline: answers
      // arrive as before, and a hanging worker is still ended.
      {"worker_answers_without_a_timer_queue",
       kWorkerCase,
       {{"CASE_NO_TIMER_QUEUE", "1"}},
       {"ps:ok", "vs:ok"},
       {Reply("00000000", ps, "-", "new"), Reply("00000000", vs, "-", "kept")},
       {kBeside, kWorkerLine}},
      {"worker_hanging_without_a_timer_queue",
       kWorkerCase,
       {{"CASE_TIMEOUT_MS", "1500"}, {"CASE_NO_TIMER_QUEUE", "1"}},
       {"ps:hang"},
       {Reply("80004005", "-", "-", "none")},
       {kBeside, kWorkerLine, WorkerEnded("0000DEAD", true, 0, 1),
        WorkerEnded("0000DEAD", true, 1, 2), WorkerEnded("0000DEAD", true, 2, 3)}},
  };
  // The hanging cases are slow by design: three workers each have to run into the 1500 ms limit
  // before the shader is given up, about 4.5 seconds per case. 0000DEAD in their log lines is the
  // exit code of a worker ended for being late.
  for (const auto& c : cases) RunCase(c);
}

// Replies the worker breaks count as a dead worker, the lengths past the limit before anything
// is allocated for them.
TEST(CompilerWorker, BrokenRepliesCountAsADeadWorker) {
  // The mode serves as case name and as the fake worker's instruction alike. The expected exit
  // code is 00000000: the fake worker ends normally, yet its broken reply still costs an attempt,
  // so a clean exit does not count as an answer.
  std::vector<CompilerCase> cases;
  for (const char* mode : {"bad-magic", "huge-object", "huge-text", "half"}) {
    cases.push_back({mode,
                     movratest::kFakeWorker | movratest::kDxcompiler,
                     {{"STANDIN_WORKER_REPLY", mode}},
                     {"ps:ok"},
                     {Reply("80004005", "-", "-", "none")},
                     {kBeside, kWorkerLine, WorkerEnded("00000000", true, 0, 1),
                      WorkerEnded("00000000", true, 1, 2), WorkerEnded("00000000", true, 2, 3)}});
  }
  for (const auto& c : cases) RunCase(c);
}

// A whole reply whose success carries no shader container costs the worker like a dead one,
// three times at most; a compile error's object is not looked at, and a container is taken.
TEST(CompilerWorker, ASuccessWithoutAShaderContainerCostsTheWorker) {
  // One byte less than a whole container, so the size field inside is one larger than the length
  // that arrives. That is the smallest cut the check has to notice.
  const size_t cut = movratest::ShaderContainerAround("FAKE-WORKER").size() - 1;
  // Has to equal the fake worker's text byte for byte, since its length, 47, appears in the
  // expected log line.
  const size_t garbage = std::strlen("FAKE-WORKER: bytes that are no shader container");
  // The reply mode to ask for, with the reason and byte count the log must then give.
  struct Answer {
    const char* mode;
    const char* fault;
    size_t bytes;
  };
  std::vector<CompilerCase> cases;
  // Each mode fails all three attempts, because every new worker gives the same answer; hence
  // attempts 0 to 2 with faults 1 to 3 and no worker left at the end.
  for (const Answer& a : {Answer{"garbage", "no DXBC magic", garbage},
                          Answer{"cut", "its size field differs from its length", cut}}) {
    cases.push_back({a.mode,
                     movratest::kFakeWorker | movratest::kDxcompiler,
                     {{"STANDIN_WORKER_REPLY", a.mode}},
                     {"vs:ok"},
                     {Reply("80004005", "-", "-", "none")},
                     {kBeside, kWorkerLine, WorkerAnswered(false, a.fault, a.bytes, 0, 1),
                      WorkerAnswered(false, a.fault, a.bytes, 1, 2),
                      WorkerAnswered(false, a.fault, a.bytes, 2, 3)}});
  }
  // The counterpart of "cut": a container around the same text is accepted, so the check does not
  // turn good answers away.
  cases.push_back({"container",
                   movratest::kFakeWorker | movratest::kDxcompiler,
                   {{"STANDIN_WORKER_REPLY", "container"}},
                   {"ps:ok"},
                   {Reply("00000000", "FAKE-WORKER", "-", "new")},
                   {kBeside, kWorkerLine}});
  // The result code is looked at before the object: with 80070057 the unusable bytes are dropped,
  // the error text is passed on, and the worker stays without a fault line.
  cases.push_back({"failed-garbage",
                   movratest::kFakeWorker | movratest::kDxcompiler,
                   {{"STANDIN_WORKER_REPLY", "failed-garbage"}},
                   {"ps:ok"},
                   {Reply("80070057", "-", kFailMessage, "new")},
                   {kBeside, kWorkerLine}});
  for (const auto& c : cases) RunCase(c);
}

// The wording is fixed to a pixel shader, so the cases that expect a crash line have to compile
// "ps:" sources. The run counts from 0 like the worker's attempt.
std::string DxcExeCrashed(const char* exit, int run, int fault) {
  return std::string("dxc: dxc.exe crashed (exit ") + exit + ") on a pixel shader, " +
         (run == 2 ? "giving up on it" : "trying again") + " (fault " + std::to_string(fault) +
         " this run)";
}

// Leaves out movra-dxc.exe, which would be chosen before dxc.exe.
constexpr unsigned kDxcExeCase = movratest::kDxcExe | movratest::kDxcompiler;

TEST(CompilerDxcExe, RunsOneProcessPerShader) {
  // The worker field is "none" throughout, since no process outlives its shader here. A crash or a
  // run past the limit is tried three times. An ordinary error, a program that cannot start and an
  // output without a container end the shader at once, with no fault line; for the last one this
  // differs from the worker path, where such an answer costs a worker and is tried again.
  const std::vector<CompilerCase> cases = {
      {"dxc_exe_compiles",
       kDxcExeCase,
       {},
       {"ps:ok", "vs:ok"},
       {Reply("00000000", DxcExeObject(true, "ok"), "-", "none"),
        Reply("00000000", DxcExeObject(false, "ok"), "-", "none")},
       {kBeside, kDxcExeLine}},
      {"dxc_exe_error",
       kDxcExeCase,
       {{"STANDIN_DXC_MODE", "error"}},
       {"ps:ok"},
       {Reply("80004005", "-", kFailMessage, "none")},
       {kBeside, kDxcExeLine}},
      {"dxc_exe_crash",
       kDxcExeCase,
       {{"STANDIN_DXC_MODE", "crash"}},
       {"ps:ok"},
       {Reply("80004005", "-", "-", "none")},
       {kBeside, kDxcExeLine, DxcExeCrashed("C0000005", 0, 1), DxcExeCrashed("C0000005", 1, 2),
        DxcExeCrashed("C0000005", 2, 3)}},
      {"dxc_exe_hang",
       kDxcExeCase,
       {{"STANDIN_DXC_MODE", "hang"}, {"CASE_TIMEOUT_MS", "1500"}},
       {"ps:ok"},
       {Reply("80004005", "-", "-", "none")},
       {kBeside, kDxcExeLine, DxcExeCrashed("0000DEAD", 0, 1), DxcExeCrashed("0000DEAD", 1, 2),
        DxcExeCrashed("0000DEAD", 2, 3)}},
      {"dxc_exe_does_not_start",
       movratest::kBrokenDxcExe | movratest::kDxcompiler,
       {},
       {"ps:ok"},
       {Reply("80004005", "-", "-", "none")},
       {kBeside, kDxcExeLine, "dxc: dxc.exe did not start (error 193)"}},
      {"dxc_exe_output_no_container",
       kDxcExeCase,
       {{"STANDIN_DXC_MODE", "garbage"}},
       {"ps:ok"},
       {Reply("80004005", "-", NoContainer("no DXBC magic", DxcExeObject(true, "ok").size()),
              "none")},
       {kBeside, kDxcExeLine}},
      {"dxc_exe_test_fault",
       kDxcExeCase,
       {{"MOVRA_TEST_DXC_FAULT", "1"}},
       {"ps:ok"},
       {Reply("00000000", DxcExeObject(true, "ok"), "-", "none")},
       {kBeside, kDxcExeLine, DxcExeCrashed("C0000005", 0, 1)}},
  };
  for (const auto& c : cases) RunCase(c);
}

// The command line dxc.exe gets, and no temporary file left behind whatever the outcome.
TEST(CompilerDxcExe, CommandLineAndTemporaryFiles) {
  // The three modes cover the ways a run can end: with an object, with an error text, and by dying
  // before it could tidy up anything itself.
  for (const char* mode : {"ok", "error", "crash"}) {
    SCOPED_TRACE(mode);
    const auto folder =
        movratest::MakeCase(std::string("dxc_exe_files_") + mode, kDxcExeCase | movratest::kHost);
    // Lies inside the case folder, so RemoveCase takes it away too and runs of other modes do not
    // add to it.
    const std::string log = (folder / "runs.txt").string();
    const auto result = movratest::RunChildFrom(
        movratest::HostIn(folder), "compile_dxc", {"vs:ok"},
        CaseEnvironment({{"STANDIN_DXC_MODE", mode}, {"STANDIN_DXC_LOG", log}}));
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::ifstream runs(log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(runs, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), std::string(mode) == "crash" ? 3u : 1u) << result.err;
    // The object, error and source paths are captured separately so that their common base can be
    // compared. The arguments enter the pattern unescaped, so one with a special regex character
    // would need escaping. The optional \r is there because getline strips only the \n.
    const std::regex shape(
        "\"(.*)\\\\dxc\\.exe\" -nologo " + Arguments(false) +
        " -Fo \"(.*\\\\movra-dxc\\\\[0-9]+-[0-9]+)\\.dxil\" -Fe \"(.*)\\.err\" \"(.*)\\.hlsl\"\r?");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[0], match, shape)) << lines[0];
    // Copied out as a string of its own; the captures themselves only point into lines[0].
    const std::string base = match[2];
    EXPECT_EQ(match[3].str(), base);
    EXPECT_EQ(match[4].str(), base);
    // Checked after the child has ended, so a file that is removed late but before the process
    // exits does not count as left behind.
    for (const char* extension : {".hlsl", ".dxil", ".err"})
      EXPECT_FALSE(std::filesystem::exists(base + extension)) << base << extension;
    movratest::RemoveCase(folder);
  }
}

// Announces two things for a retry: a new compiler object, because the crashed one is not used
// again, and compiling one shader at a time from then on. On the third attempt (2) only the giving
// up is logged.
std::string CompilerCrashed(const char* stage, int attempt, int fault) {
  return std::string("dxc: compiler crashed (exception C0000005) on a ") + stage + " shader, " +
         (attempt == 2 ? "giving up on it"
                       : "trying again on a new compiler, one shader at a time from now") +
         " (fault " + std::to_string(fault) + " this run)";
}

// With neither movra-dxc.exe nor dxc.exe in the folder, the game's own process is the only path
// left, and no switch is needed to reach it.
constexpr unsigned kInProcessCase = movratest::kDxcompiler;

TEST(CompilerInProcess, AnswersAndSurvivesCompilerCrashes) {
  // The first case runs five different outcomes on one thread, so each answer must leave the
  // compiler usable for the next. Output without a container fails once, with its reason in the
  // error text and no fault. MOVRA_TEST_DXC_FAULT picks the compile that faults, counted from 1:
  // with "2" the first pixel shader passes, the vertex shader crashes at attempt 0 and succeeds on
  // the retry.
  const std::vector<CompilerCase> cases = {
      {"in_process_answers",
       kInProcessCase,
       {},
       {"ps:ok", "vs:warning", "ps:error", "ps:refuse", "ps:garbage"},
       {Reply("00000000", DxilObject(Host(), true, "ok"), "-", "none"),
        Reply("00000000", DxilObject(Host(), false, "warning"), kWarnMessage, "none"),
        Reply("80070057", "-", kFailMessage, "none"), Reply("8007000E", "-", "-", "none"),
        Reply("80004005", "-",
              NoContainer("no DXBC magic", std::strlen("STANDIN-GARBAGE|") +
                                               DxilObject(Host(), true, "garbage").size()),
              "none")},
       {kBeside, kInProcessLine}},
      // Every attempt crashes: three lines, a failure, and the thread compiles on afterwards.
      {"in_process_crash",
       kInProcessCase,
       {},
       {"ps:crash", "ps:ok"},
       {Reply("80004005", "-", "-", "none"),
        Reply("00000000", DxilObject(Host(), true, "ok"), "-", "none")},
       {kBeside, kInProcessLine, CompilerCrashed("pixel", 0, 1), CompilerCrashed("pixel", 1, 2),
        CompilerCrashed("pixel", 2, 3)}},
      {"in_process_crash_once",
       kInProcessCase,
       {},
       {"vs:crash-first"},
       {Reply("00000000", DxilObject(Host(), false, "crash-first"), "-", "none")},
       {kBeside, kInProcessLine, CompilerCrashed("vertex", 0, 1)}},
      {"in_process_test_fault",
       kInProcessCase,
       {{"MOVRA_TEST_DXC_FAULT", "2"}},
       {"ps:ok", "vs:ok", "ps:ok"},
       {Reply("00000000", DxilObject(Host(), true, "ok"), "-", "none"),
        Reply("00000000", DxilObject(Host(), false, "ok"), "-", "none"),
        Reply("00000000", DxilObject(Host(), true, "ok"), "-", "none")},
       {kBeside, kInProcessLine, CompilerCrashed("vertex", 0, 1)}},
  };
  for (const auto& c : cases) RunCase(c);
}

// Compiles the marked sources in process on a thread of its own, then prints how many compilers
// and utility objects of the stand-in are still alive after the thread has ended.
MOVRA_CHILD(in_process_thread_end) {
  // The join has to come before the count, because the release under test happens while the thread
  // ends. The arguments are bare markers here, without "ps:", and are compiled as pixel shaders.
  std::thread([&] {
    for (int i = 0; i < argc; ++i) {
      ID3DBlob* object = nullptr;
      CompileDxc(MarkedSource(argv[i]), true, &object, nullptr);
      if (object) object->Release();
    }
  }).join();
  using LiveObjects = void (*)(int*, int*);
  // Looked up in the module the compiles already loaded; GetModuleHandleW neither loads it nor
  // adds a reference. The cast through void* avoids g++'s warning about converting between unlike
  // function types.
  auto live = reinterpret_cast<LiveObjects>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"dxcompiler.dll"), "StandinLiveObjects")));
  if (!live) return 3;
  // Starting at -1 keeps an export that writes nothing from looking like "no objects alive".
  int compilers = -1, utils = -1;
  live(&compilers, &utils);
  std::printf("live %d %d\n", compilers, utils);
  return 0;
}

// The thread's compiler and utility object are released when the thread ends; crashed ones are
// dropped without a call, since their state is unknown.
TEST(CompilerInProcess, ReleasesTheThreadsCompilerAtThreadEndButNeverACrashedOne) {
  // In the second case "crash-first" loses one compiler with its utility object and succeeds on a
  // replacement, which "ok" then uses too. At thread end the replacement is released and the
  // crashed pair is left alone, so one of each remains: "live 1 1".
  struct Case {
    const char* name;
    std::vector<std::string> markers;
    const char* out;
  } cases[] = {
      {"thread_compiler_released", {"ok", "ok"}, "live 0 0\n"},
      {"crashed_compiler_dropped", {"crash-first", "ok"}, "live 1 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folder = movratest::MakeCase(c.name, kInProcessCase | movratest::kHost);
    const auto result = movratest::RunChildFrom(movratest::HostIn(folder), "in_process_thread_end",
                                                c.markers, CaseEnvironment({}));
    // Not an assertion that returns, so the folder is removed even when the child failed.
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, c.out);
    movratest::RemoveCase(folder);
  }
}

// Compiles on a thread of its own, then prints the exit code of that thread's worker after the
// thread has ended.
MOVRA_CHILD(worker_ends_with_thread) {
  HANDLE worker = nullptr;
  HRESULT hr = E_FAIL;
  std::thread([&] {
    ID3DBlob* object = nullptr;
    hr = CompileDxc(MarkedSource("ok"), true, &object, nullptr);
    if (object) object->Release();
    // Opened on the compiling thread, since the id is per thread, and while the worker still runs.
    // The open handle keeps the exit code readable after the worker has gone and prevents its id
    // from being given to another process.
    worker = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                         ThreadWorkerProcessId());
  }).join();
  // Exit codes 3 and 4 separate the two ways to fail: no worker could be opened, or it was still
  // running 30 seconds after its thread ended.
  if (!worker) return 3;
  DWORD code = 99;
  if (WaitForSingleObject(worker, 30000) != WAIT_OBJECT_0) return 4;
  GetExitCodeProcess(worker, &code);
  std::printf("hr %08lX worker exit %lu\n", static_cast<unsigned long>(hr),
              static_cast<unsigned long>(code));
  return 0;
}

TEST(CompilerWorker, EndsWithItsThread) {
  const auto folder = movratest::MakeCase("worker_thread_end", kWorkerCase | movratest::kHost);
  const auto result = movratest::RunChildFrom(movratest::HostIn(folder), "worker_ends_with_thread",
                                              {}, CaseEnvironment({}));
  EXPECT_EQ(result.exitCode, 0) << result.err;
  // Exit code 0 means the worker finished by itself; a worker that was cut off would show another
  // code, such as the DEAD of the time limit.
  EXPECT_EQ(result.out, "hr 00000000 worker exit 0\n");
  movratest::RemoveCase(folder);
}

// A compiling thread with a worker busy on a compile that never ends; the process prints the
// worker's id, waits for a line on its standard input and then ends at once, without closing
// anything: only the job object can end the worker now.
MOVRA_CHILD(worker_busy_then_vanish) {
  // Zero means that the thread has not reported yet. The detached thread refers to this local,
  // which is sound only because the process is terminated below before the function can return.
  std::atomic<uint64_t> worker{0};
  std::thread([&] {
    ID3DBlob* object = nullptr;
    CompileDxc(MarkedSource("ok"), true, &object, nullptr);
    if (object) object->Release();
    // The high half says the id is there, also when no worker started (id 0).
    worker = uint64_t{1} << 32 | ThreadWorkerProcessId();
    // Has to follow the store: the main thread sleeps for as long as it sees 0 and would otherwise
    // have no reason to look again.
    WakeAllWaiters(worker);
    CompileDxc(MarkedSource("hang"), true, &object, nullptr);
  }).detach();
  while (worker.load() == 0) WaitWhileEqual(worker, 0);
  // Prints the low half only, which is the process id; the marker bit in the high half is masked
  // off.
  std::printf("worker %u\n", static_cast<unsigned>(worker.load() & 0xFFFFFFFFu));
  // Standard output is a pipe here and therefore buffered. Without the flush the parent would wait
  // for a line that stays in this process, while this process waits for the parent.
  std::fflush(stdout);
  char line[16];
  // Holds the process until the parent has opened the worker by its id.
  std::fgets(line, sizeof line, stdin);
  // Ends the process without running destructors or the thread's cleanup, so nothing tells the
  // worker to stop.
  TerminateProcess(GetCurrentProcess(), 0);
  return 0;
}

TEST(CompilerWorker, EndsWithTheJobObject) {
  const auto folder = movratest::MakeCase("worker_job_end", kWorkerCase | movratest::kHost);
  // Makes both ends of each pipe inheritable; the two ends that belong to this test are taken out
  // again right after.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE inRead, inWrite, outRead, outWrite;
  ASSERT_TRUE(CreatePipe(&inRead, &inWrite, &inherit, 0));
  ASSERT_TRUE(CreatePipe(&outRead, &outWrite, &inherit, 0));
  // If the child inherited the write end of its own input, it would keep that pipe open itself and
  // could not see the input end when this side closes it.
  SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = inRead;
  startup.hStdOutput = outWrite;
  startup.hStdError = outWrite;
  // Kept in a modifiable string, since CreateProcessW may write into the command line buffer.
  std::wstring command = L"\"" + movratest::HostIn(folder) + L"\" --child=worker_busy_then_vanish";
  PROCESS_INFORMATION host{};
  ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                             &startup, &host));
  // This side's copies of the child's ends have to go: while outWrite stayed open here, ReadFile
  // below could not report the end of the pipe if the child died early.
  CloseHandle(inRead);
  CloseHandle(outWrite);
  // The first line that names the worker (log lines go to the same pipe).
  std::string text;
  std::string line;
  uint32_t workerId = 0;
  // Reads one byte at a time so that no call waits for more than the line being looked for; after
  // that line the child is silent until it gets its input. A closed pipe ends the loop with the id
  // still 0, and the assertion below then shows what was read.
  for (char c; workerId == 0;) {
    DWORD got = 0;
    if (!ReadFile(outRead, &c, 1, &got, nullptr) || got == 0) break;
    text += c;
    if (c != '\n') {
      line += c;
      continue;
    }
    // Only a line that begins with "worker " counts, so log lines are passed over. The prefix is
    // seven characters long: for "worker 1234" the number is parsed from "1234".
    if (line.rfind("worker ", 0) == 0)
      workerId = static_cast<uint32_t>(std::strtoul(line.c_str() + 7, nullptr, 10));
    line.clear();
  }
  ASSERT_NE(workerId, 0u) << text;
  // Opened while the host is still waiting for its input, so the id belongs to a living worker and
  // cannot have been reused.
  HANDLE worker = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, workerId);
  ASSERT_NE(worker, nullptr);
  EXPECT_EQ(WaitForSingleObject(worker, 0), WAIT_TIMEOUT);  // busy on the endless compile
  DWORD written = 0;
  // The newline completes the line that fgets waits for and so sets off the host's end.
  WriteFile(inWrite, "go\n", 3, &written, nullptr);
  EXPECT_EQ(WaitForSingleObject(host.hProcess, 30000), WAIT_OBJECT_0);
  // The host that kept the time limit is gone by now, so the worker's end cannot come from that
  // limit.
  EXPECT_EQ(WaitForSingleObject(worker, 30000), WAIT_OBJECT_0);
  CloseHandle(worker);
  CloseHandle(host.hThread);
  CloseHandle(host.hProcess);
  CloseHandle(inWrite);
  CloseHandle(outRead);
  movratest::RemoveCase(folder);
}

// fxc, Wine's own d3dcompiler_47, compiles shader model 5.0 text and reports errors in text.
MOVRA_CHILD(fxc_compiles) {
  const char* vs = "float4 main(float4 p : POSITION) : SV_Position { return p * 2.0; }\n";
  const char* ps =
      "float4 tint;\nfloat4 main() : SV_Target {\n  float4 c = tint;\n"
      "  for (int i = 0; i < 3; i++) { if (c.x > 0.5) c.y += 0.1; else c.z += 0.2; }\n"
      "  return c;\n}\n";
  // The undeclared name forces a compile error, to get the case with an error text and no code.
  const char* broken = "float4 main() : SV_Target { return undefined_name; }\n";
  struct Item {
    const char* text;
    const char* target;
  } items[] = {{vs, "vs_5_0"}, {ps, "ps_5_0"}, {broken, "ps_5_0"}};
  for (const Item& item : items) {
    ID3DBlob* code = nullptr;
    // If the call left this pointer alone, the two good shaders would report "errors text" instead
    // of "none".
    ID3DBlob* errors = reinterpret_cast<ID3DBlob*>(1);  // set to null first
    const HRESULT hr = CallD3DCompile(item.text, std::strlen(item.text), "test.hlsl", nullptr,
                                      nullptr, "main", item.target, 0, 0, &code, &errors);
    const size_t size = code ? code->GetBufferSize() : 0;
    // Tests the pointer first, since a failed compile leaves no code to look into.
    const bool dxbc = code && ShaderContainerValid(code->GetBufferPointer(), size);
    std::printf("%s %s code %s errors %s\n", item.target, SUCCEEDED(hr) ? "ok" : "failed",
                dxbc   ? "dxbc"
                : code ? "other"
                       : "none",
                errors ? "text" : "none");
    if (code) code->Release();
    if (errors) errors->Release();
  }
  ID3DBlob* blob = nullptr;
  const HRESULT hr = CallD3DCreateBlob(24, &blob);
  std::printf("blob %08lX %zu\n", static_cast<unsigned long>(hr), blob ? blob->GetBufferSize() : 0);
  if (blob) blob->Release();
  return 0;
}

TEST(Fxc, CompilesShaderModel5UnderWine) {
  // Runs the program from its usual place and not from a case folder, so no compiler copy has been
  // put beside it and the system's one is expected.
  const auto result = movratest::RunChild("fxc_compiles");
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(movratest::Lines(result.out),
            (std::vector<std::string>{"vs_5_0 ok code dxbc errors none",
                                      "ps_5_0 ok code dxbc errors none",
                                      "ps_5_0 failed code none errors text", "blob 00000000 24"}));
  // The child compiles three shaders and creates a blob, yet one line is expected: the choice of
  // library is logged once per process.
  EXPECT_EQ(CompilerLogLines(result.err),
            (std::vector<std::string>{"d3dcompiler: using the system's d3dcompiler_47.dll"}));
}

// A copy of the system's compiler beside the executable is the one taken.
TEST(Fxc, PrefersTheCompilerBesideTheExecutable) {
  wchar_t system[MAX_PATH];
  GetSystemDirectoryW(system, MAX_PATH);
  const auto folder = movratest::MakeCase("fxc_beside", movratest::kHost);
  // The overload with an error code does not throw, so a system without this file gives a readable
  // test failure.
  std::error_code error;
  std::filesystem::copy_file(std::filesystem::path(system) / "d3dcompiler_47.dll",
                             folder / "d3dcompiler_47.dll", error);
  ASSERT_FALSE(error) << error.message();
  const auto result = movratest::RunChildFrom(movratest::HostIn(folder), "fxc_compiles");
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // One good shader is enough to show that the copy works; which library was taken is proved by
  // the log line below.
  EXPECT_EQ(movratest::Lines(result.out)[0], "vs_5_0 ok code dxbc errors none");
  EXPECT_EQ(
      CompilerLogLines(result.err),
      (std::vector<std::string>{"d3dcompiler: using d3dcompiler_47.dll beside the executable"}));
  movratest::RemoveCase(folder);
}

TEST(BytesBlob, OwnsItsBytesAndAnswersOnlyBlobInterfaces) {
  // The length is given because of the zero byte inside: built from the bare literal, the string
  // would stop after "abc" with 3 bytes instead of 7.
  auto* blob = new BytesBlob(std::string("abc\0def", 7));
  EXPECT_EQ(blob->GetBufferSize(), 7u);
  EXPECT_EQ(std::string(static_cast<const char*>(blob->GetBufferPointer()), 7),
            std::string("abc\0def", 7));
  struct Query {
    IID iid;
    HRESULT hr;
  } queries[] = {{__uuidof(IUnknown), S_OK},
                 {__uuidof(ID3D10Blob), S_OK},
                 {__uuidof(IDxcBlobUtf8), E_NOINTERFACE},
                 {__uuidof(IDxcResult), E_NOINTERFACE}};
  for (const Query& q : queries) {
    // Starts as a non-null value so that the refusals prove the method clears it, as COM requires
    // of a failed QueryInterface.
    void* answer = reinterpret_cast<void*>(1);
    EXPECT_EQ(blob->QueryInterface(q.iid, &answer), q.hr);
    if (q.hr == S_OK) {
      EXPECT_EQ(answer, static_cast<ID3D10Blob*>(blob));
      // A granted interface carries its own reference: the count went from 1 to 2, and this
      // Release brings it back to 1. Without it the counts checked at the end would be off.
      EXPECT_EQ(static_cast<IUnknown*>(answer)->Release(), 1u);
    } else {
      EXPECT_EQ(answer, nullptr);
    }
  }
  EXPECT_EQ(blob->AddRef(), 2u);
  EXPECT_EQ(blob->Release(), 1u);
  // The last reference is the one from new; when it goes the blob is gone too, so nothing may use
  // it after this line.
  EXPECT_EQ(blob->Release(), 0u);
}

// The slots the compiler's callers use, counted as g++ lays out a virtual member pointer
// (1 + the byte offset in the table).
template <typename Method>
size_t Slot(Method method) {
  // Copies only the first word of the member pointer, which is larger than a size_t in this
  // layout. With 8-byte pointers, slot 3 lies at offset 24 and is stored as 25, and (25 - 1) / 8
  // gives 3. This holds for virtual methods only, as others store an address there.
  size_t bits;
  std::memcpy(&bits, &method, sizeof bits);
  return (bits - 1) / sizeof(void*);
}

TEST(DxcInterfaces, MethodsSitInTheirSlots) {
  // IUnknown fills slots 0 to 2, so an interface's first own method is slot 3. Calls into
  // dxcompiler.dll go by slot number, so a method declared out of order would compile but call a
  // different function; these numbers catch that.
  EXPECT_EQ(Slot(&IDxcCompiler3::Compile), 3u);
  EXPECT_EQ(Slot(&IDxcOperationResult::GetStatus), 3u);
  EXPECT_EQ(Slot(&IDxcResult::GetOutput), 7u);
  EXPECT_EQ(Slot(&IDxcResult::PrimaryOutput), 10u);
  EXPECT_EQ(Slot(&IDxcBlobUtf8::GetStringPointer), 6u);
  EXPECT_EQ(Slot(&IDxcBlobUtf8::GetStringLength), 7u);
  EXPECT_EQ(Slot(&IDxcBlobEncoding::GetEncoding), 5u);
}

}  // namespace
