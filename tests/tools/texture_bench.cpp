// Untiling and decoding of a 1280 × 720 tiled texture per format family, each beside a memcpy
// of the same bytes in the same run, round for round (scripts/lib/bench.sh texture). Figures
// only; the best of the rounds counts, so every operation is measured with its data in the
// caches as far as they hold it.
//   movra_texture_bench [rounds [family]]     a family name alone ("DXT1") runs only its lines;
//                                             "untile" runs the untiling lines alone
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "xenos/texture_decode.h"
#include "xenos/texture_fetch.h"
#include "xenos/texture_format.h"

namespace {

using quab2gpu::TextureFetch;

constexpr uint32_t kWidth = 1280, kHeight = 720;
// Untiling should run at least at this fraction of a memcpy of the same bytes.
constexpr double kGoalUntileRatio = 0.6;

TextureFetch Tiled(uint32_t format, uint32_t endian) {
  TextureFetch f{};
  f.words[0] = quab2gpu::kFetchConstantTexture | (1u << 31);
  f.words[1] = 0x00100000 | (endian << 6) | format;
  f.words[2] = (kWidth - 1) | ((kHeight - 1) << 13);
  f.words[3] = 0xD10;
  f.words[5] = quab2gpu::kTexture2D << 9;
  f.packedX = -1;
  return f;
}

std::vector<uint8_t> Noise(size_t bytes) {
  std::vector<uint8_t> data(bytes);
  uint32_t state = 12345;
  for (uint8_t& b : data) {
    state = state * 1664525 + 1013904223;
    b = static_cast<uint8_t>(state >> 24);
  }
  return data;
}

double Seconds(const std::chrono::steady_clock::time_point& start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Best times of `rounds` runs of an operation and of a memcpy of `bytes`, taken in turns so
// both see the same state of the machine.
template <typename Run>
void BestBeside(int rounds, size_t bytes, Run&& run, double& runBest, double& copyBest) {
  std::vector<uint8_t> from = Noise(bytes), to(bytes);
  runBest = copyBest = 1e30;
  for (int i = 0; i < rounds; ++i) {
    auto start = std::chrono::steady_clock::now();
    run();
    runBest = std::min(runBest, Seconds(start));
    start = std::chrono::steady_clock::now();
    std::memcpy(to.data(), from.data(), bytes);
    asm volatile("" : : "r"(to.data()) : "memory");
    copyBest = std::min(copyBest, Seconds(start));
  }
}

struct Family {
  const char* name;
  uint32_t format;
  uint32_t endian;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const char* only = argc > 2 ? argv[2] : nullptr;
  const bool untileOnly = only && std::strcmp(only, "untile") == 0;
  if (untileOnly) only = nullptr;
  auto skip = [&](const Family& f) { return only && std::strcmp(only, f.name) != 0; };
  const quab2gpu::TextureSwitches switches;

  const Family untiled[] = {{"16", 24, 1},        {"DXT1", 18, 1},      {"DXT3", 19, 1},
                            {"DXT5", 20, 1},      {"DXT5A", 59, 1},     {"DXN", 49, 1},
                            {"16161616F", 32, 2}, {"32323232F", 38, 2}};
  for (const Family& family : untiled) {
    if (skip(family)) continue;
    const TextureFetch fetch = Tiled(family.format, family.endian);
    const std::vector<uint8_t> source = Noise(quab2gpu::TextureByteSize(fetch, switches));
    quab2gpu::SurfaceGeometry g;
    quab2gpu::FetchGeometry(fetch, g);
    const uint32_t rowPitch = g.blocksWide << g.log2Bytes;
    const size_t bytes = size_t{rowPitch} * g.blocksHigh;
    // The upload ring hands out offsets aligned to 512 bytes: the rows start on a cache line.
    std::vector<uint8_t> storage(bytes + 64);
    uint8_t* rows = storage.data() + (-reinterpret_cast<uintptr_t>(storage.data()) & 63);
    double untile, copy;
    BestBeside(
        rounds, bytes,
        [&] {
          quab2gpu::UntileToLinear(fetch, source.data(), source.size(), rows, bytes,
                                   rowPitch, switches);
        },
        untile, copy);
    const double ratio = copy / untile;
    std::printf("texture untile %-10s %ux%u: %8zu bytes  %6.2f GB/s  memcpy %6.2f GB/s  %4.2fx "
                "memcpy | goal at least %.1fx: %s\n",
                family.name, kWidth, kHeight, bytes, bytes / untile / 1e9, bytes / copy / 1e9,
                ratio, kGoalUntileRatio, ratio >= kGoalUntileRatio ? "met" : "not met");
  }

  if (untileOnly) return 0;

  const Family decoded[] = {{"8", 2, 0},          {"565", 4, 1},      {"8888", 6, 2},
                            {"DXT1", 18, 1},      {"DXT5", 20, 1},    {"DXN", 49, 1},
                            {"16161616F", 32, 2}, {"32323232F", 38, 2}};
  std::vector<uint8_t> texels;
  for (const Family& family : decoded) {
    if (skip(family)) continue;
    const TextureFetch fetch = Tiled(family.format, family.endian);
    const std::vector<uint8_t> source = Noise(quab2gpu::TextureByteSize(fetch, switches));
    quab2gpu::SurfaceGeometry g;
    quab2gpu::FetchGeometry(fetch, g);
    const size_t bytes = (size_t{g.blocksWide} * g.blocksHigh) << g.log2Bytes;
    double decode, copy;
    BestBeside(
        rounds, bytes,
        [&] { quab2gpu::DecodeTextureAt(fetch, source.data(), source.size(), texels, switches); },
        decode, copy);
    const double output = double(kWidth) * kHeight * 4;
    std::printf("texture decode %-10s %ux%u: %8zu bytes  %6.2f GB/s in, %6.2f GB/s out  "
                "memcpy %6.2f GB/s  %3.0f%%\n",
                family.name, kWidth, kHeight, bytes, bytes / decode / 1e9, output / decode / 1e9,
                bytes / copy / 1e9, 100.0 * copy / decode);
  }
  return 0;
}
