// Writes every program of the test corpus into the folder given as the fuzzer input that
// reproduces it, one file per program, named after it.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "seed_files.h"
#include "support/shader_corpus.h"
#include "support/translator_fuzz.h"

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> seeds;
  for (const movratest::CorpusProgram& entry : movratest::ShaderCorpus()) {
    std::string file;
    for (char c : entry.name) {
      bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-';
      file += keep ? c : '_';
    }
    seeds.emplace_back(std::move(file), movratest::FuzzInputFor(entry.program));
  }
  return movratest::WriteSeedFiles(argc, argv, seeds, "programs");
}
