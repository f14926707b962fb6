// The compile queue and its workers over a compiler of the test's own. The queue is process-wide
// and its workers run until the process ends: the suite starts one worker once, and every case
// begins and ends with the queue drained. The test's compiler stops on a gate at a chosen
// record, so the queue can be filled behind it; time moves only when the compiler says a
// compile took it.
#include "pipelines/compile_queue.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/config.h"
#include "common/log.h"
#include "pipelines/compiled_shader.h"
#include "pipelines/pipeline_work.h"
#include "pipelines/shader_compilers.h"
#include "pipelines/work_status.h"
#include "support/fake_clock.h"
#include "support/log_text.h"
#include "support/shader_container_bytes.h"

namespace quab2gpu {
namespace {

using movratest::FakeClock;
using movratest::MessagesWithPrefix;
using movratest::Text;

constexpr int64_t kMs = 1'000'000;

// What the test's compiler does with one HLSL text; by default it succeeds at once.
struct Outcome {
  HRESULT result = S_OK;
  const char* errors = nullptr;  // message text handed back; null: none
  bool noObject = false;         // a success that hands back no code
  const char* rawObject = nullptr;  // a success that hands back these bytes as they are
  int64_t takesNs = 0;           // how far the clock moves during the compile
};

// What the compiler saw of the system while it compiled one text.
struct Seen {
  std::string hlsl;
  bool pixel = false;
  int32_t active = 0;    // WorkStatus's blocking jobs
  int32_t inFlight = 0;  // PipelinesInFlight
  std::string label;
};

struct FakeCompiler {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Seen> seen;
  std::map<std::string, Outcome> outcomes;
  std::string gate;  // the compile of this text waits until the gate opens
  bool gateOpen = true;
};

FakeCompiler& Fake() {
  static FakeCompiler* fake = new FakeCompiler;
  return *fake;
}

HRESULT FakeCompile(const std::string& hlsl, bool pixel, ID3DBlob** object, ID3DBlob** errors) {
  FakeCompiler& fake = Fake();
  Outcome outcome;
  {
    Seen seen;
    seen.hlsl = hlsl;
    seen.pixel = pixel;
    seen.active = ProcessWorkStatus().active.load();
    seen.inFlight = PipelinesInFlight().load();
    {
      std::lock_guard<std::mutex> status(ProcessWorkStatus().lock);
      seen.label = ProcessWorkStatus().label;
    }
    std::unique_lock<std::mutex> lock(fake.lock);
    fake.seen.push_back(seen);
    fake.changed.notify_all();
    fake.changed.wait(lock, [&] { return hlsl != fake.gate || fake.gateOpen; });
    if (auto found = fake.outcomes.find(hlsl); found != fake.outcomes.end()) outcome = found->second;
  }
  FakeClock::Advance(outcome.takesNs);
  if (FAILED(outcome.result)) {
    if (outcome.errors) *errors = new BytesBlob(outcome.errors);
    return outcome.result;
  }
  if (outcome.rawObject)
    *object = new BytesBlob(outcome.rawObject);
  else if (!outcome.noObject)
    *object = new BytesBlob(movratest::ShaderContainerAround("code of " + hlsl));
  return outcome.result;
}

std::filesystem::path TestCacheDir() {
  return std::filesystem::temp_directory_path() /
         Text("movra_compile_queue_%lu", static_cast<unsigned long>(GetCurrentProcessId()));
}

// Records live until the process ends, as the shader map's do: a worker may still hold one
// when a case fails half-way.
CompiledShader* NewRecord(const std::string& hlsl, bool pixel = false, uint64_t hash = 0) {
  static std::deque<CompiledShader>* records = new std::deque<CompiledShader>;
  CompiledShader& record = records->emplace_back();
  record.hash = hash ? hash : 0x5000000000000000ull + records->size();
  record.cacheKey = 0xC000000000000000ull + records->size();
  record.isPixel = pixel;
  record.translated.ok = true;
  record.translated.hlsl = hlsl;
  return &record;
}

// The text inside a record's code, which the test's compiler puts in a shader container.
std::string BlobBytes(ID3DBlob* blob) {
  if (!blob) return "-";
  return movratest::TextInContainer(
      std::string(static_cast<const char*>(blob->GetBufferPointer()), blob->GetBufferSize()));
}

// The queue's numbers in one comparable record.
struct Counts {
  int32_t queued, background, parked, urgentQueued, backgroundQueued;
  bool operator==(const Counts&) const = default;
};

Counts ReadCounts() {
  const CompileQueueCounts counts = ReadCompileQueueCounts();
  return Counts{counts.queued, counts.background, counts.parked, UrgentCompilesQueued().load(),
                BackgroundCompilesQueued().load()};
}

class CompileQueue : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    static const bool started = [] {
      new FakeClock;  // never restored: the worker reads the clock until the process ends
      // Process ids come round again (soon under Wine): a folder an earlier process of the
      // same id left behind holds records of the same keys.
      std::error_code ignored;
      std::filesystem::remove_all(TestCacheDir(), ignored);
      GetConfig().cacheDir = TestCacheDir();
      SetShaderCompilerForTest(FakeCompile);
      StartCompileWorkers(1);
      return true;
    }();
    (void)started;
  }

  void SetUp() override {
    WaitCompileQueueIdle();
    FakeCompiler& fake = Fake();
    std::lock_guard<std::mutex> lock(fake.lock);
    fake.seen.clear();
    fake.outcomes.clear();
    fake.gate.clear();
    fake.gateOpen = true;
  }

  void TearDown() override {
    OpenGate();
    WaitCompileQueueIdle();
  }

  static void SetOutcome(const CompiledShader* record, const Outcome& outcome) {
    std::lock_guard<std::mutex> lock(Fake().lock);
    Fake().outcomes[record->translated.hlsl] = outcome;
  }

  // Queues `record` (urgent, or pushed onto the background queue) with a closed gate in front
  // of its compile, and returns once the worker is inside it.
  static void Plug(CompiledShader* record, bool urgent) {
    FakeCompiler& fake = Fake();
    {
      std::lock_guard<std::mutex> lock(fake.lock);
      fake.gate = record->translated.hlsl;
      fake.gateOpen = false;
    }
    if (urgent) {
      QueueShaderCompile(record, false);
    } else {
      PushBackgroundCompile(record);
    }
    std::unique_lock<std::mutex> lock(fake.lock);
    fake.changed.wait(lock, [&] {
      for (const Seen& seen : fake.seen)
        if (seen.hlsl == record->translated.hlsl) return true;
      return false;
    });
  }

  static void OpenGate() {
    std::lock_guard<std::mutex> lock(Fake().lock);
    Fake().gateOpen = true;
    Fake().changed.notify_all();
  }

  // The texts compiled so far, in order.
  static std::vector<std::string> Order() {
    std::lock_guard<std::mutex> lock(Fake().lock);
    std::vector<std::string> order;
    for (const Seen& seen : Fake().seen) order.push_back(seen.hlsl);
    return order;
  }

  static Seen SeenOf(const CompiledShader* record) {
    std::lock_guard<std::mutex> lock(Fake().lock);
    for (const Seen& seen : Fake().seen)
      if (seen.hlsl == record->translated.hlsl) return seen;
    Seen none;
    none.hlsl = "not compiled";
    return none;
  }
};

TEST(CompileWorkers, CountLeavesOneHardwareThreadButIsNeverBelowTwo) {
  const struct {
    uint32_t hardwareThreads;
    uint32_t workers;
  } cases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 2}, {4, 3}, {15, 14}, {64, 63}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hardwareThreads);
    EXPECT_EQ(CompileWorkerCount(c.hardwareThreads), c.workers);
  }
}

TEST_F(CompileQueue, UrgentJobsGoBeforeWaitingBackgroundJobs) {
  CompiledShader* running = NewRecord("running background");
  Plug(running, false);
  CompiledShader* b1 = NewRecord("b1");
  CompiledShader* b2 = NewRecord("b2");
  CompiledShader* u1 = NewRecord("u1");
  CompiledShader* u2 = NewRecord("u2");
  CompiledShader* b3 = NewRecord("b3");
  PushBackgroundCompile(b1);
  PushBackgroundCompile(b2);
  QueueShaderCompile(u1, false);
  QueueShaderCompile(u2, false);
  PushBackgroundCompile(b3);
  OpenGate();
  WaitCompileQueueIdle();

  // The background compile under way runs to its end; then every urgent job comes first.
  EXPECT_EQ(Order(), (std::vector<std::string>{"running background", "u1", "u2", "b1", "b2", "b3"}));
  for (CompiledShader* record : {running, b1, b2, u1, u2, b3}) {
    EXPECT_EQ(record->state.load(), 1) << record->translated.hlsl;
    EXPECT_EQ(BlobBytes(record->blob.Get()), "code of " + record->translated.hlsl);
  }
}

TEST_F(CompileQueue, PromotionMovesABackgroundJobToTheFrontOfTheUrgentQueue) {
  Plug(NewRecord("plug"), true);
  CompiledShader* b1 = NewRecord("b1");
  CompiledShader* b2 = NewRecord("b2");
  CompiledShader* b3 = NewRecord("b3");
  PushBackgroundCompile(b1);
  PushBackgroundCompile(b2);
  PushBackgroundCompile(b3);
  QueueShaderCompile(NewRecord("u1"), false);
  const Counts before = ReadCounts();

  PromoteShaderCompile(b2);
  const Counts after = ReadCounts();
  EXPECT_EQ(after.queued, before.queued + 1);
  EXPECT_EQ(after.background, before.background - 1);
  EXPECT_EQ(after.urgentQueued, before.urgentQueued + 1);
  EXPECT_EQ(after.backgroundQueued, before.backgroundQueued - 1);
  OpenGate();
  WaitCompileQueueIdle();

  // Ahead of the urgent job queued earlier; the other background jobs keep their order.
  EXPECT_EQ(Order(), (std::vector<std::string>{"plug", "b2", "u1", "b1", "b3"}));
  EXPECT_EQ(ReadCounts().urgentQueued, before.urgentQueued - 2);
}

TEST_F(CompileQueue, PromotingARecordWithoutAWaitingBackgroundJobChangesNothing) {
  enum class Place { kBackgroundQueue, kUrgentQueue, kNowhere };
  const struct {
    const char* name;
    int32_t state;
    Place place;
    bool otherBackgroundJob;  // another background job waits, so the count is not 0
    std::vector<std::string> order;
  } cases[] = {
      {"ready, in the background queue", 1, Place::kBackgroundQueue, true,
       {"plug", "u", "b", "target"}},
      {"failed, in the background queue", 2, Place::kBackgroundQueue, true,
       {"plug", "u", "b", "target"}},
      {"pending, queued urgent", 0, Place::kUrgentQueue, true, {"plug", "target", "u", "b"}},
      {"pending, queued urgent, no background job", 0, Place::kUrgentQueue, false,
       {"plug", "target", "u"}},
      {"pending, in no queue", 0, Place::kNowhere, true, {"plug", "u", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Plug(NewRecord("plug"), true);
    if (c.otherBackgroundJob) PushBackgroundCompile(NewRecord("b"));
    CompiledShader* target = NewRecord("target");
    if (c.place == Place::kBackgroundQueue) PushBackgroundCompile(target);
    if (c.place == Place::kUrgentQueue) QueueShaderCompile(target, false);
    QueueShaderCompile(NewRecord("u"), false);
    target->state.store(c.state);
    const Counts before = ReadCounts();

    PromoteShaderCompile(target);
    EXPECT_EQ(ReadCounts(), before);
    OpenGate();
    WaitCompileQueueIdle();
    EXPECT_EQ(Order(), c.order);
  }
}

TEST_F(CompileQueue, AfterTheHoldABackgroundRequestWaitsUntilPromoted) {
  // Before the hold, background requests are compiled in turn once no urgent job waits.
  ASSERT_FALSE(BackgroundCompilesHeld());
  Plug(NewRecord("plug"), true);
  QueueShaderCompile(NewRecord("early background"), true);
  QueueShaderCompile(NewRecord("early urgent"), false);
  OpenGate();
  WaitCompileQueueIdle();
  EXPECT_EQ(Order(), (std::vector<std::string>{"plug", "early urgent", "early background"}));

  HoldBackgroundCompiles();
  EXPECT_TRUE(BackgroundCompilesHeld());
  SetUp();
  const Counts base = ReadCounts();
  Plug(NewRecord("plug"), true);
  CompiledShader* held = NewRecord("held");
  QueueShaderCompile(held, true);
  QueueShaderCompile(held, true);  // asked for twice, held once
  CompiledShader* motion = NewRecord("motion variant");
  PushBackgroundCompile(motion);  // the direct push ignores the hold
  QueueShaderCompile(NewRecord("urgent"), false);
  Counts waiting = ReadCounts();
  EXPECT_EQ(waiting.parked, base.parked + 1);
  EXPECT_EQ(waiting.background, base.background + 1);
  EXPECT_EQ(waiting.backgroundQueued, base.backgroundQueued + 2);
  OpenGate();
  WaitCompileQueueIdle();

  // The worker has emptied both queues and left the held record alone.
  EXPECT_EQ(Order(), (std::vector<std::string>{"plug", "urgent", "motion variant"}));
  EXPECT_EQ(held->state.load(), 0);
  EXPECT_EQ(motion->state.load(), 1);
  waiting = ReadCounts();
  EXPECT_EQ(waiting.parked, base.parked + 1);
  EXPECT_EQ(waiting.backgroundQueued, base.backgroundQueued + 1);

  // A draw asks for it: compiled before the urgent job queued ahead of the promotion.
  SetUp();
  Plug(NewRecord("plug"), true);
  QueueShaderCompile(NewRecord("urgent"), false);
  PromoteShaderCompile(held);
  const Counts promoted = ReadCounts();
  EXPECT_EQ(promoted.parked, base.parked);
  EXPECT_EQ(promoted.backgroundQueued, base.backgroundQueued);
  EXPECT_EQ(promoted.queued, base.queued + 2);
  OpenGate();
  WaitCompileQueueIdle();
  EXPECT_EQ(Order(), (std::vector<std::string>{"plug", "held", "urgent"}));
  EXPECT_EQ(held->state.load(), 1);
}

TEST_F(CompileQueue, UrgentCompilesHoldTheBlockingJobStatusAndBackgroundOnesDoNot) {
  WorkStatus& status = ProcessWorkStatus();
  auto startNs = [&] {
    std::lock_guard<std::mutex> lock(status.lock);
    return status.startNs;
  };
  auto label = [&] {
    std::lock_guard<std::mutex> lock(status.lock);
    return status.label;
  };
  const int32_t active = status.active.load();
  ASSERT_EQ(active, 0);

  // A pipeline build is under way when the compile starts: its start time stays.
  const int64_t buildStart = FakeClock::Now().load();
  BeginBlockingJob("pipeline 00000001/00000002");
  EXPECT_EQ(startNs(), buildStart);
  FakeClock::Advance(3 * kMs);
  CompiledShader* vertex = NewRecord("vertex", false, 0x89abcdef01234567ull);
  SetOutcome(vertex, Outcome{.takesNs = 5 * kMs});
  QueueShaderCompile(vertex, false);
  WaitCompileQueueIdle();
  EXPECT_EQ(SeenOf(vertex).active, 2);
  EXPECT_EQ(SeenOf(vertex).label, "vertex shader 89abcdef");
  EXPECT_EQ(startNs(), buildStart);
  EXPECT_EQ(status.active.load(), 1);
  EXPECT_EQ(status.lastEndMs.load(), FakeClock::Now().load() / kMs);
  EXPECT_EQ(label(), "vertex shader 89abcdef");

  EndBlockingJob(false);
  const int64_t lastEnd = status.lastEndMs.load();
  FakeClock::Advance(7 * kMs);
  CompiledShader* background = NewRecord("background", true, 0x1111111122222222ull);
  SetOutcome(background, Outcome{.takesNs = 2 * kMs});
  PushBackgroundCompile(background);
  WaitCompileQueueIdle();
  EXPECT_EQ(SeenOf(background).active, 0);
  EXPECT_EQ(label(), "vertex shader 89abcdef");
  EXPECT_EQ(startNs(), buildStart);
  EXPECT_EQ(status.lastEndMs.load(), lastEnd);

  // Nothing running: the next urgent compile starts the clock again.
  FakeClock::Advance(kMs);
  const int64_t pixelStart = FakeClock::Now().load();
  CompiledShader* pixel = NewRecord("pixel", true, 0xfedcba9876543210ull);
  SetOutcome(pixel, Outcome{.takesNs = 4 * kMs});
  QueueShaderCompile(pixel, false);
  WaitCompileQueueIdle();
  EXPECT_EQ(SeenOf(pixel).active, 1);
  EXPECT_EQ(SeenOf(pixel).label, "pixel shader fedcba98");
  EXPECT_EQ(startNs(), pixelStart);
  EXPECT_EQ(status.active.load(), 0);
  EXPECT_EQ(status.lastEndMs.load(), pixelStart / kMs + 4);
}

TEST_F(CompileQueue, FailedCompileLogsTheCompilerTextAndStaysFailed) {
  const struct {
    const char* name;
    bool pixel;
    uint64_t hash;
    Outcome outcome;
    const char* expectedText;
  } cases[] = {
      {"pixel, with text", true, 0x0123456789abcdefull,
       Outcome{.result = E_FAIL, .errors = "t.hlsl(4,1): error X3004: undeclared identifier 'q'"},
       "t.hlsl(4,1): error X3004: undeclared identifier 'q'"},
      {"vertex, without text", false, 0xfedcba9876543210ull,
       Outcome{.result = static_cast<HRESULT>(0x80004005)}, "?"},
      {"success without code", false, 0x00000000000000aaull, Outcome{.noObject = true}, "?"},
      // Such bytes would be kept in the cache folder and taken by every later run.
      {"success with bytes that are no container", true, 0x00000000000000bbull,
       Outcome{.rawObject = "STANDIN-DXIL|a text and no container"},
       "the compiler's output is no shader container (no DXBC magic, 36 bytes)"},
      {"success with an empty container header", false, 0x00000000000000ccull,
       Outcome{.rawObject = "DXBC"},
       "the compiler's output is no shader container (shorter than a container header, 4 "
       "bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CompiledShader* record = NewRecord(Text("failing %s", c.name), c.pixel, c.hash);
    SetOutcome(record, c.outcome);
    const uint32_t compiled = ShadersCompiled().load();
    const int32_t inFlight = PipelinesInFlight().load();
    QueueShaderCompile(record, false);
    WaitCompileQueueIdle();

    EXPECT_EQ(record->state.load(), 2);
    EXPECT_EQ(record->blob.Get(), nullptr);
    EXPECT_EQ(ShadersCompiled().load(), compiled);
    EXPECT_EQ(SeenOf(record).inFlight, inFlight + 1);
    EXPECT_EQ(PipelinesInFlight().load(), inFlight);
    const std::string head =
        Text("renderer: %s %016llx ", c.pixel ? "ps" : "vs", static_cast<unsigned long long>(c.hash));
    EXPECT_EQ(MessagesWithPrefix(RecentLogLines(50), head),
              std::vector<std::string>{head + "failed to compile:\n" + c.expectedText});
  }
}

TEST_F(CompileQueue, OnlyACompileOverTwoHundredMillisecondsIsReported) {
  const struct {
    int64_t takesNs;
    bool urgent;
    const char* line;  // after "renderer: vs <hash> "; null: no line
  } cases[] = {
      {200 * kMs, false, nullptr},
      {200 * kMs, true, nullptr},
      {200 * kMs + 400'000, false, "compiled in 200 ms (background)"},
      {201 * kMs, false, "compiled in 201 ms (background)"},
      {201 * kMs, true, "compiled in 201 ms (background)"},
      {12'345 * kMs + 600'000, true, "compiled in 12346 ms (background)"},
  };
  uint64_t hash = 0xabc0000000000000ull;
  for (const auto& c : cases) {
    SCOPED_TRACE(Text("%lld ns, urgent %d", static_cast<long long>(c.takesNs), c.urgent));
    ++hash;
    CompiledShader* record =
        NewRecord(Text("timed %llx", static_cast<unsigned long long>(hash)), false, hash);
    SetOutcome(record, Outcome{.takesNs = c.takesNs});
    const uint32_t compiled = ShadersCompiled().load();
    if (c.urgent) {
      QueueShaderCompile(record, false);
    } else {
      PushBackgroundCompile(record);
    }
    WaitCompileQueueIdle();

    EXPECT_EQ(record->state.load(), 1);
    EXPECT_EQ(BlobBytes(record->blob.Get()), "code of " + record->translated.hlsl);
    EXPECT_EQ(ShadersCompiled().load(), compiled + 1);
    const std::string head = Text("renderer: vs %016llx ", static_cast<unsigned long long>(hash));
    std::vector<std::string> expected;
    if (c.line) expected.push_back(head + c.line);
    EXPECT_EQ(MessagesWithPrefix(RecentLogLines(50), head), expected);
  }
}

TEST_F(CompileQueue, ThePipelinesInFlightCountCoversEachCompile) {
  const int32_t inFlight = PipelinesInFlight().load();
  CompiledShader* urgent = NewRecord("counted urgent");
  CompiledShader* background = NewRecord("counted background");
  QueueShaderCompile(urgent, false);
  PushBackgroundCompile(background);
  WaitCompileQueueIdle();
  EXPECT_EQ(SeenOf(urgent).inFlight, inFlight + 1);
  EXPECT_EQ(SeenOf(background).inFlight, inFlight + 1);
  EXPECT_EQ(PipelinesInFlight().load(), inFlight);
}

// This machine has fxc only (Wine's); its preprocessor shows which defines reached it.
TEST_F(CompileQueue, FxcGetsTheVertexStageDefineForVertexShadersOnly) {
  if (DxcAvailable()) GTEST_SKIP() << "DXC compiles the shaders here";
  struct RealCompiler {
    RealCompiler() { SetShaderCompilerForTest(nullptr); }
    ~RealCompiler() { SetShaderCompilerForTest(FakeCompile); }
  } real;
  const std::string hlsl =
      "#ifdef MOVRA_VERTEX_STAGE\n#error vertex stage\n#else\n#error pixel stage\n#endif\n";
  CompiledShader* vertex = NewRecord(hlsl, false, 0x7e57000000000001ull);
  CompiledShader* pixel = NewRecord(hlsl, true, 0x7e57000000000002ull);
  QueueShaderCompile(vertex, false);
  QueueShaderCompile(pixel, false);
  WaitCompileQueueIdle();

  EXPECT_EQ(vertex->state.load(), 2);
  EXPECT_EQ(pixel->state.load(), 2);
  const std::vector<std::string> lines = RecentLogLines(50);
  const std::vector<std::string> vertexLines =
      MessagesWithPrefix(lines, "renderer: vs 7e57000000000001 failed to compile:\n");
  const std::vector<std::string> pixelLines =
      MessagesWithPrefix(lines, "renderer: ps 7e57000000000002 failed to compile:\n");
  ASSERT_EQ(vertexLines.size(), 1u);
  ASSERT_EQ(pixelLines.size(), 1u);
  EXPECT_NE(vertexLines[0].find("vertex stage"), std::string::npos) << vertexLines[0];
  EXPECT_NE(pixelLines[0].find("pixel stage"), std::string::npos) << pixelLines[0];
}

TEST_F(CompileQueue, ACompiledRecordIsWrittenToTheCacheFolderAndAFailedOneIsNot) {
  const std::filesystem::path folder = TestCacheDir() / "shadercache";
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  auto fileOf = [&](const CompiledShader* record) {
    return folder /
           Text("%016llx.dxbc", static_cast<unsigned long long>(record->cacheKey));
  };
  CompiledShader* good = NewRecord("cached");
  CompiledShader* bad = NewRecord("not cached");
  CompiledShader* garbage = NewRecord("garbage not cached");
  SetOutcome(bad, Outcome{.result = E_FAIL});
  SetOutcome(garbage, Outcome{.rawObject = "no shader container"});
  QueueShaderCompile(good, false);
  QueueShaderCompile(bad, false);
  QueueShaderCompile(garbage, false);
  WaitCompileQueueIdle();

  ASSERT_EQ(good->state.load(), 1);
  std::ifstream file(fileOf(good), std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  EXPECT_EQ(bytes.str(), movratest::ShaderContainerAround("code of cached"));
  for (const CompiledShader* failed : {bad, garbage}) {
    EXPECT_EQ(failed->state.load(), 2) << failed->translated.hlsl;
    EXPECT_FALSE(std::filesystem::exists(fileOf(failed), ignored)) << failed->translated.hlsl;
  }
  std::filesystem::remove_all(TestCacheDir(), ignored);
}

}  // namespace
}  // namespace quab2gpu
