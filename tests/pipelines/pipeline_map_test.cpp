#include "pipelines/pipeline_map.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/config.h"
#include "pipelines/compiled_shader.h"
#include "pipelines/manifest.h"
#include "pipelines/pipeline_work.h"
#include "pipelines/shader_compilers.h"
#include "platform/clock.h"
#include "renderer/perf_report.h"
#include "support/child_process.h"

namespace {

using quab2gpu::CompiledShader;
using quab2gpu::EnsurePipeline;
using quab2gpu::PipelineEntry;
using quab2gpu::PipelineKey;
using quab2gpu::PipelineKeyText;

// What EnsurePipeline asked of its neighbours, in order; the queued jobs are kept, not run.
struct Neighbours {
  std::vector<std::string> calls;
  std::vector<std::function<void()>> jobs;
  uint32_t workerStarts = 0;
  uint64_t overrideHash = 0;  // HasShaderOverride is true for it
};

Neighbours& Seen() {
  static Neighbours seen;
  return seen;
}

quab2gpu::PipelineMapSteps RecordingSteps() {
  return quab2gpu::PipelineMapSteps{
      .hasShaderOverride = [](uint64_t hash) { return hash != 0 && hash == Seen().overrideHash; },
      .recordShader =
          [](bool isPixel, uint64_t hash, const std::vector<uint32_t>& microcode) {
            char text[80];
            std::snprintf(text, sizeof(text), "shader %d %llx, %zu words", isPixel ? 1 : 0,
                          static_cast<unsigned long long>(hash), microcode.size());
            Seen().calls.push_back(text);
          },
      .recordPipeline =
          [](const PipelineKey& key) { Seen().calls.push_back("record " + PipelineKeyText(key)); },
      .startPipelineWorkers = [] { ++Seen().workerStarts; },
      .beginBlockingJob =
          [](const std::string& label) { Seen().calls.push_back("begin " + label); },
      .queuePipelineJob =
          [](std::function<void()> job) {
            Seen().calls.push_back("queue");
            Seen().jobs.push_back(std::move(job));
          },
  };
}

// A ready shader with a compiled blob of its own.
struct TestShader {
  explicit TestShader(uint64_t hash, bool isPixel, size_t words = 3) {
    record.hash = hash;
    record.isPixel = isPixel;
    record.microcode.assign(words, 0x12345678u);
    record.blob.Attach(new quab2gpu::BytesBlob(isPixel ? "pixel bytes" : "vertex bytes"));
    record.state.store(1);
  }
  // References on the blob besides the record's own.
  ULONG OtherBlobReferences() {
    record.blob->AddRef();
    return record.blob->Release() - 1;
  }
  CompiledShader record;
};

class PipelineMap : public ::testing::Test {
 protected:
  void SetUp() override {
    Seen() = Neighbours{};
    quab2gpu::InstallPipelineMapSteps(RecordingSteps());
    inFlight_ = quab2gpu::PipelinesInFlight().load();
  }
  void TearDown() override {
    quab2gpu::RetireAllPipelines();
    Seen().jobs.clear();
    quab2gpu::InstallPipelineMapSteps(quab2gpu::SystemPipelineMapSteps());
    quab2gpu::PipelinesInFlight().store(inFlight_);
  }

  std::shared_ptr<PipelineEntry> Ensure(CompiledShader& vertex, CompiledShader& pixel,
                                        const PipelineKey& key) {
    std::lock_guard<std::mutex> lock(quab2gpu::ShaderLock());
    return EnsurePipeline(&vertex, &pixel, key);
  }

  TestShader vertex_{0x1122334455667788ull, false, 6};
  TestShader pixel_{0x99AABBCCDDEEFF00ull, true, 9};
  PipelineKey key_{
      0x1122334455667788ull, 0x99AABBCCDDEEFF00ull, 0x00010001, 0x76, 0x0F000000, 2, 0, 0};

 private:
  int32_t inFlight_ = 0;
};

TEST_F(PipelineMap, SecondCallReturnsTheFirstEntryAndRecordsOnce) {
  quab2gpu::PerfCounters& perf = quab2gpu::Perf();
  const uint32_t frameStarted = perf.framePipelinesStarted;
  const uint32_t windowStarted = perf.windowPipelinesStarted;
  const int32_t inFlight = quab2gpu::PipelinesInFlight().load();

  const std::shared_ptr<PipelineEntry> first = Ensure(vertex_.record, pixel_.record, key_);
  const std::shared_ptr<PipelineEntry> second = Ensure(vertex_.record, pixel_.record, key_);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_NE(first, quab2gpu::FailedPipelineEntry());
  const std::vector<std::string> expected = {
      "shader 0 1122334455667788, 6 words",
      "shader 1 99aabbccddeeff00, 9 words",
      "record " + PipelineKeyText(key_),
      "begin pipeline 11223344/99aabbcc",
      "queue",
  };
  EXPECT_EQ(Seen().calls, expected);
  EXPECT_LE(Seen().workerStarts, 1u);  // once per process, perhaps by an earlier case

  EXPECT_EQ(first->state.load(), 0);
  EXPECT_FALSE(first->started.load());
  EXPECT_EQ(first->pipeline.Get(), nullptr);
  EXPECT_TRUE(static_cast<bool>(first->build));
  EXPECT_EQ(quab2gpu::PipelinesInFlight().load(), inFlight + 1);
  EXPECT_EQ(perf.framePipelinesStarted, frameStarted + 1);
  EXPECT_EQ(perf.windowPipelinesStarted, windowStarted + 1);
  EXPECT_EQ(quab2gpu::PipelineMapSize(), 1u);
  EXPECT_TRUE(quab2gpu::KnownPipeline(key_));
}

TEST_F(PipelineMap, KeysDifferingInAnyFieldGetTheirOwnEntries) {
  const std::shared_ptr<PipelineEntry> base = Ensure(vertex_.record, pixel_.record, key_);
  PipelineKey offset = key_;
  offset.polyOffsetScale = 0x3F800000;
  PipelineKey blend = key_;
  blend.blendControl = 0x00010002;
  EXPECT_NE(Ensure(vertex_.record, pixel_.record, offset), base);
  EXPECT_NE(Ensure(vertex_.record, pixel_.record, blend), base);
  EXPECT_EQ(quab2gpu::PipelineMapSize(), 3u);
  EXPECT_LE(Seen().workerStarts, 1u);
}

TEST_F(PipelineMap, TheBuildHoldsBothBlobs) {
  const ULONG vertexBefore = vertex_.OtherBlobReferences();
  const ULONG pixelBefore = pixel_.OtherBlobReferences();
  std::shared_ptr<PipelineEntry> entry = Ensure(vertex_.record, pixel_.record, key_);
  EXPECT_EQ(vertex_.OtherBlobReferences(), vertexBefore + 1);
  EXPECT_EQ(pixel_.OtherBlobReferences(), pixelBefore + 1);
  // Dropping the build releases them.
  entry->build = nullptr;
  EXPECT_EQ(vertex_.OtherBlobReferences(), vertexBefore);
  EXPECT_EQ(pixel_.OtherBlobReferences(), pixelBefore);
}

TEST_F(PipelineMap, AVariantUsesItsBasesBlob) {
  TestShader variant(0x5555, true);
  variant.record.blob.Reset();
  variant.record.canonicalBase = &pixel_.record;
  const ULONG before = pixel_.OtherBlobReferences();
  Ensure(vertex_.record, variant.record, {vertex_.record.hash, 0x5555, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(pixel_.OtherBlobReferences(), before + 1);
}

TEST_F(PipelineMap, OverrideAliasesStayOutOfTheManifest) {
  Seen().overrideHash = key_.psHash;
  const std::shared_ptr<PipelineEntry> entry = Ensure(vertex_.record, pixel_.record, key_);
  EXPECT_EQ(entry->state.load(), 0);
  const std::vector<std::string> expected = {"begin pipeline 11223344/99aabbcc", "queue"};
  EXPECT_EQ(Seen().calls, expected);
}

TEST_F(PipelineMap, MotionKeyWaitsForReadyVariants) {
  PipelineKey motion = key_;
  motion.flags |= quab2gpu::kPipelineFlagMotion;
  const std::shared_ptr<PipelineEntry> failed = quab2gpu::FailedPipelineEntry();

  // Base shaders: no variants to build with.
  EXPECT_EQ(Ensure(vertex_.record, pixel_.record, motion), failed);
  TestShader vertexVariant(0x0101, false);
  TestShader pixelVariant(0x0202, true);
  vertexVariant.record.isMotionVariant = true;
  pixelVariant.record.isMotionVariant = true;
  // One variant still compiling.
  pixelVariant.record.state.store(0);
  EXPECT_EQ(Ensure(vertexVariant.record, pixelVariant.record, motion), failed);
  EXPECT_EQ(Ensure(vertexVariant.record, pixel_.record, motion), failed);
  EXPECT_EQ(quab2gpu::PipelineMapSize(), 0u);
  EXPECT_FALSE(quab2gpu::KnownPipeline(motion));
  EXPECT_TRUE(Seen().calls.empty());

  // Both ready: a real entry under the same key, never in the manifest.
  pixelVariant.record.state.store(1);
  const std::shared_ptr<PipelineEntry> entry =
      Ensure(vertexVariant.record, pixelVariant.record, motion);
  EXPECT_NE(entry, failed);
  EXPECT_EQ(entry->state.load(), 0);
  EXPECT_EQ(Ensure(vertexVariant.record, pixelVariant.record, motion), entry);
  const std::vector<std::string> expected = {"begin pipeline 11223344/99aabbcc", "queue"};
  EXPECT_EQ(Seen().calls, expected);
  EXPECT_TRUE(quab2gpu::KnownPipeline(motion));
  EXPECT_FALSE(quab2gpu::KnownPipeline(key_));
}

TEST_F(PipelineMap, FailedEntryIsOneAndFinal) {
  const std::shared_ptr<PipelineEntry> failed = quab2gpu::FailedPipelineEntry();
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed, quab2gpu::FailedPipelineEntry());
  EXPECT_EQ(failed->state.load(), 2);
  EXPECT_TRUE(failed->started.load());
  EXPECT_EQ(failed->pipeline.Get(), nullptr);
  EXPECT_FALSE(static_cast<bool>(failed->build));
}

TEST_F(PipelineMap, RetiredEntriesOutliveTheirMap) {
  const std::weak_ptr<PipelineEntry> retired = Ensure(vertex_.record, pixel_.record, key_);
  quab2gpu::RetireAllPipelines();
  Seen().jobs.clear();
  EXPECT_FALSE(retired.expired());
  EXPECT_EQ(quab2gpu::PipelineMapSize(), 0u);
  EXPECT_FALSE(quab2gpu::KnownPipeline(key_));
  {
    std::lock_guard<std::mutex> lock(quab2gpu::ShaderLock());
    EXPECT_EQ(quab2gpu::FindPipelineEntry(key_), nullptr);
  }
  // The key is made again, for the new sample count.
  const std::shared_ptr<PipelineEntry> fresh = Ensure(vertex_.record, pixel_.record, key_);
  EXPECT_NE(fresh, retired.lock());
  EXPECT_EQ(Seen().calls.size(), 10u);  // the second entry records and queues as a new one
}

// The process's manifest and its writer, in a cache folder of the case's own; the build side
// stays recorded, not run.
TEST_F(PipelineMap, ManifestGetsEachKeyOnce) {
  const std::filesystem::path cache =
      std::filesystem::temp_directory_path() /
      ("movra-pipeline-map-" + std::to_string(movratest::CurrentProcessId()));
  std::filesystem::create_directories(cache / "shadercache");
  const std::filesystem::path oldCache = quab2gpu::GetConfig().cacheDir;
  quab2gpu::GetConfig().cacheDir = cache;
  quab2gpu::PipelineMapSteps steps = quab2gpu::SystemPipelineMapSteps();
  const quab2gpu::PipelineMapSteps recording = RecordingSteps();
  steps.startPipelineWorkers = recording.startPipelineWorkers;
  steps.beginBlockingJob = recording.beginBlockingJob;
  steps.queuePipelineJob = recording.queuePipelineJob;
  quab2gpu::InstallPipelineMapSteps(steps);

  // Hashes no other case records, as the manifest is the process's.
  TestShader vertex(0x7E57000000000001ull, false, 6);
  TestShader pixel(0x7E57000000000002ull, true, 3);
  const PipelineKey key{
      vertex.record.hash, pixel.record.hash, 0x00010001, 0x76, 0x0F000000, 2, 0, 0};
  PipelineKey motion = key;
  motion.flags |= quab2gpu::kPipelineFlagMotion;
  vertex.record.isMotionVariant = true;  // for the motion key only: plain keys take any shader
  pixel.record.isMotionVariant = true;
  const std::shared_ptr<PipelineEntry> entry = Ensure(vertex.record, pixel.record, key);
  EXPECT_EQ(Ensure(vertex.record, pixel.record, key), entry);
  Ensure(vertex.record, pixel.record, motion);
  // A map emptied at a sample-count change makes the key again; the manifest has it already.
  quab2gpu::RetireAllPipelines();
  EXPECT_NE(Ensure(vertex.record, pixel.record, key), entry);

  const bool drained = quab2gpu::WaitManifestDrained(quab2gpu::NowNs() + 30'000'000'000);
  std::ifstream file(cache / "pipelines.manifest", std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  file.close();
  const bool vertexFile =
      std::filesystem::exists(quab2gpu::ShaderMicrocodePath(false, vertex.record.hash));
  const bool pixelFile =
      std::filesystem::exists(quab2gpu::ShaderMicrocodePath(true, pixel.record.hash));
  quab2gpu::GetConfig().cacheDir = oldCache;
  std::error_code ignored;
  std::filesystem::remove_all(cache, ignored);

  ASSERT_TRUE(drained);
  EXPECT_EQ(text, PipelineKeyText(key) + "\r\n");
  EXPECT_TRUE(vertexFile);
  EXPECT_TRUE(pixelFile);
  quab2gpu::Manifest& manifest = quab2gpu::ProcessManifest();
  std::lock_guard<std::mutex> hold(manifest.lock);
  EXPECT_EQ(manifest.knownPipelines.count(key), 1u);
  EXPECT_EQ(manifest.knownPipelines.count(motion), 0u);
}

}  // namespace
