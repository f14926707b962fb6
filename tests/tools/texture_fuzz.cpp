// libFuzzer entry: every input runs through the texture code (support/texture_fuzz.h); a broken
// promise aborts so the input is kept.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/texture_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string broken = movratest::RunTextureInput(data, size);
  if (!broken.empty()) {
    std::fprintf(stderr, "texture: %s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
