#include "command_processor/microcode_store.h"

#include <cstring>
#include <utility>

namespace quab2gpu {
namespace {

// Room for twice a generation, so a fresh map never rehashes on its way to full.
constexpr size_t kMapReserve = 2 * MicrocodeStore::kBlobsPerGeneration;

bool Holds(const MicrocodeBlob& blob, const uint32_t* words, uint32_t count) {
  return blob.words.size() == count && std::memcmp(blob.words.data(), words, count * 4) == 0;
}

}  // namespace

MicrocodeStore::MicrocodeStore() { current_.reserve(kMapReserve); }

MicrocodeBlob* MicrocodeStore::Find(uint64_t contentKey) {
  auto it = current_.find(contentKey);
  if (it != current_.end()) return &it->second;
  auto node = previous_.extract(contentKey);
  if (node.empty()) return nullptr;
  return &current_.insert(std::move(node)).position->second;
}

// Drops the older generation and opens a new one; memo entries into the dropped one are no
// longer trusted from here on (their generation + 1 is now behind).
void MicrocodeStore::Rotate() {
  previous_.clear();
  std::swap(current_, previous_);
  ++generation_;
  current_.reserve(kMapReserve);
}

MicrocodeStore::Answer MicrocodeStore::Take(uint32_t type, const uint32_t* words, uint32_t count,
                                            uint32_t address) {
  const uint64_t loadKey = ShaderLoadKey(type, address, count);
  MemoEntry& entry = memo_[IntakeMemoSlot(loadKey)];
  if (entry.loadKey == loadKey) {
    MicrocodeBlob* blob = entry.blob;
    if (!blob || entry.generation + 1 < generation_) {
      blob = Find(entry.contentKey);
      // A blob just found sits in the current generation, so the entry may trust it afresh.
      if (blob) entry = {loadKey, entry.contentKey, blob, generation_};
    }
    if (blob && Holds(*blob, words, count)) return {blob->length, blob->hash, false};
  }

  const uint64_t contentKey = MicrocodeContentKey(words, count, type);
  if (MicrocodeBlob* blob = Find(contentKey); blob && Holds(*blob, words, count)) {
    entry = {loadKey, contentKey, blob, generation_};
    return {blob->length, blob->hash, false};
  }

  const uint32_t length = UcodeProgramLength(words, count);
  const uint64_t hash = ShaderHash(words, length, type);
  if (current_.size() >= kBlobsPerGeneration) Rotate();
  // A blob already under the key is overwritten in place: memo entries pointing at it then
  // fail their comparison instead of reaching freed memory.
  MicrocodeBlob& stored = current_[contentKey];
  stored.words.assign(words, words + count);
  stored.length = length;
  stored.hash = hash;
  entry = {loadKey, contentKey, &stored, generation_};
  return {length, hash, true};
}

}  // namespace quab2gpu
