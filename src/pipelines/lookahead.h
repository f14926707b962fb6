// The lookahead: while a draw waits, the command stream beyond it is read without being
// executed, and the pipelines of the draws it meets are built ahead as prewarm records. Not made
// yet: a scan meets nothing, so the prewarm list stays empty.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quab2gpu {

struct DrawContext;

// Command-processor thread, inside a wait of one of its draws (WaitWithLookahead, at most every
// 400 ms). One scan of the stream ahead of the draw; leaves the guest's state as it found it.
void LookAhead(const DrawContext& context);
// Any waiting thread, once per pass of its wait. Works the prewarm list off; whether any record
// is still pending.
bool PrewarmPass();
// Any thread. Records on the prewarm list.
size_t PrewarmListSize();

// The stall report's counters: builds started from records, records finished (built or
// dropped).
struct PrewarmCounts {
  std::atomic<uint32_t> started{0};
  std::atomic<uint32_t> finished{0};
};
PrewarmCounts& PrewarmCounters();

}  // namespace quab2gpu
