// The POSIX form: a native process is never under Wine.
#include "platform/wine.h"

namespace quab2gpu {

bool RunningUnderWine() { return false; }

}  // namespace quab2gpu
