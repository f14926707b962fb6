/*
 * Picks the write-back mode of a resolve from the policy text and, under "some", from how recently
 * the same key was seen. ResolveWritebackMode joins the parts: the text cached at first use, the
 * key, the process-wide ResolveMemory and the frame number SetFrameCounter last stored.
 */
#include "shell/writeback_policy.h"

#include <atomic>
#include <cstdlib>
#include <string>

#include "shell/host_callbacks.h"

namespace quab2gpu {
namespace {

constexpr uint64_t kRestFrames = 60;

std::atomic<uint64_t>& FrameCounter() {
  static std::atomic<uint64_t> frame{0};
  return frame;
}

const std::string& PolicyText() {
  static const std::string policy = [] {
    const char* text = std::getenv("QUAB2GPU_WRITEBACK");
    return std::string(text ? text : "some");
  }();
  return policy;
}

ResolveMemory& Memory() {
  static ResolveMemory memory;
  return memory;
}

}  // namespace

uint64_t ResolveKey(const ResolveInfo& r) {
  return (uint64_t{r.address} << 32) ^ (uint64_t{r.width} << 18) ^ (uint64_t{r.rows} << 6) ^
         r.guestFormat ^ (uint64_t{r.depth} << 63);
}

// Lookup and update share one lock, so of two threads bringing the same new key only one gets
// false. `*previous` is then left unwritten.
bool ResolveMemory::Touch(uint64_t key, uint64_t frame, uint64_t* previous) {
  std::lock_guard<std::mutex> hold(lock_);
  auto [it, inserted] = lastSeen_.try_emplace(key, frame);
  if (inserted) return false;
  *previous = it->second;
  it->second = frame;
  return true;
}

uint32_t WritebackModeFor(std::string_view policy, ResolveMemory& memory, uint64_t key,
                          uint64_t frame) {
  if (policy == "none") return kWritebackNone;
  if (policy == "now") return kWritebackNow;
  if (policy != "some") return kWritebackFenced;
  uint64_t previous = 0;
  if (!memory.Touch(key, frame, &previous)) return kWritebackFenced;
  // The gap runs from the last sighting, not the last write-back: after frame 100, frame 160 gives
  // kWritebackNone, 161 kWritebackFenced.
  return frame - previous <= kRestFrames ? kWritebackNone : kWritebackFenced;
}

void ResolveWritebackMode(WritebackPolicy* out, const ResolveInfo* resolve) {
  *out = WritebackPolicy{kWritebackNone, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF};
  out->mode = WritebackModeFor(PolicyText(), Memory(), ResolveKey(*resolve),
                               FrameCounter().load(std::memory_order_relaxed));
}

// Relaxed order suffices, as the number publishes no other data.
void SetFrameCounter(uint64_t frame) { FrameCounter().store(frame, std::memory_order_relaxed); }

}  // namespace quab2gpu
