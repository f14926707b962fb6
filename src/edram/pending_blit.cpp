// Stand-in for the device-failure report until the renderer's own lands; the merge drops it.
#include "renderer/renderer.h"

namespace quab2gpu {

void ReportDeviceRemoved() {}

}  // namespace quab2gpu
