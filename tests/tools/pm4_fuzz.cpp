// libFuzzer entry: every input runs through the packet executor over a ring and an
// indirect-buffer window of its own (support/pm4_fuzz.h); a broken promise aborts so the input
// is kept.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/pm4_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string broken = movratest::RunPm4Input(data, size);
  if (!broken.empty()) {
    std::fprintf(stderr, "pm4: %s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
