/*
 * Turns GPU timestamps into CPU-side figures: whole-frame times go into the perf counters, and the
 * intervals between pass markers are summed by label and logged periodically. EnsureGpuTimingHeaps
 * makes the query heaps and read-back buffers on demand, and ReadSlotTimestamps maps the part that
 * belongs to one slot, so that slot's GPU work has to be finished. Pass times pile up in one
 * process-wide object until ReportPassTimes logs and clears them. That object has no lock of its
 * own, so calls that touch it must not overlap.
 */
#include "renderer/gpu_timing.h"

#include <wrl/client.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "common/log.h"
#include "platform/clock.h"
#include "renderer/frame_slot.h"
#include "renderer/perf_report.h"
#include "renderer/renderer.h"
#include "renderer/submission.h"

namespace quab2gpu {
namespace {

constexpr size_t kReportedPasses = 14;
constexpr size_t kReportedPassesWithShaders = 30;

struct GpuTimingObjects {
  Microsoft::WRL::ComPtr<ID3D12QueryHeap> frameHeap;
  Microsoft::WRL::ComPtr<ID3D12Resource> frameReadback;
  Microsoft::WRL::ComPtr<ID3D12QueryHeap> passHeap;
  Microsoft::WRL::ComPtr<ID3D12Resource> passReadback;
  PassTimingStats passes;
};

// Lives with the process: the heaps may be read while the exit handlers run.
GpuTimingObjects& Objects() {
  static GpuTimingObjects* objects = new GpuTimingObjects;
  return *objects;
}

void MakeTimestampHeap(uint32_t queries, uint64_t bytes,
                       Microsoft::WRL::ComPtr<ID3D12QueryHeap>& heap,
                       Microsoft::WRL::ComPtr<ID3D12Resource>& readback) {
  ID3D12Device* device = RendererState().device;
  if (device == nullptr) return;
  D3D12_QUERY_HEAP_DESC desc{};
  desc.Type = D3D12_QUERY_HEAP_TYPE_TIMESTAMP;
  desc.Count = queries;
  desc.NodeMask = 0;
  Microsoft::WRL::ComPtr<ID3D12QueryHeap> made;
  // Returning with the heap pointer still empty makes EnsureGpuTimingHeaps try again at its next
  // call.
  if (FAILED(device->CreateQueryHeap(&desc, IID_PPV_ARGS(&made))) || !made) return;
  if (!readback)
    CreateBufferResource(readback, bytes, D3D12_HEAP_TYPE_READBACK,
                         D3D12_RESOURCE_STATE_COPY_DEST);
  heap = std::move(made);
}

// Ticks per second of the queue's timestamps. Zero stands for a failed query, and both users of
// the value then drop their reading instead of dividing by it.
uint64_t TimestampFrequency() {
  ID3D12CommandQueue* queue = RendererState().queue;
  UINT64 frequency = 0;
  if (queue == nullptr || FAILED(queue->GetTimestampFrequency(&frequency))) return 0;
  return frequency;
}

void ReadPassTiming(uint32_t slot) {
  GpuTimingObjects& objects = Objects();
  const std::vector<PassMarker>& markers = PassMarkersOf(slot);
  // Markers bound the intervals between them, so a single one measures nothing.
  if (markers.size() < 2 || !objects.passReadback) return;
  const D3D12_RANGE range = {static_cast<SIZE_T>(slot * kPassMarkerSlotBytes),
                             static_cast<SIZE_T>((slot + 1) * kPassMarkerSlotBytes)};
  void* mapped = nullptr;
  if (FAILED(objects.passReadback->Map(0, &range, &mapped)) || mapped == nullptr) return;
  // Map returns the start of the buffer whatever range is passed, so the slot's offset has to be
  // added by hand.
  const uint64_t* stamps = reinterpret_cast<const uint64_t*>(static_cast<const uint8_t*>(mapped) +
                                                             range.Begin);
  // Stamps are 8 bytes each; the cap keeps the reads inside this slot's area when more markers
  // were noted than it can hold.
  const size_t count = std::min<size_t>(markers.size(), kPassMarkerSlotBytes / 8);
  AddPassIntervals(objects.passes, markers.data(), count, stamps, TimestampFrequency());
  // An empty written range tells D3D12 that the CPU changed nothing.
  const D3D12_RANGE nothingWritten = {0, 0};
  objects.passReadback->Unmap(0, &nothingWritten);
  ++objects.passes.frames;
}

void ReadFrameTime(FrameSlot& slot, uint32_t index) {
  GpuTimingObjects& objects = Objects();
  slot.timestampsPending = false;
  if (!objects.frameReadback) return;
  // Each slot owns two 8-byte stamps, start and end: slot 2 reads bytes 32 to 48.
  const D3D12_RANGE range = {static_cast<SIZE_T>(index * 16), static_cast<SIZE_T>(index * 16 + 16)};
  void* mapped = nullptr;
  if (FAILED(objects.frameReadback->Map(0, &range, &mapped)) || mapped == nullptr) return;
  const uint64_t* stamps = reinterpret_cast<const uint64_t*>(static_cast<const uint8_t*>(mapped) +
                                                             range.Begin);
  const uint64_t start = stamps[0];
  const uint64_t end = stamps[1];
  const D3D12_RANGE nothingWritten = {0, 0};
  objects.frameReadback->Unmap(0, &nothingWritten);
  double ms = 0;
  // A rejected reading skips the total, the maximum and the frame count alike, so an average over
  // gpuFrames covers accepted frames only.
  if (!FrameGpuMs(start, end, TimestampFrequency(), &ms)) return;
  PerfCounters& perf = Perf();
  perf.gpuFrameTotalMs += ms;
  perf.gpuFrameMaxMs = std::max(perf.gpuFrameMaxMs, ms);
  ++perf.gpuFrames;
}

}  // namespace

ID3D12QueryHeap* PassMarkerHeap() { return Objects().passHeap.Get(); }
ID3D12Resource* PassMarkerReadback() { return Objects().passReadback.Get(); }
ID3D12QueryHeap* FrameTimestampHeap() { return Objects().frameHeap.Get(); }
ID3D12Resource* FrameTimestampReadback() { return Objects().frameReadback.Get(); }

void EnsureGpuTimingHeaps(bool perf, bool passMarkers) {
  GpuTimingObjects& objects = Objects();
  if (perf && !objects.frameHeap)
    MakeTimestampHeap(kFrameTimestampQueries, kFrameTimestampReadbackBytes, objects.frameHeap,
                      objects.frameReadback);
  if (passMarkers && !objects.passHeap)
    MakeTimestampHeap(kPassMarkerQueries, kPassMarkerReadbackBytes, objects.passHeap,
                      objects.passReadback);
}

// Charges each interval to the marker that opens it; the last marker only closes one, and its
// draws are not counted. With stamps 0, 500 and 800 at 1,000,000 ticks per second, the first label
// gets 0.5 ms and the second 0.3 ms.
void AddPassIntervals(PassTimingStats& stats, const PassMarker* markers, size_t count,
                      const uint64_t* stamps, uint64_t frequency) {
  if (frequency == 0) return;
  for (size_t i = 1; i < count; ++i) {
    // The stamps are unsigned, so a backward step would wrap to a huge time; the interval is
    // skipped together with its draws.
    if (stamps[i - 1] > stamps[i]) continue;
    PassTime& time = stats.byLabel[markers[i - 1].label];
    time.totalMs += static_cast<double>(stamps[i] - stamps[i - 1]) * 1000.0 /
                    static_cast<double>(frequency);
    time.draws += markers[i - 1].draws;
  }
}

bool ReportPassTimes(PassTimingStats& stats, int64_t nowNs, bool shaders) {
  // The first call starts the period, so the time before it does not count towards the first
  // report.
  if (!stats.reportTimeSet) {
    stats.lastReportNs = nowNs;
    stats.reportTimeSet = true;
  }
  // The frame test also guards the divisions below. With no frames the old report time is kept, so
  // an overdue report comes out once a frame has been counted.
  if (nowNs - stats.lastReportNs <= kPassReportPeriodNs || stats.frames == 0) return false;
  stats.lastReportNs = nowNs;
  // Points at the map's own keys, so byLabel must not lose entries until the lines are logged.
  std::vector<std::pair<double, const std::string*>> order;
  order.reserve(stats.byLabel.size());
  double sum = 0;
  for (const auto& [label, time] : stats.byLabel) {
    order.emplace_back(time.totalMs, &label);
    sum += time.totalMs;
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  const double frames = static_cast<double>(stats.frames);
  LogPrintf("gpu passes: %.2f ms/frame over %llu frames", sum / frames,
            static_cast<unsigned long long>(stats.frames));
  // Labels beyond the limit are left out of the list but remain in the sum, so the lines can add
  // up to less than the headline.
  const size_t listed =
      std::min(order.size(), shaders ? kReportedPassesWithShaders : kReportedPasses);
  for (size_t i = 0; i < listed; ++i) {
    const PassTime& time = stats.byLabel.find(*order[i].second)->second;
    LogPrintf("gpu passes: %6.3f ms  %5.0f draws  %s", time.totalMs / frames,
              static_cast<double>(time.draws) / frames, order[i].second->c_str());
  }
  stats.byLabel.clear();
  stats.frames = 0;
  return true;
}

bool FrameGpuMs(uint64_t start, uint64_t end, uint64_t frequency, double* ms) {
  if (frequency == 0 || end <= start) return false;
  const double d = static_cast<double>(end - start) * 1000.0 / static_cast<double>(frequency);
  // Intervals of a second or more are rejected as well, and `ms` is left untouched on every false
  // return. At 1,000,000 ticks per second, 16,000 ticks give 16 ms.
  if (!(d > 0.0 && d < 1000.0)) return false;
  *ms = d;
  return true;
}

void ReadSlotTimestamps(uint32_t slot, bool perf, bool passMarkers, bool shaders) {
  GpuTimingObjects& objects = Objects();
  if (passMarkers && PassMarkersOf(slot).size() >= 2) {
    // The stamps are matched to the markers by position, so they have to be read before the
    // markers are cleared.
    ReadPassTiming(slot);
    ClearPassMarkers(slot);
    ReportPassTimes(objects.passes, NowNs(), shaders);
  } else {
    // Too few markers to time are dropped too, so the slot's next frame starts with an empty list.
    ClearPassMarkers(slot);
  }
  FrameSlot& frameSlot = FrameSlotAt(slot);
  if (perf && frameSlot.timestampsPending && objects.frameReadback) ReadFrameTime(frameSlot, slot);
  // Cleared even when nothing was read, so the flag does not outlast the frame it was set for.
  frameSlot.timestampsPending = false;
}

PassTimingStats& PassStatsForTest() { return Objects().passes; }

}  // namespace quab2gpu
