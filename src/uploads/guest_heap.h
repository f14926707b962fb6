// Guest physical memory for the GPU: the guest's 512 MiB physical view opened as one Direct3D 12
// heap with one buffer placed over it (zero-copy mode: the GPU reads vertex and index data in
// place, buffer offset P being physical address P), or, when the GPU cannot see it, nothing
// (copy mode: guest data goes through the upload rings).
#pragma once

#include <wrl/client.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "d3d12/d3d12_extra.h"

namespace quab2gpu {

constexpr uint32_t kGuestPhysicalBase = 0xA0000000;  // guest address of the physical view
constexpr uint64_t kGuestPhysicalSize = 0x20000000;  // 512 MiB

// Any thread; plain reads. The heap over the physical view and the buffer placed on it, both
// null in copy mode. They change only inside MapGuestMemory. Not AddRef'ed.
ID3D12Heap* GuestHeap();
ID3D12Resource* GuestBuffer();

// A range whose protection MapGuestMemory changed, with what it had.
struct ChangedProtection {
  void* address;
  size_t size;
  uint32_t oldProtection;
};

// Makes a committed buffer of `size` bytes in the readback heap in the COPY_DEST state into
// `out`; a failure does not return.
using ReadbackBufferMaker = void (*)(Microsoft::WRL::ComPtr<ID3D12Resource>& out, uint64_t size);

// Thread that starts the renderer or opens a frame; no lock. Opens the physical view as
// GuestHeap and places GuestBuffer on it when the GPU reads what the CPU wrote there, logs the
// outcome and writes "zero_copy.txt" into the cache folder. Runs every step again when called
// again (a retry). The self-test runs on the presenter's direct queue.
void MapGuestMemory(ID3D12Device* device);
// The same on the given queue, with the self-test's readback buffer made by `makeReadback`.
void MapGuestMemory(ID3D12Device* device, ID3D12CommandQueue* queue,
                    ReadbackBufferMaker makeReadback);

// Frame-beginning thread: the frame counter value at which the frame begin maps guest memory
// again, while GuestBuffer is null and MOVRA_NO_MAP_RETRY is unset.
bool GuestMapRetryDue(uint64_t frame);

// Any thread. Gives each range its old protection back, in order; failures are ignored.
void RestoreProtections(const ChangedProtection* begin, const ChangedProtection* end);

// Any thread; decided on the first call. True under Wine or with MOVRA_FORCE_COPY: the view's
// no-access ranges are then only reported, never opened.
bool CopyModeTest();

// The two walks over the physical view at `view` (kGuestPhysicalSize bytes). Committed ranges
// without access (PAGE_NOACCESS or PAGE_GUARD) are logged, at most 8 lines, or made readable
// and writable, each change appended to `changed`.
void ReportNoAccessRanges(const uint8_t* view);
void OpenNoAccessRanges(uint8_t* view, std::vector<ChangedProtection>& changed);

// Shutdown and tests: releases GuestBuffer and GuestHeap (copy mode from here on).
void ReleaseGuestMemory();

}  // namespace quab2gpu
