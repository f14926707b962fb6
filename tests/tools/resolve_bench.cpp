// movra-resolve-bench: what one Resolve call costs the drawing thread, recording only, over Wine's
// device: the recorder queues its records (no replay thread, not immediate) over a stand-in list
// and is emptied between batches, outside the measurement. Every resolve copies the same
// rectangle into an image that already exists at its size, in one frame, so no texture is made
// and no content baseline is taken: the registers, the vertex read, the destination, the
// source view and the copy's records.
// Scenarios:
//   colour  a 256 x 16 colour copy into an RGBA8 image
//   depth   a 64 x 16 depth copy with its depth pack
//
//   movra-resolve-bench SCENARIO RESOLVES
// Under callgrind (--collect-atstart=no) only the resolves are collected, through the client
// requests around them.
#include <windows.h>
#include <wrl/client.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "command_processor/draw_context.h"
#include "command_processor/register_file.h"
#include "common/config.h"
#include "common/guest_memory.h"
#include "common/host_table.h"
#include "d3d12/d3d12_extra.h"
#include "edram/blit_pipelines.h"
#include "edram/pass_surfaces.h"
#include "edram/resolve.h"
#include "presenter/device.h"
#include "renderer/command_recorder.h"
#include "renderer/frame_begin.h"
#include "renderer/frame_slot.h"
#include "renderer/renderer.h"
#include "renderer/renderer_globals.h"
#include "support/bench_renderer.h"
#include "support/callgrind_requests.h"
#include "support/mock_command_list.h"

namespace {

using Microsoft::WRL::ComPtr;
using namespace quab2gpu;

constexpr uint32_t kPhysical = 0xA0000000;
constexpr uint32_t kVertices = 0x00010000;
constexpr uint32_t kBatch = 64;  // resolves between two drains of the recorder

uint32_t Bits(float v) {
  uint32_t b;
  std::memcpy(&b, &v, 4);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string scenario = argc > 1 ? argv[1] : "colour";
  const uint32_t resolves = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 1024;
  const bool depth = scenario == "depth";
  // No replay thread: a view's record must stay in the open buffer until the drain issues it,
  // not be handed to a replay side that never comes.
  _putenv_s("MOVRA_NO_VIEW_SUBMIT", "1");

  ComPtr<ID3D12RootSignature> drawRoot;
  if (!movratest::MakeBenchRendererObjects("resolve bench", drawRoot)) return 1;
  auto* view = static_cast<uint8_t*>(VirtualAlloc(nullptr, 0x20000000, MEM_RESERVE, PAGE_NOACCESS));
  if (view == nullptr || VirtualAlloc(view, 16u << 20, MEM_COMMIT, PAGE_READWRITE) == nullptr) {
    movratest::BenchFail("resolve bench", "VirtualAlloc", E_OUTOFMEMORY);
    return 1;
  }
  InstallHost(Host{.guestBase = view - kPhysical});
  SetGuestBase(view - kPhysical);

  movratest::CallLog log;
  movratest::MockCommandList list{log, "list"};
  CommandRecorder recorder;
  recorder.immediate = false;
  recorder.commandList = &list;
  RecordingState state;
  state.recorder = &recorder;
  DrawContext context;
  context.recordingState = &state;
  std::unique_ptr<uint32_t[]> registers(new uint32_t[kRegisterCount]());
  context.registerFile = registers.get();
  auto set = [&](uint32_t index, uint32_t value) { registers[index] = __builtin_bswap32(value); };
  const uint32_t width = depth ? 64 : 256;
  set(0x2000, 1280);
  set(0x2001, 0x10);
  set(0x2002, 0x200);
  set(0x2081, 0x80000000u);
  set(0x2082, 1280 | 720u << 16);
  set(0x2318, depth ? 4 : 0);
  set(0x2319, 0x00400000);
  set(0x231A, width | 16u << 16);
  set(0x231B, 6u << 7);
  set(0x4800, kVertices | 3);
  set(0x4801, 2 | 6u << 2);
  const float v[6] = {0, 0, float(width), 0, 0, 16};
  for (int i = 0; i < 6; ++i) {
    const uint32_t word = __builtin_bswap32(Bits(v[i]));
    std::memcpy(view + kVertices + 4 * i, &word, 4);
  }

  // The first resolve makes the image (and the pack); the measured ones find it.
  Resolve(context);
  recorder.DirectList();
  log.Clear();
  for (uint32_t done = 0; done < resolves;) {
    const uint32_t batch = resolves - done < kBatch ? resolves - done : kBatch;
    CurrentFrameSlot().viewCount.store(0);
    CALLGRIND_TOGGLE_COLLECT;
    for (uint32_t i = 0; i < batch; ++i) Resolve(context);
    CALLGRIND_TOGGLE_COLLECT;
    recorder.DirectList();
    log.Clear();
    done += batch;
  }
  // Written now: under Wine the process may end before callgrind's own dump at exit.
  CALLGRIND_DUMP_STATS;
  std::printf("%u resolves\n", resolves);
  return 0;
}
