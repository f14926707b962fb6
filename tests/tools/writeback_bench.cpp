// movra-writeback-bench: what WritebackToGuest costs, as figures. A 1280 x 720 RGBA8 read-back
// picture written one to one into a tiled 8_8_8_8 destination with the 32-bit endian swap (the
// common full-screen write-back), beside a memcpy of the same bytes, round for round in one run;
// the rate in GB/s of each and their ratio (goal: at least 0.3x the memcpy rate). Also, for
// reference, the same picture with red and blue swapped, and a 4X picture box-filtered down.
//
//   movra-writeback-bench [ROUNDS]   (default 200)
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/host_table.h"
#include "edram/guest_writeback.h"

namespace {

using namespace quab2gpu;

constexpr uint32_t kWidth = 1280;
constexpr uint32_t kRows = 720;
constexpr uint32_t kImage = 0x00100000;
constexpr double kGoal = 0.3;

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

uint32_t DestInfo(uint32_t format, uint32_t endian, bool swap) {
  return endian | format << 7 | (swap ? 1u << 24 : 0);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const uint64_t viewBytes = 0x20000000;
  uint8_t* view = static_cast<uint8_t*>(VirtualAlloc(nullptr, viewBytes, MEM_RESERVE, PAGE_NOACCESS));
  const uint32_t guestBytes = 8u << 20;
  if (view == nullptr || VirtualAlloc(view + kImage, guestBytes, MEM_COMMIT, PAGE_READWRITE) == nullptr) {
    std::fprintf(stderr, "writeback: no guest view\n");
    return 1;
  }
  InstallHost(Host{.guestBase = view - 0xA0000000u});

  const uint32_t pitch = kWidth * 4;  // a multiple of 256 already
  const size_t bytes = size_t{pitch} * kRows;
  std::vector<uint8_t> picture(bytes);
  for (size_t i = 0; i < bytes; ++i) picture[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  const uint32_t pitch4x = kWidth * 2 * 4;
  std::vector<uint8_t> picture4x(size_t{pitch4x} * kRows * 2);
  for (size_t i = 0; i < picture4x.size(); ++i) picture4x[i] = static_cast<uint8_t>(i * 40503u >> 7);
  std::vector<uint8_t> copy(bytes);

  std::vector<double> memcpyNs, writeNs, swapNs, boxNs;
  for (int round = 0; round < rounds; ++round) {
    int64_t t0 = Now();
    std::memcpy(copy.data(), picture.data(), bytes);
    int64_t t1 = Now();
    WritebackToGuest(picture.data(), pitch, 28, kWidth, kRows, kImage, kWidth, DestInfo(6, 2, false),
                     0, 0, 0, kWidth, 0, kRows);
    int64_t t2 = Now();
    memcpyNs.push_back(double(t1 - t0));
    writeNs.push_back(double(t2 - t1));
    if (round % 4 == 0) {
      t0 = Now();
      WritebackToGuest(picture.data(), pitch, 28, kWidth, kRows, kImage, kWidth,
                       DestInfo(6, 2, true), 0, 0, 0, kWidth, 0, kRows);
      t1 = Now();
      WritebackToGuest(picture4x.data(), pitch4x, 28, kWidth * 2, kRows * 2, kImage, kWidth,
                       DestInfo(6, 2, false), 0, 0, 0, kWidth, 0, kRows);
      t2 = Now();
      swapNs.push_back(double(t1 - t0));
      boxNs.push_back(double(t2 - t1));
    }
  }
  const double gb = double(bytes) / 1e9;
  const double memcpyRate = gb / (Median(memcpyNs) / 1e9);
  const double writeRate = gb / (Median(writeNs) / 1e9);
  const double swapRate = gb / (Median(swapNs) / 1e9);
  const double boxRate = gb / (Median(boxNs) / 1e9);
  const double ratio = writeRate / memcpyRate;
  std::printf("writeback memcpy %ux%u RGBA8: %.2f GB/s\n", kWidth, kRows, memcpyRate);
  std::printf("writeback tiled, endian 2: %.2f GB/s, %.2fx memcpy (goal at least %.1fx: %s)\n",
              writeRate, ratio, kGoal, ratio >= kGoal ? "met" : "not met");
  std::printf("writeback tiled, endian 2, red-blue swap: %.2f GB/s, %.2fx memcpy\n", swapRate,
              swapRate / memcpyRate);
  std::printf("writeback 4X box filter to 1280x720: %.2f GB/s of guest bytes, %.2fx memcpy\n",
              boxRate, boxRate / memcpyRate);
  return 0;
}
