// Shader loads from guest memory (IM_LOAD) and the reads they need where guest pages may not be
// readable on the host: reads through another view of physical memory or through no-access
// pages opened for the copy, on the guarded copy and page walks of platform/guarded_copy.h.
// Free of Windows headers.
#pragma once

#include <cstdint>

namespace quab2gpu {

struct DrawContext;

// Any thread; decided on the first call. True when guest memory is copied for the GPU rather
// than mapped as a heap: under Wine, with MOVRA_FORCE_COPY, and for now always.
bool GuestMemoryCopyMode();

// Command-processor thread, with its context; the shell installs it as
// Downstream().loadShaderFromMemory. w1: physical address (bits 2 to 28) and shader type (bits 0
// and 1); w2: dword count (bits 0 to 15). Ends in Downstream().routeShaderLoad with the words at
// that address, or in copy mode with a copy in which the words that cannot be read are zeros;
// the words live only during that call. A load past the top of memory goes on at physical 0,
// copied in either mode.
void LoadShaderFromMemory(DrawContext& context, uint32_t w1, uint32_t w2);
// The same with the mode given instead of GuestMemoryCopyMode().
void LoadShaderFromMemoryInMode(DrawContext& context, uint32_t w1, uint32_t w2, bool copyMode);

enum class ProtectedRead : uint32_t {
  kNotRead = 0,
  kThroughView = 1,  // read from another view of the same physical memory
  kOpened = 2,       // read by opening the no-access pages read-only for the copy
};

// Command-processor thread. Reads `dwords` words at guest offset `offset` where a plain copy
// faulted: from the other views of physical memory (0xA0000000 and 0xC0000000 plus the physical
// address), else, when every page of the range is committed no-access, by making the pages
// read-only for the copy. Every page opened gets its protection back before the return, on
// every path. viewOffset: the view's guest offset for kThroughView, else 0.
ProtectedRead ReadProtectedGuest(void* destination, uint32_t offset, uint32_t dwords,
                                 uint32_t& viewOffset);

}  // namespace quab2gpu
