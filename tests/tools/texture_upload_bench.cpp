// movra-texture-upload-bench: what Upload2DTexture costs the drawing thread on Wine's device, as
// figures. A 1280 x 720 tiled texture, one level, of each kind:
//   8888          8_8_8_8, endian 8-in-32, decoded to RGBA8 on the CPU
//   DXT1          DXT1, endian 8-in-16, its blocks untiled into BC1 (GPU-native)
//   DXT1 decoded  the same texture (apart in guest memory) with MOVRA_NO_NATIVE_BC on: decoded
//                 to RGBA8 on the CPU
// and for each, round for round in one run:
//   - a memcpy of the texture's guest bytes (TextureByteSize) into the frame's upload ring: the
//     reference;
//   - a first upload of its bytes, in a frame of its own after one word of the texture changed:
//     the thread's cache misses (new frame), the change check hashes the sampled bytes and finds
//     a new content key, the texture is untiled or decoded into the ring and its copy and
//     barriers recorded; the texture exists at its size already, so nothing is created (the one
//     upload that creates it is printed apart, one sample);
//   - a re-check in each of the next kRecheckFrames frames: the frame counter moved on, so the
//     thread's cache misses and the full check runs under TextureLock, finds the content key
//     unchanged and reuses the texture.
// The recorder queues its records with no replay thread, as the drawing thread hands them to
// the replay side; each upload frame is then drained onto a real list, executed and waited for,
// outside the measurement. A re-check records nothing.
//
// Three passes over the three textures, each with textures of its own:
//   no prehash    MOVRA_NO_TEXTURE_PREHASH on: the check hashes the sampled bytes itself
//                 (ContentHash), the full change check
//   prehash       the default: the content-hash workers run; each frame end hands them the
//                 texture queued for hashing, the bench waits until they are done and 2 ms
//                 more (the game builds its next frame meanwhile), so the check finds the
//                 hashes made ahead and reads only the 32 words of the probe
//   prehash 512   the same with the whole 512 MiB physical view committed, as guest memory
//                 mapped whole is (the passes before commit its first 32 MiB): Wine's
//                 VirtualQuery, under the check's ReadableBytes, then walks the pages up to the
//                 view's end
// Beside each texture's figures, the check's parts timed alone right after each re-check:
// SampledHashParams (most of it ReadableBytes), ContentHash and ProbeHash.
// Medians over the rounds; goals (printed, never failed): a re-check under 5% of a first upload;
// a first upload of 8888 at least 0.25x the memcpy rate.
//
//   movra-texture-upload-bench [ROUNDS [first|recheck]]   (default 200 rounds)
// With a phase named, under callgrind (--collect-atstart=no), only the first uploads or only the
// re-checks are collected, through the client requests around them.
#include <windows.h>
#include <wrl/client.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "command_processor/draw_context.h"
#include "command_processor/texture_fetch_registers.h"
#include "common/content_hash.h"
#include "common/guest_memory.h"
#include "common/host_table.h"
#include "common/switches.h"
#include "d3d12/d3d12_extra.h"
#include "d3d12/resource_desc.h"
#include "platform/guarded_copy.h"
#include "presenter/device.h"
#include "renderer/command_recorder.h"
#include "renderer/frame_begin.h"
#include "renderer/frame_counters.h"
#include "renderer/frame_slot.h"
#include "renderer/renderer.h"
#include "renderer/renderer_globals.h"
#include "support/callgrind_requests.h"
#include "support/physical_view.h"
#include "uploads/content_hash_workers.h"
#include "uploads/texture_upload_2d.h"
#include "uploads/texture_uploads.h"
#include "xenos/texture_fetch.h"
#include "xenos/texture_format.h"

namespace {

using Microsoft::WRL::ComPtr;
using namespace quab2gpu;

constexpr uint32_t kWidth = 1280;
constexpr uint32_t kHeight = 720;
constexpr uint64_t kRingBytes = 8u << 20;  // an RGBA8 1280 x 720 level is 3.5 MiB
constexpr int kRecheckFrames = 8;          // re-checks a round, each in a frame of its own
constexpr double kRecheckGoal = 0.05;      // re-check time over first-upload time
constexpr double kFirstUploadGoal = 0.25;  // first-upload rate over memcpy rate, 8888

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

const char* Verdict(bool met) { return met ? "met" : "not met"; }

volatile uint64_t gSink;

struct Texture {
  const char* name;
  uint32_t format;
  uint32_t endian;
  uint32_t physical;  // 4 KiB aligned, inside the committed view
  bool noNativeBc;
};

// The six fetch words of a tiled 1280 x 720 2D texture, one level, identity swizzle.
TextureFetch Fetch(const Texture& t) {
  const uint32_t pitch = kWidth / 32;
  const std::array<uint32_t, 6> words = {
      kFetchConstantTexture | 2u << 10 | 2u << 13 | pitch << 22 | 1u << 31,
      t.physical | t.endian << 6 | t.format,
      (kWidth - 1) | (kHeight - 1) << 13,
      0xD10,
      0,
      kTexture2D << 9,
  };
  return TextureFetchFromWords(words.data(), CurrentTextureSwitches());
}

// The device, the frame slot's ring, a list to run each upload frame's records on, and the
// drawing thread's recorder and context.
struct Bench {
  ID3D12Device* device = nullptr;
  ID3D12CommandQueue* queue = nullptr;
  ComPtr<ID3D12CommandAllocator> allocator;
  ComPtr<ID3D12GraphicsCommandList> list;
  ComPtr<ID3D12Fence> fence;
  uint64_t fenceValue = 0;
  HANDLE done = nullptr;
  ComPtr<ID3D12Resource> ring;
  CommandRecorder recorder;
  RecordingState state;
  DrawContext context;
};

enum class Collect { kNone, kFirst, kRecheck };
Collect collected = Collect::kNone;

void Toggle(Collect phase) {
  if (phase == collected) CALLGRIND_TOGGLE_COLLECT;
}

bool Fail(const char* what, HRESULT hr) {
  std::fprintf(stderr, "textures: %s failed (%08lX)\n", what, static_cast<unsigned long>(hr));
  return false;
}

bool MakeBench(Bench& b) {
  RendererObjects& objects = RendererState();
  b.device = objects.device = GetDevice();
  b.queue = objects.queue = GetCommandQueue();
  if (b.device == nullptr || b.queue == nullptr) return Fail("GetDevice", E_FAIL);
  RendererGlobalValues().ready.store(true);
  OpenFrameForTest();
  HRESULT hr = b.device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT,
                                                IID_PPV_ARGS(&b.allocator));
  if (FAILED(hr)) return Fail("CreateCommandAllocator", hr);
  hr = b.device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, b.allocator.Get(), nullptr,
                                   IID_PPV_ARGS(&b.list));
  if (FAILED(hr)) return Fail("CreateCommandList", hr);
  hr = b.device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(&b.fence));
  if (FAILED(hr)) return Fail("CreateFence", hr);
  b.done = CreateEventW(nullptr, FALSE, FALSE, nullptr);

  const D3D12_HEAP_PROPERTIES heap = HeapProperties(D3D12_HEAP_TYPE_UPLOAD);
  const D3D12_RESOURCE_DESC desc = BufferDesc(kRingBytes);
  hr = b.device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc,
                                         D3D12_RESOURCE_STATE_GENERIC_READ, nullptr,
                                         IID_PPV_ARGS(&b.ring));
  if (FAILED(hr)) return Fail("CreateCommittedResource(ring)", hr);
  void* mapped = nullptr;
  const D3D12_RANGE none = {0, 0};
  if (FAILED(hr = b.ring->Map(0, &none, &mapped))) return Fail("Map(ring)", hr);
  FrameSlot& slot = CurrentFrameSlot();
  slot.uploadRing = b.ring;
  slot.ringBase = static_cast<uint8_t*>(mapped);
  slot.ringSize = kRingBytes;
  slot.ringUsed.store(0);

  // Records queue in the open buffer (no replay thread) until the frame's drain issues them.
  b.recorder.immediate = false;
  b.recorder.commandList = b.list.Get();
  b.state.recorder = &b.recorder;
  b.context.recordingState = &b.state;
  return true;
}

// A new frame: the counter moves on (the per-frame caches and the check's frame with it) and the
// ring starts empty.
void OpenFrame() {
  AdvanceFrameCounter();
  CurrentFrameSlot().ringUsed.store(0);
}

// The frame's records issued onto the list, executed and waited for; the list reopened.
bool RunFrame(Bench& b) {
  ID3D12GraphicsCommandList* list = b.recorder.DirectList();
  HRESULT hr = list->Close();
  if (FAILED(hr)) return Fail("Close", hr);
  ID3D12CommandList* lists[] = {list};
  b.queue->ExecuteCommandLists(1, lists);
  if (FAILED(hr = b.queue->Signal(b.fence.Get(), ++b.fenceValue))) return Fail("Signal", hr);
  if (FAILED(hr = b.fence->SetEventOnCompletion(b.fenceValue, b.done)))
    return Fail("SetEventOnCompletion", hr);
  if (WaitForSingleObject(b.done, 30000) != WAIT_OBJECT_0) return Fail("the frame's fence", E_FAIL);
  if (FAILED(hr = b.allocator->Reset())) return Fail("Reset(allocator)", hr);
  if (FAILED(hr = list->Reset(b.allocator.Get(), nullptr))) return Fail("Reset(list)", hr);
  return true;
}

// The frame end's hand-off of the textures queued for hashing; with the workers running, waits
// (at most a second) until they have hashed what it handed them. True when they did.
bool EndFrame(bool workers) {
  PrehashBatch& batch = TexturePrehashBatch();
  const uint64_t before = batch.HashedByWorkers();
  HandOffTexturePrehash();
  const uint32_t items = batch.ItemCount();
  if (!workers || items == 0) return false;
  const int64_t limit = Now() + 1000000000;
  while ((batch.HashedByWorkers() < before + items || batch.Busy() != 0) && Now() < limit)
    SwitchToThread();
  // The game builds the next frame meanwhile: the workers are back asleep before its checks.
  Sleep(2);
  return batch.HashedByWorkers() >= before + items;
}

ID3D12Resource* Upload(Bench& b, const TextureFetch& fetch) {
  uint32_t format = 28;
  uint8_t native = 0;
  b.context.textureFailure[0] = 0;
  return Upload2DTexture(b.context, fetch, format, native);
}

struct Figures {
  double memcpyNs = 0, firstNs = 0, recheckNs = 0, newNs = 0;
  uint64_t bytes = 0;
  // First uploads that found no change, re-checks that uploaded or never took TextureLock.
  uint64_t missedUploads = 0;
  uint64_t recheckHashedAhead = 0, rechecks = 0;
  // The check's parts: SampledHashParams (with its ReadableBytes), ContentHash, ProbeHash.
  double paramsNs = 0, readableNs = 0, hashNs = 0, probeNs = 0;
  uint64_t hashLength = 0, hashStride = 0;
  bool ok = true;
};

Figures Measure(Bench& b, const Texture& t, int rounds, bool workers) {
  Figures f;
  SetSwitch("MOVRA_NO_NATIVE_BC", t.noNativeBc);
  const TextureFetch fetch = Fetch(t);
  f.bytes = TextureByteSize(fetch, CurrentTextureSwitches());
  uint8_t* guest = movratest::PhysicalView() + t.physical;
  FrameSlot& slot = CurrentFrameSlot();
  PrehashBatch& batch = TexturePrehashBatch();

  // The texture's first upload ever makes it (a new texture, its memory placed); the rounds'
  // uploads find it at its size.
  OpenFrame();
  int64_t start = Now();
  const bool made = Upload(b, fetch) != nullptr;
  f.newNs = static_cast<double>(Now() - start);
  if (!made) {
    std::fprintf(stderr, "textures: %s: no texture: %s\n", t.name, b.context.textureFailure);
    f.ok = false;
    return f;
  }
  f.ok = RunFrame(b);
  EndFrame(workers);

  std::vector<double> copies, firsts, rechecks, params, readable, hashes, probes;
  bool ahead = false;  // the workers hashed the batch the next check finds
  for (int round = 0; round < rounds && f.ok; ++round) {
    auto copy = [&] {
      const int64_t at = Now();
      std::memcpy(slot.ringBase, guest, f.bytes);
      asm volatile("" : : "r"(slot.ringBase) : "memory");
      copies.push_back(static_cast<double>(Now() - at));
    };
    auto first = [&] {
      guest[0] ^= static_cast<uint8_t>(round + 1);  // the first sampled word and the probe's
      OpenFrame();
      const uint64_t uploads = Texture2DUploads();
      const int64_t at = Now();
      Toggle(Collect::kFirst);
      const bool got = Upload(b, fetch) != nullptr;
      Toggle(Collect::kFirst);
      firsts.push_back(static_cast<double>(Now() - at));
      if (!got) {
        std::fprintf(stderr, "textures: %s: %s\n", t.name, b.context.textureFailure);
        f.ok = false;
      }
      f.missedUploads += Texture2DUploads() != uploads + 1;
      f.ok = f.ok && RunFrame(b);
      ahead = EndFrame(workers);
    };
    // Both orders, so neither always finds the other's bytes in the caches.
    if (round % 2 == 0) {
      copy();
      first();
    } else {
      first();
      copy();
    }
    if (!f.ok) break;
    for (int i = 0; i < kRecheckFrames; ++i) {
      OpenFrame();
      const uint64_t uploads = Texture2DUploads();
      const uint64_t locked = Texture2DLockedCalls();
      const uint64_t takers = batch.HashedByTakers();
      const int64_t at = Now();
      Toggle(Collect::kRecheck);
      Upload(b, fetch);
      Toggle(Collect::kRecheck);
      rechecks.push_back(static_cast<double>(Now() - at));
      // A check under TextureLock (no cache hit) that found nothing to upload.
      f.missedUploads += Texture2DUploads() != uploads || Texture2DLockedCalls() != locked + 1;
      f.recheckHashedAhead += ahead && batch.HashedByTakers() == takers;
      ++f.rechecks;
      // The check's parts alone, with the caches as the re-check left them.
      SampledHash h;
      int64_t t0 = Now();
      SampledHashParams(fetch, kWidth, kHeight, h);
      int64_t t1 = Now();
      gSink = gSink + ReadableBytes(h.data, static_cast<size_t>(h.length));
      int64_t t2 = Now();
      gSink = gSink + ContentHash(h.data, h.length, h.stride);
      int64_t t3 = Now();
      gSink = gSink + ProbeHash(h.data, h.length);
      int64_t t4 = Now();
      params.push_back(static_cast<double>(t1 - t0));
      readable.push_back(static_cast<double>(t2 - t1));
      hashes.push_back(static_cast<double>(t3 - t2));
      probes.push_back(static_cast<double>(t4 - t3));
      f.hashLength = h.length;
      f.hashStride = h.stride;
      ahead = EndFrame(workers);
    }
  }
  SetSwitch("MOVRA_NO_NATIVE_BC", false);
  f.memcpyNs = Median(copies);
  f.firstNs = Median(firsts);
  f.recheckNs = Median(rechecks);
  f.paramsNs = Median(params);
  f.readableNs = Median(readable);
  f.hashNs = Median(hashes);
  f.probeNs = Median(probes);
  return f;
}

void Print(const Texture& t, const Figures& f, bool workers, const char* pass) {
  const double memcpyRate = f.bytes / f.memcpyNs;  // GB/s
  const double firstRate = f.bytes / f.firstNs;
  const double ratio = firstRate / memcpyRate;
  const double share = f.recheckNs / f.firstNs;
  char goal[64] = "";
  if (t.format == kFormat8888)
    std::snprintf(goal, sizeof goal, ", goal at least %.2fx: %s", kFirstUploadGoal,
                  Verdict(ratio >= kFirstUploadGoal));
  std::printf("textures: %-12s %s memcpy %6.2f GB/s | first upload %7.3f ms, %6.2f GB/s of its "
              "bytes (%.2fx memcpy%s) | re-check %8.1f us (%.2f%% of a first upload, goal under "
              "%.0f%%: %s)",
              t.name, pass, memcpyRate, f.firstNs / 1e6,
              firstRate, ratio, goal, f.recheckNs / 1e3, 100 * share, 100 * kRecheckGoal,
              Verdict(share < kRecheckGoal));
  if (workers)
    std::printf(" | %llu of %llu re-checks took the workers' hashes",
                static_cast<unsigned long long>(f.recheckHashedAhead),
                static_cast<unsigned long long>(f.rechecks));
  std::printf(" | new texture %.1f ms (once)\n", f.newNs / 1e6);
  std::printf("textures: %-12s %s  a check's parts alone: SampledHashParams %.1f us (its "
              "ReadableBytes %.1f us), ContentHash of %llu bytes every %llu %.1f us, ProbeHash "
              "%.1f us\n",
              t.name, pass, f.paramsNs / 1e3, f.readableNs / 1e3,
              static_cast<unsigned long long>(f.hashLength),
              static_cast<unsigned long long>(f.hashStride), f.hashNs / 1e3, f.probeNs / 1e3);
  if (f.missedUploads != 0)
    std::printf("textures: %s: %llu uploads or re-checks did not go as planned\n", t.name,
                static_cast<unsigned long long>(f.missedUploads));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 200;
  const std::string phase = argc > 2 ? argv[2] : "";
  collected = phase == "first"     ? Collect::kFirst
              : phase == "recheck" ? Collect::kRecheck
                                   : Collect::kNone;
  uint8_t* view = movratest::PhysicalView();
  if (view == nullptr) {
    std::fprintf(stderr, "textures: no guest view\n");
    return 1;
  }
  InstallHost(Host{.guestBase = movratest::PhysicalViewGuestBase()});
  SetGuestBase(movratest::PhysicalViewGuestBase());
  Bench bench;
  if (!MakeBench(bench)) return 1;

  // Each pass has textures of its own (other guest pages, so other entries), filled with noise.
  const Texture kinds[3] = {
      {"8888", kFormat8888, 2, 0x00100000, false},
      {"DXT1", kFormatDxt1, 1, 0x00600000, false},
      {"DXT1 decoded", kFormatDxt1, 1, 0x00700000, true},
  };
  uint32_t noise = 0x2545F491;
  for (size_t i = 0; i < movratest::kPhysicalViewCommitted; i += 4) {
    noise = noise * 1664525u + 1013904223u;
    std::memcpy(view + i, &noise, 4);
  }

  std::printf("textures: %d rounds, %d re-checks a round; 1280x720 tiled, one level; memcpy of "
              "the guest bytes (8888 %llu, DXT1 %llu) into the upload ring\n",
              rounds, kRecheckFrames,
              static_cast<unsigned long long>(TextureByteSize(Fetch(kinds[0]), CurrentTextureSwitches())),
              static_cast<unsigned long long>(TextureByteSize(Fetch(kinds[1]), CurrentTextureSwitches())));
  // The third pass commits the whole physical view first, as the game's guest memory is: the
  // readable run ReadableBytes asks VirtualQuery for then reaches to the view's end.
  struct Pass {
    const char* name;
    bool workers;
    uint32_t offset;  // of the pass's textures in guest memory
    bool wholeView;
  };
  const Pass passes[] = {
      {"no prehash ", false, 0, false},
      {"prehash    ", true, 0x00800000, false},
      {"prehash 512", true, 0x01000000, true},
  };
  bool ok = true;
  for (const Pass& pass : passes) {
    SetSwitch("MOVRA_NO_TEXTURE_PREHASH", !pass.workers);
    if (pass.workers) StartContentHashWorkers();
    if (pass.wholeView &&
        VirtualAlloc(view, movratest::kPhysicalViewBytes, MEM_COMMIT, PAGE_READWRITE) == nullptr) {
      std::fprintf(stderr, "textures: the whole view could not be committed\n");
      ok = false;
      break;
    }
    for (Texture t : kinds) {
      t.physical += pass.offset;
      const Figures f = Measure(bench, t, rounds, pass.workers);
      if (!f.ok) {
        ok = false;
        continue;
      }
      Print(t, f, pass.workers, pass.name);
    }
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // The content-hash workers run until the process ends.
  TerminateProcess(GetCurrentProcess(), ok ? 0 : 2);
}
