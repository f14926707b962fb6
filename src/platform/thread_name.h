// Names the calling thread for debuggers and crash dumps.
#pragma once

namespace quab2gpu {

// The description call is missing on older systems and in some Wine builds, so it is looked up
// rather than linked; without it nothing happens. Natively the name is pthread's (at most 15
// characters).
void NameThisThread(const wchar_t* name);

}  // namespace quab2gpu
