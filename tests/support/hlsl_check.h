// Translated HLSL for the build's glslang step: tests save every text they produce, and the
// step (tests/translated_hlsl_glslang.cmake, run after the tests that write) compiles each for
// its stage and fails when glslang rejects one.
#pragma once

#include <cstdio>
#include <string>

#ifndef MOVRA_HLSL_OUT
#error "the test target defines MOVRA_HLSL_OUT, the folder the glslang step reads"
#endif

namespace movratest {

// `name` identifies the text in the step's report; letters, digits, '_' and '-' are kept and
// everything else becomes '_'. Returns false when the file could not be written.
inline bool SaveForGlslang(const std::string& name, const std::string& hlsl, bool pixel) {
  std::string file;
  for (char c : name) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '_' || c == '-';
    file += keep ? c : '_';
  }
  std::string path = std::string(MOVRA_HLSL_OUT) + "/" + file + (pixel ? ".frag.hlsl" : ".vert.hlsl");
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return false;
  bool written = std::fwrite(hlsl.data(), 1, hlsl.size(), out) == hlsl.size();
  return std::fclose(out) == 0 && written;
}

}  // namespace movratest
