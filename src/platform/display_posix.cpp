// The POSIX form: native builds show nothing, so the rate is the unknown one.
#include "platform/display.h"

namespace quab2gpu {

uint32_t SystemRefreshRate() { return 60; }

}  // namespace quab2gpu
