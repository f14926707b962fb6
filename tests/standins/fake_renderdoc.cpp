// A stand-in for the graphics debugger's in-application library, for the debug server's
// rdcapture tests, under the debugger's own file name. RENDERDOC_GetAPI hands out a table of
// entry points in which only the two capture triggers are filled; they count their calls. The
// test loads the library first, as the debugger would be loaded into the process, sets how
// GetAPI answers and reads the counts back through the two Fake* exports.
#include <cstdint>

namespace {

struct Calls {
  int version = 0;        // the version GetAPI was last asked for
  int triggers = 0;       // TriggerCapture calls
  int multiTriggers = 0;  // TriggerMultiFrameCapture calls
  uint32_t frames = 0;    // the frame count of the last of those
};
Calls g_calls;
int g_mode = 0;  // 0 answers with the table, 1 refuses, 2 succeeds with no table

void TriggerCapture() { ++g_calls.triggers; }
void TriggerMultiFrameCapture(uint32_t frames) {
  ++g_calls.multiTriggers;
  g_calls.frames = frames;
}

// Entries 15 and 22 of the published 1.1.2 layout; the rest stay empty.
void* g_table[32] = {};

}  // namespace

extern "C" __declspec(dllexport) int RENDERDOC_GetAPI(int version, void** api) {
  g_calls.version = version;
  if (g_mode == 1) return 0;
  if (g_mode == 2) {
    *api = nullptr;
    return 1;
  }
  g_table[15] = reinterpret_cast<void*>(&TriggerCapture);
  g_table[22] = reinterpret_cast<void*>(&TriggerMultiFrameCapture);
  *api = g_table;
  return 1;
}

// Sets how RENDERDOC_GetAPI answers and clears the counts.
extern "C" __declspec(dllexport) void FakeRenderdocReset(int mode) {
  g_mode = mode;
  g_calls = Calls{};
}

// The counts: version, triggers, multi-frame triggers, last frame count.
extern "C" __declspec(dllexport) void FakeRenderdocCalls(int* out) {
  out[0] = g_calls.version;
  out[1] = g_calls.triggers;
  out[2] = g_calls.multiTriggers;
  out[3] = static_cast<int>(g_calls.frames);
}
