// The lock of the texture side.
//
// Held while the texture maps and their entries are read or changed, while the texture heap hands
// out or takes back blocks, while the texture descriptor table changes and while texture uploads
// are recorded. It is taken before the prehash job list's lock and before the shared descriptor
// cache's lock; the shared texture cache's lock is taken only without it.
#pragma once

#include <mutex>

namespace quab2gpu {

inline std::mutex TextureLock;

}  // namespace quab2gpu
