// Writes every program of the test corpus into the folder given as the fuzzer input that
// reproduces it, one file per program, named after it.
#include <cstdio>
#include <string>

#include "support/shader_corpus.h"
#include "support/translator_fuzz.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  size_t written = 0;
  for (const movratest::CorpusProgram& entry : movratest::ShaderCorpus()) {
    std::vector<uint8_t> bytes = movratest::FuzzInputFor(entry.program);
    std::string file;
    for (char c : entry.name) {
      bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-';
      file += keep ? c : '_';
    }
    std::string path = std::string(argv[1]) + "/" + file;
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) {
      std::fprintf(stderr, "seeds: cannot write %s\n", path.c_str());
      if (out != nullptr) std::fclose(out);
      return 1;
    }
    std::fclose(out);
    ++written;
  }
  std::printf("seeds: %zu programs written to %s\n", written, argv[1]);
  return 0;
}
