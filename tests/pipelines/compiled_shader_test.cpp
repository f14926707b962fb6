#include "pipelines/compiled_shader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "common/config.h"
#include "common/host_table.h"
#include "common/log.h"
#include "common/switches.h"
#include "pipelines/compile_queue.h"
#include "pipelines/pipeline_key.h"
#include "pipelines/pipeline_map.h"
#include "pipelines/pipeline_work.h"
#include "pipelines/shader_cache.h"
#include "pipelines/shader_compilers.h"
#include "platform/address_wait.h"
#include "platform/clock.h"
#include "support/child_process.h"
#include "support/log_text.h"
#include "support/shader_container_bytes.h"
#include "support/ucode_assembler.h"
#include "xenos/shader_hash.h"

namespace quab2gpu {
namespace {

using namespace movratest::ucode;
using movratest::ChildResult;
using movratest::Lines;
using movratest::MessagesWithPrefix;
using movratest::RunChild;
using movratest::Text;

// ---------------------------------------------------------------------------------------------
// The process: vertex fetches in the dynamic form (so vertex shaders may share compiled code),
// a cache folder of its own, background compiles held (records made in the background stay
// pending, so a test may make one ready by hand), MOVRA_PERF on and a clock that moves only
// when read (each record's time line then names its label).

std::atomic<int64_t>& ClockNow() {
  static std::atomic<int64_t> now{1'000'000'000};
  return now;
}
std::atomic<int64_t>& ClockStep() {
  static std::atomic<int64_t> step{6'000'000};
  return step;
}

class ShaderProcess : public ::testing::Environment {
 public:
  void SetUp() override {
    _putenv_s("MOVRA_DYNAMIC_VFETCH", "1");
    folder_ = std::filesystem::temp_directory_path() /
              ("compiled_shader_test_" + std::to_string(movratest::CurrentProcessId()));
    GetConfig().cacheDir = folder_;
    HoldBackgroundCompiles();
    SetNamedSwitch("MOVRA_PERF", true);
    saved_ = Clock();
    ClockHooks hooks = saved_;
    hooks.nowNs = [] { return ClockNow().fetch_add(ClockStep().load()); };
    InstallClock(hooks);
  }
  void TearDown() override {
    InstallClock(saved_);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

 private:
  std::filesystem::path folder_;
  ClockHooks saved_{};
};
const auto* const kProcess = ::testing::AddGlobalTestEnvironment(new ShaderProcess);

// ---------------------------------------------------------------------------------------------
// Programs

// The fields of a vertex fetch that tests vary.
struct Layout {
  uint32_t constant = 3;
  uint32_t stride = 4;
  uint32_t offset = 0;
  uint32_t format = 6;
  uint32_t dest = 1;
  uint32_t source = 0;
  bool isSigned = false;
  bool predicated = false;
};

ClauseInstruction FetchOf(const Layout& layout) {
  return VertexFetchOp({.destRegister = layout.dest,
                        .sourceRegister = layout.source,
                        .fetchConstant = layout.constant,
                        .format = layout.format,
                        .stride = layout.stride,
                        .offset = layout.offset,
                        .isSigned = layout.isSigned,
                        .predicated = layout.predicated});
}

// r2.x = r1.x + c[salt]: each test salts its programs, so they are new to the process however
// many tests ran in it before.
ClauseInstruction Salt(uint32_t salt) {
  return AluOp({.vectorOpcode = VectorOpcode("add"),
                .scalarOpcode = ScalarOpcode("retain_prev"),
                .vectorDest = 2,
                .vectorWriteMask = WriteMask("x"),
                .a = Temp(1),
                .b = Const(salt)});
}

ProgramBuilder VertexBuilder(uint32_t salt, const Layout& layout) {
  ProgramBuilder builder;
  builder.Clause({.kind = kCfExecEnd}, {FetchOf(layout), Salt(salt)});
  return builder;
}

// A straight-line vertex shader, guest order: one fetch, then the salt.
std::vector<uint32_t> VertexWords(uint32_t salt, const Layout& layout = {}) {
  return VertexBuilder(salt, layout).GuestWords();
}

std::vector<uint32_t> PixelWords(uint32_t salt) {
  ProgramBuilder builder;
  builder.Clause({.kind = kCfExecEnd}, {Salt(salt)});
  return builder.GuestWords();
}

// A program the translator refuses: its clause never ends the program.
std::vector<uint32_t> EndlessWords(uint32_t salt) {
  ProgramBuilder builder;
  builder.Clause({.kind = kCfExec}, {Salt(salt)});
  return builder.GuestWords();
}

uint64_t HashOf(const std::vector<uint32_t>& words, bool isPixel) {
  return ShaderHash(words.data(), static_cast<uint32_t>(words.size()), isPixel ? 1 : 0);
}

uint64_t KeyOf(const std::vector<uint32_t>& guestWords) {
  UcodeProgram program;
  ParseUcodeProgram(program, guestWords.data(), static_cast<uint32_t>(guestWords.size()), 0);
  return CanonicalShaderKey(program);
}

// ---------------------------------------------------------------------------------------------
// Records

CompiledShader* Get(uint64_t hash, const std::vector<uint32_t>& words, bool isPixel) {
  std::lock_guard lock(ShaderLock());
  return GetShader(hash, words, isPixel, true);
}

CompiledShader* Get(const std::vector<uint32_t>& words, bool isPixel) {
  return Get(HashOf(words, isPixel), words, isPixel);
}

// A request of a caller that waits for the record (a draw).
CompiledShader* GetWaiting(uint64_t hash, const std::vector<uint32_t>& words, bool isPixel) {
  std::lock_guard lock(ShaderLock());
  return GetShader(hash, words, isPixel, false);
}

// The text inside the record's code: the test's code is a shader container around a text, the
// only code the cache reader and the compile job keep.
std::string BlobBytes(ID3DBlob* blob) {
  if (blob == nullptr) return "(none)";
  return movratest::TextInContainer(
      std::string(static_cast<const char*>(blob->GetBufferPointer()), blob->GetBufferSize()));
}

// What a compile worker does for a record, done by the test.
void MakeReady(CompiledShader* record) {
  Microsoft::WRL::ComPtr<ID3DBlob> blob;
  ASSERT_TRUE(SUCCEEDED(CallD3DCreateBlob(16, &blob)));
  std::lock_guard lock(ShaderLock());
  record->blob = blob;
  record->state.store(1);
}

std::vector<std::string> Messages(const std::string& prefix) {
  return MessagesWithPrefix(RecentLogLines(2000), prefix);
}

// The label of the latest time line of the record, or "(none)".
std::string LabelOf(const CompiledShader* record) {
  const std::vector<std::string> lines =
      Messages(Text("perf: GetShader %s %016llx took ", record->isPixel ? "ps" : "vs",
                    static_cast<unsigned long long>(record->hash)));
  if (lines.empty()) return "(none)";
  const std::string& line = lines.back();
  const size_t open = line.find(" ms (") + 5;
  return line.substr(open, line.rfind(", ") - open);
}

// The host's rewrite entry, with what a test wants of it.
struct RewriteHook {
  std::atomic<int> calls{0};
  std::atomic<int64_t> advanceNs{0};  // moves the clock while the record is made
  const char* replacement = nullptr;  // the text the host puts in place of the HLSL
  int id = 0;
};
RewriteHook& Rewrite() {
  static RewriteHook hook;
  return hook;
}

int RewriteShader(uint64_t, std::string* hlsl, bool) {
  RewriteHook& hook = Rewrite();
  ++hook.calls;
  ClockNow() += hook.advanceNs.load();
  if (hook.replacement != nullptr) *hlsl = hook.replacement;
  return hook.id;
}

class GetShaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RewriteHook& hook = Rewrite();
    hook.calls = 0;
    hook.advanceNs = 0;
    hook.replacement = nullptr;
    hook.id = 0;
    InstallHost(Host{.rewriteShader = RewriteShader});
  }
  void TearDown() override {
    InstallHost(Host{});
    ClockStep() = 6'000'000;
  }
};

// ---------------------------------------------------------------------------------------------
// The canonical key

TEST(CanonicalShaderKey, OnlyTheLayoutOfVertexFetchesIsLeftOut) {
  ProgramBuilder texture1, texture2;
  texture1.Clause({.kind = kCfExecEnd}, {TextureFetchOp({.fetchConstant = 1}), Salt(1)});
  texture2.Clause({.kind = kCfExecEnd}, {TextureFetchOp({.fetchConstant = 2}), Salt(1)});
  // A fetch past the first exec end is not part of the walk.
  auto afterEnd = [](uint32_t constant) {
    ProgramBuilder builder;
    builder.Clause({.kind = kCfExecEnd}, {FetchOf({}), Salt(1)})
        .Clause({.kind = kCfExec}, {FetchOf({.constant = constant})});
    return builder.GuestWords();
  };
  auto withBits = [](uint32_t word, uint32_t bits) {
    ProgramBuilder builder;
    ClauseInstruction fetch = FetchOf({});
    fetch.words[word] |= bits;
    builder.Clause({.kind = kCfExecEnd}, {fetch, Salt(1)});
    return builder.GuestWords();
  };
  struct Case {
    const char* name;
    std::vector<uint32_t> a, b;
    bool same;
  };
  const std::vector<uint32_t> base = VertexWords(1);
  const Case cases[] = {
      {"fetch constant slot", base, VertexWords(1, {.constant = 9}), true},
      {"fetch constant selector", base, VertexWords(1, {.constant = 4}), true},
      {"stride", base, VertexWords(1, {.stride = 12}), true},
      {"offset", base, VertexWords(1, {.offset = 7}), true},
      {"format", base, VertexWords(1, {.format = 57}), true},
      {"signedness", base, VertexWords(1, {.isSigned = true}), true},
      {"dword 0 bits 27 and 28", base, withBits(0, 3u << 27), true},
      {"destination register", base, VertexWords(1, {.dest = 3}), false},
      {"source register", base, VertexWords(1, {.source = 5}), false},
      {"fetch predicate", base, VertexWords(1, {.predicated = true}), false},
      {"dword 0 bit 29", base, withBits(0, 1u << 29), false},
      {"predicate condition", base, withBits(2, 1u << 31), false},
      {"an ALU instruction", base, VertexWords(2), false},
      {"texture fetch slot", texture1.GuestWords(), texture2.GuestWords(), false},
      {"vertex fetch past the end", afterEnd(3), afterEnd(9), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.a, c.b);
    EXPECT_EQ(KeyOf(c.a) == KeyOf(c.b), c.same);
  }
}

TEST(CanonicalShaderKey, IsTheFnvOfTheWordsWithTheLayoutZeroed) {
  // normalized (its bit is set when clear) and a zero swizzle leave the fetch's last two
  // dwords 0 and only registers in the first.
  Layout zero{.constant = 0, .stride = 0, .offset = 0, .format = 0};
  ProgramBuilder zeroed;
  ClauseInstruction fetch = FetchOf(zero);
  fetch.words[1] = 0;
  zeroed.Clause({.kind = kCfExecEnd}, {fetch, Salt(1)});
  const std::vector<uint32_t> hostWords = zeroed.Words();
  const uint64_t expected =
      Fnv1a64Seeded(0x5A17, hostWords.data(), hostWords.size() * sizeof(uint32_t));
  EXPECT_EQ(KeyOf(VertexWords(1, {.constant = 40, .stride = 9, .offset = 3, .format = 26})),
            expected);
  EXPECT_EQ(KeyOf({}), 0x5A17u);
}

// ---------------------------------------------------------------------------------------------
// GetShader

TEST_F(GetShaderTest, SameHashReturnsTheSameRecordWithoutTranslatingAgain) {
  const std::vector<uint32_t> words = PixelWords(10);
  const uint64_t hash = HashOf(words, true);
  const size_t before = ShaderMapSize();
  CompiledShader* first = Get(hash, words, true);
  CompiledShader* second = Get(hash, PixelWords(11), true);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->hash, hash);
  EXPECT_TRUE(first->isPixel);
  EXPECT_EQ(first->microcode, words);
  EXPECT_EQ(Rewrite().calls.load(), 1);
  EXPECT_EQ(ShaderMapSize(), before + 1);
  EXPECT_EQ(FindShader(hash), first);
  EXPECT_EQ(FindShader(hash ^ 0x5555), nullptr);
}

TEST_F(GetShaderTest, VariantSharesItsReadyBasesCode) {
  CompiledShader* base = Get(VertexWords(20), false);
  ASSERT_TRUE(base->translated.ok) << base->translated.error;
  EXPECT_EQ(LabelOf(base), "full, new canonical");
  MakeReady(base);
  const uint32_t fromCache = ShadersFromCache().load();

  CompiledShader* variant = Get(VertexWords(20, {.constant = 12, .stride = 8, .offset = 2}), false);
  EXPECT_EQ(LabelOf(variant), "variant");
  EXPECT_EQ(variant->state.load(), 1);
  EXPECT_EQ(variant->canonicalBase, base);
  EXPECT_EQ(variant->cacheKey, base->cacheKey);
  EXPECT_EQ(variant->blob.Get(), base->blob.Get());
  EXPECT_TRUE(variant->translated.ok);
  EXPECT_TRUE(variant->translated.hlsl.empty());
  EXPECT_EQ(variant->translated.constantCount, base->translated.constantCount);
  EXPECT_EQ(variant->translated.outputMask, base->translated.outputMask);
  // Its own layout: the fetch constant, stride and offset it reads with.
  EXPECT_EQ(variant->translated.vertexFetchConstants, std::vector<uint32_t>{12});
  ASSERT_EQ(variant->translated.vertexFetchRecords.size(), 1u);
  EXPECT_EQ(variant->translated.vertexFetchRecords[0].dwords[0] & 0x7F, 12u);
  EXPECT_EQ(variant->translated.vertexFetchRecords[0].dwords[1], 8u);
  EXPECT_EQ(variant->translated.vertexFetchRecords[0].dwords[2], 2u);
  EXPECT_EQ(ShadersFromCache().load(), fromCache + 1);
  // Neither offered to the host nor translated.
  EXPECT_EQ(Rewrite().calls.load(), 1);
  EXPECT_EQ(GetShaderSource(variant->hash), base->translated.hlsl);
  EXPECT_EQ(GetShaderSource(base->hash), base->translated.hlsl);
  EXPECT_EQ(GetShaderSource(0x1234), "");
}

TEST_F(GetShaderTest, PendingBaseGivesFullShadersAndStaysTheBase) {
  CompiledShader* base = Get(VertexWords(21), false);
  CompiledShader* early = Get(VertexWords(21, {.constant = 15}), false);
  EXPECT_EQ(LabelOf(early), "full, base not ready");
  EXPECT_EQ(early->canonicalBase, nullptr);
  EXPECT_TRUE(early->translated.ok);
  EXPECT_FALSE(early->translated.hlsl.empty());
  EXPECT_NE(early->state.load(), 1);

  MakeReady(base);
  CompiledShader* late = Get(VertexWords(21, {.constant = 18}), false);
  EXPECT_EQ(LabelOf(late), "variant");
  EXPECT_EQ(late->canonicalBase, base);
}

TEST_F(GetShaderTest, OnlyDynamicVertexShadersWithoutOverridesShareCode) {
  CompiledShader* base = Get(VertexWords(23), false);
  MakeReady(base);
  const std::vector<uint32_t> relaid = VertexWords(23, {.constant = 21});

  const uint64_t alias = SetShaderOverride(HashOf(relaid, false), "float4(1, 0, 0, 1)");
  CompiledShader* overridden = Get(alias, relaid, false);
  EXPECT_EQ(LabelOf(overridden), "full");
  EXPECT_EQ(overridden->canonicalBase, nullptr);
  SetShaderOverride(HashOf(relaid, false), "");

  SetNamedSwitch("MOVRA_NO_CANONICAL", true);
  CompiledShader* noCanonical = Get(relaid, false);
  SetNamedSwitch("MOVRA_NO_CANONICAL", false);
  EXPECT_EQ(LabelOf(noCanonical), "full");
  EXPECT_EQ(noCanonical->canonicalBase, nullptr);

  CompiledShader* pixel = Get(PixelWords(23), true);
  EXPECT_EQ(LabelOf(pixel), "full");
}

// The static form is read once per process: a child of its own makes a base ready and then a
// shader that would be its variant.
MOVRA_CHILD(static_vertex_fetch) {
  GetConfig().cacheDir = argv[0];
  ClockHooks hooks = Clock();
  hooks.nowNs = [] { return ClockNow().fetch_add(ClockStep().load()); };
  InstallClock(hooks);
  SetNamedSwitch("MOVRA_PERF", true);
  HoldBackgroundCompiles();
  CompiledShader* base = Get(VertexWords(24), false);
  MakeReady(base);
  CompiledShader* relaid = Get(VertexWords(24, {.constant = 9}), false);
  std::printf("%s|%s|%d\n", LabelOf(base).c_str(), LabelOf(relaid).c_str(),
              relaid->canonicalBase != nullptr ? 1 : 0);
  return 0;
}

TEST(GetShaderProcess, StaticVertexFetchKeepsEveryShaderFull) {
  const ChildResult result = RunChild("static_vertex_fetch", {GetConfig().cacheDir.string()},
                                      {{"MOVRA_DYNAMIC_VFETCH", std::nullopt}});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "full|full|0\n");
}

TEST_F(GetShaderTest, CacheKeyIsTheFinalTextsFnvWithTheStageBasis) {
  static const char kText[] = "float4 main() : SV_Target { return 0; }";
  Rewrite().replacement = kText;
  Rewrite().id = 7;
  const uint32_t fromCache = ShadersFromCache().load();
  CompiledShader* pixel = Get(PixelWords(30), true);
  CompiledShader* vertex = Get(VertexWords(30), false);
  CompiledShader* twin = Get(PixelWords(31), true);

  EXPECT_EQ(pixel->translated.hlsl, kText);
  EXPECT_EQ(pixel->rewriteId, 7u);
  EXPECT_EQ(pixel->cacheKey, Fnv1a64Seeded(1, kText, sizeof kText - 1));
  EXPECT_EQ(vertex->cacheKey, Fnv1a64Seeded(2, kText, sizeof kText - 1));
  EXPECT_NE(pixel->cacheKey, vertex->cacheKey);
  // Same final text, same key; but the first was queued, not read, so nothing is shared.
  EXPECT_EQ(twin->cacheKey, pixel->cacheKey);
  EXPECT_EQ(twin->state.load(), 0);
  EXPECT_EQ(twin->blob.Get(), nullptr);
  EXPECT_EQ(ShadersFromCache().load(), fromCache);
}

TEST_F(GetShaderTest, SameFinalTextSharesOnlyCodeReadFromTheCacheFolder) {
  struct Case {
    const char* name;
    bool cacheFile;  // the first record's code is in the cache folder
  };
  const Case cases[] = {
      {"first read from the cache folder", true},
      {"first queued for its compile", false},
  };
  std::error_code ignored;
  std::filesystem::create_directories(GetConfig().cacheDir / "shadercache", ignored);
  uint32_t salt = 80;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = Text("float4 main() : SV_Target { return %u; }", salt);
    Rewrite().replacement = text.c_str();
    const std::filesystem::path file =
        ShaderBlobPath(Fnv1a64Seeded(1, text.data(), text.size()), false);
    if (c.cacheFile)
      std::ofstream(file, std::ios::binary) << movratest::ShaderContainerAround("cached code");
    const uint32_t fromCache = ShadersFromCache().load();
    const int32_t parked = ReadCompileQueueCounts().parked;

    CompiledShader* first = Get(PixelWords(salt), true);
    // Gone before the second request: whatever it shares comes from memory.
    std::filesystem::remove(file, ignored);
    CompiledShader* second = Get(PixelWords(salt + 1), true);
    salt += 2;
    ASSERT_NE(first, second);
    EXPECT_EQ(second->cacheKey, first->cacheKey);
    if (c.cacheFile) {
      EXPECT_EQ(first->state.load(), 1);
      EXPECT_EQ(BlobBytes(first->blob.Get()), "cached code");
      EXPECT_EQ(second->state.load(), 1);
      EXPECT_EQ(second->blob.Get(), first->blob.Get());
      EXPECT_EQ(ShadersFromCache().load(), fromCache + 2);
      EXPECT_EQ(ReadCompileQueueCounts().parked, parked);
    } else {
      // A queued compile puts nothing in memory to share: each waits for its own.
      EXPECT_EQ(first->state.load(), 0);
      EXPECT_EQ(second->state.load(), 0);
      EXPECT_EQ(second->blob.Get(), nullptr);
      EXPECT_EQ(ShadersFromCache().load(), fromCache);
      EXPECT_EQ(ReadCompileQueueCounts().parked, parked + 2);
    }
  }
}

TEST_F(GetShaderTest, WaitingRequestPromotesAHeldBackgroundCompile) {
  // The compiler answers once the test opens its gate, so the counts can be read while the
  // promoted job is outstanding, whichever moment a worker takes it.
  std::atomic<uint64_t> open{0};
  std::atomic<int> compiles{0};
  SetShaderCompilerForTest([&](const std::string&, bool, ID3DBlob** object, ID3DBlob**) {
    ++compiles;
    while (open.load() == 0) WaitWhileEqual(open, 0);
    *object = new BytesBlob(movratest::ShaderContainerAround("urgent code"));
    return S_OK;
  });
  struct Gate {
    std::atomic<uint64_t>& open;
    ~Gate() {
      open.store(1);
      WakeAllWaiters(open);
      WaitCompileQueueIdle();
      SetShaderCompilerForTest(nullptr);
    }
  } gate{open};

  const std::vector<uint32_t> words = PixelWords(90);
  const uint64_t hash = HashOf(words, true);
  CompiledShader* record = Get(hash, words, true);
  ASSERT_EQ(record->state.load(), 0);
  const int32_t parked = ReadCompileQueueCounts().parked;
  const int32_t background = BackgroundCompilesQueued().load();
  const int32_t urgent = UrgentCompilesQueued().load();
  const uint32_t compiled = ShadersCompiled().load();

  // Another background request leaves it held.
  EXPECT_EQ(Get(hash, words, true), record);
  EXPECT_EQ(ReadCompileQueueCounts().parked, parked);
  EXPECT_EQ(BackgroundCompilesQueued().load(), background);
  EXPECT_EQ(UrgentCompilesQueued().load(), urgent);

  EXPECT_EQ(GetWaiting(hash, words, true), record);
  EXPECT_EQ(ReadCompileQueueCounts().parked, parked - 1);
  EXPECT_EQ(BackgroundCompilesQueued().load(), background - 1);
  EXPECT_EQ(UrgentCompilesQueued().load(), urgent + 1);

  open.store(1);
  WakeAllWaiters(open);
  WaitCompileQueueIdle();
  EXPECT_EQ(record->state.load(), 1);
  EXPECT_EQ(BlobBytes(record->blob.Get()), "urgent code");
  EXPECT_EQ(compiles.load(), 1);
  EXPECT_EQ(ShadersCompiled().load(), compiled + 1);
  EXPECT_EQ(UrgentCompilesQueued().load(), urgent);

  // A ready record is not queued again.
  EXPECT_EQ(GetWaiting(hash, words, true), record);
  EXPECT_EQ(UrgentCompilesQueued().load(), urgent);
  EXPECT_EQ(BackgroundCompilesQueued().load(), background - 1);
}

TEST_F(GetShaderTest, UntranslatableShaderFailsOnceWithItsLine) {
  const std::vector<uint32_t> words = EndlessWords(40);
  const uint64_t hash = HashOf(words, false);
  const std::string line = Text("renderer: vs %016llx not translated: no end of program",
                                static_cast<unsigned long long>(hash));
  CompiledShader* record = Get(hash, words, false);
  EXPECT_EQ(record->state.load(), 2);
  EXPECT_EQ(Get(hash, words, false), record);
  std::vector<std::string> lines = Messages(line);
  EXPECT_EQ(lines, std::vector<std::string>{line});
  EXPECT_EQ(Rewrite().calls.load(), 0);
}

TEST_F(GetShaderTest, SlowRecordsAreReportedAboveFiveMilliseconds) {
  struct Case {
    bool perf;
    int64_t ns;
    const char* line;  // null: none
  };
  const Case cases[] = {
      {true, 5'000'000, nullptr},
      {true, 5'100'000, "took 5.1 ms (full, %zu dwords)"},
      {true, 12'340'000, "took 12.3 ms (full, %zu dwords)"},
      {false, 12'340'000, nullptr},
  };
  ClockStep() = 0;
  uint32_t salt = 50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ns);
    SetNamedSwitch("MOVRA_PERF", c.perf);
    Rewrite().advanceNs = c.ns;
    const std::vector<uint32_t> words = PixelWords(salt++);
    const uint64_t hash = HashOf(words, true);
    Get(hash, words, true);
    const std::string prefix =
        Text("perf: GetShader ps %016llx ", static_cast<unsigned long long>(hash));
    const std::vector<std::string> lines = Messages(prefix);
    if (c.line == nullptr) {
      EXPECT_TRUE(lines.empty());
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{prefix + Text(c.line, words.size())});
    }
  }
  SetNamedSwitch("MOVRA_PERF", true);
}

// A cache file cut short, overwritten or empty is a miss: the shader is compiled again and the
// file written anew with the new code, which the next run then takes.
TEST_F(GetShaderTest, ACacheFileThatIsNoContainerIsCompiledAgainAndRewritten) {
  SetShaderCompilerForTest([](const std::string& hlsl, bool, ID3DBlob** object, ID3DBlob**) {
    *object = new BytesBlob(movratest::ShaderContainerAround("compiled " + hlsl));
    return S_OK;
  });
  struct RealCompiler {
    ~RealCompiler() {
      WaitCompileQueueIdle();
      SetShaderCompilerForTest(nullptr);
    }
  } restore;
  const std::string good = movratest::ShaderContainerAround("cached code");
  std::string sizeField = good;
  movratest::PutLittleEndian32(sizeField, 24, 4096);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"garbage", "bytes that are no shader container"},
      {"cut short", good.substr(0, good.size() - 3)},
      {"wrong size field", sizeField},
      {"empty", ""},
  };
  std::error_code ignored;
  std::filesystem::create_directories(GetConfig().cacheDir / "shadercache", ignored);
  uint32_t salt = 120;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = Text("float4 main() : SV_Target { return %u; }", salt);
    Rewrite().replacement = text.c_str();
    const std::filesystem::path file =
        ShaderBlobPath(Fnv1a64Seeded(1, text.data(), text.size()), false);
    std::ofstream(file, std::ios::binary) << c.bytes;
    const uint32_t fromCache = ShadersFromCache().load();
    const uint32_t compiled = ShadersCompiled().load();

    CompiledShader* record = GetWaiting(HashOf(PixelWords(salt), true), PixelWords(salt), true);
    ++salt;
    WaitCompileQueueIdle();
    EXPECT_EQ(record->state.load(), 1);
    EXPECT_EQ(BlobBytes(record->blob.Get()), "compiled " + text);
    EXPECT_EQ(ShadersFromCache().load(), fromCache);
    EXPECT_EQ(ShadersCompiled().load(), compiled + 1);
    std::ifstream in(file, std::ios::binary);
    const std::string written{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(written, movratest::ShaderContainerAround("compiled " + text));
  }
}

// ---------------------------------------------------------------------------------------------
// The first record's set-up

MOVRA_CHILD(first_records) {
  GetConfig().cacheDir = argv[0];
  GetConfig().cacheReadOnly = argc > 1 && std::string(argv[1]) == "read-only";
  for (uint32_t salt : {60, 61}) {
    if (Get(EndlessWords(salt), false) == nullptr) return 3;
  }
  std::error_code ignored;
  std::printf("%d\n", std::filesystem::is_directory(GetConfig().cacheDir / "shadercache", ignored)
                          ? 1 : 0);
  return 0;
}

TEST(GetShaderProcess, FirstRecordMakesTheCacheFolderOrGoesOnWithoutIt) {
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() /
      ("compiled_shader_first_" + std::to_string(movratest::CurrentProcessId()));
  std::filesystem::create_directories(root);
  std::ofstream(root / "file") << "x";
  struct Case {
    const char* name;
    std::filesystem::path cacheDir;
    const char* out;
    size_t folderLines;
    bool readOnly = false;
  };
  const Case cases[] = {
      {"a new folder with parents", root / "new" / "cache", "1\n", 0},
      {"a folder below a file", root / "file" / "cache", "0\n", 1},
      // Read as it is: a missing "shadercache" is a miss for every shader, not a folder to make.
      {"a read-only cache folder", root / "read-only", "0\n", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {c.cacheDir.string()};
    if (c.readOnly) args.push_back("read-only");
    const ChildResult result = RunChild("first_records", args);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, c.out);
    // Both records are made; the folder is tried, and reported, once.
    EXPECT_EQ(MessagesWithPrefix(Lines(result.err), "renderer: vs ").size(), 2u);
    EXPECT_EQ(MessagesWithPrefix(Lines(result.err), "renderer: cannot make the shader cache folder")
                  .size(),
              c.folderLines);
  }
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
}

// ---------------------------------------------------------------------------------------------
// Seed pipelines

// EnsurePipeline's neighbours for the seed cases: the labels it raises and the build jobs it
// queues, which are kept and never run, so no device is needed.
struct SeedNeighbours {
  std::vector<std::string> begun;
  std::vector<std::function<void()>> jobs;
};
SeedNeighbours& Seeds() {
  static SeedNeighbours seen;
  return seen;
}

PipelineMapSteps KeepingSteps() {
  return PipelineMapSteps{
      .hasShaderOverride = [](uint64_t) { return false; },
      .recordShader = [](bool, uint64_t, const std::vector<uint32_t>&) {},
      .recordPipeline = [](const PipelineKey&) {},
      .startPipelineWorkers = [] {},
      .beginBlockingJob = [](const std::string& label) { Seeds().begun.push_back(label); },
      .queuePipelineJob =
          [](std::function<void()> job) { Seeds().jobs.push_back(std::move(job)); },
  };
}

class SeedPipelineTest : public GetShaderTest {
 protected:
  void SetUp() override {
    GetShaderTest::SetUp();
    Seeds() = SeedNeighbours{};
    InstallPipelineMapSteps(KeepingSteps());
    inFlight_ = PipelinesInFlight().load();
  }
  void TearDown() override {
    RetireAllPipelines();
    Seeds() = SeedNeighbours{};
    InstallPipelineMapSteps(SystemPipelineMapSteps());
    PipelinesInFlight().store(inFlight_);
    GetShaderTest::TearDown();
  }

 private:
  int32_t inFlight_ = 0;
};

TEST_F(SeedPipelineTest, SeedPipelineWaitsForBothShadersAndTheLimit) {
  CompiledShader* vertex = Get(VertexWords(70), false);
  CompiledShader* pixel = Get(PixelWords(70), true);
  const PipelineKey key{vertex->hash, pixel->hash};
  const PipelineKey unknownPixel{vertex->hash, pixel->hash ^ 1};
  const PipelineKey unknownVertex{vertex->hash ^ 1, pixel->hash};
  uint32_t built = 0;
  EXPECT_FALSE(SeedListedPipeline(built, unknownPixel));
  EXPECT_FALSE(SeedListedPipeline(built, key));  // both pending
  MakeReady(vertex);
  EXPECT_FALSE(SeedListedPipeline(built, key));  // the pixel shader is pending
  MakeReady(pixel);
  EXPECT_FALSE(SeedListedPipeline(built, unknownPixel));
  EXPECT_FALSE(SeedListedPipeline(built, unknownVertex));
  built = 48;
  EXPECT_FALSE(SeedListedPipeline(built, key));
  EXPECT_EQ(built, 48u);
  // None of them started a build or entered the map.
  for (const PipelineKey& k : {key, unknownPixel, unknownVertex}) EXPECT_FALSE(KnownPipeline(k));
  EXPECT_TRUE(Seeds().jobs.empty());
}

TEST_F(SeedPipelineTest, ReadyShadersBuildUpToTheLimitAndKnownKeysLeaveAtOnce) {
  CompiledShader* vertex = Get(VertexWords(71), false);
  CompiledShader* pixel = Get(PixelWords(71), true);
  MakeReady(vertex);
  MakeReady(pixel);
  const PipelineKey first{vertex->hash, pixel->hash, 0x00010001};
  const PipelineKey second{vertex->hash, pixel->hash, 0x00010002};

  uint32_t built = 47;
  EXPECT_TRUE(SeedListedPipeline(built, first));
  EXPECT_EQ(built, 48u);
  EXPECT_TRUE(KnownPipeline(first));
  EXPECT_EQ(Seeds().jobs.size(), 1u);
  EXPECT_EQ(Seeds().begun,
            std::vector<std::string>{Text("pipeline %08llx/%08llx",
                                          static_cast<unsigned long long>(vertex->hash >> 32),
                                          static_cast<unsigned long long>(pixel->hash >> 32))});

  // At the limit a new key waits for the next pass; a known one leaves without a new build.
  EXPECT_FALSE(SeedListedPipeline(built, second));
  EXPECT_FALSE(KnownPipeline(second));
  EXPECT_TRUE(SeedListedPipeline(built, first));
  EXPECT_EQ(built, 48u);
  EXPECT_EQ(Seeds().jobs.size(), 1u);

  // The next pass counts only what it starts.
  built = 0;
  EXPECT_TRUE(SeedListedPipeline(built, first));
  EXPECT_EQ(built, 0u);
  EXPECT_TRUE(SeedListedPipeline(built, second));
  EXPECT_EQ(built, 1u);
  EXPECT_TRUE(KnownPipeline(second));
  EXPECT_EQ(Seeds().jobs.size(), 2u);
}

TEST_F(SeedPipelineTest, KnownKeyLeavesWhateverItsShadersAre) {
  // Records outside the shader map: the key's shaders are unknown to it.
  CompiledShader vertex, pixel;
  vertex.hash = 0x7200000000000001ull;
  pixel.hash = 0x7200000000000002ull;
  pixel.isPixel = true;
  const PipelineKey key{vertex.hash, pixel.hash};
  ASSERT_EQ(FindShader(vertex.hash), nullptr);
  {
    std::lock_guard lock(ShaderLock());
    EnsurePipeline(&vertex, &pixel, key);
  }
  uint32_t built = 48;
  EXPECT_TRUE(SeedListedPipeline(built, key));
  EXPECT_EQ(built, 48u);
  EXPECT_EQ(Seeds().jobs.size(), 1u);
}

// A shader counts as in use once it is ready and a ready pipeline of the map draws with it.
TEST_F(SeedPipelineTest, ShaderIsInUseOnlyWithAReadyPipeline) {
  CompiledShader* vertex = Get(VertexWords(73), false);
  CompiledShader* pixel = Get(PixelWords(73), true);
  CompiledShader* pendingVertex = Get(VertexWords(74), false);
  const PipelineKey key{vertex->hash, pixel->hash};
  const PipelineKey pendingKey{pendingVertex->hash, pixel->hash, 0x00010003};
  EXPECT_FALSE(IsShaderInUse(vertex->hash));  // pending, no pipeline
  MakeReady(vertex);
  MakeReady(pixel);
  EXPECT_FALSE(IsShaderInUse(vertex->hash));  // ready, no pipeline
  std::shared_ptr<PipelineEntry> entry, pendingEntry;
  {
    std::lock_guard lock(ShaderLock());
    entry = EnsurePipeline(vertex, pixel, key);
    pendingEntry = EnsurePipeline(pendingVertex, pixel, pendingKey);
  }
  ASSERT_EQ(entry->state.load(), 0);
  ASSERT_NE(pendingEntry, FailedPipelineEntry());
  EXPECT_FALSE(IsShaderInUse(vertex->hash));  // its pipeline still builds
  EXPECT_FALSE(IsShaderInUse(pixel->hash));
  entry->state.store(1);
  pendingEntry->state.store(1);
  EXPECT_TRUE(IsShaderInUse(vertex->hash));
  EXPECT_TRUE(IsShaderInUse(pixel->hash));
  // A ready pipeline does not make its pending shader ready, nor a hash outside the map in use.
  EXPECT_FALSE(IsShaderInUse(pendingVertex->hash));
  EXPECT_FALSE(IsShaderInUse(vertex->hash ^ 1));
  entry->state.store(2);
  EXPECT_FALSE(IsShaderInUse(vertex->hash));
  EXPECT_TRUE(IsShaderInUse(pixel->hash));  // still drawn through the other pipeline
}

// ---------------------------------------------------------------------------------------------
// Override aliases

// The multiplicative inverse of an odd number modulo 2^64 (Newton's iteration).
uint64_t Inverse(uint64_t odd) {
  uint64_t x = odd;
  for (int i = 0; i < 6; ++i) x *= 2 - odd * x;
  return x;
}

// The counter value k an alias of `hash` was made with.
uint64_t AliasCount(uint64_t hash, uint64_t alias) {
  return (alias ^ hash ^ 0xD3B6000000000000ull) * Inverse(0x9E3779B97F4A7C15ull);
}

TEST(ShaderOverride, EachRegistrationIssuesAFreshAlias) {
  const uint64_t hash = 0x0123456789ABCDEFull;
  EXPECT_EQ(ShaderOverrideAlias(hash), hash);
  const uint64_t first = SetShaderOverride(hash, "float4(1, 0, 0, 1)");
  const uint64_t second = SetShaderOverride(hash, "float4(1, 0, 0, 1)");
  ASSERT_NE(first, 0u);
  EXPECT_NE(first, second);
  EXPECT_EQ(AliasCount(hash, second), AliasCount(hash, first) + 1);
  EXPECT_GE(AliasCount(hash, first), 1u);
  EXPECT_EQ(ShaderOverrideAlias(hash), second);
  EXPECT_EQ(ShaderOverrideAlias(hash + 1), hash + 1);
  EXPECT_EQ(ShaderOverrideText(first), "");
  EXPECT_EQ(ShaderOverrideText(second), "float4(1, 0, 0, 1)");
  EXPECT_TRUE(HasShaderOverride(first));
  EXPECT_TRUE(HasShaderOverride(second));
  EXPECT_FALSE(HasShaderOverride(hash));

  EXPECT_EQ(SetShaderOverride(hash, ""), 0u);
  EXPECT_EQ(ShaderOverrideAlias(hash), hash);
  EXPECT_EQ(ShaderOverrideText(second), "");
  EXPECT_TRUE(HasShaderOverride(second));  // issued aliases are kept for the run
}

}  // namespace
}  // namespace quab2gpu
