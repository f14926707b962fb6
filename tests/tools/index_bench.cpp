// movra-index-bench: what PrepareIndices costs a drawing thread, as figures. For 65535 16-bit
// guest indices (endian mode 2) of each primitive type that is converted, round for round in one
// run:
//   - a memcpy of the indices' guest bytes (the reference);
//   - a rebuild of the list (one index changed since the last round, so the hash sees new data
//     and the list is converted again), in M indices/s and as a share of the memcpy's rate
//     (goal: at least 0.25x).
//
//   movra-index-bench [ROUNDS]   (default 200)
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "command_processor/draw_context.h"
#include "common/content_hash.h"
#include "common/host_table.h"
#include "renderer/draw_setup.h"
#include "renderer/index_preparation.h"
#include "uploads/guest_heap.h"

namespace {

using namespace quab2gpu;

constexpr uint32_t kIndices = 65535;  // the most a draw initiator counts
constexpr uint32_t kBytes = kIndices * 2;
constexpr uint32_t kRestartEvery = 32;  // strip with restart: one cut each 32 indices
constexpr double kGoal = 0.25;

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

volatile uint64_t gSink;

struct Kind {
  const char* name;
  uint32_t primitive;
  bool restart;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  // A small guest space: the physical view's first 256 KiB.
  constexpr uint32_t kViewBytes = 4 * kBytes;
  auto* view = static_cast<uint8_t*>(
      VirtualAlloc(nullptr, kViewBytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  std::vector<uint8_t> copy(kBytes);
  if (view == nullptr) {
    std::fprintf(stderr, "indices: no memory for the guest view\n");
    return 1;
  }
  InstallHost(Host{.guestBase = view - kGuestPhysicalBase});
  std::vector<uint32_t> file(0x8000, 0);
  DrawContext context;
  context.registerFile = file.data();
  file[0x2103] = __builtin_bswap32(0xFFFF);

  const Kind kinds[] = {
      {"triangle list", kPrimTriangleList, false}, {"strip, restart", kPrimTriangleStrip, true},
      {"fan", kPrimTriangleFan, false},           {"rectangle list", kPrimRectangleList, false},
      {"quad list", kPrimQuadList, false},        {"point list", kPrimPointList, false},
  };
  std::printf("indices: %d rounds of %u 16-bit indices (endian mode 2); memcpy and rebuild "
              "rates in M indices/s\n",
              rounds, kIndices);
  for (const Kind& kind : kinds) {
    uint16_t* indices = reinterpret_cast<uint16_t*>(view);
    for (uint32_t i = 0; i < kIndices; ++i) {
      uint16_t value = static_cast<uint16_t>((i * 7) % 60000);
      if (kind.restart && i % kRestartEvery == kRestartEvery - 1) value = 0xFFFF;
      indices[i] = __builtin_bswap16(value);
    }
    file[0x2205] = __builtin_bswap32(kind.restart ? 1u << 21 : 0u);
    const uint32_t initiator = kind.primitive | kIndices << 16;
    const uint32_t dmaSize = kIndices | 2u << 30;
    std::vector<double> memcpyNs, prepareNs, hashNs;
    for (int round = 0; round < rounds + 1; ++round) {
      int64_t start = Now();
      std::memcpy(copy.data(), view, kBytes);
      gSink = gSink + copy[round % kBytes];
      const int64_t copied = Now() - start;
      indices[1] = __builtin_bswap16(static_cast<uint16_t>(round & 1));
      start = Now();
      const IndexListEntry* entry = PrepareIndices(context, initiator, kGuestPhysicalBase, dmaSize);
      const int64_t prepared = Now() - start;
      if (entry == nullptr) {
        std::fprintf(stderr, "indices: %s gave no list\n", kind.name);
        return 1;
      }
      gSink = gSink + entry->entries.size();
      start = Now();
      gSink = gSink + HashMemory(view, kBytes);
      const int64_t hashed = Now() - start;
      if (round == 0) continue;  // the first build grows the vectors
      hashNs.push_back(static_cast<double>(hashed));
      memcpyNs.push_back(static_cast<double>(copied));
      prepareNs.push_back(static_cast<double>(prepared));
    }
    const double m = Median(memcpyNs), p = Median(prepareNs), h = Median(hashNs);
    const double ratio = m / p;
    std::printf("indices: %-15s memcpy %8.1f | PrepareIndices %8.1f (%.2fx memcpy, goal at "
                "least %.2fx: %s) | its data hash alone %8.1f\n",
                kind.name, kIndices / m * 1e3, kIndices / p * 1e3, ratio, kGoal,
                ratio >= kGoal ? "met" : "not met", kIndices / h * 1e3);
  }
  return 0;
}
