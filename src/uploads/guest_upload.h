// Vertex and index data copied from guest memory into the current frame's upload ring, for the
// ranges the GPU cannot read in place (copy mode, or a range that changes under the GPU). A
// range that several draws of one frame use is copied once while its bytes stay the same: each
// drawing thread remembers, per frame, where it put which range with which content hash. Guest
// pages that cannot be read reach the ring as zeros, never as a fault.
#pragma once

#include <cstdint>

namespace quab2gpu {

// How the GPU reaches guest memory (GuestBuffer, guest_heap.h): through the upload rings only,
// or also in place.
enum class GuestReadMode : uint8_t { kCopy, kZeroCopy };

// Drawing thread. Offset in the current frame slot's ring (upload_ring.h) of a copy of the
// `length` bytes at guest address `guestAddress` of the physical view, or kRingFull when the
// ring cannot hold them (the draw is then skipped). The address is taken in the view
// (0xA0000000 | its low 29 bits); bytes past the view's end, and bytes of pages that cannot be
// read, are uploaded as zeros. The copy takes max(length + 16, 32) bytes of ring at a 16-byte
// boundary. The mode is GuestBuffer's.
uint64_t UploadGuestRange(uint32_t guestAddress, uint32_t length);
// The same in the given mode (tests and the benchmark choose it).
uint64_t UploadGuestRange(uint32_t guestAddress, uint32_t length, GuestReadMode mode);

// Any thread. Bytes a range above which a copy-mode upload hashes sixteen samples instead of
// every byte: MOVRA_UPLOAD_FULL_HASH_KB KiB (decimal), 16 KiB when unset; read once.
uint64_t UploadFullHashLimit();

// The hash of a range above the full-hash limit: the length and sixteen u64 samples spread
// evenly from the first to the last 8 bytes. Any thread; reads only those samples.
uint64_t SixteenSampleHash(const uint8_t* data, uint32_t length);

// Ring bytes an upload of `length` bytes takes.
constexpr uint64_t UploadFootprint(uint32_t length) {
  return length < 17 ? 32 : uint64_t{length} + 16;
}

}  // namespace quab2gpu
