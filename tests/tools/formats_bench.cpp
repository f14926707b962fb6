// The game-file readers' speed beside plain memory work measured in one run: RefPack expansion
// in MB/s of output beside a memcpy of the same output, and the harvest's walk of a 64 MiB
// synthetic archive (ReadBigIndex, then ExtractFxoShaders over every entry) beside a plain read
// of the same bytes. Figures to read, never a pass or a fail (scripts/lib/bench.sh formats).
//   movra_formats_bench [rounds]   passes per trial (default 20)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "formats/big_archive.h"
#include "formats/fxo_shaders.h"
#include "formats/refpack.h"
#include "support/formats_samples.h"

namespace {

using namespace quab2gpu;
using namespace movratest::formats;

volatile uint64_t sink;

template <typename Run>
double BestSeconds(int passes, Run run) {
  double best = 1e30;
  for (int trial = 0; trial < 5; ++trial) {
    const auto start = std::chrono::steady_clock::now();
    for (int pass = 0; pass < passes; ++pass) run();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
                              .count() / passes);
  }
  return best;
}

// A 16 MiB output as a stream of literal runs and back-references of every command form, about
// the mix a compressor gives game data.
Bytes CompressedStream(uint32_t expanded, Bytes* output) {
  std::mt19937 random(5);
  Bytes stream = {0x90, 0xFB, static_cast<uint8_t>(expanded >> 24),
                  static_cast<uint8_t>(expanded >> 16), static_cast<uint8_t>(expanded >> 8),
                  static_cast<uint8_t>(expanded)};
  Bytes& out = *output;
  out.clear();
  auto literals = [&](size_t n) {
    for (size_t k = 0; k < n; ++k) {
      const uint8_t b = static_cast<uint8_t>(random() % 64 + 32);
      stream.push_back(b);
      out.push_back(b);
    }
  };
  auto copy = [&](size_t length, size_t distance) {
    for (size_t k = 0; k < length; ++k) out.push_back(out[out.size() - distance]);
  };
  while (out.size() + 1200 < expanded) {
    const uint32_t pick = random() % 4;
    if (pick == 0 || out.size() < 20000) {
      const uint32_t run = random() % 28 + 1;
      stream.push_back(static_cast<uint8_t>(0xE0 + run - 1));
      literals(run * 4);
    } else if (pick == 1) {  // two bytes: up to 10 from up to 1024 back
      const uint32_t lit = random() % 4, len = random() % 8 + 3, dist = random() % 1024 + 1;
      stream.push_back(static_cast<uint8_t>(((dist - 1) >> 8) << 5 | (len - 3) << 2 | lit));
      stream.push_back(static_cast<uint8_t>(dist - 1));
      literals(lit);
      copy(len, dist);
    } else if (pick == 2) {  // three bytes: up to 67 from up to 16384 back
      const uint32_t lit = random() % 4, len = random() % 64 + 4, dist = random() % 16384 + 1;
      stream.push_back(static_cast<uint8_t>(0x80 | (len - 4)));
      stream.push_back(static_cast<uint8_t>(lit << 6 | (dist - 1) >> 8));
      stream.push_back(static_cast<uint8_t>(dist - 1));
      literals(lit);
      copy(len, dist);
    } else {  // four bytes: up to 1028 from up to 131072 back
      const uint32_t lit = random() % 4, len = random() % 1024 + 5;
      const uint32_t dist = random() % std::min<size_t>(131072, out.size()) + 1;
      stream.push_back(static_cast<uint8_t>(0xC0 | ((dist - 1) >> 16) << 4 | ((len - 5) >> 8) << 2 |
                                            lit));
      stream.push_back(static_cast<uint8_t>((dist - 1) >> 8));
      stream.push_back(static_cast<uint8_t>(dist - 1));
      stream.push_back(static_cast<uint8_t>(len - 5));
      literals(lit);
      copy(len, dist);
    }
  }
  while (expanded - out.size() >= 4) {
    const size_t run = std::min<size_t>((expanded - out.size()) / 4, 28);
    stream.push_back(static_cast<uint8_t>(0xE0 + run - 1));
    literals(run * 4);
  }
  stream.push_back(static_cast<uint8_t>(0xFC + (expanded - out.size())));
  literals(expanded - out.size());
  return stream;
}

// A 64 MiB BIG4 archive of 1024 raw ".fxo" entries (and a few others), each of noise with a
// shader container about every 4 KiB.
Bytes SyntheticArchive(size_t* programs) {
  std::mt19937 random(9);
  std::vector<BigItem> items;
  *programs = 0;
  for (uint32_t e = 0; e < 1030; ++e) {
    Bytes data;
    const size_t size = 64 * 1024 - 64;
    while (data.size() + 4096 < size) {
      const size_t noise = 2048 + random() % 1024;
      for (size_t k = 0; k < noise; ++k) data.push_back(static_cast<uint8_t>(random()));
      Append(data, ShaderContainer(ThreeWordProgram(6 + random() % 200, e * 64 + random() % 64),
                                   {.type = static_cast<uint8_t>(random() & 1)}));
      ++*programs;
    }
    data.resize(size, 0);
    items.push_back({e % 200 == 7 ? "other" + std::to_string(e) + ".tga"
                                  : "fx/effect" + std::to_string(e) + ".fxo",
                     std::move(data)});
  }
  return BigArchive(items);
}

uint64_t PlainRead(const uint8_t* data, size_t size) {
  uint64_t fold = 0;
  for (size_t at = 0; at + 8 <= size; at += 8) {
    uint64_t word;
    std::memcpy(&word, data + at, 8);
    fold ^= word;
  }
  return fold;
}

}  // namespace

int main(int argc, char** argv) {
  const int passes = argc > 1 ? std::max(1, std::atoi(argv[1]) / 10) : 2;

  Bytes expected;
  const Bytes stream = CompressedStream(16u << 20, &expected);
  std::vector<uint8_t> out;
  if (!ExpandRefPack(stream, &out) || out != expected) {
    std::printf("formats: the RefPack stream did not expand to its output\n");
    return 1;
  }
  std::vector<uint8_t> copy(expected.size());
  const double expand = BestSeconds(passes, [&] {
    ExpandRefPack(stream, &out);
    sink = sink + out[out.size() / 2];
  });
  const double memcpyTime = BestSeconds(passes, [&] {
    std::memcpy(copy.data(), expected.data(), expected.size());
    sink = sink + copy[copy.size() / 3];
  });
  const double mb = static_cast<double>(expected.size()) / 1e6;
  std::printf("formats: DecodeRefPack %.0f MB/s of output (%.1f:1), memcpy of the output %.0f "
              "MB/s, %.2fx\n",
              mb / expand, static_cast<double>(expected.size()) / stream.size(), mb / memcpyTime,
              memcpyTime / expand);

  size_t programs = 0;
  const Bytes archive = SyntheticArchive(&programs);
  MemorySource source(archive);
  size_t found = 0, entries = 0;
  const double index = BestSeconds(passes, [&] {
    entries = ReadBigIndex(source, 0, archive.size()).size();
  });
  const double harvest = BestSeconds(passes, [&] {
    HarvestState state;
    for (const FxoEntry& e : ReadBigIndex(source, 0, archive.size())) {
      FxoScanBudget budget;
      ExtractFxoShaders(std::span<const uint8_t>(archive.data() + e.offset, e.size), state, budget);
    }
    found = state.shaders.size();
  });
  const double read = BestSeconds(passes, [&] { sink = sink + PlainRead(archive.data(), archive.size()); });
  const double gb = static_cast<double>(archive.size()) / 1e9;
  std::printf("formats: ReadBigIndex of %zu entries (a %zu-byte index) %.1f us\n", entries,
              static_cast<size_t>(LoadBig32(archive.data() + 12)), index * 1e6);
  std::printf("formats: ReadBigIndex + ExtractFxoShaders over %.0f MiB (%zu of %zu programs) "
              "%.2f GB/s, plain read %.2f GB/s, %.2fx | goal at least 0.5x: %s\n",
              static_cast<double>(archive.size()) / 1048576.0, found, programs, gb / harvest,
              gb / read, read / harvest, read / harvest >= 0.5 ? "met" : "not met");
  return 0;
}
