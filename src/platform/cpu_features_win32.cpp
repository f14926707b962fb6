// The Win32 form: the system's own report, which also covers its saving of the wide registers.
#include "platform/cpu_features.h"

#include <windows.h>

namespace quab2gpu {

bool ProcessorHasAvx2() { return IsProcessorFeaturePresent(PF_AVX2_INSTRUCTIONS_AVAILABLE) != 0; }

}  // namespace quab2gpu
