// The lookahead's records and their prewarm passes: a synthetic stream ahead of a draw (the rest
// of the indirect buffer the test thread's context executes) scanned by LookAhead, the records
// it makes, and the passes that resolve their shaders and start their builds. The pipeline map
// is a stand-in (the lookup's steps); shaders are records of the real shader map whose states
// the cases set.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "command_processor/draw_context.h"
#include "common/config.h"
#include "common/guest_memory.h"
#include "common/switches.h"
#include "jovruntime/standin.h"
#include "pipelines/compile_queue.h"
#include "pipelines/compiled_shader.h"
#include "pipelines/lookahead.h"
#include "pipelines/pipeline_lookup.h"
#include "support/child_process.h"
#include "support/fake_clock.h"
#include "support/held_compiles_process.h"
#include "support/pm4_builder.h"
#include "support/ucode_assembler.h"
#include "xenos/pm4_packet.h"
#include "xenos/shader_hash.h"

namespace quab2gpu {
namespace {

using movratest::EndlessProgram;
using movratest::pm4::StoreBig;
using movratest::pm4::Stream;
using namespace movratest::ucode;

constexpr uint32_t kStream = 0xA0500000;
constexpr uint32_t kModeControl = 0x2208;  // EDRAM mode in bits 0-2
constexpr uint32_t kColourMask = 0x2104;

const auto* const kProcess =
    ::testing::AddGlobalTestEnvironment(new movratest::HeldCompilesProcess("lookahead_test_"));

// The stand-in pipeline map: entries made by the pass, keys the map already knew.
struct Pipelines {
  std::map<std::string, std::shared_ptr<PipelineEntry>> known;
  std::vector<PipelineKey> ensured;
  std::vector<std::shared_ptr<PipelineEntry>> made;
  int64_t ensureCostNs = 0;  // fake time each EnsurePipeline takes
  bool builtAtOnce = false;  // entries come back ready
};
Pipelines& Map() {
  static Pipelines map;
  return map;
}

PipelineLookupSteps TestSteps() {
  PipelineLookupSteps steps = SystemPipelineLookupSteps();
  steps.findPipelineEntry = [](const PipelineKey& key) {
    auto found = Map().known.find(PipelineKeyText(key));
    return found == Map().known.end() ? nullptr : found->second;
  };
  steps.ensurePipeline = [](CompiledShader*, CompiledShader*, const PipelineKey& key) {
    Map().ensured.push_back(key);
    auto entry = std::make_shared<PipelineEntry>();
    if (Map().builtAtOnce) entry->state.store(1);
    Map().made.push_back(entry);
    movratest::FakeClock::Now() += Map().ensureCostNs;
    return entry;
  };
  return steps;
}

// A program the translator takes, told apart by `salt`.
std::vector<uint32_t> Program(uint32_t salt) {
  ProgramBuilder builder;
  builder.Clause({.kind = kCfExecEnd},
                 {AluOp({.vectorOpcode = VectorOpcode("add"),
                         .vectorDest = 1,
                         .vectorWriteMask = WriteMask("xyzw"),
                         .a = Temp(1),
                         .b = Const(salt)})});
  return builder.GuestWords();
}
uint64_t HashOf(const std::vector<uint32_t>& words, uint32_t type) {
  return ShaderHash(words.data(), static_cast<uint32_t>(words.size()), type);
}

// A shader-map record for `hash` in the given state (made failing, then set).
CompiledShader* Shader(uint64_t hash, bool isPixel, int32_t state) {
  CompiledShader* record;
  {
    std::lock_guard<std::mutex> lock(ShaderLock());
    record = GetShader(hash, EndlessProgram(), isPixel, true);
  }
  record->state.store(state);
  return record;
}

Stream& LoadImmediate(Stream& s, uint32_t type, const std::vector<uint32_t>& guestWords) {
  s.words.push_back(movratest::pm4::Type3(pm4::kImLoadImmediate,
                                           static_cast<uint32_t>(guestWords.size()) + 2));
  s.words.push_back(type);
  s.words.push_back(static_cast<uint32_t>(guestWords.size()));
  for (uint32_t w : guestWords) s.words.push_back(__builtin_bswap32(w));
  return s;
}
Stream& Mode(Stream& s, uint32_t mode) { return s.Command(pm4::kSetRegisters, {kModeControl, mode}); }
Stream& Draw(Stream& s, uint32_t initiator) { return s.Command(pm4::kDrawIndexAuto, {initiator}); }

class Lookahead : public ::testing::Test {
 protected:
  void SetUp() override {
    SetGuestBase(jovstandin::Dispatcher()->memory()->virtual_membase());
    Map() = Pipelines{};
    InstallPipelineLookupSteps(TestSteps());
  }
  void TearDown() override {
    // Whatever a case left on the process-wide list is ended, so the next case starts empty.
    for (auto& entry : Map().made) entry->state.store(1);
    for (CompiledShader* shader : shaders_) shader->state.store(2);
    PrewarmPass();
    PrewarmPass();
    InstallPipelineLookupSteps(SystemPipelineLookupSteps());
  }

  // Scans `s` as the rest of the buffer the context executes.
  void Scan(const Stream& s) {
    StoreBig(GuestBase(), kStream, s.words);
    context.indirectBuffers = {{kStream, kStream + 4 * s.size(), false}};
    LookAhead(context);
    context.indirectBuffers.clear();
  }
  CompiledShader* Ready(uint64_t hash, bool isPixel, int32_t state = 1) {
    shaders_.push_back(Shader(hash, isPixel, state));
    return shaders_.back();
  }

  movratest::FakeClock clock;
  DrawContext context;  // the test thread's, standing in for the command processor's
  std::vector<CompiledShader*> shaders_;
};

TEST_F(Lookahead, EachNewKeyMakesOneRecordOnlyInColourAndDepthPasses) {
  const std::vector<uint32_t> vs = Program(1), ps = Program(2), ps2 = Program(3);
  Ready(HashOf(vs, 0), false);
  Ready(HashOf(ps, 1), true);
  Ready(HashOf(ps2, 1), true);
  Stream s;
  LoadImmediate(s, 0, vs);
  LoadImmediate(s, 1, ps);
  s.Command(pm4::kSetRegisters, {kColourMask, 0xF});
  Mode(s, 4);
  Draw(s, 0x04);   // triangle list: record 1
  Draw(s, 0x04);   // the same key again
  Draw(s, 0x08);   // rectangle list: no facing, record 2
  Mode(s, 6);
  Draw(s, 0x04);   // an EDRAM copy: none
  Mode(s, 0);
  Draw(s, 0x04);   // mode 0: none
  Mode(s, 5);
  Draw(s, 0x04);   // depth only, without the colour writes: record 3
  LoadImmediate(s, 1, ps2);
  Mode(s, 4);
  Draw(s, 0x01);   // points, another pixel shader: record 4
  Scan(s);
  EXPECT_EQ(PrewarmListSize(), 4u);
  Scan(s);  // a later scan of the same draws
  EXPECT_EQ(PrewarmListSize(), 4u);

  EXPECT_TRUE(PrewarmPass());
  ASSERT_EQ(Map().ensured.size(), 4u);
  const PipelineKey* keys = Map().ensured.data();
  EXPECT_EQ(keys[0].vsHash, HashOf(vs, 0));
  EXPECT_EQ(keys[0].psHash, HashOf(ps, 1));
  EXPECT_EQ(keys[0].mode >> 24 & 0xF, 0xFu);  // colour writes
  EXPECT_EQ(keys[0].flags & 2, 2u);            // facing
  EXPECT_EQ(keys[1].flags & 2, 0u);
  EXPECT_EQ(keys[2].mode >> 24 & 0xF, 0u);
  EXPECT_EQ(keys[2].flags & 2, 2u);
  EXPECT_EQ(keys[3].psHash, HashOf(ps2, 1));
  EXPECT_EQ(keys[3].flags & 2, 0u);
}

TEST_F(Lookahead, KeysThePipelineMapKnowsAndStreamsOfOtherThreadsMakeNoRecord) {
  const std::vector<uint32_t> vs = Program(11), ps = Program(12);
  Ready(HashOf(vs, 0), false);
  Ready(HashOf(ps, 1), true);
  Stream s;
  LoadImmediate(s, 0, vs);
  LoadImmediate(s, 1, ps);
  Mode(s, 4);
  Draw(s, 0x08);
  // A draw worker's context draws from a register copy: it has no stream ahead of it.
  std::vector<uint32_t> copy(0x8000);
  context.registerFile = copy.data();
  Scan(s);
  context.registerFile = nullptr;
  EXPECT_EQ(PrewarmListSize(), 0u);
  SetSwitch("MOVRA_NO_LOOKAHEAD", true);
  Scan(s);
  SetSwitch("MOVRA_NO_LOOKAHEAD", false);
  EXPECT_EQ(PrewarmListSize(), 0u);
  // The key once built: the map holds it, so no record.
  Scan(s);
  ASSERT_EQ(PrewarmListSize(), 1u);
  PrewarmPass();
  ASSERT_EQ(Map().ensured.size(), 1u);
  const PipelineKey built = Map().ensured[0];
  Map().made[0]->state.store(1);
  EXPECT_FALSE(PrewarmPass());
  EXPECT_EQ(PrewarmListSize(), 0u);
  Map().known[PipelineKeyText(built)] = Map().made[0];
  Stream other;
  LoadImmediate(other, 0, vs);
  LoadImmediate(other, 1, ps);
  Mode(other, 4);
  Draw(other, 0x04);  // a new key (facing); the built one is known
  Draw(other, 0x08);
  Scan(other);
  EXPECT_EQ(PrewarmListSize(), 1u);
}

TEST_F(Lookahead, PassesBuildReadyRecordsDropFailedOnesAndKeepPendingOnesInOrder) {
  const std::vector<uint32_t> vs = Program(21), ready = Program(22), failed = Program(23),
                              pending = Program(24);
  Ready(HashOf(vs, 0), false);
  Ready(HashOf(ready, 1), true);
  Ready(HashOf(failed, 1), true, 2);
  CompiledShader* slow = Ready(HashOf(pending, 1), true, 0);
  Stream s;
  LoadImmediate(s, 0, vs);
  Mode(s, 4);
  for (const auto* ps : {&pending, &failed, &ready}) {
    LoadImmediate(s, 1, *ps);
    Draw(s, 0x04);
  }
  PrewarmCounts& counts = PrewarmCounters();
  const uint32_t started = counts.started, finished = counts.finished;
  Scan(s);
  ASSERT_EQ(PrewarmListSize(), 3u);

  EXPECT_TRUE(PrewarmPass());
  EXPECT_EQ(PrewarmListSize(), 2u);  // the failed one dropped
  ASSERT_EQ(Map().ensured.size(), 1u);
  EXPECT_EQ(Map().ensured[0].psHash, HashOf(ready, 1));
  EXPECT_EQ(counts.started - started, 1u);
  EXPECT_EQ(counts.finished - finished, 1u);

  Map().made[0]->state.store(2);  // a failed build ends its record like a success
  slow->state.store(1);
  EXPECT_TRUE(PrewarmPass());
  EXPECT_EQ(PrewarmListSize(), 1u);
  ASSERT_EQ(Map().ensured.size(), 2u);
  EXPECT_EQ(Map().ensured[1].psHash, HashOf(pending, 1));
  Map().made[1]->state.store(1);
  EXPECT_FALSE(PrewarmPass());
  EXPECT_EQ(PrewarmListSize(), 0u);
  EXPECT_EQ(counts.started - started, 2u);
  EXPECT_EQ(counts.finished - finished, 3u);
}

TEST_F(Lookahead, ARecordCarriesTheWordsOfAShaderTheMapLacks) {
  // The thread's current vertex shader, unknown to the shader map: the record carries its
  // words, and the pass makes its record from them (here one that fails at once).
  const uint64_t vertexHash = 0x5A5A000000000031ull;
  context.vertexMicrocode = EndlessProgram();
  context.vertexHash = vertexHash;
  const std::vector<uint32_t> ps = Program(32);
  Ready(HashOf(ps, 1), true);
  Stream s;
  LoadImmediate(s, 1, ps);
  Mode(s, 4);
  Draw(s, 0x04);
  ASSERT_EQ(FindShader(vertexHash), nullptr);
  Scan(s);
  ASSERT_EQ(PrewarmListSize(), 1u);
  EXPECT_FALSE(PrewarmPass());
  CompiledShader* made = FindShader(vertexHash);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->microcode, EndlessProgram());
  EXPECT_EQ(PrewarmListSize(), 0u);  // dropped: its vertex shader failed
  EXPECT_TRUE(Map().ensured.empty());
}

TEST_F(Lookahead, APassResolvesShadersForAbout4msAndLeavesTheRestForTheNext) {
  const std::vector<uint32_t> vs = Program(41);
  Ready(HashOf(vs, 0), false);
  Stream s;
  LoadImmediate(s, 0, vs);
  Mode(s, 4);
  for (uint32_t k = 0; k < 3; ++k) {
    const std::vector<uint32_t> ps = Program(42 + k);
    Ready(HashOf(ps, 1), true);
    LoadImmediate(s, 1, ps);
    Draw(s, 0x04);
  }
  Scan(s);
  ASSERT_EQ(PrewarmListSize(), 3u);
  Map().ensureCostNs = 3'000'000;
  EXPECT_TRUE(PrewarmPass());  // 0 ms: the first; 3 ms: the second; 6 ms: the third waits
  EXPECT_EQ(Map().ensured.size(), 2u);
  EXPECT_TRUE(PrewarmPass());
  EXPECT_EQ(Map().ensured.size(), 3u);
  EXPECT_EQ(PrewarmListSize(), 3u);
}

TEST_F(Lookahead, WaitsOnSeveralThreadsBuildEachRecordOnce) {
  const std::vector<uint32_t> vs = Program(51);
  Ready(HashOf(vs, 0), false);
  Stream s;
  LoadImmediate(s, 0, vs);
  Mode(s, 4);
  constexpr uint32_t kRecords = 64;
  for (uint32_t k = 0; k < kRecords; ++k) {
    const std::vector<uint32_t> ps = Program(100 + k);
    Ready(HashOf(ps, 1), true);
    LoadImmediate(s, 1, ps);
    Draw(s, 0x04);
  }
  Scan(s);
  ASSERT_EQ(PrewarmListSize(), kRecords);
  Map().builtAtOnce = true;
  PrewarmCounts& counts = PrewarmCounters();
  const uint32_t started = counts.started, finished = counts.finished;
  auto wait = [] {
    while (PrewarmListSize() != 0) PrewarmPass();
  };
  std::thread other(wait);
  wait();
  other.join();
  EXPECT_EQ(Map().ensured.size(), kRecords);
  EXPECT_EQ(counts.started - started, kRecords);
  EXPECT_EQ(counts.finished - finished, kRecords);
}

}  // namespace
}  // namespace quab2gpu
