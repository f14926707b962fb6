// Whether the plug-in runs under Wine, whose Direct3D and memory behaviour some paths allow for.
#pragma once

namespace quab2gpu {

// Any thread; decided on the first call. True when ntdll.dll is loaded and exports
// wine_get_version; natively always false.
bool RunningUnderWine();

}  // namespace quab2gpu
