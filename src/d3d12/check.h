// The one test of a Direct3D 12 or DXGI creation, made where the call returns. This folder sits
// below the log, so the caller names how a failure ends the process (the log's Fatal) as the
// template argument:
//   CheckCreation<Fatal>("presenter", "CreateCommandQueue", hr);
#pragma once

#include <windows.h>

namespace quab2gpu {

using CreationFatalFn = void (*)(const char* format, ...);

// Core objects: a failed creation ends the process through kFatal with the line
// "<component>: <call> failed (<the HRESULT as eight hexadecimal digits>)".
template <CreationFatalFn kFatal>
inline void CheckCreation(const char* component, const char* call, HRESULT hr) {
  if (FAILED(hr)) kFatal("%s: %s failed (%08lX)", component, call, static_cast<unsigned long>(hr));
}

}  // namespace quab2gpu
