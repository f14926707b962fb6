// movra-shader-scan-bench: what the guest-memory shader scan costs, as figures. Over a physical
// view of 512 MiB, committed whole and filled with noise and a few hundred shader loads (found in
// the first round, seen in the others), round for round in one run:
//   - a plain read of the committed bytes, 16 dwords a step (the reference);
//   - ScanGuestShaders with one thread over the whole view, as a rate over the committed bytes
//     and as a share of the plain read's rate (goal: at least 50%);
//   - ScanGuestShaders with three threads, for reference.
//
//   movra-shader-scan-bench [ROUNDS]   (default 200)
#include <windows.h>

#include <emmintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/guest_memory.h"
#include "pipelines/shader_scan.h"
#include "support/sample_shaders.h"

namespace {

using namespace quab2gpu;

constexpr size_t kCommitted = kScanPhysicalBytes;
constexpr uint32_t kShaders = 256;
constexpr double kGoal = 0.5;

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

volatile uint32_t gSink;

// Every dword of the bytes once, through SSE2 like the scan's test.
void PlainRead(const uint8_t* bytes, size_t size) {
  const __m128i* p = reinterpret_cast<const __m128i*>(bytes);
  const __m128i* end = p + size / 16;
  __m128i a = _mm_setzero_si128(), b = a, c = a, d = a;
  for (; p + 4 <= end; p += 4) {
    a = _mm_xor_si128(a, _mm_load_si128(p));
    b = _mm_xor_si128(b, _mm_load_si128(p + 1));
    c = _mm_xor_si128(c, _mm_load_si128(p + 2));
    d = _mm_xor_si128(d, _mm_load_si128(p + 3));
  }
  gSink = static_cast<uint32_t>(
      _mm_cvtsi128_si32(_mm_xor_si128(_mm_xor_si128(a, b), _mm_xor_si128(c, d))));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  auto* view = static_cast<uint8_t*>(
      VirtualAlloc(nullptr, kScanPhysicalBytes, MEM_RESERVE, PAGE_NOACCESS));
  if (view == nullptr || VirtualAlloc(view, kCommitted, MEM_COMMIT, PAGE_READWRITE) == nullptr) {
    std::fprintf(stderr, "shader_scan: the physical view could not be made\n");
    return 1;
  }
  uint32_t state = 0x12345678;
  uint32_t* words = reinterpret_cast<uint32_t*>(view);
  for (size_t i = 0; i < kCommitted / 4; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    words[i] = state;
  }
  for (uint32_t s = 0; s < kShaders; ++s) {
    const std::vector<uint32_t> program = movratest::SampleShader(s, 16);
    uint32_t* at = words + (kCommitted / 4 / kShaders) * s + 3;
    at[0] = __builtin_bswap32(0xC0002B00u | 17u << 16);
    at[1] = __builtin_bswap32(s & 1);
    at[2] = __builtin_bswap32(16);
    std::memcpy(at + 3, program.data(), 16 * 4);
  }
  SetGuestBase(view - 0xA0000000u);

  std::vector<double> plain, one, three, ratio;
  for (int round = 0; round < rounds; ++round) {
    int64_t start = Now();
    PlainRead(view, kCommitted);
    const double plainNs = static_cast<double>(Now() - start);
    start = Now();
    ScanGuestShaders(1);
    const double oneNs = static_cast<double>(Now() - start);
    start = Now();
    ScanGuestShaders(3);
    const double threeNs = static_cast<double>(Now() - start);
    plain.push_back(kCommitted / plainNs);
    one.push_back(kCommitted / oneNs);
    three.push_back(kCommitted / threeNs);
    ratio.push_back(plainNs / oneNs);
  }
  std::vector<FoundShader> found;
  while (TakeFoundShaders(found, 64)) {
  }
  const double share = Median(ratio);
  std::printf("shader_scan: 512 MiB of guest memory, %d rounds: plain read %.2f "
              "GB/s, scan with 1 thread %.2f GB/s (%.2fx the plain read, goal at least %.1fx: "
              "%s), with 3 threads %.2f GB/s; %zu of %u planted shaders found\n",
              rounds, Median(plain), Median(one), share, kGoal,
              share >= kGoal ? "met" : "not met", Median(three), found.size(), kShaders);
  return 0;
}
