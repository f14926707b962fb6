// Controls of the stand-in host runtime, for the tests and the demo host program.
// The stand-in implements jovruntime.h for one process: a 4 GiB guest address space, a system
// heap, a physical heap, guest-capable threads, guest routines mapped to host functions, console
// variables, a "core" logger and an optional runtime window. It never ships beside the plug-in.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "jov/jovruntime.h"

namespace jovstandin {

// Guest address-space layout of the stand-in.
inline constexpr uint32_t kSystemHeapBase = 0x40000000;
inline constexpr uint32_t kSystemHeapSize = 0x10000000;
inline constexpr uint32_t kPhysicalHeapBase = 0xA0000000;
inline constexpr uint32_t kPhysicalHeapSize = 0x20000000;

JOV_API jov::runtime::FunctionDispatcher* Dispatcher();
JOV_API jov::system::KernelState* Kernel();

// Guest accesses as the guest CPU makes them: big-endian, and through a mapped range's callbacks
// when the address lies in one.
JOV_API uint32_t GuestRead32(uint32_t address);
JOV_API void GuestWrite32(uint32_t address, uint32_t value);
// Host address of a guest address (no callbacks).
JOV_API uint8_t* GuestPointer(uint32_t address);

// A guest routine at `address`, run by ExecuteInterrupt on the calling guest thread.
using GuestRoutine = std::function<void(jov::runtime::PPCContext& context, const uint64_t* args,
                                        size_t arg_count)>;
JOV_API void SetGuestRoutine(uint32_t address, GuestRoutine routine);

// Refresh rate that VdQueryVideoMode reports (60 at start).
JOV_API void SetRefreshRate(float hz);

// A variable of the host or the game, as GetFlagByName reads it (not one the plug-in registers).
JOV_API void SetHostVariable(const std::string& name, const std::string& text);
// Names of the variables registered through RegisterFlag and not unregistered.
JOV_API std::vector<std::string> RegisteredFlags();

// Makes Runtime::instance non-null; with a window, a real window of that client size, owned by
// the calling thread. StopRuntime, from that same thread, destroys it and makes instance null.
JOV_API void StartRuntime(bool with_window, int client_width, int client_height);
JOV_API void StopRuntime();

// The "core" logger: lines are kept (as "level: text") and echoed to standard error.
// `enabled` false makes GetLoggerRaw return null; `level` is an spdlog level number.
JOV_API void SetHostLogger(bool enabled, int level);
JOV_API std::vector<std::string> HostLogLines();

// The last range request made of the physical heap.
struct RangeRequest {
  uint32_t low;
  uint32_t high;
  uint32_t size;
  uint32_t alignment;
  uint32_t type;
  uint32_t protect;
  bool top_down;
};
JOV_API RangeRequest LastPhysicalRequest();
// Makes the physical heap refuse every request (for allocation failure paths).
JOV_API void SetPhysicalHeapFull(bool full);

// The stand-in's seed pipeline list, as a host hands it through Host::seedPipelineList:
// manifest "P" lines, CR LF ended. Two keys of the shaders of streams\shaders.stream (vertex
// 268a91b25ac409ff, pixel fa01aa8d76c61ad0) in render states that stream does not draw with, one
// of them listed twice, and one key whose vertex shader no stream loads.
JOV_API const char* SeedPipelineList();

// Names of the guest threads created so far, in creation order.
JOV_API std::vector<std::string> GuestThreadNames();
// Number of XObject::Release calls made so far.
JOV_API int ReleaseCount();

}  // namespace jovstandin
