// The shader intake's cache of recent microcode: a direct-mapped memo by load in front of a
// content-keyed map of blobs kept in two generations, so that parsing and hashing run once per
// distinct content among recent loads. Free of Windows headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "xenos/shader_hash.h"

namespace quab2gpu {

// One distinct microcode content seen recently.
struct MicrocodeBlob {
  std::vector<uint32_t> words;  // the whole load (not only `length`), guest byte order
  uint32_t length = 0;          // the program length
  uint64_t hash = 0;            // the shader hash
};

// Not thread-safe: its owner serializes every call (the intake holds one lock around it).
// About 0.5 MiB of memo, so allocate it rather than put it on a stack.
class MicrocodeStore {
 public:
  static constexpr size_t kMemoEntries = size_t{1} << kIntakeMemoBits;
  // The current generation is closed at this many blobs.
  static constexpr size_t kBlobsPerGeneration = 8192;

  MicrocodeStore();

  struct Answer {
    uint32_t length;
    uint64_t hash;
    bool fresh;  // measured and hashed now: the content was in neither generation
  };

  // A load of 1 to 65536 dwords (guest order) at guest address `address`. Answers from a blob
  // holding exactly these words when the memo or the content key leads to one; otherwise
  // measures and hashes them and stores a new blob, opening a new generation first when the
  // current one is full.
  Answer Take(uint32_t type, const uint32_t* words, uint32_t count, uint32_t address);

  // The blob under a content key, or null. One found in the older generation is moved into the
  // current one first; a blob stays at its address until the generation holding it is dropped.
  MicrocodeBlob* Find(uint64_t contentKey);

  uint64_t Generation() const { return generation_; }
  size_t CurrentBlobs() const { return current_.size(); }

 private:
  struct MemoEntry {
    uint64_t loadKey;
    uint64_t contentKey;
    MicrocodeBlob* blob;  // null when empty; trusted only up to generation + 1
    uint64_t generation;  // when blob was stored
  };
  // Node-based, so a blob keeps its address while it moves between the two generations.
  using BlobMap = std::unordered_map<uint64_t, MicrocodeBlob>;

  void Rotate();

  MemoEntry memo_[kMemoEntries] = {};
  BlobMap current_;
  BlobMap previous_;
  uint64_t generation_ = 0;
};

}  // namespace quab2gpu
