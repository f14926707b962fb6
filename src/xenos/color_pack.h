// Guest colour formats of resolve destinations (RB_COPY_DEST_INFO bits 7-12): the byte size of
// a pixel, the packing of an RGBA float colour into a format's bytes, the guest endian modes'
// byte order and half-float decoding. Pure functions without state, for the write-back of
// resolved images into guest memory. Free of Windows headers.
#pragma once

#include <cstdint>

namespace quab2gpu {

// Any thread. log2 of the bytes of one pixel of a destination format the packer writes; false
// (log2 untouched) for every other format (0-1, 11-13, 18-23, 27-29, 33-35, above 38).
bool FormatBytesLog2(uint32_t format, uint32_t& log2);

// Any thread. The bytes of one pixel of a destination format, the one rule for everything that
// sizes guest memory under a resolve (the write-back, the band search, the content baselines):
// the packer's size for the formats it writes (so 1 for 8 and 9), else 8 for 34, 16 for 35 and
// 4 for the others. A depth destination counts 4 bytes whatever its format field holds.
uint32_t DestinationBytesPerPixel(uint32_t format);

// Any thread. Packs (R, G, B, A) into one pixel of `format`: zeroes all 16 bytes, then writes
// the pixel as little-endian 32-bit words (pixels of 8 and 16 bits in the low bytes of word 0).
// Unsigned normalised fields take a NaN as 0 and clamp to [0, 1]; half fields round to nearest
// even with 65520 and above as infinity; float fields copy the bits. False for a format
// FormatBytesLog2 refuses (the bytes are zero then).
bool PackColor(uint32_t format, const float rgba[4], uint8_t bytes[16]);

// Any thread. Where byte `byteIndex` of a little-endian pixel lands in guest memory under
// endian mode `endian`: 1 swaps bytes in 16 bits, 2 in 32 bits, 3 swaps the 16-bit halves of 32
// bits, 4 reverses 64 bits, 5 reverses 128 bits; other modes keep the order.
uint64_t EndianSwizzle(uint64_t byteIndex, uint32_t endian);

// Any thread. IEEE 754 binary16 to binary32, exactly: infinities and NaNs keep their mantissa,
// subnormals are mantissa x 2^-24 with the sign.
float HalfToFloat(uint16_t half);

}  // namespace quab2gpu
