// Translates every program of the test corpus a number of rounds (argument 1, default 200) and
// prints the mean time per translation, and that of the slowest program.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/shader_corpus.h"
#include "translator/shader_translator.h"

int main(int argc, char** argv) {
  using Clock = std::chrono::steady_clock;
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
  std::vector<double> perProgram(corpus.size(), 0.0);
  size_t failed = 0;
  size_t bytes = 0;
  for (int round = 0; round < rounds; ++round) {
    for (size_t i = 0; i < corpus.size(); ++i) {
      Clock::time_point start = Clock::now();
      quab2gpu::TranslatedShader shader = quab2gpu::TranslateShader(corpus[i].program);
      perProgram[i] += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      bytes += shader.hlsl.size();
      if (round == 0 && !shader.ok) ++failed;
    }
  }
  double total = 0.0;
  size_t slowest = 0;
  for (size_t i = 0; i < corpus.size(); ++i) {
    total += perProgram[i];
    if (perProgram[i] > perProgram[slowest]) slowest = i;
  }
  const double translations = static_cast<double>(corpus.size()) * rounds;
  std::printf("translate: %zu shaders x %d rounds: %.2f us per shader (%.0f bytes of HLSL each)\n",
              corpus.size(), rounds, total / translations, static_cast<double>(bytes) / translations);
  std::printf("translate: slowest %s: %.2f us\n", corpus[slowest].name.c_str(),
              perProgram[slowest] / rounds);
  if (failed != 0) std::printf("translate: %zu of the shaders fail to translate\n", failed);
  return 0;
}
