// Writes the packet executor's fuzzer seeds into the folder given, one file per seed.
#include "seed_files.h"
#include "support/pm4_fuzz.h"

int main(int argc, char** argv) {
  return movratest::WriteSeedFiles(argc, argv, movratest::Pm4FuzzSeeds(), "packet streams");
}
