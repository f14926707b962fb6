// The per-frame upload rings: bump allocation in the current frame slot's ring, the growth
// request a full ring leaves for the next frame begin, the copy of the float constants a shader
// uses into its constant block, and the per-draw record of the vertex-constant blocks of the
// last two frames.
#pragma once

#include <cstdint>

namespace quab2gpu {

constexpr uint64_t kRingFull = ~0ull;
constexpr uint64_t kLargestRing = 0x80000000ull;  // 2 GiB

// Any recording thread, without a lock. Offset of `size` bytes at `alignment` (a power of two)
// in the current slot's ring, or kRingFull when they do not fit; a full ring changes nothing of
// the ring, raises RequestedRingSize and may log a "ring full" line. A size no ring can hold
// (above kLargestRing) is refused with a line of its own and leaves RequestedRingSize as it is.
uint64_t RingAlloc(uint64_t size, uint64_t alignment);

// Any thread. The size every ring should have from its next frame on; 0 until a ring was full.
// It only ever grows.
uint64_t RequestedRingSize();
// Any thread. Raises RequestedRingSize to `bytes` when that is larger.
void RequestRingSize(uint64_t bytes);

// What a full ring of `ringSize` bytes asks for when an allocation needed `end` bytes: twice the
// ring or the end, whichever is larger, but at most kLargestRing (the allocation itself fits in
// that: a fresh ring starts it at 0).
constexpr uint64_t GrownRingSize(uint64_t ringSize, uint64_t end) {
  uint64_t want = 2 * ringSize > end ? 2 * ringSize : end;
  return want < kLargestRing ? want : kLargestRing;
}

// Drawing thread. Copies float-constant registers from the register file (`source`: 256
// registers of four words in guest byte order) into a constant block (register k at byte
// 16 * k), each word byte-swapped: registers 0 to count - 1 when `all` is set or the live switch
// MOVRA_CONSTANTS_BY_COUNT is on, else each register whose bit is set in `masks` (register
// 64 * w + b for bit b of word w). Registers not copied keep the bytes the block had.
void CopyUsedConstants(void* destination, const uint32_t* source, const uint64_t masks[4],
                       uint32_t count, bool all);

// The vertex-constant blocks of one draw over the last two frames, for the motion-vector shader
// variants and the camera-cut sampling.
struct ConstantReuseEntry {
  uint32_t frameStamp;           // frame index of the entry's last use
  uint64_t vertexConstants[2];   // GPU addresses, by the parity of the frame index
  float matrix[16];              // first four vertex constants, host byte order
  uint32_t matrixFrame;          // frame index at which matrix was stored
};

// Drawing threads, serialised by their caller (the map has no lock). The entry of `key`, zeroed
// when the key is new; it stays at its address until it is pruned.
ConstantReuseEntry& ConstantReuseSlot(uint64_t key);

// Frame-beginning thread, with no draw recording. At a frame index that is a multiple of 600,
// drops the entries last used more than two frames before it.
void PruneConstantReuse(uint32_t frameIndex);

// Any thread, serialised like ConstantReuseSlot. Number of entries held.
uint64_t ConstantReuseCount();

}  // namespace quab2gpu
