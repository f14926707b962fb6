// movra-sm5asm: assembles one shader-model 5.0 compute-shader assembly file into a DXBC object.
//   movra-sm5asm INPUT.asm OUTPUT.h SYMBOL   a C++ header with `inline constexpr unsigned char
//                                            SYMBOL[]` in namespace quab2gpu::shader_objects
//   movra-sm5asm INPUT.asm OUTPUT.dxbc       the container's bytes as they are
// A fault prints "INPUT:LINE: error: ..." and exits 1, and no OUTPUT is left behind (an older
// one is removed, so a build never goes on with stale bytes). Runs at build time on the host.
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "sm5_assembler.h"

namespace {

bool EndsWith(const std::string& s, const char* tail) {
  const std::string t(tail);
  return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

bool ValidSymbol(const std::string& s) {
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

std::string HeaderText(const std::string& input, const std::string& symbol,
                       const std::vector<uint8_t>& bytes) {
  std::string name = input;
  const size_t slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name = name.substr(slash + 1);
  std::ostringstream out;
  out << "// Assembled by movra-sm5asm from " << name << ": a DXBC shader object of "
      << bytes.size() << " bytes. Generated at build time; do not edit.\n"
      << "#pragma once\n\n"
      << "namespace quab2gpu::shader_objects {\n\n"
      << "inline constexpr unsigned char " << symbol << "[" << bytes.size() << "] = {";
  char hex[8];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(hex, sizeof hex, "0x%02x,", bytes[i]);
    out << (i % 16 == 0 ? "\n    " : " ") << hex;
  }
  out << "\n};\n\n}  // namespace quab2gpu::shader_objects\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: movra-sm5asm INPUT.asm OUTPUT.h SYMBOL | INPUT.asm OUTPUT.dxbc\n");
    return 2;
  }
  const std::string input = argv[1], output = argv[2];
  const bool header = EndsWith(output, ".h");
  std::remove(output.c_str());
  if (header && (argc != 4 || !ValidSymbol(argv[3]))) {
    std::fprintf(stderr, "movra-sm5asm: a header output needs a C++ name as its symbol\n");
    return 2;
  }
  std::ifstream file(input, std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "%s: error: cannot read the file\n", input.c_str());
    return 1;
  }
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const quab2gpu::sm5asm::AssembleResult result = quab2gpu::sm5asm::Assemble(text);
  if (result.container.empty()) {
    std::fprintf(stderr, "%s:%d: error: %s\n", input.c_str(), result.errorLine,
                 result.error.c_str());
    return 1;
  }
  if (result.tokens[0] >> 16 != 5) {
    std::fprintf(stderr, "%s: error: only compute shaders (cs_5_0) make usable objects here\n",
                 input.c_str());
    return 1;
  }
  // Written beside the output and moved over it, so a failed write leaves no partial file.
  const std::string temporary = output + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (header) {
      const std::string text = HeaderText(input, argv[3], result.container);
      out.write(text.data(), static_cast<std::streamsize>(text.size()));
    } else {
      out.write(reinterpret_cast<const char*>(result.container.data()),
                static_cast<std::streamsize>(result.container.size()));
    }
    if (!out.flush()) {
      out.close();
      std::remove(temporary.c_str());
      std::fprintf(stderr, "%s: error: cannot write the file\n", output.c_str());
      return 1;
    }
  }
  if (std::rename(temporary.c_str(), output.c_str()) != 0) {
    std::remove(temporary.c_str());
    std::fprintf(stderr, "%s: error: cannot write the file\n", output.c_str());
    return 1;
  }
  return 0;
}
