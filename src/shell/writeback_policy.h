// Whether a resolve is asked to write its result back into guest memory. Free of Windows headers.
#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "common/host_table.h"

namespace quab2gpu {

// Key of a resolve from its address, width, rows, guest format and depth flag (bit 0 only).
uint64_t ResolveKey(const ResolveInfo& resolve);

// The frame at which each resolve key was last seen.
class ResolveMemory {
 public:
  // Records `frame` for the key; returns the frame it was seen before, or false when new.
  bool Touch(uint64_t key, uint64_t frame, uint64_t* previous);

 private:
  std::mutex lock_;
  std::unordered_map<uint64_t, uint64_t> lastSeen_;
};

// The write-back mode under a policy text ("none", "some", "now"; anything else asks always).
// "some" asks once for a resolve the game repeats every frame, and again after 60 idle frames.
uint32_t WritebackModeFor(std::string_view policy, ResolveMemory& memory, uint64_t key,
                          uint64_t frame);

// Drawing threads; Host::resolveWriteback. The policy for one resolve under QUAB2GPU_WRITEBACK
// (read once per process) and the current frame number: writes the five words of `out` (the
// whole image may be written) and nothing past them.
void ResolveWritebackMode(WritebackPolicy* out, const ResolveInfo* resolve);
// Frame-ending thread; Host::setFrameCounter.
void SetFrameCounter(uint64_t frame);

}  // namespace quab2gpu
