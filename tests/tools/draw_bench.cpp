// movra-draw-bench: what one draw costs the drawing thread, from its packet to its recorded ops
// (the replay excluded), on the draw fixture's renderer objects over Wine's device. The draws'
// packets run through the packet executor on the direct route into Draw; the recorder queues
// its records with no replay thread and is emptied between batches, outside the measurement.
// Scenarios, each the same draw over and over in one frame:
//   unchanged  a triangle list whose registers do not change between draws
//   texture    the same, with four vertex constants and one texture fetch constant (of the
//              texture the pixel shader samples) changed before each draw
//   strip      a triangle strip of 30 16-bit guest indices, converted (the guest heap is not
//              mapped here, so indices are never read in place)
//   memcpy     the reference: a copy of a draw's constant bytes (the vertex and pixel blocks)
//
//   movra-draw-bench SCENARIO DRAWS [time]
// Under callgrind (bench.sh draw: --collect-atstart=no) only the draws are collected, through
// the client requests around them; with `time` it prints the nanoseconds a draw instead.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#ifdef MOVRA_CALLGRIND
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_TOGGLE_COLLECT
#endif

#include "command_processor/draw_context.h"
#include "command_processor/draw_front.h"
#include "command_processor/downstream.h"
#include "command_processor/draw_routing.h"
#include "command_processor/shader_intake.h"
#include "command_processor/pm4_executor.h"
#include "command_processor/renderer_entries.h"
#include "common/config.h"
#include "common/guest_memory.h"
#include "common/host_table.h"
#include "pipelines/compile_queue.h"
#include "pipelines/compiled_shader.h"
#include "pipelines/pipeline_lookup.h"
#include "renderer/command_recorder.h"
#include "renderer/draw_path.h"
#include "renderer/draw_setup.h"
#include "renderer/draw_test_device.h"
#include "renderer/frame_end.h"
#include "renderer/frame_slot.h"
#include "renderer/perf_report.h"
#include "renderer/renderer_globals.h"
#include "support/pm4_builder.h"
#include "xenos/pm4_packet.h"

namespace {

using namespace quab2gpu;
namespace build = movratest::pm4;

constexpr uint64_t kGuestSpace = 0x100000000ull;
constexpr uint32_t kPhysical = 0xA0000000;
constexpr uint32_t kCommitted = 16u << 20;
constexpr uint32_t kStream = kPhysical + 0x00100000;  // guest offset of the draws' packets
constexpr uint32_t kVertices = 0x00200000;            // physical addresses
constexpr uint32_t kIndices = 0x00300000;
constexpr uint32_t kTextureA = 0x00400000;
constexpr uint32_t kTextureB = 0x00500000;
constexpr uint32_t kTextureSlot = 1;
constexpr uint32_t kStripIndices = 30;
constexpr uint32_t kDrawsABatch = 32;  // a batch's records stay below the recorder's flush

// The shader stream's pair: vertex fetch 0 exported as the position, constant 0 as the colour.
const uint32_t kVertexShader[] = {0x00012001, 0x00002000, 0x00000000, 0x00001000, 0x00390688,
                                  0x00000004, 0x000F803E, 0x00000000, 0xC2010100};
const uint32_t kPixelShader[] = {0x00001001, 0x00002000, 0x00000000,
                                 0x000F8000, 0x00000000, 0x02000000};

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

ID3D12PipelineState*& ReadyPipeline() {
  static ID3D12PipelineState* pipeline = nullptr;
  return pipeline;
}

PipelineLookupSteps ReadySteps() {
  PipelineLookupSteps steps = SystemPipelineLookupSteps();
  steps.findPipelineEntry = [](const PipelineKey&) {
    static std::shared_ptr<PipelineEntry> entry = [] {
      auto made = std::make_shared<PipelineEntry>();
      made->pipeline = ReadyPipeline();
      made->started.store(true);
      made->state.store(1);
      return made;
    }();
    return entry;
  };
  return steps;
}

// The record of a shader, made as a background request (held, so never compiled) and marked
// ready: the draw finds it compiled.
CompiledShader* ReadyShader(uint64_t hash, const uint32_t* words, size_t count, bool pixel,
                            std::vector<uint32_t>& microcode) {
  microcode.clear();
  for (size_t i = 0; i < count; ++i) microcode.push_back(__builtin_bswap32(words[i]));
  CompiledShader* record;
  {
    std::lock_guard<std::mutex> lock(ShaderLock());
    record = GetShader(hash, microcode, pixel, true);
  }
  record->state.store(1);
  return record;
}

void Store(uint32_t physical, const std::vector<uint32_t>& words) {
  build::StoreBig(GuestBase(), PhysicalOffset(physical), words);
}

// A texture fetch constant (six words) of a 64 x 64 RGBA8 2D texture at `address`.
std::vector<uint32_t> TextureFetch(uint32_t address) {
  return {0x00000002 | (64u << 5), address | 6u, (63u) | (63u << 13), 0x00000D10, 0, 0x00000200};
}

// The packets of one draw of the scenario (number i).
std::vector<uint32_t> DrawPackets(const std::string& scenario, uint32_t i) {
  std::vector<uint32_t> words;
  if (scenario == "texture") {
    words.push_back(build::Type3(pm4::kSetConstant, 5));
    words.push_back(0x00000000 | (i % 64) * 4);  // vertex float constants, 4 of them
    for (uint32_t c = 0; c < 4; ++c) words.push_back(0x3F800000 + i + c);
    const std::vector<uint32_t> fetch = TextureFetch(i % 2 == 0 ? kTextureA : kTextureB);
    words.push_back(build::Type0(0x4800 + 6 * kTextureSlot, 6));
    words.insert(words.end(), fetch.begin(), fetch.end());
  }
  if (scenario == "strip") {
    words.push_back(build::Type3(pm4::kDrawIndex, 4));
    words.push_back(0);
    words.push_back(kPrimTriangleStrip | (kIndexSourceGuest << 6) | (kStripIndices << 16));
    words.push_back(kIndices);
    words.push_back(kStripIndices | (1u << 30));  // 8-in-16 swap
  } else {
    words.push_back(build::Type3(pm4::kDrawIndexAuto, 1));
    words.push_back(0x00030004);  // a triangle list of three auto-generated indices
  }
  return words;
}

__attribute__((noinline)) void DrawBatch(DrawContext& context, uint32_t offset, uint32_t dwords) {
  ExecuteIndirectBuffer(context, offset, dwords);
  asm volatile("" : : : "memory");
}

__attribute__((noinline)) void CopyConstants(uint8_t* destination, const uint8_t* source) {
  std::memcpy(destination, source, kVsConstantBytes + kPsConstantBytes);
  asm volatile("" : : "r"(destination) : "memory");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string scenario = argc > 1 ? argv[1] : "unchanged";
  const uint32_t draws = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 2048;
  const bool timed = argc > 3 && std::strcmp(argv[3], "time") == 0;
  const uint32_t batches = std::max(1u, draws / kDrawsABatch);

  if (scenario == "memcpy") {
    std::vector<uint8_t> from(kVsConstantBytes + kPsConstantBytes, 7);
    std::vector<uint8_t> to(from.size());
    const int64_t start = Now();
    CALLGRIND_TOGGLE_COLLECT;
    for (uint32_t i = 0; i < batches * kDrawsABatch; ++i) CopyConstants(to.data(), from.data());
    CALLGRIND_TOGGLE_COLLECT;
    const double ns = static_cast<double>(Now() - start) / (batches * kDrawsABatch);
    if (timed) std::printf("%.1f\n", ns);
    std::fprintf(stderr, "draw bench: %u copies\n", batches * kDrawsABatch);
    return 0;
  }

  uint8_t* space = static_cast<uint8_t*>(
      VirtualAlloc(nullptr, kGuestSpace, MEM_RESERVE, PAGE_NOACCESS));
  if (space == nullptr || VirtualAlloc(space + kPhysical, kCommitted, MEM_COMMIT,
                                       PAGE_READWRITE) == nullptr) {
    std::fprintf(stderr, "draw bench: no guest memory\n");
    return 2;
  }
  SetGuestBase(space);
  InstallHost(Host{.guestBase = space});
  GetConfig().cacheDir = std::filesystem::temp_directory_path() / "movra_draw_bench";
  std::filesystem::create_directories(GetConfig().cacheDir / "shadercache");
  HoldBackgroundCompiles();

  movratest::DrawTestDevice& fixture = movratest::DrawTestDevice::Get();
  if (!fixture.failure.empty()) {
    std::fprintf(stderr, "draw bench: %s\n", fixture.failure.c_str());
    return 2;
  }
  fixture.UseLayout(false);
  ReadyPipeline() = fixture.Pipeline(false);
  InstallPipelineLookupSteps(ReadySteps());
  DrawPathSteps steps = SystemDrawPathSteps();
  steps.bindPassSurfaces = [](DrawContext&, bool) {};  // the fixture's target stays bound
  InstallDrawPathSteps(steps);
  InstallRenderer(RendererEntries{.draw = Draw, .swapFrame = no_renderer::SwapFrame});
  CpDownstream downstream;
  downstream.handleDraw = HandleDraw;
  InstallDownstream(downstream);
  InstallRouteEnds(RouteEnds{.shaderIntake = ShaderIntake,
                             .drawFront = DrawFront,
                             .frameEndFront = no_route_end::FrameEnd});
  LiveSwitches().asyncShaders.on = true;

  // A recorder that queues with no replay thread; its buffer is emptied between batches.
  CommandRecorder recorder;
  recorder.immediate = false;
  RecordingState state;
  state.recorder = &recorder;
  state.colourView = fixture.targetView.ptr;
  state.colourResource = fixture.target;
  DrawContext context;
  context.recordingState = &state;
  CompiledShader* vertex =
      ReadyShader(0x268A91B25AC409FFull, kVertexShader, std::size(kVertexShader), false,
                  context.vertexMicrocode);
  CompiledShader* pixel = ReadyShader(0xFA01AA8D76C61AD0ull, kPixelShader,
                                      std::size(kPixelShader), true, context.pixelMicrocode);
  context.vertexHash = vertex->hash;
  context.pixelHash = pixel->hash;
  if (scenario == "texture") pixel->translated.textureSlotMask = 1u << kTextureSlot;

  // The state every draw starts from, through the live register file.
  std::vector<uint32_t> setup;
  for (const auto& [reg, value] : std::vector<std::pair<uint32_t, uint32_t>>{
           {0x2208, 4}, {0x2201, 0x00010001}, {0x2000, 1280}, {0x2001, 0}, {0x2081, 0},
           {0x2082, (720u << 16) | 1280}, {0x2206, 0x0000043F},
           // Vertex fetch 0: 48 bytes of floats at kVertices.
           {0x4800, kVertices | 3}, {0x4801, 48 | (2u << 30)}}) {
    setup.push_back(build::Type0(reg, 1));
    setup.push_back(value);
  }
  std::vector<uint32_t> vertexData(12, 0x3F800000);
  Store(kVertices, vertexData);
  std::vector<uint32_t> indices;
  for (uint32_t i = 0; i < kStripIndices; i += 2) indices.push_back((i << 16) | (i + 1));
  Store(kIndices, indices);
  Store(kStream, setup);
  ExecuteIndirectBuffer(context, PhysicalOffset(kStream),
                        static_cast<uint32_t>(setup.size()));

  std::vector<uint32_t> stream;
  for (uint32_t i = 0; i < kDrawsABatch; ++i) {
    const std::vector<uint32_t> one = DrawPackets(scenario, i);
    stream.insert(stream.end(), one.begin(), one.end());
  }
  Store(kStream, stream);
  const uint32_t dwords = static_cast<uint32_t>(stream.size());

  const float clear[4] = {0.0f, 0.0f, 0.0f, 1.0f};
  fixture.OpenFrame(clear);
  FrameSlot& slot = CurrentFrameSlot();
  // One batch first: the frame's caches (constants, index list, texture slots) are warm.
  DrawBatch(context, PhysicalOffset(kStream), dwords);
  int64_t spent = 0;
  const uint32_t drawnBefore = FrameDrawCount().load();
  for (uint32_t batch = 0; batch < batches; ++batch) {
    slot.ringUsed.store(0);
    recorder.openBuffer.size = 0;
    const int64_t start = Now();
    CALLGRIND_TOGGLE_COLLECT;
    DrawBatch(context, PhysicalOffset(kStream), dwords);
    CALLGRIND_TOGGLE_COLLECT;
    spent += Now() - start;
  }
  const uint32_t drawn = FrameDrawCount().load() - drawnBefore;
  const uint32_t total = batches * kDrawsABatch;
  if (timed) std::printf("%.1f\n", static_cast<double>(spent) / total);
  std::fprintf(stderr, "draw bench: %s: %u draws, %u recorded, %u skipped, %u waiting\n",
               scenario.c_str(), total, drawn, FrameSkippedDrawCount().load(),
               Perf().drawsSkippedForPipelines);
  recorder.openBuffer.size = 0;
  std::fflush(stdout);
  std::fflush(stderr);
  TerminateProcess(GetCurrentProcess(), drawn == total ? 0 : 3);
}
