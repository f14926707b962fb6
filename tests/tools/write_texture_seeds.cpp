// Writes the texture fuzzer's seeds into the folder given, one file per seed.
#include "seed_files.h"
#include "support/texture_fuzz.h"

int main(int argc, char** argv) {
  return movratest::WriteSeedFiles(argc, argv, movratest::TextureFuzzSeeds(), "texture inputs");
}
