#include "pipelines/pipeline_map.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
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
#include "pipelines/work_status.h"
#include "platform/clock.h"
#include "presenter/device.h"
#include "renderer/perf_report.h"
#include "renderer/renderer.h"
#include "renderer/root_signatures.h"
#include "support/child_process.h"

namespace {

using quab2gpu::CompiledShader;
using quab2gpu::EnsurePipeline;
using quab2gpu::PipelineEntry;
using quab2gpu::PipelineKey;
using quab2gpu::PipelineKeyText;

// What EnsurePipeline asked of its neighbours, in order; the queued jobs are kept, not run.
struct Neighbours {
  // Order matters: tests compare the whole list, so a step that moves or is called twice fails
  // them.
  std::vector<std::string> calls;
  std::vector<std::function<void()>> jobs;
  // Counted apart from calls because the workers start at most once per process. In the list, the
  // expected order would depend on which test ran first.
  uint32_t workerStarts = 0;
  // With 0, the default, no shader has an override, as the step rejects a zero hash before
  // comparing.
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
            // The longest text, with 16 hex digits and a 20-digit word count, takes 53 characters,
            // so 80 leaves room.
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
            // Kept so that a test can run the job itself. Whatever the job holds stays alive until
            // the list is cleared.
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
    // Attach takes over the reference that new created. A plain assignment would add a second one
    // that nobody releases.
    record.blob.Attach(new quab2gpu::BytesBlob(isPixel ? "pixel bytes" : "vertex bytes"));
    record.state.store(1);
  }
  // References on the blob besides the record's own.
  ULONG OtherBlobReferences() {
    // Release returns the count that remains, so the AddRef before it makes this a harmless way to
    // read it. With the record and one build holding the blob, the count goes 2, 3, 2 and the
    // result is 1. The record must have a blob.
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
    // Most tests never run their jobs, so the in-flight count would stay raised; TearDown puts
    // this value back.
    inFlight_ = quab2gpu::PipelinesInFlight().load();
  }
  void TearDown() override {
    // The map is emptied first, so the next test starts with no known keys and its map sizes count
    // only its own entries.
    quab2gpu::RetireAllPipelines();
    Seen().jobs.clear();
    quab2gpu::InstallPipelineMapSteps(quab2gpu::SystemPipelineMapSteps());
    quab2gpu::PipelinesInFlight().store(inFlight_);
  }

  // EnsurePipeline is called with the shader lock held, and this wrapper takes it. A test must not
  // hold the lock itself when calling, because std::mutex is not recursive.
  std::shared_ptr<PipelineEntry> Ensure(CompiledShader& vertex, CompiledShader& pixel,
                                        const PipelineKey& key) {
    std::lock_guard<std::mutex> lock(quab2gpu::ShaderLock());
    return EnsurePipeline(&vertex, &pixel, key);
  }

  TestShader vertex_{0x1122334455667788ull, false, 6};
  TestShader pixel_{0x99AABBCCDDEEFF00ull, true, 9};
  // The first two fields repeat the hashes of vertex_ and pixel_. The rest are the blend word,
  // depth control, mode, flags, and the polygon offset's scale and offset.
  PipelineKey key_{
      0x1122334455667788ull, 0x99AABBCCDDEEFF00ull, 0x00010001, 0x76, 0x0F000000, 2, 0, 0};

 private:
  int32_t inFlight_ = 0;
};

TEST_F(PipelineMap, SecondCallReturnsTheFirstEntryAndRecordsOnce) {
  quab2gpu::PerfCounters& perf = quab2gpu::Perf();
  // The counters run on through the process, so the test compares differences, never totals.
  const uint32_t frameStarted = perf.framePipelinesStarted;
  const uint32_t windowStarted = perf.windowPipelinesStarted;
  const int32_t inFlight = quab2gpu::PipelinesInFlight().load();

  const std::shared_ptr<PipelineEntry> first = Ensure(vertex_.record, pixel_.record, key_);
  const std::shared_ptr<PipelineEntry> second = Ensure(vertex_.record, pixel_.record, key_);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_NE(first, quab2gpu::FailedPipelineEntry());
  // Both shaders are recorded before the pipeline that names them, and the job is announced before
  // it is queued. The label shows the upper 32 bits of each hash: 0x1122334455667788 gives
  // 11223344. The second call adds nothing.
  const std::vector<std::string> expected = {
      "shader 0 1122334455667788, 6 words",
      "shader 1 99aabbccddeeff00, 9 words",
      "record " + PipelineKeyText(key_),
      "begin pipeline 11223344/99aabbcc",
      "queue",
  };
  EXPECT_EQ(Seen().calls, expected);
  EXPECT_LE(Seen().workerStarts, 1u);  // once per process, perhaps by an earlier case

  // The job was only kept, so the entry must still be untouched: state 0, not started, no
  // pipeline, but with a build ready to run.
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

// Changes one field at a time with the shaders left alone. If the hasher or the comparison missed
// a field, two different states would share one pipeline.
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

// The build needs the bytecode later, perhaps after the shader record has let go of it, so it
// takes one reference on each blob.
TEST_F(PipelineMap, TheBuildHoldsBothBlobs) {
  const ULONG vertexBefore = vertex_.OtherBlobReferences();
  const ULONG pixelBefore = pixel_.OtherBlobReferences();
  std::shared_ptr<PipelineEntry> entry = Ensure(vertex_.record, pixel_.record, key_);
  EXPECT_EQ(vertex_.OtherBlobReferences(), vertexBefore + 1);
  EXPECT_EQ(pixel_.OtherBlobReferences(), pixelBefore + 1);
  // Dropping the build releases them.
  entry->build = nullptr;
  // The kept job is still in Seen().jobs here, so the counts falling back also shows that the job
  // holds no blob references of its own.
  EXPECT_EQ(vertex_.OtherBlobReferences(), vertexBefore);
  EXPECT_EQ(pixel_.OtherBlobReferences(), pixelBefore);
}

// The variant has no blob, and its canonicalBase leads to the one that gets built. The returned
// entry can be dropped, because the map keeps it and with it the reference counted below.
TEST_F(PipelineMap, AVariantUsesItsBasesBlob) {
  TestShader variant(0x5555, true);
  variant.record.blob.Reset();
  variant.record.canonicalBase = &pixel_.record;
  const ULONG before = pixel_.OtherBlobReferences();
  Ensure(vertex_.record, variant.record, {vertex_.record.hash, 0x5555, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(pixel_.OtherBlobReferences(), before + 1);
}

// An override on the pixel shader alone is enough to keep both shaders and the pipeline from being
// recorded. The build is still announced and queued as usual.
TEST_F(PipelineMap, OverrideAliasesStayOutOfTheManifest) {
  Seen().overrideHash = key_.psHash;
  const std::shared_ptr<PipelineEntry> entry = Ensure(vertex_.record, pixel_.record, key_);
  EXPECT_EQ(entry->state.load(), 0);
  const std::vector<std::string> expected = {"begin pipeline 11223344/99aabbcc", "queue"};
  EXPECT_EQ(Seen().calls, expected);
}

// Until both shaders are motion variants and ready, the shared failed entry comes back and the map
// stays empty. Storing that answer under the key would block the pipeline for good, while this way
// a later call succeeds.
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
  // The other half of the rule: a ready vertex variant doesn't make up for a base pixel shader.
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
  // Two calls made one entry and one job, with no record line for shaders or pipeline. The label
  // comes from the key, not from the variants' own hashes.
  const std::vector<std::string> expected = {"begin pipeline 11223344/99aabbcc", "queue"};
  EXPECT_EQ(Seen().calls, expected);
  EXPECT_TRUE(quab2gpu::KnownPipeline(motion));
  EXPECT_FALSE(quab2gpu::KnownPipeline(key_));
}

// One shared instance stands for every refusal, so callers can compare pointers. It is already
// started and has no build, so nothing will try to build it.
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
  // A weak pointer, so that the test itself doesn't keep the entry alive.
  const std::weak_ptr<PipelineEntry> retired = Ensure(vertex_.record, pixel_.record, key_);
  quab2gpu::RetireAllPipelines();
  // The kept job may hold the entry too. With the jobs gone, an entry that has not expired must be
  // held by the retirement itself.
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
  // Five calls for each of the two entries. The map asks for recording again after a retirement;
  // dropping the duplicate is left to the manifest.
  EXPECT_EQ(Seen().calls.size(), 10u);  // the second entry records and queues as a new one
}

// The process's manifest and its writer, in a cache folder of the case's own; the build side
// stays recorded, not run.
TEST_F(PipelineMap, ManifestGetsEachKeyOnce) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // folder.
  const std::filesystem::path cache =
      std::filesystem::temp_directory_path() /
      ("movra-pipeline-map-" + std::to_string(movratest::CurrentProcessId()));
  std::filesystem::create_directories(cache / "shadercache");
  const std::filesystem::path oldCache = quab2gpu::GetConfig().cacheDir;
  quab2gpu::GetConfig().cacheDir = cache;
  // Starts from the system steps so that overrides and recording are real, then swaps in the three
  // build steps, which keeps worker threads and compiles out of the test.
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

  // The manifest is written in the background, so reading must wait for the writer. The deadline
  // is 30 s from now, in nanoseconds.
  const bool drained = quab2gpu::WaitManifestDrained(quab2gpu::NowNs() + 30'000'000'000);
  // Opened as binary, since text mode on Windows would turn the expected CR LF into a lone LF.
  std::ifstream file(cache / "pipelines.manifest", std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  // Windows refuses to delete a file that is open, so it is closed before the folder is removed.
  file.close();
  const bool vertexFile =
      std::filesystem::exists(quab2gpu::ShaderMicrocodePath(false, vertex.record.hash));
  const bool pixelFile =
      std::filesystem::exists(quab2gpu::ShaderMicrocodePath(true, pixel.record.hash));
  // The cache folder is restored and removed before the first assertion, because a failing ASSERT
  // returns at once and would leave later tests pointed at this folder.
  quab2gpu::GetConfig().cacheDir = oldCache;
  std::error_code ignored;
  std::filesystem::remove_all(cache, ignored);

  ASSERT_TRUE(drained);
  // Three entries were made, two for the plain key and one for the motion key, yet the file holds
  // a single line.
  EXPECT_EQ(text, PipelineKeyText(key) + "\r\n");
  EXPECT_TRUE(vertexFile);
  EXPECT_TRUE(pixelFile);
  quab2gpu::Manifest& manifest = quab2gpu::ProcessManifest();
  std::lock_guard<std::mutex> hold(manifest.lock);
  EXPECT_EQ(manifest.knownPipelines.count(key), 1u);
  EXPECT_EQ(manifest.knownPipelines.count(motion), 0u);
}

// Wine's device builds what EnsurePipeline describes: small shader-model 5.0 shaders on the
// draws' root signature, the build run where the queue would run it.
class PipelineMapOnDevice : public PipelineMap {
 protected:
  void SetUp() override {
    // Goes first, because it installs the recording steps; the mix for the device tests is
    // installed at the end and would otherwise be overwritten.
    PipelineMap::SetUp();
    ASSERT_HRESULT_SUCCEEDED(
        Compile("float4 main() : SV_Position { return float4(0.0, 0.0, "
                "0.5, 1.0); }",
                "vs_5_0", vertex_.record.blob));
    ASSERT_HRESULT_SUCCEEDED(
        Compile("float4 main() : SV_Target { return float4(1.0, 0.5, 0.25, 1.0); }", "ps_5_0",
                pixel_.record.blob));
    quab2gpu::RootSignatureLayout layout;
    quab2gpu::BuildDrawRootSignature(layout, false, false);
    Microsoft::WRL::ComPtr<ID3DBlob> serialized;
    Microsoft::WRL::ComPtr<ID3DBlob> error;
    ASSERT_HRESULT_SUCCEEDED(D3D12SerializeRootSignature(&layout.desc, D3D_ROOT_SIGNATURE_VERSION_1,
                                                         &serialized, &error));
    quab2gpu::RendererObjects& renderer = quab2gpu::RendererState();
    ASSERT_HRESULT_SUCCEEDED(quab2gpu::GetDevice()->CreateRootSignature(
        0, serialized->GetBufferPointer(), serialized->GetBufferSize(),
        IID_PPV_ARGS(&renderer.rootSignature)));
    // The two test shaders bind no resources, so one signature serves both the normal and the
    // motion pipelines.
    renderer.motionRootSignature = renderer.rootSignature;
    renderer.device = quab2gpu::GetDevice();
    // Unlike the base fixture, beginBlockingJob stays the system's, so the test can follow the
    // real active count and label while the queued jobs are still kept.
    quab2gpu::PipelineMapSteps steps = quab2gpu::SystemPipelineMapSteps();
    const quab2gpu::PipelineMapSteps recording = RecordingSteps();
    steps.recordShader = recording.recordShader;
    steps.recordPipeline = recording.recordPipeline;
    steps.startPipelineWorkers = recording.startPipelineWorkers;
    steps.queuePipelineJob = recording.queuePipelineJob;
    quab2gpu::InstallPipelineMapSteps(steps);
  }
  void TearDown() override {
    quab2gpu::RendererObjects& renderer = quab2gpu::RendererState();
    // The renderer state is shared by the process, so the device and signatures set above must not
    // reach the next test.
    renderer.device = nullptr;
    renderer.rootSignature.Reset();
    renderer.motionRootSignature.Reset();
    PipelineMap::TearDown();
  }
  static HRESULT Compile(const char* text, const char* profile,
                         Microsoft::WRL::ComPtr<ID3DBlob>& blob) {
    Microsoft::WRL::ComPtr<ID3DBlob> errors;
    // Replaces any blob already held, here the placeholder bytes from TestShader. Compiler
    // messages are dropped; only the result code is returned.
    return quab2gpu::CallD3DCompile(text, std::strlen(text), "test.hlsl", nullptr, nullptr, "main",
                                    profile, 0, 0, blob.ReleaseAndGetAddressOf(), &errors);
  }
};

TEST_F(PipelineMapOnDevice, DescribedKeysBuild) {
  vertex_.record.isMotionVariant = true;  // the motion key's; plain keys take any shader
  pixel_.record.isMotionVariant = true;
  // Bits 8 to 19 and 20 to 31 hold two sets of four three-bit fields, 3, 1, 2, 7 and 5, 3, 4, 6.
  // The sets differ in every position, so the two faces get different stencil states.
  constexpr uint32_t kStencil = 1u | (1u << 7) | (3u << 8) | (1u << 11) | (2u << 14) | (7u << 17) |
                                (5u << 20) | (3u << 23) | (4u << 26) | (6u << 29);
  const struct {
    const char* name;
    uint32_t blend;
    uint32_t depth;
    uint32_t mode;
    uint32_t flags;
    uint32_t scale;
    uint32_t offset;
  } cases[] = {
      {"opaque, depth tested", 0x00010001, 0x76, 0x0F000000, 2, 0, 0},
      {"blended, stencil on both faces, culled", 0x00070006, 0x36 | kStencil, 0x2FFFFF00, 2, 0, 0},
      {"depth bias and slope, strip cut, no depth clip", 0x00010001, 0x16, 0x0F000000,
       2 | 4 | (1u << 8), 0x40000000, 0x34000000},
      {"alpha to mask, clockwise", 0x00010001, 0x76, 0x4F000000, 3, 0, 0},
      {"motion variant, opaque", 0x00010001, 0x76, 0x0F000000, 2 | quab2gpu::kPipelineFlagMotion, 0,
       0},
      {"motion variant, blended", 0x00070006, 0x76, 0x0F000000, 2 | quab2gpu::kPipelineFlagMotion,
       0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The shaders stay the same throughout, so the state fields alone must differ between cases. A
    // repeated row would find the earlier entry and queue no new job.
    const PipelineKey key{vertex_.record.hash,
                          pixel_.record.hash,
                          c.blend,
                          c.depth,
                          c.mode,
                          c.flags,
                          c.scale,
                          c.offset};
    quab2gpu::WorkStatus& status = quab2gpu::ProcessWorkStatus();
    const int32_t active = status.active.load();
    const int32_t inFlight = quab2gpu::PipelinesInFlight().load();
    const std::shared_ptr<PipelineEntry> entry = Ensure(vertex_.record, pixel_.record, key);
    // The job counts as active from the moment it is announced, before anything runs.
    EXPECT_EQ(status.active.load(), active + 1);
    {
      std::lock_guard<std::mutex> hold(status.lock);
      EXPECT_EQ(status.label, "pipeline 11223344/99aabbcc");
    }
    ASSERT_FALSE(Seen().jobs.empty());
    // Copied out of the list, because it is run twice, on this thread, where a worker would run it
    // once.
    const std::function<void()> job = Seen().jobs.back();
    job();
    EXPECT_EQ(entry->state.load(), 1);
    EXPECT_TRUE(entry->started.load());
    EXPECT_NE(entry->pipeline.Get(), nullptr);
    job();  // a second run of the queued job builds nothing
    // Read after both runs: a second run that finished the job again would take the counts below
    // where they started.
    EXPECT_EQ(status.active.load(), active);
    EXPECT_EQ(quab2gpu::PipelinesInFlight().load(), inFlight);
  }
}

}  // namespace
