// Thread-stack dumps on stalls: every other thread's call stack, with symbols where the symbol
// handler finds them, to the host's "core" logger and to "movra_stacks.txt" in the working
// folder. Each thread is suspended only to copy its registers and the top of its stack; the walk
// runs on that copy after the thread is resumed, so a thread that holds the loader's, the heap's
// or the function tables' lock cannot stall the dump.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quab2gpu {

constexpr int32_t kStackFrames = 32;

// One thread's stack: its instruction pointer first, then the return addresses.
struct ThreadStack {
  uint32_t id = 0;
  int32_t frames = 0;  // 0: the thread could not be opened, suspended or read
  uint64_t addresses[kStackFrames] = {};
};

// Any thread; under the dump mutex. The stacks of every thread of the process but the caller,
// in the system's order (threads that could not be read keep 0 frames).
std::vector<ThreadStack> CaptureThreadStacks();

// Any thread; under the dump mutex. "<module>!<symbol>+0x<displacement> (<file>:<line>)", the
// shorter forms without line or symbol, or "?+0x<address>" outside every module.
std::string StackFrameText(uint64_t address);

// Any thread. The dump itself, whatever the platform: the header "movra: thread stacks
// (<reason>), <n> threads", then for each thread with frames "  thread <id> <name>" and one
// line "    <frame>" per frame. One dump at a time. `reason` may be null.
void DumpThreadStacks(const char* reason);

}  // namespace quab2gpu
