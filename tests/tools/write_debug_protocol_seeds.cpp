// Writes the debug protocol fuzzer's seeds into the folder given, one file per seed.
#include "seed_files.h"
#include "support/debug_protocol_fuzz.h"

int main(int argc, char** argv) {
  return movratest::WriteSeedFiles(argc, argv, movratest::DebugProtocolFuzzSeeds(),
                                   "debug protocol inputs");
}
