// libFuzzer entry: every input goes through parse, translation, fetch collection and reach
// evaluation (support/translator_fuzz.h); a broken promise aborts so the input is kept.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/translator_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string broken = movratest::RunTranslatorInput(data, size);
  if (!broken.empty()) {
    std::fprintf(stderr, "translator: %s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
