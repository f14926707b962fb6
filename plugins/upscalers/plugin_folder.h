// The folder of movra-upscalers.dll itself, where its vendor runtimes are looked for.
#pragma once

#include <string>

namespace quab2gpu {

// Any thread. The plug-in module's full path up to (not including) its last backslash, taken
// with a buffer that grows until the path fits; empty when the path cannot be had whole.
std::wstring PluginFolder();

}  // namespace quab2gpu
