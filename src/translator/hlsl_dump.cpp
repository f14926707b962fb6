#include "translator/hlsl_dump.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/log.h"
#include "translator/shader_translator.h"

namespace quab2gpu {
namespace {

const bool kDumpHlsl = std::getenv("MOVRA_DUMP_HLSL") != nullptr;

}  // namespace

bool HlslDumpEnabled() { return kDumpHlsl; }

bool WriteHlslDump(uint32_t type, uint64_t hash, const std::string& hlsl) {
  const std::filesystem::path folder = std::filesystem::path("out") / "hlsl";
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return false;
  char name[40];
  std::snprintf(name, sizeof name, "%s_%016llx.hlsl", type ? "ps" : "vs",
                static_cast<unsigned long long>(hash));
  std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
  out.write(hlsl.data(), static_cast<std::streamsize>(hlsl.size()));
  return static_cast<bool>(out);
}

void DumpTranslatedShader(uint32_t type, const uint32_t* words, uint32_t count, uint64_t hash) {
  UcodeProgram program;
  ParseUcodeProgram(program, words, count, type ? 1 : 0);
  TranslatedShader shader = TranslateShader(program);
  if (!shader.ok) {
    LogPrintf("gpu: %s %016llx not translated: %s", type ? "ps" : "vs",
              static_cast<unsigned long long>(hash), shader.error.c_str());
    return;
  }
  if (!WriteHlslDump(type, hash, shader.hlsl))
    LogPrintf("gpu: can't write the HLSL of %s %016llx", type ? "ps" : "vs",
              static_cast<unsigned long long>(hash));
}

}  // namespace quab2gpu
