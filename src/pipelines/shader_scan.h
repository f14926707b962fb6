// The scan of guest physical memory for shader programs that no draw has used yet: shader-load
// packets (type 3, opcode 0x2B) that carry their microcode inline. Each shader a scan meets for
// the first time in the run joins the found list, from which the static-shader step takes it
// for a background compile. Every scan shares one set of shaders already seen, so a shader is
// found once per run, however many scans meet it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quab2gpu {

// One shader found in guest memory.
struct FoundShader {
  uint8_t pixel = 0;           // 1 pixel shader, 0 vertex shader
  std::vector<uint8_t> bytes;  // the dwords the program uses, as they lie in guest memory
};

// The guest's physical memory: 512 MiB at guest address 0xA0000000.
constexpr uint32_t kScanPhysicalBytes = 0x20000000;

// Renderer start-up, once: starts the background scan thread (a scan with one thread every
// 1.5 s, below normal priority), unless MOVRA_NO_SHADER_SCAN is on at that moment.
void StartShaderScanThread();

// Any thread; scans may overlap. Scans guest physical memory once with `threads` slice threads
// (0 taken as 1, at most 16) and returns when they have ended; the new shaders join the found
// list in slice order. Nothing happens before the guest base is set.
void ScanGuestShaders(uint32_t threads);

// Any thread. Moves up to `max` found shaders, oldest first, to the end of `out`; false (and
// `out` unchanged) when the found list was empty.
bool TakeFoundShaders(std::vector<FoundShader>& out, size_t max);

// Any thread. Shaders all scans have found so far; it never decreases.
uint64_t FoundShaderCount();

// Any thread. Whether a scan found the shader of this hash (the shader hash of its program's
// dwords, XOR its type), also after it was taken from the found list.
bool FoundByScan(uint64_t hash);

// The parts of a scan, for tests and the benchmark.

// Bytes of each of the slices `threads` slice threads scan: 512 MiB split evenly, rounded up to
// 64 KiB (the last slice ends at 512 MiB).
uint32_t ScanSliceBytes(uint32_t threads);

// Any thread. Scans physical bytes [start, headerEnd) of the physical view at `physical` (guest
// address 0xA0000000), which the caller found readable, for the headers of shader loads whose
// packets end by bodyEnd, appending the new shaders to `out`. Reading is guarded: when the
// memory turns unreadable meanwhile (released by the guest), the region is left at the fault
// with a line for the first 8 faults of the process, and false is returned; the shaders found
// before the fault are kept.
bool ScanRegion(const uint8_t* physical, uint32_t start, uint32_t headerEnd, uint32_t bodyEnd,
                std::vector<FoundShader>& out);

// Any thread. Scans the committed, readable regions of physical bytes [sliceStart, sliceEnd)
// of the physical view at `physical` (guest address 0xA0000000) for shader loads, appending the
// new ones to `out`. A packet may start in the slice and end past it, inside its region; one
// that runs past its region or past 512 MiB is not followed. Returns the regions that faulted
// (ScanRegion).
uint32_t ScanSlice(const uint8_t* physical, uint32_t sliceStart, uint32_t sliceEnd,
                   std::vector<FoundShader>& out);

}  // namespace quab2gpu
