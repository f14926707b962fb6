// libFuzzer entry: every input runs through the debug server's protocol
// (support/debug_protocol_fuzz.h); a broken promise aborts so the input is kept.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/debug_protocol_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string broken = movratest::RunDebugProtocolInput(data, size);
  if (!broken.empty()) {
    std::fprintf(stderr, "debug protocol: %s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
