// RefPack, the LZ77-family compression of the archives' entries: a flags byte, 0xFB, an optional
// compressed size and the expanded size E (3 or 4 bytes, big-endian), then commands of literals
// and back-references. Free of Windows headers.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quab2gpu {

inline constexpr uint32_t kRefPackMaxExpanded = 0x4000000;  // E: at most 64 MiB

// Any thread. Expands `input` into `out` (replacing what it held) when it is one complete
// stream: a valid header, every command and its literals inside the input, no reference before
// the output's start, and exactly E bytes out at the end command or at the input's end. False
// otherwise, with `out` unspecified.
bool ExpandRefPack(std::span<const uint8_t> input, std::vector<uint8_t>* out);

// Any thread. The expanded bytes of a complete stream, else a copy of the input unchanged (an
// entry stored raw, or a broken stream, is scanned as it lies).
std::vector<uint8_t> DecodeRefPack(std::span<const uint8_t> input);

}  // namespace quab2gpu
