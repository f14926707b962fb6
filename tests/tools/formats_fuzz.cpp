// libFuzzer entry of one reader of the game's files, chosen at build time by
// MOVRA_FORMATS_READER (its name in support/formats_fuzz.h); a broken promise aborts so the
// input is kept.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/formats_fuzz.h"

namespace {

movratest::FormatsReader ChosenReader() {
  for (const auto& [reader, name] : movratest::FormatsReaders())
    if (std::strcmp(name, MOVRA_FORMATS_READER) == 0) return reader;
  std::fprintf(stderr, "formats: no reader named %s\n", MOVRA_FORMATS_READER);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const movratest::FormatsReader reader = ChosenReader();
  std::string broken = movratest::RunFormatsInput(reader, data, size);
  if (!broken.empty()) {
    std::fprintf(stderr, "formats %s: %s\n", MOVRA_FORMATS_READER, broken.c_str());
    std::abort();
  }
  return 0;
}
