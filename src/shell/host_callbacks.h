// The host callbacks: the plug-in's fillers of the Host table, on the host runtime it was given.
#pragma once

#include <cstdint>

#include "common/host_table.h"

namespace jov::runtime {
class FunctionDispatcher;
}  // namespace jov::runtime
namespace jov::system {
class KernelState;
}

namespace quab2gpu {

// Set-up thread, once: keeps the host's dispatcher (and so its guest memory) and kernel state
// for the callbacks below.
void KeepHostRuntime(jov::runtime::FunctionDispatcher* dispatcher,
                     jov::system::KernelState* kernelState);
// Set-up thread, once: fills the 18 slots the plug-in provides.
void FillHost();

// Fillers of the table that belong to the plug-in shell.
uint32_t Alloc(bool physical, uint32_t size, uint32_t alignment);
void CreateThread(const char* name, GuestThreadFn fn);
uint32_t CurrentThreadBlock();
void RunGuestInterrupt(jov::runtime::PPCContext* context, uint32_t routine);
void InterruptEnter(uint32_t cpu);
void InterruptLeave();
const char* BuiltinPipelineManifest();

// Drawing threads. The write-back policy for one resolve (see writeback_policy.cpp).
void ResolveWritebackMode(WritebackPolicy* out, const uint32_t* resolveDescription);
// Frame-ending thread.
void SetFrameCounter(uint64_t frame);

}  // namespace quab2gpu
