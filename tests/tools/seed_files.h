// The main of the seed writers: writes each named seed into the folder given, one file per seed.
#pragma once

#include <cstdio>
#include <string>

namespace movratest {

// `seeds` holds (file name, bytes) pairs; `what` names them in the closing line.
template <typename Seeds>
int WriteSeedFiles(int argc, char** argv, const Seeds& seeds, const char* what) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  size_t written = 0;
  for (const auto& [name, bytes] : seeds) {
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
  std::printf("seeds: %zu %s written to %s\n", written, what, argv[1]);
  return 0;
}

}  // namespace movratest
