// Small shader programs for the intake's tests: many distinct contents of one known length.
#pragma once

#include <cstdint>
#include <vector>

#include "support/ucode_assembler.h"

namespace movratest {

// The program length of every SampleShader: its clauses end at instruction 5.
constexpr uint32_t kSampleShaderLength = 15;

// A program of `count` dwords (at least 16) in guest byte order; `id` fills its instructions,
// so each id has a shader hash of its own. Dwords past the program's end are zero.
inline std::vector<uint32_t> SampleShader(uint32_t id, uint32_t count = 24) {
  std::vector<uint32_t> words = ucode::ToGuestOrder(
      ucode::PackCf({ucode::Exec({.kind = quab2gpu::kCfExec, .address = 2, .count = 2}),
                     ucode::Exec({.kind = quab2gpu::kCfExecEnd, .address = 4, .count = 1})}));
  words.resize(count, 0);
  for (uint32_t k = 6; k < kSampleShaderLength; ++k) words[k] = id * 0x9E3779B1u + k;
  return words;
}

}  // namespace movratest
