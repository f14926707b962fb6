// One run of a reader of the game's files over arbitrary bytes, shared by the fuzzing targets,
// their seeds and the test that replays the inputs that once broke them.
//
// Input forms, by reader:
//   big_index    a file holding one BIG4 archive at offset 0, read with its size known and not
//   refpack      a RefPack stream, expanded and decoded
//   fxo          an ".fxo" entry's bytes, scanned for shader containers
//   disc         an Xbox disc image from byte 0x10014 on: 64 KiB of zeros and the magic go
//                before it, so the input starts with the root directory's sector and size and
//                sector 33 starts at its byte 2028
//   sdnv         a "vendra_static_shaders.bin" file
// A broken promise comes back as a text; a read or write out of range is the sanitizers' to
// catch.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace movratest {

enum class FormatsReader { kBigIndex, kRefPack, kFxo, kDisc, kSdnv };

// The readers with their names, in the order above.
const std::vector<std::pair<FormatsReader, const char*>>& FormatsReaders();

// Runs one input; empty when every promise held.
std::string RunFormatsInput(FormatsReader reader, const uint8_t* data, size_t size);

// Inputs that reach every accepting and refusing path of the reader, as (name, input).
std::vector<std::pair<std::string, std::vector<uint8_t>>> FormatsFuzzSeeds(FormatsReader reader);

}  // namespace movratest
