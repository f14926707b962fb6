// The identity the plug-in gives the NVIDIA runtimes: one project identifier, fixed when the
// plug-in is built, for the NGX start and the Streamline start alike.
#pragma once

namespace quab2gpu {

inline constexpr char kMovraProjectId[] = "5b8f0c3e-9d2a-4e71-a6c4-3f1e8b7d2a90";
inline constexpr char kMovraEngineVersion[] = "1.0";
inline constexpr int kMovraEngineCustom = 0;

static_assert(sizeof(kMovraProjectId) == 37, "a 36-character GUID string");

}  // namespace quab2gpu
