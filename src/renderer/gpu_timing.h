// GPU timing of the frame: the pass-marker and frame-timestamp query heaps with their read-back
// buffers, and the two reports read back from a finished slot at its next frame begin: the time
// between pass markers by label ("gpu passes:" lines) and the whole frame's GPU time (into the
// performance report). Until the heaps are made no marker or timestamp is recorded.
//
// Threads: the heaps are made and read back by the recording thread inside the frame begin; the
// heap getters are read by any recording thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "d3d12/d3d12_extra.h"

namespace quab2gpu {

struct PassMarker;

constexpr uint32_t kFrameTimestampQueries = 6;          // two a slot: frame start, frame end
constexpr uint64_t kFrameTimestampReadbackBytes = 48;   // two u64 a slot
constexpr uint32_t kPassMarkerQueries = 0x3000;         // 4096 a slot
constexpr uint64_t kPassMarkerReadbackBytes = 0x18000;  // 32768 a slot
constexpr uint64_t kPassMarkerSlotBytes = 32768;
constexpr int64_t kPassReportPeriodNs = 2'000'000'000;

// Any thread. Null until made.
ID3D12QueryHeap* PassMarkerHeap();
ID3D12Resource* PassMarkerReadback();
ID3D12QueryHeap* FrameTimestampHeap();
ID3D12Resource* FrameTimestampReadback();

// Frame begin. Makes the frame-timestamp heap and its buffer when `perf` and not yet made, the
// pass-marker heap and its buffer when `passMarkers` and not yet made. A heap the device refuses
// stays absent and is tried again at the next call.
void EnsureGpuTimingHeaps(bool perf, bool passMarkers);

// The pass statistics between two reports.
struct PassTime {
  double totalMs = 0;
  uint64_t draws = 0;
};
struct PassTimingStats {
  std::map<std::string, PassTime> byLabel;
  uint64_t frames = 0;
  int64_t lastReportNs = 0;
  bool reportTimeSet = false;  // lastReportNs is set the first time a report is considered
};

// The intervals of one slot's frame: marker i - 1's label gains the time from its timestamp to
// marker i's (`stamps` in ticks of `frequency` a second) and its draws. The interval after the
// last marker is not counted, nor one whose timestamps run backwards; nothing for a frequency 0.
void AddPassIntervals(PassTimingStats& stats, const PassMarker* markers, size_t count,
                      const uint64_t* stamps, uint64_t frequency);
// At `nowNs`: when more than 2 s passed since the last report and a frame was counted, logs the
// report (14 labels by total time, largest first, or 30 with `shaders`), empties the statistics
// and returns true.
bool ReportPassTimes(PassTimingStats& stats, int64_t nowNs, bool shaders);

// The frame's GPU time in milliseconds from its two timestamps; false for an implausible one (0
// or less, 1000 ms or more, or a frequency 0).
bool FrameGpuMs(uint64_t start, uint64_t end, uint64_t frequency, double* ms);

// Frame begin of slot `slot`, after its fence: reads the slot's pass markers (then empties the
// list) and, with `perf` and the slot's timestampsPending, its frame time (then clears the flag),
// and considers the pass report.
void ReadSlotTimestamps(uint32_t slot, bool perf, bool passMarkers, bool shaders);

// Tests: the process's pass statistics.
PassTimingStats& PassStatsForTest();

}  // namespace quab2gpu
