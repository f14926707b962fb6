#include "renderer/frame_housekeeping.h"

#include <mutex>

#include "common/log.h"
#include "common/switches.h"
#include "uploads/texture_entry.h"
#include "uploads/texture_lock.h"
#include "uploads/texture_upload_2d.h"

#include "renderer/frame_counters.h"
#include "renderer/gpu_timing.h"
#include "renderer/renderer_globals.h"
#include "renderer/frame_slot.h"
#include "renderer/renderer.h"
#include "renderer/video_memory_report.h"
#include "uploads/guest_heap.h"
#include "uploads/texture_descriptors.h"
#include "uploads/texture_heap.h"
#include "uploads/upload_ring.h"

namespace quab2gpu {
namespace {

constexpr uint64_t kTextureReportPeriod = 3600;  // frames between texture and eviction lines

struct TextureReportState {
  uint64_t lastTextureReport = 0;
  uint64_t lastEvictionReport = 0;
};

TextureReportState& TextureReports() {
  static TextureReportState state;
  return state;
}

// Every 64th frame: the 2D textures' memory, its report and the eviction of idle textures while
// the total is above the budget. Everything under TextureLock: the uploads of drawing threads
// take it too, so the pass stays sound even when a drawing thread were to run meanwhile.
void AccountTextureMemory(uint64_t frame) {
  static Switch noEvict("MOVRA_NO_TEXTURE_EVICT");
  if (noEvict.on) return;
  static const uint64_t budget = TextureBudgetMb();
  TextureReportState& reports = TextureReports();
  const bool reportDue = frame >= reports.lastTextureReport + kTextureReportPeriod;
  // The view count takes TextureLock itself; no drawing thread runs during the frame begin, so
  // it is the count the report would see under the lock.
  const size_t views = reportDue ? TextureDescriptors().ViewCount() : 0;
  std::lock_guard<std::mutex> hold(TextureLock);
  std::unordered_map<uint64_t, TextureEntry>& textures = Texture2DMap();
  TextureAccounting accounting =
      AccountTextures(textures, frame, [](const Microsoft::WRL::ComPtr<ID3D12Resource>& texture) {
        return TextureMemorySize(texture.Get());
      });
  if (reportDue) {
    reports.lastTextureReport = frame;
    LogPrintf("renderer: textures %llu MB in %zu, %zu texture heaps",
              static_cast<unsigned long long>(accounting.total >> 20), textures.size(),
              static_cast<size_t>(TextureHeapCount()));
    LogVideoMemory(RendererState().device, views);
  }
  if (accounting.total <= budget) return;
  const size_t evicted = EvictOldestTextures(
      textures, accounting, budget,
      [](Microsoft::WRL::ComPtr<ID3D12Resource>& texture) { ReleaseTexture(texture); });
  if (frame >= reports.lastEvictionReport + kTextureReportPeriod) {
    reports.lastEvictionReport = frame;
    LogPrintf("renderer: evicted %zu textures, %llu MB in %zu left", evicted,
              static_cast<unsigned long long>(accounting.total >> 20), textures.size());
  }
}

}  // namespace

void ReadSlotGpuTiming(DrawContext&, uint32_t slot) {
  static Switch perf("MOVRA_PERF");
  const RendererLoadSwitches& switches = LoadSwitches();
  EnsureGpuTimingHeaps(perf.on, switches.gpuPasses);
  ReadSlotTimestamps(slot, perf.on, switches.gpuPasses, switches.gpuShaders);
}

bool RaiseRingPeak(uint64_t used, uint64_t ringSize, uint64_t& peak) {
  if (used <= peak) return false;
  peak = used;
  return used > ringSize / 2;
}

void ReportRingPeak(uint32_t slot) {
  static uint64_t peak = 0;
  const FrameSlot& frameSlot = FrameSlotAt(slot);
  const uint64_t used = frameSlot.ringUsed.load(std::memory_order_acquire);
  if (RaiseRingPeak(used, frameSlot.ringSize, peak))
    LogPrintf("renderer: upload ring peak %llu MB of %llu",
              static_cast<unsigned long long>(used >> 20),
              static_cast<unsigned long long>(frameSlot.ringSize >> 20));
}

void RetryGuestMapping() {
  if (GuestMapRetryDue(FrameCounter())) MapGuestMemory(RendererState().device);
}

// The texture descriptors retire their idle views (every 16th frame), idle textures are evicted
// while the textures are over budget (every 64th), freed texture blocks come back after their
// six frames and the constant-reuse records age. Each step takes TextureLock itself. The slot is
// the current one, so what retires goes to its deferred releases through DeferRelease, under
// their lock.
void RunFrameHousekeeping(uint32_t) {
  const uint64_t frame = FrameCounter();
  std::vector<Microsoft::WRL::ComPtr<IUnknown>> retired;
  AgeTextureDescriptors(frame, retired);
  for (Microsoft::WRL::ComPtr<IUnknown>& view : retired) DeferRelease(std::move(view));
  if (frame % kTextureAccountingPeriod == 0) AccountTextureMemory(frame);
  ReturnFreedTextureBlocks();
  PruneConstantReuse(FrameIndex());
}

}  // namespace quab2gpu
