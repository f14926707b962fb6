// movra-upload-bench: what UploadGuestRange costs a drawing thread, as figures. For ranges of
// 64 KiB, 1 MiB and 16 MiB in copy and zero-copy mode, round for round in one run:
//   - a memcpy of the range's bytes into the ring (the reference);
//   - a first use in a new frame (the hash that decides reuse, then the copy), as a rate and as
//     a share of the memcpy's rate (goal: at least 40%);
//   - a reuse of the same range later in the frame, as a share of a first use (goal: under 1%);
//   - HashMemory over the range alone, to tell the hash's part of a first use from the copy's.
// Small ranges are timed in batches, so that a sample is far above the timer's 100 ns.
//
//   movra-upload-bench [ROUNDS]   (default 200)
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/content_hash.h"
#include "common/host_table.h"
#include "renderer/frame_counters.h"
#include "renderer/frame_slot.h"
#include "uploads/guest_heap.h"
#include "uploads/guest_upload.h"
#include "uploads/upload_ring.h"

namespace {

using namespace quab2gpu;

constexpr uint64_t kMiB = 1 << 20;
constexpr uint32_t kBatchBytes = 16 * kMiB;  // bytes a timing sample moves, at least
constexpr double kFirstUseGoal = 0.40;       // first-use rate over the memcpy rate
constexpr double kReuseGoal = 0.01;          // reuse time over first-use time

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

const char* Verdict(bool met) { return met ? "met" : "not met"; }

volatile uint64_t gSink;

struct Figures {
  double memcpyNs, firstNs, reuseNs, hashNs;  // per range
};

Figures Measure(uint32_t size, GuestReadMode mode, int rounds, uint8_t* ring) {
  const uint8_t* source = GetHost().guestBase + kGuestPhysicalBase;
  const uint32_t batch = std::max<uint32_t>(1, kBatchBytes / size);
  FrameSlot& slot = CurrentFrameSlot();
  std::vector<double> copies, firsts, reuses, hashes;
  for (int round = 0; round < rounds; ++round) {
    int64_t start = Now();
    for (uint32_t i = 0; i < batch; ++i) std::memcpy(ring, source, size);
    copies.push_back(static_cast<double>(Now() - start) / batch);

    start = Now();
    for (uint32_t i = 0; i < batch; ++i) {
      AdvanceFrameCounter();
      slot.ringUsed.store(0, std::memory_order_relaxed);
      if (UploadGuestRange(kGuestPhysicalBase, size, mode) != 0) std::abort();
    }
    firsts.push_back(static_cast<double>(Now() - start) / batch);

    // Copy-mode reuses are far cheaper than first uses: many more of them a sample. A zero-copy
    // reuse hashes the whole range again.
    const uint32_t reuseBatch = mode == GuestReadMode::kCopy ? batch * 64 : batch;
    start = Now();
    for (uint32_t i = 0; i < reuseBatch; ++i)
      if (UploadGuestRange(kGuestPhysicalBase, size, mode) != 0) std::abort();
    reuses.push_back(static_cast<double>(Now() - start) / reuseBatch);

    start = Now();
    for (uint32_t i = 0; i < batch; ++i) gSink = gSink + HashMemory(source, size);
    hashes.push_back(static_cast<double>(Now() - start) / batch);
  }
  return {Median(copies), Median(firsts), Median(reuses), Median(hashes)};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 200;
  constexpr uint32_t kLargest = 16 * kMiB;
  auto* view = static_cast<uint8_t*>(
      VirtualAlloc(nullptr, kGuestPhysicalSize, MEM_RESERVE, PAGE_NOACCESS));
  auto* ring = static_cast<uint8_t*>(
      VirtualAlloc(nullptr, 2 * kLargest, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  if (view == nullptr || ring == nullptr ||
      VirtualAlloc(view, kLargest, MEM_COMMIT, PAGE_READWRITE) == nullptr) {
    std::fprintf(stderr, "upload: no memory for the guest view and the ring\n");
    return 1;
  }
  uint32_t state = 0x2545F491;
  for (uint32_t i = 0; i < kLargest; i += 4) {
    state = state * 1664525u + 1013904223u;
    std::memcpy(view + i, &state, 4);
  }
  std::memset(ring, 0, 2 * kLargest);
  InstallHost(Host{.guestBase = view - kGuestPhysicalBase});
  FrameSlot& slot = CurrentFrameSlot();
  slot.ringBase = ring;
  slot.ringSize = 2 * kLargest;

  std::printf("upload: %d rounds; full-hash limit %llu bytes; rates in GB/s of the range's "
              "bytes\n",
              rounds, static_cast<unsigned long long>(UploadFullHashLimit()));
  for (GuestReadMode mode : {GuestReadMode::kCopy, GuestReadMode::kZeroCopy}) {
    for (uint32_t size : {64u * 1024, 1u * static_cast<uint32_t>(kMiB), kLargest}) {
      const Figures f = Measure(size, mode, rounds, ring);
      const double rate = f.memcpyNs / f.firstNs;
      const double reuse = f.reuseNs / f.firstNs;
      char name[32];
      if (size >= kMiB)
        std::snprintf(name, sizeof name, "%u MiB", size >> 20);
      else
        std::snprintf(name, sizeof name, "%u KiB", size >> 10);
      std::printf("upload: %-7s %-14s memcpy %6.2f | first use %6.2f (%.2fx memcpy, goal at "
                  "least %.2fx: %s) | reuse %9.1f ns (%.3f%% of a first use, goal under %.0f%%: "
                  "%s) | HashMemory alone %6.2f\n",
                  name, mode == GuestReadMode::kCopy ? "copy mode" : "zero-copy mode",
                  size / f.memcpyNs, size / f.firstNs, rate, kFirstUseGoal,
                  Verdict(rate >= kFirstUseGoal), f.reuseNs, 100 * reuse, 100 * kReuseGoal,
                  Verdict(reuse < kReuseGoal), size / f.hashNs);
    }
  }
  return 0;
}
