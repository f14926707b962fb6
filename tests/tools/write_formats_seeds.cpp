// Writes the seeds of the game-file readers' fuzzers: into <folder>/<reader>/ for each reader.
#include <cstdio>
#include <filesystem>
#include <string>

#include "seed_files.h"
#include "support/formats_fuzz.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  for (const auto& [reader, name] : movratest::FormatsReaders()) {
    std::string folder = std::string(argv[1]) + "/" + name;
    // A folder that already exists is no error; a real failure throws, since no error_code is
    // passed.
    std::filesystem::create_directories(folder);
    // WriteSeedFiles takes main's arguments, so each reader gets its own list, whose count of 2
    // leaves out the closing null.
    char* args[] = {argv[0], folder.data(), nullptr};
    // The first nonzero code ends the loop and becomes the exit status.
    if (int code = movratest::WriteSeedFiles(2, args, movratest::FormatsFuzzSeeds(reader),
                                             "game-file inputs"))
      return code;
  }
  return 0;
}
