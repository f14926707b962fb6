// HashMemory's speed beside a plain streaming read of the same buffer, measured in one run, for
// buffers from cache-sized to far larger than the caches: each form of the wide path (AVX2, SSE2,
// the plain one-word-at-a-time form of the tests) and the lane path that MOVRA_SCALAR_HASH_LIVE
// selects. Figures to read, never a pass or a fail (scripts/lib/bench.sh hash).
//   movra_hash_bench [rounds]   rounds × 4 MiB hashed per figure (default 200)
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "common/content_hash.h"
#include "platform/cpu_features.h"
#include "support/hash_reference.h"

namespace {

using namespace quab2gpu;

// The plain reads: every byte loaded once, 128 bytes a step, folded with the cheapest operation
// so that only the loads count.
uint64_t ReadSse2(const uint8_t* data, uint64_t length) {
  __m128i a = _mm_setzero_si128(), b = a, c = a, d = a;
  uint64_t at = 0;
  for (; at + 64 <= length; at += 64) {
    const __m128i* p = reinterpret_cast<const __m128i*>(data + at);
    a = _mm_xor_si128(a, _mm_loadu_si128(p));
    b = _mm_xor_si128(b, _mm_loadu_si128(p + 1));
    c = _mm_xor_si128(c, _mm_loadu_si128(p + 2));
    d = _mm_xor_si128(d, _mm_loadu_si128(p + 3));
  }
  const __m128i all = _mm_xor_si128(_mm_xor_si128(a, b), _mm_xor_si128(c, d));
  return static_cast<uint64_t>(_mm_cvtsi128_si64(all)) ^ at;
}

__attribute__((target("avx2"))) uint64_t ReadAvx2(const uint8_t* data, uint64_t length) {
  __m256i a = _mm256_setzero_si256(), b = a, c = a, d = a;
  uint64_t at = 0;
  for (; at + 128 <= length; at += 128) {
    const __m256i* p = reinterpret_cast<const __m256i*>(data + at);
    a = _mm256_xor_si256(a, _mm256_loadu_si256(p));
    b = _mm256_xor_si256(b, _mm256_loadu_si256(p + 1));
    c = _mm256_xor_si256(c, _mm256_loadu_si256(p + 2));
    d = _mm256_xor_si256(d, _mm256_loadu_si256(p + 3));
  }
  const __m256i all = _mm256_xor_si256(_mm256_xor_si256(a, b), _mm256_xor_si256(c, d));
  return static_cast<uint64_t>(_mm256_extract_epi64(all, 0)) ^ at;
}

struct Form {
  const char* name;
  uint64_t (*run)(const uint8_t*, uint64_t);
  bool read;
};

volatile uint64_t sink;

// Best of five trials, each over `passes` passes, in GB/s; the forms take turns within a trial
// so that a slow spell of the machine costs all of them alike.
std::vector<double> Measure(const std::vector<Form>& forms, const std::vector<uint8_t>& buffer,
                            uint64_t passes) {
  std::vector<double> best(forms.size(), 0.0);
  for (int trial = 0; trial < 5; ++trial) {
    for (size_t f = 0; f < forms.size(); ++f) {
      const auto start = std::chrono::steady_clock::now();
      uint64_t fold = 0;
      for (uint64_t pass = 0; pass < passes; ++pass) fold ^= forms[f].run(buffer.data(), buffer.size());
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      sink = sink ^ fold;
      best[f] = std::max(best[f], static_cast<double>(buffer.size()) * passes / seconds / 1e9);
    }
  }
  return best;
}

std::string SizeName(uint64_t bytes) {
  return bytes >= (1u << 20) ? std::to_string(bytes >> 20) + " MiB"
                             : std::to_string(bytes >> 10) + " KiB";
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t rounds = argc > 1 ? std::max(1L, std::atol(argv[1])) : 200;
  const bool avx2 = ProcessorHasAvx2();
  std::vector<Form> forms = {{"read SSE2", &ReadSse2, true}};
  if (avx2) forms.push_back({"read AVX2", &ReadAvx2, true});
  forms.push_back({"HashMemory", &HashMemory, false});
  if (avx2) forms.push_back({"wide AVX2", &HashMemoryWide, false});
  forms.push_back({"wide SSE2", &HashMemoryWideSse2, false});
  forms.push_back({"wide scalar", &movratest::hash_reference::Wide, false});
  forms.push_back({"lanes scalar", &HashMemoryLanes, false});

  std::printf("hash: HashMemory takes the %s form; GB/s, best of 5, %% of the faster read\n",
              HashMemoryTakesAvx2() ? "AVX2" : "SSE2");
  std::mt19937_64 random(1);
  for (uint64_t size : {uint64_t{64} << 10, uint64_t{1} << 20, uint64_t{8} << 20,
                        uint64_t{128} << 20}) {
    std::vector<uint8_t> buffer(size);
    for (uint8_t& b : buffer) b = static_cast<uint8_t>(random());
    const uint64_t passes = std::max<uint64_t>(1, rounds * (4u << 20) / size / 5);
    const std::vector<double> rate = Measure(forms, buffer, passes);
    double read = 0;
    for (size_t f = 0; f < forms.size(); ++f)
      if (forms[f].read) read = std::max(read, rate[f]);
    for (size_t f = 0; f < forms.size(); ++f) {
      std::printf("hash %-7s %-13s %7.2f GB/s", SizeName(size).c_str(), forms[f].name, rate[f]);
      if (!forms[f].read) std::printf("  %3.0f%%", 100.0 * rate[f] / read);
      std::printf("\n");
    }
  }
  return 0;
}
