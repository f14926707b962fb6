// Hashes that recognise guest data again (vertex, index and texture contents, resolve
// destinations) within one run: HashMemory over every byte where an exact match decides reuse,
// ContentHash over sampled words where a cheap test for change is enough. The values live only
// in memory, but every path of a run gives the same value for the same bytes. ProbeHash, 32
// reads, tells whether bytes hashed earlier are still the ones in memory. Words are read in
// little-endian order from any alignment. Free of Windows headers.
#pragma once

#include <cstdint>

namespace quab2gpu {

// Any thread. A 64-bit hash of `length` bytes. Ranges of 256 bytes and more take the wide path
// (AVX2 where the processor has it and MOVRA_SCALAR_HASH is unset, else SSE2: both give the same
// values); shorter ranges take the lane path, and so do long ones on the SSE2 machine while the
// live switch MOVRA_SCALAR_HASH_LIVE is on (other values than the wide path's).
uint64_t HashMemory(const uint8_t* data, uint64_t length);

// Any thread. A sampled hash: the length, the 32-bit word at every multiple of `stride` that
// fits, and the last 64 bytes in full, so a change at the end of a range is always seen.
// Callers pass strides of 4, 64 or 256 (0 is taken as 1); with the live switch
// MOVRA_FULL_CONTENT_HASH on every stride is 4.
uint64_t ContentHash(const uint8_t* data, uint64_t length, uint64_t stride);

// Any thread. A fingerprint of 32 reads: the u64 words at 32 offsets spread evenly from the
// first byte to the last word, folded over the length. Ranges below 8 bytes give their length.
// The texture upload compares it with the one taken when a content hash was made ahead of it.
uint64_t ProbeHash(const uint8_t* data, uint64_t length);

// The forms HashMemory chooses among, for its tests and benchmark. Any thread.
// The lane path: four scalar lanes over 32-byte blocks, the rest byte by byte.
uint64_t HashMemoryLanes(const uint8_t* data, uint64_t length);
// The wide path in its SSE2 form: eight accumulators over 64-byte stripes.
uint64_t HashMemoryWideSse2(const uint8_t* data, uint64_t length);
// The wide path in its AVX2 form, same values; only where ProcessorHasAvx2.
uint64_t HashMemoryWide(const uint8_t* data, uint64_t length);
// Whether this process's HashMemory takes the AVX2 form; decided on the first call.
bool HashMemoryTakesAvx2();

}  // namespace quab2gpu
