/*
 * Saves shader text to one file per type and hash; WriteHlslDump does not consult the switch, so
 * testing HlslDumpEnabled is left to its caller.
 */
#include "translator/hlsl_dump.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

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
  // The longest name takes 25 bytes with its terminator: 3 + 16 + 5 + 1.
  char name[40];
  std::snprintf(name, sizeof name, "%s_%016llx.hlsl", type ? "ps" : "vs",
                static_cast<unsigned long long>(hash));
  std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
  // After a failed open this writes nothing and the stream stays failed, so the final test covers
  // both steps.
  out.write(hlsl.data(), static_cast<std::streamsize>(hlsl.size()));
  return static_cast<bool>(out);
}

}  // namespace quab2gpu
