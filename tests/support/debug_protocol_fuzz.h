// One run of the debug server's protocol over arbitrary received bytes, shared by the fuzzing
// target, its seeds and the test that replays the inputs that once broke it.
//
// Input layout: byte 0 gives the size of the receives the bytes arrive in (1 + byte 0); the rest
// is what a client sends. Every whole line goes through the command parse, the parser of its
// command (pad, peek, poke, find over the input's own bytes, switch and env names, paths and
// shader hashes) and the reply texts; a broken promise comes back as a text, and a read or
// write out of range is the sanitizers' to catch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace movratest {

// Runs one input; empty when every promise held.
std::string RunDebugProtocolInput(const uint8_t* data, size_t size);

// Inputs that reach every command's parser, as (name, input).
std::vector<std::pair<std::string, std::vector<uint8_t>>> DebugProtocolFuzzSeeds();

}  // namespace movratest
