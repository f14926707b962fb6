// What the stand-in's source files share among themselves; nothing here is exported.
#pragma once

#include "jov/jovruntime.h"

namespace jovstandin::internal {

// Any thread. The process's guest memory, created on first use; never freed.
jov::memory::Memory* ProcessMemory();

}  // namespace jovstandin::internal
