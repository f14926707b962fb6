/*
 * Checks how graphics pipelines are named, queued, built, stored and refused, by comparing
 * results, counters and log lines. A description and its key give a library name; a build loads
 * the pipeline by that name, or asks the driver for it and stores the result. Memory libraries, a
 * device that intercepts pipeline creation and a clock moved by hand let the tests bring about
 * hits, failures and slow builds on demand. The log, the work status, the build counters and the
 * worker limit belong to the whole process, so tests compare them with values taken beforehand,
 * and the worker limit is put back after use. Cases that need their own environment or cache
 * folder run in a child process, whose printed output the parent compares.
 */
#include "pipelines/pipeline_builds.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <wrl/client.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/config.h"
#include "common/log.h"
#include "d3d12/d3d12_extra.h"
#include "pipelines/manifest.h"
#include "pipelines/pipeline_files.h"
#include "pipelines/pipeline_work.h"
#include "pipelines/shader_compilers.h"
#include "pipelines/work_status.h"
#include "presenter/device.h"
#include "renderer/renderer.h"
#include "renderer/root_signatures.h"
#include "support/child_process.h"
#include "support/fake_clock.h"
#include "support/forwarding_device.h"
#include "support/log_text.h"
#include "support/memory_pipeline_library.h"
#include "support/scoped_switch.h"

namespace {

using Microsoft::WRL::ComPtr;
using movratest::MakeMemoryPipelineLibrary;
using movratest::MakeMemoryPipelineState;
using movratest::MemoryPipelineLibrary;
using quab2gpu::PipelineBuildState;
using quab2gpu::PipelineEntry;
using quab2gpu::PipelineKey;
using quab2gpu::PipelineLibraryName;
using quab2gpu::PipelineLibraryState;

// Multiplier of the 64-bit FNV-1a step, (hash ^ byte) * prime modulo 2^64. The shaders-only test
// works out its expected digests from it, so it has to match the factor used by the naming code.
constexpr uint64_t kFnvPrime = 0x100000001b3ull;
// Applied to the finished vertex part only; the pixel part is joined to it by exclusive or,
// unscaled. The products wrap at 64 bits, and the expected digests rely on that.
constexpr uint64_t kGolden = 0x9e3779b97f4a7c15ull;

// Waits for `done` without a sleep; gives up (and fails the caller's check) after a minute,
// long after any correct run, so that a fault shows as a failure, not a hang.
template <typename Done>
bool WaitFor(Done done) {
  // The steady clock does not follow changes of the system time, so such a change neither shortens
  // nor stretches the minute.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The condition is tested before the deadline, so one that already holds succeeds at once,
  // without a yield.
  while (!done()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::yield();
  }
  return true;
}

// Looks only at the newest 2000 log lines. Lines from earlier tests are still among them, so
// callers take a count first and judge what was added, or look at the last line alone.
std::vector<std::string> Messages(const std::string& prefix) {
  return movratest::MessagesWithPrefix(quab2gpu::RecentLogLines(2000), prefix);
}

// ---------------------------------------------------------------------------------------------
// Worker count

TEST(PipelineWorkerCount, ThreeQuartersOfTheHardwareThreadsFromTwoToTwelve) {
  // Three quarters, rounded down, then held between 2 and 12: 5 threads give 3.75 and so 3, 17
  // give 12.75 and so 12. A thread count of 0 still gives 2 workers, and the largest 32-bit value
  // must end at the upper bound too.
  const struct {
    uint32_t hardwareThreads;
    uint32_t workers;
  } cases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 2}, {4, 3}, {5, 3}, {8, 6},
               {12, 9}, {16, 12}, {17, 12}, {18, 12}, {64, 12}, {0xFFFFFFFFu, 12}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hardwareThreads);
    EXPECT_EQ(quab2gpu::PipelineWorkerCount(c.hardwareThreads), c.workers);
  }
}

// ---------------------------------------------------------------------------------------------
// Library names

const uint8_t kVertexBytes[] = {0x44, 0x58, 0x42, 0x43, 0x01, 0x02, 0x03};
const uint8_t kPixelBytes[] = {0x44, 0x58, 0x42, 0x43, 0x09, 0x08};

// A full description over memory first filled with `fill`, so that every padding byte holds it.
void FillDescription(PipelineBuildState& build, unsigned char fill) {
  // Has to come first: the assignments below then overwrite the named fields, and padding between
  // them is where the fill value can survive.
  std::memset(static_cast<void*>(&build.desc), fill, sizeof build.desc);
  D3D12_GRAPHICS_PIPELINE_STATE_DESC& d = build.desc;
  d.pRootSignature = nullptr;
  d.VS = {kVertexBytes, sizeof kVertexBytes};
  d.PS = {kPixelBytes, sizeof kPixelBytes};
  d.DS = {};
  d.HS = {};
  d.GS = {};
  d.StreamOutput = {};
  d.BlendState.AlphaToCoverageEnable = FALSE;
  d.BlendState.IndependentBlendEnable = FALSE;
  // Set member by member, because RenderTargetWriteMask is one byte in a struct of 4-byte members:
  // the three bytes behind it are padding and keep the fill value. All eight targets are set, so
  // no field depends on `fill`.
  for (D3D12_RENDER_TARGET_BLEND_DESC& target : d.BlendState.RenderTarget) {
    target.BlendEnable = FALSE;
    target.LogicOpEnable = FALSE;
    target.SrcBlend = D3D12_BLEND_ONE;
    target.DestBlend = D3D12_BLEND_ZERO;
    target.BlendOp = D3D12_BLEND_OP_ADD;
    target.SrcBlendAlpha = D3D12_BLEND_ONE;
    target.DestBlendAlpha = D3D12_BLEND_ZERO;
    target.BlendOpAlpha = D3D12_BLEND_OP_ADD;
    target.LogicOp = D3D12_LOGIC_OP_CLEAR;
    target.RenderTargetWriteMask = 0;
  }
  d.BlendState.RenderTarget[0].RenderTargetWriteMask = D3D12_COLOR_WRITE_ENABLE_ALL;
  d.SampleMask = 0xFFFFFFFFu;
  d.RasterizerState = {D3D12_FILL_MODE_SOLID, D3D12_CULL_MODE_NONE, FALSE, 0, 0.0f, 0.0f,
                       TRUE, FALSE, FALSE, 0, D3D12_CONSERVATIVE_RASTERIZATION_MODE_OFF};
  // The two one-byte stencil masks are followed by a 4-byte aligned struct, which leaves two more
  // padding bytes that hold the fill value.
  D3D12_DEPTH_STENCIL_DESC& ds = d.DepthStencilState;
  ds.DepthEnable = TRUE;
  ds.DepthWriteMask = D3D12_DEPTH_WRITE_MASK_ALL;
  ds.DepthFunc = D3D12_COMPARISON_FUNC_LESS_EQUAL;
  ds.StencilEnable = TRUE;
  ds.StencilReadMask = 0xF0;
  ds.StencilWriteMask = 0x0F;
  ds.FrontFace = {D3D12_STENCIL_OP_KEEP, D3D12_STENCIL_OP_ZERO, D3D12_STENCIL_OP_REPLACE,
                  D3D12_COMPARISON_FUNC_ALWAYS};
  ds.BackFace = ds.FrontFace;
  d.InputLayout = {nullptr, 0};
  d.IBStripCutValue = D3D12_INDEX_BUFFER_STRIP_CUT_VALUE_DISABLED;
  d.PrimitiveTopologyType = D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE;
  d.NumRenderTargets = 1;
  for (DXGI_FORMAT& format : d.RTVFormats) format = DXGI_FORMAT_UNKNOWN;
  d.RTVFormats[0] = DXGI_FORMAT_R16G16B16A16_FLOAT;
  d.DSVFormat = DXGI_FORMAT_D32_FLOAT_S8X24_UINT;
  d.SampleDesc = {1, 0};
  d.NodeMask = 0;
  d.CachedPSO = {};
  d.Flags = D3D12_PIPELINE_STATE_FLAG_NONE;
  // The first six words are the ones the library name spells out, in this order. Their digits
  // differ from word to word, so swapped or cut words would show in the name test.
  build.key = PipelineKey{0x1122334455667788ull, 0x99aabbccddeeff00ull, 0x00010001u, 0x00700076u,
                          0x0F00FFFFu, 0x105u, 0, 0};
}

// Cuts each wide character down to a char, which keeps the text intact only for ASCII. That is
// enough for the hex digits and underscores compared here.
std::string Narrow(const std::wstring& wide) { return std::string(wide.begin(), wide.end()); }

// Two 64-bit words take 16 hex digits each and four 32-bit words take 8 each, every one followed
// by an underscore: 2 * 17 + 4 * 9 = 70. The 16 digits of the digest bring it to 86. Small values
// are padded with zeros, so 0x105 appears as 00000105.
TEST(PipelineLibraryName, ShowsTheKeyWordsAndADigestIn86Characters) {
  PipelineBuildState build;
  FillDescription(build, 0);
  const std::string name = Narrow(PipelineLibraryName(build));
  ASSERT_EQ(name.size(), 86u);
  EXPECT_EQ(name.substr(0, 70),
            "1122334455667788_99aabbccddeeff00_00010001_00700076_0f00ffff_00000105_");
}

// The three descriptions agree in their fields and differ only in what the fill left between them.
// Hashing whole structs instead of fields would give one pipeline several names, and a stored
// pipeline would then not be found again.
TEST(PipelineLibraryName, PaddingBytesDoNotReachTheName) {
  PipelineBuildState zeroed;
  PipelineBuildState garbage;
  PipelineBuildState other;
  FillDescription(zeroed, 0x00);
  FillDescription(garbage, 0xA5);
  FillDescription(other, 0x3C);
  EXPECT_EQ(PipelineLibraryName(zeroed), PipelineLibraryName(garbage));
  EXPECT_EQ(PipelineLibraryName(garbage), PipelineLibraryName(other));
}

TEST(PipelineLibraryName, EveryHashedPartOfTheDescriptionChangesIt) {
  using Change = void (*)(PipelineBuildState&);
  // Each case changes one thing. Two of them touch target slots beyond NumRenderTargets, which is
  // 1, so unused slots have to count as well. The input element case raises the count while the
  // element pointer stays null, so the naming code may not follow that pointer.
  const struct {
    const char* name;
    Change change;
  } cases[] = {
      {"vertex bytecode", [](PipelineBuildState& b) { b.desc.VS.BytecodeLength -= 1; }},
      {"pixel bytecode", [](PipelineBuildState& b) { b.desc.PS.BytecodeLength -= 1; }},
      {"no pixel shader", [](PipelineBuildState& b) { b.desc.PS = {}; }},
      {"empty pixel shader", [](PipelineBuildState& b) { b.desc.PS.BytecodeLength = 0; }},
      {"alpha to coverage", [](PipelineBuildState& b) { b.desc.BlendState.AlphaToCoverageEnable = TRUE; }},
      {"last target's mask",
       [](PipelineBuildState& b) { b.desc.BlendState.RenderTarget[7].RenderTargetWriteMask = 1; }},
      {"blend operation",
       [](PipelineBuildState& b) { b.desc.BlendState.RenderTarget[0].BlendOp = D3D12_BLEND_OP_MAX; }},
      {"depth bias", [](PipelineBuildState& b) { b.desc.RasterizerState.DepthBias = 16; }},
      {"slope bias", [](PipelineBuildState& b) { b.desc.RasterizerState.SlopeScaledDepthBias = 0.5f; }},
      {"cull mode", [](PipelineBuildState& b) { b.desc.RasterizerState.CullMode = D3D12_CULL_MODE_BACK; }},
      {"stencil write mask", [](PipelineBuildState& b) { b.desc.DepthStencilState.StencilWriteMask = 1; }},
      {"back face",
       [](PipelineBuildState& b) { b.desc.DepthStencilState.BackFace.StencilFunc = D3D12_COMPARISON_FUNC_NEVER; }},
      {"second target format", [](PipelineBuildState& b) { b.desc.RTVFormats[1] = DXGI_FORMAT_R16G16_FLOAT; }},
      {"sample mask", [](PipelineBuildState& b) { b.desc.SampleMask = 1; }},
      {"strip cut",
       [](PipelineBuildState& b) { b.desc.IBStripCutValue = D3D12_INDEX_BUFFER_STRIP_CUT_VALUE_0xFFFF; }},
      {"topology", [](PipelineBuildState& b) { b.desc.PrimitiveTopologyType = D3D12_PRIMITIVE_TOPOLOGY_TYPE_LINE; }},
      {"target count", [](PipelineBuildState& b) { b.desc.NumRenderTargets = 3; }},
      {"depth format", [](PipelineBuildState& b) { b.desc.DSVFormat = DXGI_FORMAT_D24_UNORM_S8_UINT; }},
      {"sample count", [](PipelineBuildState& b) { b.desc.SampleDesc.Count = 4; }},
      {"sample quality", [](PipelineBuildState& b) { b.desc.SampleDesc.Quality = 1; }},
      {"input elements", [](PipelineBuildState& b) { b.desc.InputLayout.NumElements = 1; }},
      {"key vertex hash", [](PipelineBuildState& b) { b.key.vsHash ^= 1; }},
      {"key flags", [](PipelineBuildState& b) { b.key.flags ^= 1; }},
  };
  PipelineBuildState base;
  FillDescription(base, 0);
  const std::wstring baseName = PipelineLibraryName(base);
  // The description is made anew for each case, so changes do not add up and a failure points at
  // the one field named in the trace.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PipelineBuildState changed;
    FillDescription(changed, 0);
    c.change(changed);
    EXPECT_NE(PipelineLibraryName(changed), baseName);
  }
}

TEST(PipelineLibraryName, WhatTheDriverKeepsApartIsNotInIt) {
  using Change = void (*)(PipelineBuildState&);
  // The root signature case uses the made-up address 16: it differs from null but points at no
  // object, so building a name must not touch the root signature at all.
  const struct {
    const char* name;
    Change change;
  } cases[] = {
      {"root signature",
       [](PipelineBuildState& b) { b.desc.pRootSignature = reinterpret_cast<ID3D12RootSignature*>(16); }},
      {"node mask", [](PipelineBuildState& b) { b.desc.NodeMask = 1; }},
      {"flags", [](PipelineBuildState& b) { b.desc.Flags = D3D12_PIPELINE_STATE_FLAG_TOOL_DEBUG; }},
      {"same bytecode elsewhere",
       [](PipelineBuildState& b) {
         // Static, because the name is worked out after this function has returned and the bytes
         // must still exist then. The contents equal kVertexBytes at another address, so the name
         // has to depend on the bytes and not on the pointer.
         static const std::vector<uint8_t> copy(std::begin(kVertexBytes), std::end(kVertexBytes));
         b.desc.VS.pShaderBytecode = copy.data();
       }},
      {"key polygon offsets",
       [](PipelineBuildState& b) {
         // These two key words are neither among the six spelled out in the name nor part of the
         // digest, so two keys that differ only here share one library name.
         b.key.polyOffsetScale = 0x3F800000u;
         b.key.polyOffset = 0x40000000u;
       }},
  };
  PipelineBuildState base;
  FillDescription(base, 0);
  const std::wstring baseName = PipelineLibraryName(base);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PipelineBuildState changed;
    FillDescription(changed, 0);
    c.change(changed);
    EXPECT_EQ(PipelineLibraryName(changed), baseName);
  }
}

// With MOVRA_PIPELINE_NAME_SHADERS_ONLY the digest is the two shader parts alone: prints the
// digest (the last 16 characters) of each shader case.
MOVRA_CHILD(shaders_only_names) {
  static const uint8_t a[] = {'a'};
  // Tells a null shader from one that has a pointer but no bytes, for each of the two stages, and
  // then adds a single byte to one stage at a time.
  const struct {
    D3D12_SHADER_BYTECODE vs;
    D3D12_SHADER_BYTECODE ps;
  } cases[] = {
      {{nullptr, 0}, {nullptr, 0}},
      {{a, 0}, {nullptr, 0}},
      {{nullptr, 0}, {a, 0}},
      {{a, 1}, {nullptr, 0}},
      {{nullptr, 0}, {a, 1}},
  };
  for (const auto& c : cases) {
    PipelineBuildState build;
    FillDescription(build, 0);
    build.desc.VS = c.vs;
    build.desc.PS = c.ps;
    // Position 70 is where the spelled-out key words end, so this prints the digest alone.
    std::printf("%s\n", Narrow(PipelineLibraryName(build)).substr(70).c_str());
  }
  // Blending is switched on, which changes the name in the normal mode. Here the digest must equal
  // that of the first case, where both shaders are null too.
  PipelineBuildState blended;
  FillDescription(blended, 0);
  blended.desc.VS = {};
  blended.desc.PS = {};
  blended.desc.BlendState.RenderTarget[0].BlendEnable = TRUE;
  std::printf("%s\n", Narrow(PipelineLibraryName(blended)).substr(70).c_str());
  return 0;
}

TEST(PipelineLibraryName, ShadersOnlyDigestIsTheTwoShaderParts) {
  // The switch is set for the child alone, so names made by the other tests in this process keep
  // their full digest.
  movratest::ChildResult child = movratest::RunChild(
      "shaders_only_names", {}, {{"MOVRA_PIPELINE_NAME_SHADERS_ONLY", "1"}});
  ASSERT_EQ(child.exitCode, 0) << child.err;
  // The vertex part starts at 3. With no bytes to take in, only the multiplication by kGolden is
  // left.
  const uint64_t emptyVertex = 3 * kGolden;
  // One byte step from the start value 3: 'a' is 0x61 and 3 ^ 0x61 is 0x62, which is multiplied by
  // the prime and then by kGolden.
  const uint64_t oneByteVertex = ((3 ^ 'a') * kFnvPrime) * kGolden;
  // The pixel part starts at 4, so one 'a' gives 4 ^ 0x61 = 0x65 times the prime.
  const uint64_t oneBytePixel = (4 ^ 'a') * kFnvPrime;
  std::string expected;
  // In the order the child prints. A null and an empty vertex shader give the same digest. A null
  // pixel shader adds nothing, while an empty one with a pointer adds its bare start value 4. The
  // last entry is the description with blending.
  for (uint64_t digest : {emptyVertex, emptyVertex, emptyVertex ^ 4, oneByteVertex,
                          emptyVertex ^ oneBytePixel, emptyVertex})
    expected += movratest::Text("%016llx\n", static_cast<unsigned long long>(digest));
  EXPECT_EQ(child.out, expected);
  // Three times 0x9e3779b97f4a7c15 is 0x1daa66d2c7ddf743f, and dropping the carry above 64 bits
  // leaves this value. Written out, it pins the digest even if the constants at the top are
  // changed.
  EXPECT_EQ(emptyVertex, 0xdaa66d2c7ddf743full);
}

// ---------------------------------------------------------------------------------------------
// Refused pairs

class RefusedFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side in one folder from sharing the
    // file. Removing it first clears what an interrupted run with the same id may have left, and
    // the missing-file test depends on it being absent.
    file_ = "refused_" + std::to_string(movratest::CurrentProcessId()) + ".txt";
    std::filesystem::remove(file_);
  }
  void TearDown() override { std::filesystem::remove(file_); }
  std::filesystem::path file_;
};

TEST_F(RefusedFile, EveryLineThatHoldsAPairIsRefused) {
  using Pairs = quab2gpu::RefusedPipelineSet;
  // `read` counts the pairs taken from the text, repeats included, while `pairs` is the resulting
  // set: "1 2" given twice reads 2 and holds 1. Numbers after the second on a line are ignored,
  // and a line never borrows from the next. Blank lines are passed over without a message but
  // still count in the line numbers.
  const struct {
    const char* name;
    const char* text;
    Pairs pairs;
    size_t read;
    std::vector<std::string> skipped;  // the log lines of the lines left out
  } cases[] = {
      {"bad third line", "a1 b2\nc3 d4\nnot hex\ne5 f6\n",
       {{0xa1, 0xb2}, {0xc3, 0xd4}, {0xe5, 0xf6}}, 3,
       {"renderer: %s line 3 holds no pair of shader hashes, skipped (\"not hex\")"}},
      {"written form", "00000000000000ff 8000000000000001\n", {{0xff, 0x8000000000000001}}, 1, {}},
      {"comment first", "# pairs that crashed the driver\n1 2\r\n3 4\r\n", {{1, 2}, {3, 4}}, 2,
       {"renderer: %s line 1 holds no pair of shader hashes, skipped (\"# pairs that crashed the "
        "driver\")"}},
      {"three numbers keep the later lines in step", "1 2 3\n4 5\n", {{1, 2}, {4, 5}}, 2, {}},
      {"a pair split over two lines is no pair", "1\n2 3\t4\n\n5    6",
       {{2, 3}, {5, 6}}, 2,
       {"renderer: %s line 1 holds no pair of shader hashes, skipped (\"1\")"}},
      {"half a pair at the end", "1 2\n3\n", {{1, 2}}, 1,
       {"renderer: %s line 2 holds no pair of shader hashes, skipped (\"3\")"}},
      {"second number bad", "1 2\n3 x\n5 6\n", {{1, 2}, {5, 6}}, 2,
       {"renderer: %s line 2 holds no pair of shader hashes, skipped (\"3 x\")"}},
      {"blank lines are no fault", "\n  \n1 2\n\n", {{1, 2}}, 1, {}},
      {"repeated pair", "1 2\n1 2\n", {{1, 2}}, 2, {}},
      {"empty file", "", {}, 0, {}},
  };
  const std::string name = file_.filename().string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Binary mode lets the line ends reach the file exactly as written, which the \r\n case needs.
    // The stream is a temporary, so the file is closed, and its text flushed, before it is read
    // below.
    std::ofstream(file_, std::ios::binary) << c.text;
    Pairs pairs;
    // Messages from earlier cases name the same file, so only what comes after this count belongs
    // to the case.
    const size_t logged = Messages("renderer: " + name).size();
    EXPECT_EQ(quab2gpu::ReadRefusedPipelines(file_, pairs), c.read);
    EXPECT_EQ(pairs, c.pairs);
    std::vector<std::string> expected;
    for (const std::string& line : c.skipped) {
      char text[256];
      // The expected lines carry %s where the file name goes, because that name holds the process
      // id and is known only at run time.
      std::snprintf(text, sizeof text, line.c_str(), name.c_str());
      expected.push_back(text);
    }
    const std::vector<std::string> lines = Messages("renderer: " + name);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + logged, lines.end()), expected);
  }
}

TEST_F(RefusedFile, MissingFileRefusesNothing) {
  quab2gpu::RefusedPipelineSet pairs;
  EXPECT_EQ(quab2gpu::ReadRefusedPipelines(file_, pairs), 0u);
  EXPECT_TRUE(pairs.empty());
}

// ---------------------------------------------------------------------------------------------
// Running a build once

TEST(RunBuildOnce, RunsTheBuildOnlyForWhoeverSetsTheFlagFirst) {
  auto entry = std::make_shared<PipelineEntry>();
  // The count is shared by both entries: the first raises it to 1 and the second must leave it
  // there.
  int runs = 0;
  entry->build = [&runs] { ++runs; };
  quab2gpu::RunBuildOnce(entry);
  quab2gpu::RunBuildOnce(entry);
  EXPECT_EQ(runs, 1);

  auto startedElsewhere = std::make_shared<PipelineEntry>();
  startedElsewhere->build = [&runs] { ++runs; };
  // Stands for another thread that has claimed the build already. The call must then return
  // without running the build, even though that thread has not finished it.
  startedElsewhere->started.store(true);
  quab2gpu::RunBuildOnce(startedElsewhere);
  EXPECT_EQ(runs, 1);
}

// ---------------------------------------------------------------------------------------------
// Workers and their limit

class WorkerLimit : public ::testing::Test {
 protected:
  // The limit would otherwise stay in force for later tests in this process and leave their jobs
  // to fewer workers.
  void TearDown() override { quab2gpu::PipelineWorkerLimit().store(0xFFFFFFFFu); }
};

// Worker 1 looks at a queue that holds a job while worker 0 is busy: with the limit at 1 it
// leaves the job alone; once the limit rises, it takes the job by itself, without a wake-up.
TEST_F(WorkerLimit, WorkersAtOrAboveTheLimitLeaveTheQueueAlone) {
  // Lowered before a job is queued, so that only worker 0 is allowed to take the first one.
  quab2gpu::PipelineWorkerLimit().store(1);
  quab2gpu::StartPipelineWorkers();
  // -2 means that the job has not run. -1 could not serve, since that is the answer on a thread
  // that is no pipeline worker.
  std::atomic<int32_t> holderWorker{-2};
  std::atomic<bool> release{false};
  std::atomic<bool> holderDone{false};
  std::atomic<int32_t> waiterWorker{-2};
  // Keeps worker 0 busy until `release` is set, so the second job can be taken only by another
  // worker.
  quab2gpu::QueuePipelineJob([&] {
    holderWorker.store(quab2gpu::CurrentPipelineWorker());
    while (!release.load()) std::this_thread::yield();
    holderDone.store(true);
  });
  ASSERT_TRUE(WaitFor([&] { return holderWorker.load() != -2; }));
  EXPECT_EQ(holderWorker.load(), 0);

  quab2gpu::QueuePipelineJob([&] { waiterWorker.store(quab2gpu::CurrentPipelineWorker()); });
  // Two looks after the job was queued: had worker 1 taken it at the first, it would have run
  // it whole before the second.
  const uint64_t before = quab2gpu::PipelineWorkerLooks(1);
  ASSERT_TRUE(WaitFor([&] { return quab2gpu::PipelineWorkerLooks(1) >= before + 2; }));
  EXPECT_EQ(waiterWorker.load(), -2) << "worker 1 took a job above the limit";

  // Two further looks again: the first may have begun under the old limit, the second falls wholly
  // under the new one.
  const uint64_t beforeRaise = quab2gpu::PipelineWorkerLooks(1);
  quab2gpu::PipelineWorkerLimit().store(2);  // no wake-up
  ASSERT_TRUE(WaitFor([&] { return quab2gpu::PipelineWorkerLooks(1) >= beforeRaise + 2; }));
  EXPECT_EQ(waiterWorker.load(), 1);
  // Worker 0 is still held by the first job, so the second job ran beside it and did not merely
  // wait its turn.
  EXPECT_FALSE(holderDone.load());

  // The holder job uses this function's locals by reference, so it has to be let go and waited for
  // before they disappear.
  release.store(true);
  ASSERT_TRUE(WaitFor([&] { return holderDone.load(); }));
}

TEST(PipelineWorkers, JobsRunOnWorkersOnly) {
  // Several tests in this process start the workers, so a repeated call has to be harmless.
  quab2gpu::StartPipelineWorkers();
  EXPECT_EQ(quab2gpu::CurrentPipelineWorker(), -1);
  std::atomic<int32_t> worker{-2};
  quab2gpu::QueuePipelineJob([&] { worker.store(quab2gpu::CurrentPipelineWorker()); });
  ASSERT_TRUE(WaitFor([&] { return worker.load() != -2; }));
  EXPECT_GE(worker.load(), 0);
  // Worker numbers start at 0 and there are at most 12 workers, so 11 is the highest possible.
  EXPECT_LT(worker.load(), 12);
}

// These tests run under Wine, where draws go on without waiting for their pipelines unless the
// switch asks them to wait; the switch is read at every call.
TEST(WineSkipsPipelineWaits, UnderWineUnlessTheSwitchAsksToWait) {
  {
    // Null stands for a switch that is not set. Each setting has its own scope, so the first has
    // ended before the second begins.
    movratest::ScopedSwitch wait("MOVRA_WINE_WAIT_PIPELINES", nullptr);
    EXPECT_TRUE(quab2gpu::WineSkipsPipelineWaits());
  }
  {
    movratest::ScopedSwitch wait("MOVRA_WINE_WAIT_PIPELINES", "1");
    EXPECT_FALSE(quab2gpu::WineSkipsPipelineWaits());
  }
}

// ---------------------------------------------------------------------------------------------
// The session library and its compaction

class SessionStore : public ::testing::Test {
 protected:
  void SetUp() override { Fresh(); }
  void TearDown() override {
    // Both the state and the fixture hold references to the libraries, and all have to go before
    // the count is taken. A count above 0 means that some store, load or swap in the test kept a
    // library or pipeline alive.
    state_.library.Reset();
    state_.session.Reset();
    library_.Reset();
    session_.Reset();
    EXPECT_EQ(movratest::LiveMemoryObjects().load(), 0);
  }
  // New libraries, counts and manifest: the state as the start-up leaves it.
  void Fresh() {
    // The fixture keeps its own references beside those in the state. After the state has swapped
    // or dropped a library, a test can still compare addresses and look inside both.
    library_ = MakeMemoryPipelineLibrary();
    session_ = MakeMemoryPipelineLibrary();
    state_.library = library_;
    state_.session = session_;
    state_.loadedBytes.clear();
    state_.libraryChanges.store(0);
    state_.sessionPipelineCount.store(0);
    manifest_.knownPipelines.clear();
  }
  void KnowPipelines(uint32_t count) {
    // The first hash differs for each i, so the set really grows by `count`. Its size is the
    // number of stores after which the session is weighed against the loaded file.
    for (uint32_t i = 0; i < count; ++i) manifest_.knownPipelines.insert(PipelineKey{i + 1, 2});
  }
  void Store(uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
      // The pipeline is released at the end of each turn, so a library that is to keep it must
      // hold a reference of its own. stored_ runs on across calls, which gives every store a new
      // name.
      ComPtr<ID3D12PipelineState> pipeline = MakeMemoryPipelineState();
      quab2gpu::StoreSessionPipeline(state_, manifest_, L"pipeline " + std::to_wstring(stored_++),
                                     pipeline.Get());
    }
  }
  static std::vector<std::string> CompactionLines() {
    return Messages("renderer: pipeline library compacted");
  }

  PipelineLibraryState state_;
  quab2gpu::Manifest manifest_;
  ComPtr<MemoryPipelineLibrary> library_;
  ComPtr<MemoryPipelineLibrary> session_;
  uint32_t stored_ = 0;
};

TEST_F(SessionStore, CompactsOnlyBelowNinetyPercentOfTheLoadedFile) {
  // Ninety percent of 1000 is 900: a session of 899 bytes replaces the loaded library, while one
  // of exactly 900 does not. Only sizes are compared, so the loaded bytes can be filler.
  const struct {
    const char* name;
    size_t loaded;
    SIZE_T sessionSize;
    bool compacts;
  } cases[] = {
      {"just below", 1000, 899, true},
      {"at ninety percent", 1000, 900, false},
      {"larger", 1000, 1500, false},
      {"far below", 100000, 10, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    state_.loadedBytes.assign(c.loaded, 0x5A);
    // Fixes the size the session library reports, so the outcome does not hang on what the stored
    // pipelines would take up.
    session_->sizeOverride = c.sessionSize;
    KnowPipelines(3);
    const size_t linesBefore = CompactionLines().size();
    // Two stores against three known pipelines: the session must still be in place, whatever its
    // size. The third store reaches the manifest's count and triggers the decision.
    Store(2);
    EXPECT_EQ(state_.session.Get(), session_.Get()) << "decided before the manifest's count";
    Store(1);
    EXPECT_EQ(state_.sessionPipelineCount.load(), 3u);
    // The session is dropped in either outcome. When it wins, it lives on as the main library and
    // counts as a change; when it loses, the library and the change count stay as they were.
    EXPECT_FALSE(state_.session);
    EXPECT_EQ(state_.library.Get(), c.compacts ? session_.Get() : library_.Get());
    EXPECT_EQ(state_.libraryChanges.load(), c.compacts ? 1 : 0);
    // Compaction leaves the bytes of the loaded file in memory, even when the library made from
    // them has been replaced.
    EXPECT_EQ(state_.loadedBytes.size(), c.loaded);
    const std::vector<std::string> lines = CompactionLines();
    ASSERT_EQ(lines.size(), linesBefore + (c.compacts ? 1 : 0));
    if (c.compacts) {
      EXPECT_EQ(lines.back(), "renderer: pipeline library compacted to this session's 3 "
                              "pipelines; saved at the next save");
    }
    // The decision is made once: later stores neither reach a session nor compact again.
    Store(2);
    EXPECT_EQ(state_.sessionPipelineCount.load(), 3u);
    EXPECT_EQ(CompactionLines().size(), lines.size());
  }
}

TEST_F(SessionStore, ManifestWithoutPipelinesNeverCompacts) {
  state_.loadedBytes.assign(1000, 1);
  // A size of 1 against 1000 would compact at once if the decision were ever made. With no known
  // pipelines there is no count to reach, so the session goes on collecting.
  session_->sizeOverride = 1;
  Store(50);
  EXPECT_EQ(state_.session.Get(), session_.Get());
  EXPECT_EQ(state_.library.Get(), library_.Get());
  EXPECT_EQ(state_.sessionPipelineCount.load(), 50u);
  EXPECT_EQ(session_->Count(), 50u);
  EXPECT_EQ(state_.libraryChanges.load(), 0);
}

TEST_F(SessionStore, OnlyStoresThatTookCountTowardTheManifest) {
  state_.loadedBytes.assign(1000, 1);
  session_->sizeOverride = 1;
  KnowPipelines(2);
  session_->failStores = true;
  // Five attempts are more than the two pipelines the manifest knows. They all fail, so the count
  // stays at 0 and no decision is made; only the two stores that succeed afterwards bring it
  // about.
  Store(5);
  EXPECT_EQ(state_.sessionPipelineCount.load(), 0u);
  EXPECT_EQ(state_.session.Get(), session_.Get());
  session_->failStores = false;
  Store(2);
  EXPECT_EQ(state_.library.Get(), session_.Get());
}

TEST_F(SessionStore, NoSessionLibraryStoresNothing) {
  // Only the state's reference is dropped. The fixture still holds the library, which is how the
  // test can see that it received no store.
  state_.session.Reset();
  KnowPipelines(1);
  Store(3);
  EXPECT_EQ(state_.sessionPipelineCount.load(), 0u);
  EXPECT_EQ(session_->stores.load(), 0);
  EXPECT_EQ(state_.library.Get(), library_.Get());
}

// ---------------------------------------------------------------------------------------------
// Builds on Wine's device

// Small shader-model 5.0 shaders in what Wine's compiler takes, and a description in the form
// the pipeline map makes, on the draws' root signature.
class DeviceBuild : public ::testing::Test {
 public:
  // Runs once for the suite: the shaders and the root signature are compiled and created a single
  // time, and the builds below share them.
  static void SetUpTestSuite() {
    ASSERT_HRESULT_SUCCEEDED(Compile("float4 main() : SV_Position { return float4(0.0, 0.0, "
                                     "0.5, 1.0); }",
                                     "vs_5_0", &vertex_));
    ASSERT_HRESULT_SUCCEEDED(Compile("float4 main() : SV_Target { return float4(1.0, 0.5, "
                                     "0.25, 1.0); }",
                                     "ps_5_0", &pixel_));
    quab2gpu::RootSignatureLayout layout;
    quab2gpu::BuildDrawRootSignature(layout, false, false);
    ComPtr<ID3DBlob> serialized;
    ComPtr<ID3DBlob> error;
    ASSERT_HRESULT_SUCCEEDED(D3D12SerializeRootSignature(&layout.desc, D3D_ROOT_SIGNATURE_VERSION_1,
                                                         &serialized, &error));
    ASSERT_HRESULT_SUCCEEDED(quab2gpu::GetDevice()->CreateRootSignature(
        0, serialized->GetBufferPointer(), serialized->GetBufferSize(),
        IID_PPV_ARGS(&rootSignature_)));
  }
  static void TearDownTestSuite() {
    vertex_.Reset();
    pixel_.Reset();
    rootSignature_.Reset();
  }
  static HRESULT Compile(const char* text, const char* profile, ComPtr<ID3DBlob>* blob) {
    ComPtr<ID3DBlob> errors;
    return quab2gpu::CallD3DCompile(text, std::strlen(text), "test.hlsl", nullptr, nullptr,
                                    "main", profile, 0, 0, blob->ReleaseAndGetAddressOf(),
                                    &errors);
  }

  void SetUp() override {
    // The hook runs before each pipeline creation, counts it and supplies the result: S_OK lets
    // the creation go ahead, an error becomes the driver's answer. creations_ therefore shows
    // whether a build got as far as the driver.
    device_ = std::make_unique<movratest::ForwardingDevice>(quab2gpu::GetDevice());
    device_->beforeGraphicsPipeline = [this](const D3D12_GRAPHICS_PIPELINE_STATE_DESC&) {
      ++creations_;
      return createAnswer_;
    };
  }
  void TearDown() override {
    state_.library.Reset();
    state_.session.Reset();
  }

  // A build job for `key` (shaders of the suite), for an entry of its own.
  std::unique_ptr<PipelineBuildState> Build(const PipelineKey& key,
                                            std::shared_ptr<PipelineEntry>& entry) {
    entry = std::make_shared<PipelineEntry>();
    auto build = std::make_unique<PipelineBuildState>();
    FillDescription(*build, 0);
    // A plain pointer, so it does not keep the entry alive: the caller has to hold the shared
    // entry for as long as the build may run.
    build->entry = entry.get();
    build->key = key;
    build->vertexBlob = vertex_;
    build->pixelBlob = pixel_;
    build->desc.pRootSignature = rootSignature_.Get();
    // These point into the blobs. The build holds its own references to both, set above, so the
    // bytecode stays valid as long as the build does.
    build->desc.VS = {vertex_->GetBufferPointer(), vertex_->GetBufferSize()};
    build->desc.PS = {pixel_->GetBufferPointer(), pixel_->GetBufferSize()};
    build->desc.DepthStencilState.StencilEnable = FALSE;
    build->desc.DepthStencilState.StencilReadMask = 0;
    build->desc.DepthStencilState.StencilWriteMask = 0;
    build->desc.DepthStencilState.FrontFace = {};
    build->desc.DepthStencilState.BackFace = {};
    return build;
  }
  // What a build's end did to the work status and the pipelines in flight.
  struct Ended {
    int32_t activeDrop;
    int32_t inFlightDrop;
    bool stamped;  // lastEndMs was written
  };
  Ended Run(PipelineBuildState& build) {
    quab2gpu::WorkStatus& status = quab2gpu::ProcessWorkStatus();
    const int32_t active = status.active.load();
    const int32_t inFlight = quab2gpu::PipelinesInFlight().load();
    // -1 marks the time as not written, so any other value after the call shows that the build
    // stamped its end.
    status.lastEndMs.store(-1);
    quab2gpu::BuildPipeline(build, device_.get(), state_, manifest_);
    // The counters belong to the process and have no fixed starting value, so the result is how
    // far each one fell: before minus after.
    return Ended{active - status.active.load(), inFlight - quab2gpu::PipelinesInFlight().load(),
                 status.lastEndMs.load() != -1};
  }
  // Each build takes exactly one off both counters, however it ends. The end is stamped when the
  // driver was asked or the pair was refused, but not when the pipeline came from the library.
  static void ExpectEnded(const Ended& ended, bool stamped) {
    EXPECT_EQ(ended.activeDrop, 1);
    EXPECT_EQ(ended.inFlightDrop, 1);
    EXPECT_EQ(ended.stamped, stamped);
  }

  static inline ComPtr<ID3DBlob> vertex_;
  static inline ComPtr<ID3DBlob> pixel_;
  static inline ComPtr<ID3D12RootSignature> rootSignature_;
  std::unique_ptr<movratest::ForwardingDevice> device_;
  std::atomic<int> creations_{0};
  HRESULT createAnswer_ = S_OK;
  PipelineLibraryState state_;
  quab2gpu::Manifest manifest_;
};

// The log tests search for the first two hashes as 16-digit hex, so their expected lines have to
// change along with this key.
const PipelineKey kKey{0x0123456789abcdefull, 0xfedcba9876543210ull, 0x00010001u, 0x76u,
                       0x0F000000u, 0x4u, 0, 0};

TEST_F(DeviceBuild, WithoutALibraryTheDriverBuildsIt) {
  std::shared_ptr<PipelineEntry> entry;
  auto build = Build(kKey, entry);
  const uint32_t built = quab2gpu::PipelinesBuilt().load();
  const uint32_t fromCache = quab2gpu::PipelinesFromCache().load();
  ExpectEnded(Run(*build), true);
  // State 1 goes with a usable pipeline, state 2 with a failed build that has none.
  EXPECT_EQ(entry->state.load(), 1);
  EXPECT_TRUE(entry->pipeline);
  EXPECT_EQ(creations_.load(), 1);
  EXPECT_EQ(quab2gpu::PipelinesBuilt().load(), built + 1);
  EXPECT_EQ(quab2gpu::PipelinesFromCache().load(), fromCache);
  EXPECT_TRUE(quab2gpu::PipelineBuilt(*entry));
}

TEST_F(DeviceBuild, LibraryHitLoadsWithoutTheDriverAndCountsFromCache) {
  ComPtr<MemoryPipelineLibrary> library = MakeMemoryPipelineLibrary();
  ComPtr<MemoryPipelineLibrary> session = MakeMemoryPipelineLibrary();
  state_.library = library;
  state_.session = session;
  std::shared_ptr<PipelineEntry> entry;
  auto build = Build(kKey, entry);
  ComPtr<ID3D12PipelineState> stored = MakeMemoryPipelineState();
  // Stored under the name the build will work out for itself; a build finds a pipeline by this
  // name alone.
  ASSERT_HRESULT_SUCCEEDED(library->StorePipeline(PipelineLibraryName(*build).c_str(), stored.Get()));
  const uint32_t built = quab2gpu::PipelinesBuilt().load();
  const uint32_t fromCache = quab2gpu::PipelinesFromCache().load();
  ExpectEnded(Run(*build), false);
  EXPECT_EQ(entry->state.load(), 1);
  EXPECT_EQ(entry->pipeline.Get(), stored.Get());
  EXPECT_EQ(creations_.load(), 0);
  EXPECT_EQ(quab2gpu::PipelinesFromCache().load(), fromCache + 1);
  EXPECT_EQ(quab2gpu::PipelinesBuilt().load(), built);
  EXPECT_EQ(state_.libraryChanges.load(), 0) << "a loaded pipeline is not stored again";
  // A loaded pipeline is still put into the session library. Otherwise a compaction would drop the
  // pipelines that this session used but did not have to build.
  EXPECT_TRUE(session->Holds(PipelineLibraryName(*build)));
  EXPECT_EQ(state_.sessionPipelineCount.load(), 1u);
}

TEST_F(DeviceBuild, LibraryMissBuildsAndStoresIntoBothLibraries) {
  ComPtr<MemoryPipelineLibrary> library = MakeMemoryPipelineLibrary();
  ComPtr<MemoryPipelineLibrary> session = MakeMemoryPipelineLibrary();
  state_.library = library;
  state_.session = session;
  std::shared_ptr<PipelineEntry> entry;
  auto build = Build(kKey, entry);
  const uint32_t built = quab2gpu::PipelinesBuilt().load();
  ExpectEnded(Run(*build), true);
  EXPECT_EQ(entry->state.load(), 1);
  EXPECT_EQ(creations_.load(), 1);
  // The library is asked first, and only its miss leads to the driver.
  EXPECT_EQ(library->loads.load(), 1);
  EXPECT_TRUE(library->Holds(PipelineLibraryName(*build)));
  EXPECT_TRUE(session->Holds(PipelineLibraryName(*build)));
  EXPECT_EQ(state_.libraryChanges.load(), 1);
  EXPECT_EQ(quab2gpu::PipelinesBuilt().load(), built + 1);

  // The same description again (another entry, as after a map reset) now loads.
  std::shared_ptr<PipelineEntry> again;
  // Same key and description but a new entry, so the name is the same and the pipeline stored by
  // the first build is found. The change count stays at 1, because a load adds nothing to the
  // library.
  auto second = Build(kKey, again);
  ExpectEnded(Run(*second), false);
  EXPECT_EQ(again->state.load(), 1);
  EXPECT_EQ(again->pipeline.Get(), entry->pipeline.Get());
  EXPECT_EQ(creations_.load(), 1);
  EXPECT_EQ(state_.libraryChanges.load(), 1);
}

TEST_F(DeviceBuild, FailedStoreStillUsesThePipeline) {
  ComPtr<MemoryPipelineLibrary> library = MakeMemoryPipelineLibrary();
  // A library that refuses the store must not cost the draw its pipeline: the entry still ends in
  // state 1. With nothing added, the library does not count as changed either.
  library->failStores = true;
  state_.library = library;
  std::shared_ptr<PipelineEntry> entry;
  auto build = Build(kKey, entry);
  Run(*build);
  EXPECT_EQ(entry->state.load(), 1);
  EXPECT_EQ(state_.libraryChanges.load(), 0);
}

TEST_F(DeviceBuild, DriverFailureFailsTheEntryWithItsLine) {
  createAnswer_ = E_OUTOFMEMORY;
  ComPtr<MemoryPipelineLibrary> library = MakeMemoryPipelineLibrary();
  state_.library = library;
  std::shared_ptr<PipelineEntry> entry;
  auto build = Build(kKey, entry);
  const uint32_t built = quab2gpu::PipelinesBuilt().load();
  ExpectEnded(Run(*build), true);
  EXPECT_EQ(entry->state.load(), 2);
  EXPECT_FALSE(entry->pipeline);
  EXPECT_EQ(library->Count(), 0u);
  EXPECT_EQ(state_.libraryChanges.load(), 0);
  // The count rises for a failed creation too, so it tells how many creations the driver was asked
  // for, not how many pipelines came out.
  EXPECT_EQ(quab2gpu::PipelinesBuilt().load(), built + 1);
  // Other tests may have logged failures as well, so only the last line with this vertex hash is
  // compared. 8007000E is the hex form of E_OUTOFMEMORY.
  const std::vector<std::string> lines = Messages("renderer: pipeline 0123456789abcdef/");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "renderer: pipeline 0123456789abcdef/fedcba9876543210 failed (8007000E)");
}

// The build's time is the clock's: the driver call takes as long as the test says.
TEST_F(DeviceBuild, SlowBuildLogsItsTimeWithThePerfSwitch) {
  // The limit is strict: 31 ms is reported and exactly 30 ms is not. Without the switch even 45 ms
  // goes unreported.
  const struct {
    const char* name;
    int64_t driverMs;
    bool perf;
    const char* line;  // null: none
  } cases[] = {
      {"over 30 ms", 31, true,
       "perf: pipeline 0123456789abcdef/fedcba9876543210 took 31.0 ms to create (background)"},
      {"30 ms is not over", 30, true, nullptr},
      {"no switch", 45, false, nullptr},
  };
  movratest::FakeClock clock;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    movratest::ScopedSwitch perf("MOVRA_PERF", c.perf ? "1" : nullptr);
    device_->beforeGraphicsPipeline = [&c](const D3D12_GRAPHICS_PIPELINE_STATE_DESC&) {
      // The clock counts in nanoseconds, so 31 ms is moved on as 31 * 1'000'000. It moves inside
      // the creation call, so the time falls between the start and the end measured by the build.
      movratest::FakeClock::Advance(c.driverMs * 1'000'000);
      return S_OK;
    };
    const size_t before = Messages("perf: pipeline ").size();
    std::shared_ptr<PipelineEntry> entry;
    auto build = Build(kKey, entry);
    Run(*build);
    EXPECT_EQ(entry->state.load(), 1);
    const std::vector<std::string> lines = Messages("perf: pipeline ");
    ASSERT_EQ(lines.size(), before + (c.line != nullptr ? 1 : 0));
    if (c.line != nullptr) {
      EXPECT_EQ(lines.back(), c.line);
    }
  }
}

// The renderer's own path: a worker runs the queued job on the renderer's device.
TEST_F(DeviceBuild, WorkerBuildsARealPipelineOnTheRenderersDevice) {
  // The one-argument BuildPipeline used below takes no device from the caller, so the renderer's
  // has to be set before the job is queued.
  quab2gpu::RendererState().device = quab2gpu::GetDevice();
  std::shared_ptr<PipelineEntry> entry;
  std::shared_ptr<PipelineBuildState> build = Build(kKey, entry);
  std::atomic<int32_t> worker{-2};
  // The function shares ownership of the build, which keeps the description and blobs alive on the
  // worker. The worker number is stored before the build starts, so it is there once the entry
  // counts as built.
  entry->build = [build, &worker] {
    worker.store(quab2gpu::CurrentPipelineWorker());
    quab2gpu::BuildPipeline(*build);
  };
  quab2gpu::StartPipelineWorkers();
  quab2gpu::QueuePipelineJob([entry] { quab2gpu::RunBuildOnce(entry); });
  ASSERT_TRUE(WaitFor([&] { return quab2gpu::PipelineBuilt(*entry); }));
  EXPECT_EQ(entry->state.load(), 1);
  EXPECT_TRUE(entry->pipeline);
  EXPECT_GE(worker.load(), 0);
  // The worker has already set the started flag, so this call returns at once and the state stays
  // as the worker left it.
  quab2gpu::RunBuildOnce(entry);  // a drawing thread that comes late does nothing
  EXPECT_EQ(entry->state.load(), 1);
}

// In a cache folder whose refused file has a bad third line: builds the pair of line 1 (refused),
// the pair after the bad line (built) and the pair of line 2 again (refused), on the renderer's
// device; prints each state and the driver calls.
MOVRA_CHILD(refused_builds) {
  // Has to be set before BadPipelinesPath is called and before the first build, since both go by
  // the cache folder. In a child process the change does not reach the other tests.
  quab2gpu::GetConfig().cacheDir = argv[0];
  {
    std::ofstream(quab2gpu::BadPipelinesPath())
        << "0123456789abcdef fedcba9876543210\n00000000000000aa 00000000000000bb\nnot hex\n"
           "00000000000000cc 00000000000000dd\n";
  }
  quab2gpu::RendererState().device = quab2gpu::GetDevice();
  // DeviceBuild cannot be created by itself, as gtest leaves TestBody pure virtual. The empty
  // override gives an object whose set-up, build and run steps can be called by hand outside a
  // test.
  struct Suite : DeviceBuild {
    void TestBody() override {}
  };
  Suite::SetUpTestSuite();
  Suite suite;
  suite.SetUp();
  int creations = 0;
  // Replaces the fixture's counting hook with one that counts into a local variable; the parent
  // expects it to stay at 0.
  suite.device_->beforeGraphicsPipeline = [&](const D3D12_GRAPHICS_PIPELINE_STATE_DESC&) {
    ++creations;
    return S_OK;
  };
  const PipelineKey keys[] = {kKey, PipelineKey{0xcc, 0xdd}, PipelineKey{0xaa, 0xbb}};
  for (const PipelineKey& key : keys) {
    std::shared_ptr<PipelineEntry> entry;
    auto build = suite.Build(key, entry);
    const DeviceBuild::Ended ended = suite.Run(*build);
    std::printf("%llx state %d, active -%d, in flight -%d, stamped %d\n",
                static_cast<unsigned long long>(key.vsHash), entry->state.load(),
                ended.activeDrop, ended.inFlightDrop, ended.stamped ? 1 : 0);
  }
  std::printf("driver calls %d\n", creations);
  for (const std::string& line : quab2gpu::RecentLogLines(2000)) {
    const std::string message = movratest::Message(line);
    // Lets through the summary and the failure lines only. The message about the unreadable third
    // line starts with the file name instead, so it does not show in the output.
    if (message.find("pipelines refused") != std::string::npos ||
        message.rfind("renderer: pipeline ", 0) == 0)
      std::printf("%s\n", message.c_str());
  }
  suite.TearDown();
  Suite::TearDownTestSuite();
  return 0;
}

TEST(RefusedPipelines, RefusedPairsFailWithoutTheDriver) {
  const std::filesystem::path folder =
      "refused_builds_" + std::to_string(movratest::CurrentProcessId());
  // Clears what an earlier process with the same id may have left, so the child starts with an
  // empty cache folder.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  movratest::ChildResult child = movratest::RunChild("refused_builds", {folder.string()});
  // Removed before the checks, so the folder goes away even when the assertion below ends the test
  // early.
  std::filesystem::remove_all(folder);
  ASSERT_EQ(child.exitCode, 0) << child.err;
  // A refused pair ends like a failed build, with state 2, both counters lowered and the end
  // stamped, but without a driver call; 80004005 is E_FAIL. The summary appears once for three
  // builds, so the file is read a single time.
  EXPECT_EQ(child.out,
            "123456789abcdef state 2, active -1, in flight -1, stamped 1\n"
            "cc state 2, active -1, in flight -1, stamped 1\n"
            "aa state 2, active -1, in flight -1, stamped 1\n"
            "driver calls 0\n"
            "renderer: 3 pipelines refused (they crashed the driver's compiler before: "
            "movra-bad-pipelines.txt)\n"
            "renderer: pipeline 0123456789abcdef/fedcba9876543210 failed (80004005)\n"
            "renderer: pipeline 00000000000000cc/00000000000000dd failed (80004005)\n"
            "renderer: pipeline 00000000000000aa/00000000000000bb failed (80004005)\n");
}

}  // namespace
