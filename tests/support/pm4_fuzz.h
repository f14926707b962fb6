// One run of the packet executor over arbitrary ring and indirect-buffer contents, shared by
// the fuzzing target, its seeds and the test that replays the inputs that once broke it.
// Natively only: the guest memory is a POSIX mapping.
//
// Input layout: byte 0 holds flags, byte 1 the ring's length in dwords; the rest is dwords in
// guest byte order, the ring's first, then the indirect-buffer window's (a trailing partial
// dword is dropped).
//   bit 0: a segment is being recorded        bit 1: the draw worker runs
//   bit 2: the tile filter answers "replay"   bit 3: shader loads from memory copy
// The ring lies at guest physical kFuzzRing, the window at kFuzzWindow; every other byte of the
// physical view reads 0xFF (the largest packet of an opcode without effect, so a stray buffer
// is cheap), and guest memory outside the view cannot be accessed at all. The executor runs on
// a clock that moves only when it waits, with a downstream that checks what it is handed.
// Anything the executor promises that does not hold comes back as a text; a crash, an access
// outside guest memory, an endless loop or a sanitizer report is caught by whoever runs it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace movratest {

constexpr uint8_t kPm4FuzzRecording = 1;
constexpr uint8_t kPm4FuzzWorker = 2;
constexpr uint8_t kPm4FuzzTileReplay = 4;
constexpr uint8_t kPm4FuzzCopyLoads = 8;

constexpr uint32_t kFuzzRing = 0x00100000;    // guest physical
constexpr uint32_t kFuzzWindow = 0x00200000;  // guest physical
// Packets of the ring the harness executes at most; the ring holds fewer anyway.
constexpr uint32_t kFuzzRingSteps = 256;

// The input for a ring and a window of host-order dwords.
std::vector<uint8_t> Pm4FuzzInput(uint8_t flags, const std::vector<uint32_t>& ring,
                                  const std::vector<uint32_t>& window);

// A few inputs that reach every group of packets, as (name, input).
std::vector<std::pair<std::string, std::vector<uint8_t>>> Pm4FuzzSeeds();

// Runs the input; returns the first broken promise, empty when all held.
std::string RunPm4Input(const uint8_t* data, size_t size);

}  // namespace movratest
