// Compiled Xenos shader containers inside an ".fxo" entry: 0x10 0x2A 0x11, a type byte, then
// big-endian header size H, data size D and (at 24) the shader-info offset I; the info gives the
// microcode's offset in the data block and its length. Containers may start anywhere, so every
// byte is a candidate. Free of Windows headers.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <unordered_set>
#include <vector>

#include "formats/static_shader.h"

namespace quab2gpu {

inline constexpr uint32_t kFxoMaxHeaderBytes = 0x40000;
inline constexpr uint32_t kFxoMaxDataBytes = 0x40000;
inline constexpr uint32_t kFxoMaxMicrocodeBytes = 0x20000;

// The scan's work limits. A crafted entry can hold millions of containers that all point into
// one large data block; each would be parsed and hashed. Within an entry a microcode range
// (offset, length) is taken once, and at most kFxoEntryContainers containers and the entry's
// size plus kFxoEntrySlackBytes microcode bytes are parsed; across an archive, FxoScanBudget.
inline constexpr uint32_t kFxoEntryContainers = 262144;
inline constexpr uint64_t kFxoEntrySlackBytes = 1u << 20;
inline constexpr uint64_t kFxoArchiveContainers = 1u << 20;
inline constexpr uint64_t kFxoArchiveBytes = 1ull << 30;

// What one harvest has taken so far, shared by its workers. The lock guards both members and is
// held for one lookup and append.
struct HarvestState {
  std::mutex lock;
  std::unordered_set<uint64_t> taken;  // shader hashes
  std::vector<StaticShader> shaders;   // in the order they were taken
};

// What is left of one archive's scan work; the worker makes one per archive and passes it to
// every entry's scan. Not shared between threads.
struct FxoScanBudget {
  uint64_t containers = kFxoArchiveContainers;
  uint64_t bytes = kFxoArchiveBytes;
  bool stopped = false;  // spent: later entries of the archive are not scanned
};

// Any thread (a harvest worker). Appends every program found in `input` whose shader hash the
// state has not taken yet: its microcode cut to UcodeProgramLength words, kind 1 for an even
// type byte (pixel), 0 for an odd one (vertex). Returns the programs appended. Logs one line
// when a limit stops the scan.
size_t ExtractFxoShaders(std::span<const uint8_t> input, HarvestState& state,
                         FxoScanBudget& budget);

// The same with a budget of its own, for one entry scanned alone.
size_t ExtractFxoShaders(std::span<const uint8_t> input, HarvestState& state);

}  // namespace quab2gpu
