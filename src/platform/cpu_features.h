// What the processor can do beyond the x86-64 baseline, for code with wider forms.
#pragma once

namespace quab2gpu {

// Any thread. True when the processor and the system both support AVX2 (the system saves the
// 256-bit registers): on Windows as the system reports it, natively as the compiler's run-time
// check finds it.
bool ProcessorHasAvx2();

}  // namespace quab2gpu
