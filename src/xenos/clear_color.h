// The guest's packed clear colour (RB_COLOR_CLEAR, RB_COLOR_CLEAR_LO) as four floats for a host
// clear of an EDRAM colour surface of a given format (RB_COLOR_INFO bits 16-19). Pure. Free of
// Windows headers.
#pragma once

#include <cstdint>

namespace quab2gpu {

// Any thread. (R, G, B, A) of the clear colour: `hi` is RB_COLOR_CLEAR, `lo` RB_COLOR_CLEAR_LO,
// which only the 64-bit formats (5, 7, 15) read. 2 and 10 are 2_10_10_10 unorm, 3 and 12 the
// same with 7e3 floats, 4 and 5 two and four 16-bit signed fixed-point channels (-32 to 32), 6
// and 7 two and four halves (no infinities or NaNs: exponent 31 is a number), 14 and 15 one and
// two 32-bit floats; every other format four 8-bit unorm channels. Missing channels give 0 for
// G and B, 1 for A.
void DecodeClearColor(uint32_t format, uint32_t lo, uint32_t hi, float rgba[4]);

}  // namespace quab2gpu
