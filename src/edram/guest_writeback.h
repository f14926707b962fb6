// Write-back of resolved pixels into guest memory: the guest's own format, tiling and byte order.
// Free of Direct3D: the caller hands over mapped read-back bytes.
#pragma once

#include <cstdint>

namespace quab2gpu {

// How a depth write-back encodes depth in the upper 24 bits of each guest word (the stencil
// byte below it is written as 0): the surface's own format, RB_DEPTH_INFO bit 16.
enum WritebackDepthFormat : uint8_t {
  kWritebackDepthUnorm24 = 0,  // 24-bit unsigned normalised
  kWritebackDepthFloat20e4 = 1,  // 4-bit exponent biased by 15, 20-bit mantissa
};
inline uint8_t WritebackDepthFormatOf(uint32_t depthInfo) {
  return (depthInfo >> 16) & 1 ? kWritebackDepthFloat20e4 : kWritebackDepthUnorm24;
}

// Any thread that runs a write-back. Writes the guest rectangle [x0, x1) x [y0, y1) of the image
// at guest physical address `address` (`width` guest pixels wide, always tiled with a pitch of
// width rounded up to 32; RB_COPY_DEST_INFO `destInfo`) from sourceWidth x sourceHeight
// read-back pixels of DXGI `format` (28, 10, or 41 for depth) at `data`, rowPitch bytes a row.
// Colour is box filtered (point sampled with MOVRA_WRITEBACK_POINT on) into the destination
// format; depth is point sampled and encoded in `depthFormat`. Columns at or past `width` and
// bytes past the top of the 512 MiB physical view are left out (logged, a few times); a guest
// page that cannot be written ends the write there (logged, a few times). Unsupported formats
// write nothing.
void WritebackToGuest(const uint8_t* data, uint32_t rowPitch, uint32_t format,
                      uint32_t sourceWidth, uint32_t sourceHeight, uint32_t address,
                      uint32_t width, uint32_t destInfo, uint8_t depth, uint8_t depthFormat,
                      uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1);

// Any thread. The guest word of a depth value: clamped to [0, 1] and encoded as `depthFormat`
// in bits 8-31, stencil byte 0.
uint32_t EncodeWritebackDepth(float depth, uint8_t depthFormat);

// Any thread. One pixel of the 16-bit fixed destination formats (24 R16, 25 R16G16, 26
// R16G16B16A16) as the resolve wrote it: each channel rounded to the nearest integer inside
// [-32768, 32767] when `isSigned` (two's complement), else inside [0, 65535]; a NaN gives 0.
// Packed as PackColor packs those formats (little-endian words, zeros past the pixel). False
// for other formats.
bool PackFixed16(uint32_t format, const float rgba[4], bool isSigned, uint8_t bytes[16]);

// RB_COPY_DEST_INFO's number format (bits 13-15) names a signed format: bit 13 set, bit 15
// clear.
inline bool DestinationIsSigned(uint32_t destInfo) { return ((destInfo >> 13) & 5) == 1; }

// Any thread. Write-backs so far that left bytes out past the top of the physical view, and
// that met a page they could not write.
uint64_t WritebackClampedCount();
uint64_t WritebackFaultCount();

}  // namespace quab2gpu
