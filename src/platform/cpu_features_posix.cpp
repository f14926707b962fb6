// The POSIX form: the compiler's check, which asks the processor and whether the system saves
// the wide registers.
#include "platform/cpu_features.h"

namespace quab2gpu {

bool ProcessorHasAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}

}  // namespace quab2gpu
