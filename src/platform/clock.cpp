// The clock's hooks, shared by both forms.
#include "platform/clock.h"

namespace quab2gpu {

ClockHooks& Clock() {
  static ClockHooks hooks = SystemClock();
  return hooks;
}

}  // namespace quab2gpu
