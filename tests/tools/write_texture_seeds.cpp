// Writes the texture fuzzer's seeds into the folder given, one file per seed.
#include <cstdio>
#include <string>

#include "support/texture_fuzz.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  size_t written = 0;
  for (const auto& [name, bytes] : movratest::TextureFuzzSeeds()) {
    const std::string path = std::string(argv[1]) + "/" + name;
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) {
      std::fprintf(stderr, "seeds: cannot write %s\n", path.c_str());
      if (out != nullptr) std::fclose(out);
      return 1;
    }
    std::fclose(out);
    ++written;
  }
  std::printf("seeds: %zu texture inputs written to %s\n", written, argv[1]);
  return 0;
}
