// The Host table's slots that the plug-in shell fills: guest memory, guest threads and guest
// interrupts on the host runtime, and the built-in seed pipeline list.
#pragma once

#include <cstdint>

#include "common/host_table.h"

namespace jov::runtime {
struct PPCContext;
class FunctionDispatcher;
}  // namespace jov::runtime
namespace jov::system {
class KernelState;
}

namespace quab2gpu {

// Set-up thread, once, before the core starts: keeps the host's dispatcher (and so its guest
// memory) and kernel state for the callbacks below and installs the table with the 18 slots
// the plug-in provides. The one place the plug-in fills the Host table.
void InstallHostCallbacks(jov::runtime::FunctionDispatcher* dispatcher,
                          jov::system::KernelState* kernelState);

// Any thread. Guest memory from the system heap, or from the physical heap in whole 64 KiB
// pages; the guest address, or 0 (after an error line for the physical heap).
uint32_t AllocGuestMemory(bool physical, uint32_t size, uint32_t alignment);
// Any thread. Starts a named guest-capable host thread that runs fn with its guest context; the
// thread's host reference is kept until the process exits.
void CreateGuestThread(const char* name, GuestThreadFn fn);
// Any thread. The guest address of the current guest thread's block; 0 off guest threads.
uint32_t CurrentThreadBlock();
// A guest thread. Runs the guest routine with the interrupt source and callback data the
// interrupt thread left in the context's first and fifth words.
void RunGuestInterrupt(jov::runtime::PPCContext* context, uint32_t routine);
// No effect: the stand-in and the real runtime need no bracket around an interrupt.
void InterruptEnter(uint32_t cpu);
void InterruptLeave();
// Any thread. The built-in seed pipeline list as manifest "P" lines; while the build carries
// none, the text of the host's variable "seed_pipeline_list" (read once), empty without one.
const char* BuiltinPipelineManifest();

}  // namespace quab2gpu
