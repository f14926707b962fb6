#include "command_processor/shader_intake.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <unordered_set>

#include "common/config.h"
#include "command_processor/draw_context.h"
#include "common/environment.h"
#include "common/guest_memory.h"
#include "common/host_table.h"
#include "common/log.h"
#include "common/log_budget.h"
#include "common/switches.h"

namespace quab2gpu {
namespace {

constexpr uint32_t kMaxLoadDwords = 65536;
constexpr uint32_t kHexDumps = 6;
constexpr uint32_t kDistinctReportEvery = 50;

// Shared by every thread that loads shaders. The lock is also held while a blob reached
// through the memo is compared, so no rotation frees it then.
struct IntakeState {
  std::mutex lock;
  MicrocodeStore store;
  std::unordered_set<uint64_t> distinct;  // every shader hash produced, never cleared
};

IntakeState& State() {
  static IntakeState state;
  return state;
}

LogBudget& HexDumpBudget() {
  static LogBudget budget;
  return budget;
}

struct LoadSettings {
  bool dumpShaders = EnvironmentSet("MOVRA_DUMP_SHADERS");
};

const LoadSettings& Settings() {
  static const LoadSettings settings;
  return settings;
}

Switch& HexDumpSwitch() {
  static Switch s("MOVRA_HEXDUMP_SHADERS");
  return s;
}

Switch& TraceSwitch() {
  static Switch s("MOVRA_TRACE_SHADER_ADDR");
  return s;
}

Switch& NoSameShaderSkipSwitch() {
  static Switch s("MOVRA_NO_SAME_SHADER_SKIP");
  return s;
}

// The dump switch is taken when the library loads, so a later change of the environment does
// not reach it; the store and the hash set are built empty at the same time.
[[maybe_unused]] const bool kReadAtLoad =
    (Settings(), State(), HexDumpSwitch(), TraceSwitch(), NoSameShaderSkipSwitch(), true);

void HexDump(uint32_t address) {
  const uint8_t* base = GetHost().guestBase;
  if (!base) return;
  // 96 bytes before the shader and 128 from its start: what preceded it often tells where the
  // title keeps its shaders. Only bytes of the shader's part of guest memory (the physical view)
  // are read: lines wholly outside it are left out, bytes outside it shown as "--".
  const uint64_t partStart = address & ~kGuestPartMask;
  const uint64_t partEnd = partStart + kGuestPartMask + 1;
  for (uint32_t line = 0; line < 14; ++line) {
    const uint64_t at = uint64_t{address} - 96 + 16 * line;
    if (at + 16 <= partStart || at >= partEnd) continue;
    char text[16 * 3 + 1];
    for (uint32_t b = 0; b < 16; ++b) {
      if (at + b < partStart || at + b >= partEnd)
        std::snprintf(text + 3 * b, 4, "-- ");
      else
        std::snprintf(text + 3 * b, 4, "%02X ", base[at + b]);
    }
    LogPrintf("hex %08X: %s", static_cast<uint32_t>(at), text);
  }
  LogPrintf("hex --- (shader starts at %08X)", address);
}

void DumpMicrocode(uint32_t type, const uint32_t* words, uint32_t length, uint64_t hash) {
  if (!CacheFolderWritable()) return;
  std::error_code error;
  const std::filesystem::path folder = GetConfig().cacheDir / "shaders";
  std::filesystem::create_directories(folder, error);
  if (error) return;
  char name[32];
  std::snprintf(name, sizeof name, "%s_%016llx.bin", type ? "ps" : "vs",
                static_cast<unsigned long long>(hash));
  std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
  if (!out) return;
  out.write(reinterpret_cast<const char*>(words), static_cast<std::streamsize>(length) * 4);
}

void FirstSight(uint32_t type, const uint32_t* words, uint32_t count, uint32_t address,
                uint32_t length, uint64_t hash) {
  if (HexDumpSwitch().on && (address & 0x80000000u) != 0 && HexDumpBudget().Take(kHexDumps))
    HexDump(address);
  if (TraceSwitch().on) {
    const uint32_t second = count > 1 ? __builtin_bswap32(words[1]) : 0;
    LogPrintf("shader: %s %016llx at %08X, %u dwords (first dwords %08X %08X)", type ? "ps" : "vs",
              static_cast<unsigned long long>(hash), address, length, __builtin_bswap32(words[0]),
              second);
  }
  if (Settings().dumpShaders) DumpMicrocode(type, words, length, hash);
}

}  // namespace

MicrocodeBlob* FindMicrocodeBlob(uint64_t contentKey) {
  IntakeState& state = State();
  std::lock_guard lock(state.lock);
  return state.store.Find(contentKey);
}

void ShaderIntake(DrawContext& context, uint32_t type, const uint32_t* words, uint32_t count,
                  uint32_t address) {
  if (count == 0 || count > kMaxLoadDwords) return;
  IntakeState& state = State();
  MicrocodeStore::Answer answer;
  size_t distinct = 0;  // the set's size when this hash is new to the process
  {
    std::lock_guard lock(state.lock);
    answer = state.store.Take(type, words, count, address);
    if (answer.fresh && state.distinct.insert(answer.hash).second) distinct = state.distinct.size();
  }
  // The loaded words equal the blob's, and the current shader is the calling thread's own.
  SetCurrentShader(context, type, words, answer.length, answer.hash);
  if (distinct == 0) return;
  if (distinct % kDistinctReportEvery == 1) LogPrintf("gpu: %zu distinct shaders seen", distinct);
  FirstSight(type, words, count, address, answer.length, answer.hash);
}

void SetCurrentShader(DrawContext& context, uint32_t type, const uint32_t* words, uint32_t length,
                      uint64_t hash) {
  std::vector<uint32_t>& microcode = type ? context.pixelMicrocode : context.vertexMicrocode;
  uint64_t& storedHash = type ? context.pixelHash : context.vertexHash;
  if (storedHash == hash && microcode.size() == length && !NoSameShaderSkipSwitch().on) return;
  microcode.assign(words, words + length);
  storedHash = hash;
}

void SetCurrentShaderHashed(DrawContext& context, uint32_t type, const uint32_t* words,
                            uint32_t count) {
  std::vector<uint32_t>& microcode = type ? context.pixelMicrocode : context.vertexMicrocode;
  uint64_t& storedHash = type ? context.pixelHash : context.vertexHash;
  microcode.assign(words, words + UcodeProgramLength(words, count));
  storedHash = ShaderHash(microcode.data(), static_cast<uint32_t>(microcode.size()), type);
}

}  // namespace quab2gpu
