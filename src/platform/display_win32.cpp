// The Win32 form: the current mode of the primary display.
#include "platform/display.h"

#include <windows.h>

namespace quab2gpu {

uint32_t SystemRefreshRate() {
  DEVMODEW mode{};
  mode.dmSize = sizeof(mode);
  if (!EnumDisplaySettingsW(nullptr, ENUM_CURRENT_SETTINGS, &mode)) return 60;
  // 0 and 1 both mean "the hardware's default rate".
  return mode.dmDisplayFrequency > 1 ? mode.dmDisplayFrequency : 60;
}

}  // namespace quab2gpu
