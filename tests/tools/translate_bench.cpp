// Translation times (scripts/lib/bench.sh translator): the test corpus, and generated programs
// of about 100, 312 and 1000 dwords of both stages, per shader and per dword. Beside each
// figure stands a plain copy of the same text measured in the same run, the least any
// translation writing that text can cost. Each program's figure is the best mean of a few
// batches of its rounds. Argument 1: rounds per program (default 200).
// With "count vertex|pixel [rounds]" it only translates the 16 generated programs of 312 dwords
// of that stage, each that many times (default 4), for an instruction count under callgrind
// (scripts/lib/bench.sh divides by kSeeds x rounds).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/generated_program.h"
#include "support/shader_corpus.h"
#include "translator/shader_translator.h"

namespace {

using Clock = std::chrono::steady_clock;

// The goal: a shader of this many dwords translates in at most this many microseconds.
constexpr uint32_t kGoalDwords = 312;
constexpr double kGoalMicroseconds = 50.0;
constexpr uint32_t kSeeds = 16;  // generated programs per stage and size
constexpr int kBatches = 5;      // the rounds of a program are timed in this many batches

struct Figures {
  double translate = 0;  // microseconds per translation, averaged over the programs
  double fastest = 0;    // the fastest and slowest program's mean
  double slowest = 0;
  double copy = 0;       // microseconds per copy of the translated text
  double dwords = 0;     // mean program length
  double bytes = 0;      // mean text length
  size_t slowestIndex = 0;
  size_t failed = 0;
};

double Microseconds(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// Keeps the compiler from dropping a copy nobody reads.
void Touch(void* p) { asm volatile("" : : "g"(p) : "memory"); }

Figures Measure(const std::vector<quab2gpu::UcodeProgram>& programs, int rounds) {
  Figures figures;
  figures.fastest = 1e300;
  std::vector<char> target;
  double copyTotal = 0, total = 0;
  for (size_t i = 0; i < programs.size(); ++i) {
    const quab2gpu::UcodeProgram& program = programs[i];
    quab2gpu::TranslatedShader first = quab2gpu::TranslateShader(program);  // warms the caches
    if (!first.ok) ++figures.failed;
    // The best of a few batches: other work on the machine only ever adds time.
    double each = 1e300;
    for (int batch = 0; batch < kBatches; ++batch) {
      const int batchRounds = rounds / kBatches > 0 ? rounds / kBatches : 1;
      Clock::time_point start = Clock::now();
      for (int round = 0; round < batchRounds; ++round) {
        quab2gpu::TranslatedShader shader = quab2gpu::TranslateShader(program);
        Touch(shader.hlsl.data());
      }
      const double mean = Microseconds(Clock::now() - start) / batchRounds;
      if (mean < each) each = mean;
    }
    total += each;
    if (each < figures.fastest) figures.fastest = each;
    if (each > figures.slowest) {
      figures.slowest = each;
      figures.slowestIndex = i;
    }

    // The copy is short: more rounds, so the clock's resolution does not show.
    const int copyRounds = rounds * 4;
    target.resize(first.hlsl.size() + 1);
    double copy = 1e300;
    for (int batch = 0; batch < kBatches; ++batch) {
      Clock::time_point start = Clock::now();
      for (int round = 0; round < copyRounds; ++round) {
        Touch(first.hlsl.data());
        std::memcpy(target.data(), first.hlsl.data(), first.hlsl.size());
        Touch(target.data());
      }
      const double mean = Microseconds(Clock::now() - start) / copyRounds;
      if (mean < copy) copy = mean;
    }
    copyTotal += copy;
    figures.dwords += static_cast<double>(program.words.size());
    figures.bytes += static_cast<double>(first.hlsl.size());
  }
  const double n = static_cast<double>(programs.size());
  figures.translate = total / n;
  figures.copy = copyTotal / n;
  figures.dwords /= n;
  figures.bytes /= n;
  return figures;
}

void Print(const char* what, size_t programs, const Figures& f) {
  std::printf(
      "translator: %-18s %3zu programs, %6.0f dwords, %6.0f bytes of text: %7.2f us a shader "
      "(%.2f to %.2f), %6.1f ns a dword | copy of the text %5.2f us (translation %.0fx)\n",
      what, programs, f.dwords, f.bytes, f.translate, f.fastest, f.slowest,
      1000.0 * f.translate / f.dwords, f.copy, f.translate / f.copy);
  if (f.failed != 0) std::printf("translator: %zu of them fail to translate\n", f.failed);
}

}  // namespace

// The instruction-count run: every translation lies inside TranslateShader, nothing else does.
int Count(const char* stage, int rounds) {
  const uint8_t type = std::strcmp(stage, "pixel") == 0 ? 1 : 0;
  std::vector<quab2gpu::UcodeProgram> programs;
  for (uint32_t seed = 1; seed <= kSeeds; ++seed)
    programs.push_back(movratest::GeneratedProgram(type, kGoalDwords, seed));
  size_t failed = 0;
  for (int round = 0; round < rounds; ++round) {
    for (const quab2gpu::UcodeProgram& program : programs) {
      quab2gpu::TranslatedShader shader = quab2gpu::TranslateShader(program);
      Touch(shader.hlsl.data());
      if (!shader.ok) ++failed;
    }
  }
  std::printf("translator: %zu translations, %zu failed\n", programs.size() * rounds, failed);
  return failed == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], "count") == 0)
    return Count(argv[2], argc > 3 ? std::atoi(argv[3]) : 4);
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  if (rounds <= 0) {
    std::fprintf(stderr, "usage: %s [rounds > 0]\n", argv[0]);
    return 2;
  }
  const std::vector<movratest::CorpusProgram> corpus = movratest::ShaderCorpus();
  if (corpus.empty()) {
    std::fprintf(stderr, "bench: the corpus is empty\n");
    return 1;
  }
  std::printf("translator: %s vertex fetches, %d rounds a program\n",
              quab2gpu::StaticVertexFetch() ? "static" : "dynamic", rounds);

  std::vector<quab2gpu::UcodeProgram> programs;
  for (const movratest::CorpusProgram& entry : corpus) programs.push_back(entry.program);
  const Figures all = Measure(programs, rounds);
  Print("test corpus", programs.size(), all);
  std::printf("translator: slowest of the corpus %s: %.2f us\n",
              corpus[all.slowestIndex].name.c_str(), all.slowest);

  double goal[2] = {};
  for (uint32_t dwords : {100u, kGoalDwords, 1000u}) {
    for (uint8_t type : {0, 1}) {
      programs.clear();
      for (uint32_t seed = 1; seed <= kSeeds; ++seed)
        programs.push_back(movratest::GeneratedProgram(type, dwords, seed));
      const Figures f = Measure(programs, rounds);
      const std::string what =
          std::string(type ? "pixel " : "vertex ") + std::to_string(dwords) + " dwords";
      Print(what.c_str(), programs.size(), f);
      if (dwords == kGoalDwords) goal[type] = f.slowest;
    }
  }
  const bool met = goal[0] <= kGoalMicroseconds && goal[1] <= kGoalMicroseconds;
  std::printf("translator: goal %u dwords in at most %.0f us, slowest vertex %.2f us, slowest "
              "pixel %.2f us: %s\n",
              kGoalDwords, kGoalMicroseconds, goal[0], goal[1], met ? "met" : "not met");
  return 0;
}
