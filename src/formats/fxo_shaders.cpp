/*
 * Scans an entry byte by byte for container headers, checks that a header's sizes and offsets stay
 * inside the input, and copies the microcode it points to into a reused word buffer. The copy is
 * cut to its program length, hashed and, when the hash is new to the harvest, appended to the
 * shared state. The range set and work counters belong to one call or one archive and need no
 * lock; the hash set and shader list are locked.
 */
#include "formats/fxo_shaders.h"

#include <cstring>

#include "common/log.h"
#include "common/log_budget.h"
#include "formats/byte_source.h"
#include "xenos/shader_hash.h"

namespace quab2gpu {

size_t ExtractFxoShaders(std::span<const uint8_t> input, HarvestState& state,
                         FxoScanBudget& budget) {
  if (budget.stopped) return 0;
  const uint8_t* const in = input.data();
  const uint64_t size = input.size();
  uint64_t entryContainers = kFxoEntryContainers;
  uint64_t entryBytes = size + kFxoEntrySlackBytes;
  // A length of at most 0x20000 fits the low 18 bits, so the two parts do not mix: start 0x1000
  // with length 0x200 gives 0x40000200.
  std::unordered_set<uint64_t> ranges;  // (start << 18 | length) already parsed in this entry
  std::vector<uint32_t> words;
  UcodeLengthScratch lengthScratch;
  size_t appended = 0;
  // The info offset at bytes 24 to 27 is the last fixed field, so a start needs 28 bytes; a
  // rejected candidate moves the scan by one byte only.
  for (uint64_t i = 0; i + 28 <= size; ++i) {
    // Candidates start at a 0x10 byte; memchr skips the bytes between at memory speed.
    const void* next = std::memchr(in + i, 0x10, size - 28 - i + 1);
    if (next == nullptr) break;
    i = static_cast<const uint8_t*>(next) - in;
    const uint8_t* c = in + i;
    if (c[1] != 0x2A || c[2] != 0x11) continue;
    const uint32_t headerBytes = LoadBig32(c + 4);
    const uint32_t dataBytes = LoadBig32(c + 8);
    const uint32_t infoOffset = LoadBig32(c + 24);
    // The sums run in 64 bits, so an info offset near 0xFFFFFFFF cannot wrap past the check.
    if (headerBytes < 24 || headerBytes > kFxoMaxHeaderBytes || dataBytes < 1 ||
        dataBytes > kFxoMaxDataBytes || i + headerBytes + dataBytes > size ||
        static_cast<uint64_t>(infoOffset) + 8 > headerBytes) {
      continue;
    }
    const uint32_t microcodeOffset = LoadBig32(c + infoOffset);
    const uint32_t length = LoadBig32(c + infoOffset + 4);
    if (length == 0 || length % 4 != 0 || length > kFxoMaxMicrocodeBytes) continue;
    const uint64_t start = i + headerBytes + static_cast<uint64_t>(microcodeOffset);
    if (start + length > i + headerBytes + dataBytes) continue;
    const uint32_t kind = (c[3] & 1) != 0 ? 0 : 1;

    // Every container that points at the same microcode gives the same program.
    if (!ranges.insert(start << 18 | length).second) continue;
    // Limits are tested before anything is deducted, so the counters cannot wrap below zero. An
    // entry limit ends this scan only; an archive limit also sets stopped, which makes later calls
    // with the same budget return at once.
    if (entryContainers == 0 || entryBytes < length || budget.containers == 0 ||
        budget.bytes < length) {
      const bool archiveSpent = budget.containers == 0 || budget.bytes < length;
      static LogBudget lines;
      if (archiveSpent || lines.Take(8)) {
        LogPrintf("harvest: shader scan of %s stopped at byte %llu of %llu (work limit)",
                  archiveSpent ? "an archive" : "an entry", static_cast<unsigned long long>(i),
                  static_cast<unsigned long long>(size));
      }
      if (archiveSpent) budget.stopped = true;
      break;
    }
    --entryContainers;
    --budget.containers;
    entryBytes -= length;
    budget.bytes -= length;

    // The buffer only grows, so a copy never pays for clearing it first.
    if (words.size() < length / 4) words.resize(length / 4);
    std::memcpy(words.data(), in + start, length);
    const uint32_t used = UcodeProgramLength(words.data(), length / 4, lengthScratch);
    if (used == 0) continue;
    const uint64_t hash = ShaderHash(words.data(), used, kind);
    std::lock_guard<std::mutex> hold(state.lock);
    if (!state.taken.insert(hash).second) continue;
    state.shaders.push_back(
        StaticShader{kind, std::vector<uint32_t>(words.begin(), words.begin() + used)});
    ++appended;
  }
  return appended;
}

size_t ExtractFxoShaders(std::span<const uint8_t> input, HarvestState& state) {
  FxoScanBudget budget;
  return ExtractFxoShaders(input, state, budget);
}

}  // namespace quab2gpu
