// Write-back of resolved pixels into guest memory: the guest's own format, tiling and byte order.
#pragma once

#include <cstdint>

namespace quab2gpu {

// Any thread that runs a write-back. Writes the guest rectangle [x0, x1) x [y0, y1) of the image
// at guest address `address` (`width` guest pixels wide, RB_COPY_DEST_INFO `destInfo`) from
// sourceWidth x sourceHeight read-back pixels of DXGI `format` at `data`, rowPitch bytes a row.
void WritebackToGuest(const uint8_t* data, uint32_t rowPitch, uint32_t format,
                      uint32_t sourceWidth, uint32_t sourceHeight, uint32_t address,
                      uint32_t width, uint32_t destInfo, uint8_t depth, uint32_t x0, uint32_t x1,
                      uint32_t y0, uint32_t y1);

}  // namespace quab2gpu
