// The lookahead: while a draw on the command-processor thread waits, the command stream beyond
// it is read without being executed (command_processor/lookahead_scan.h), and every draw it
// meets whose pipeline is not built yet becomes a prewarm record; each pass of a wait turns the
// records whose shaders are ready into pipeline builds and makes their shaders' compiles urgent.
// The list and the set of keys ever queued are guarded by the shader lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quab2gpu {

struct DrawContext;

// Command-processor thread, inside a wait of one of its draws (WaitWithLookahead, at most every
// 400 ms), with its context. One scan of the stream ahead of the draw; leaves the guest's state
// as it found it. Does nothing with MOVRA_NO_LOOKAHEAD on, while draws go to the draw-worker
// thread, or for a context that draws from a register copy (not the command processor's).
void LookAhead(const DrawContext& context);
// Any waiting thread, once per pass of its wait; takes the shader lock. Works the prewarm list
// off for about 4 ms at most; whether any record is still pending.
bool PrewarmPass();
// Any thread; takes the shader lock. Records on the prewarm list.
size_t PrewarmListSize();

// The stall report's counters: builds started from records, records finished (built or
// dropped).
struct PrewarmCounts {
  std::atomic<uint32_t> started{0};
  std::atomic<uint32_t> finished{0};
};
PrewarmCounts& PrewarmCounters();

}  // namespace quab2gpu
