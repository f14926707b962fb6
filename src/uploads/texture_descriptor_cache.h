// The hit path of the texture descriptor lookup: the key of a (texture, format, view kind) and
// the drawing thread's per-frame cache of the indices it was given. Free of Windows headers, so
// the path's cost can be measured natively.
#pragma once

#include <cstdint>

#include "common/flat_cache.h"

namespace quab2gpu {

// View kinds; the index of each kind's null view equals the kind.
constexpr uint32_t kViewKind2D = 0;
constexpr uint32_t kViewKindCube = 1;
constexpr uint32_t kViewKind3D = 2;
constexpr uint32_t kViewKindCount = 3;

// Formats below this keep the key one-to-one: with texture pointers aligned to 4 bytes or more,
// (pointer << 8) and (format << 2) | kind share no set bit.
constexpr int32_t kKeyedFormatLimit = 256;

// A drawing thread's cache: descriptor key to index (in the low 32 bits), generation the frame.
using DescriptorCache = FlatCache<uint64_t>;

// ((texture << 8) XOR (format << 2)) | kind, the format widened as a signed value.
inline uint64_t TextureDescriptorKey(const void* texture, int32_t format, uint32_t kind) {
  const uint64_t pointer = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(texture));
  const uint64_t widened = static_cast<uint64_t>(static_cast<int64_t>(format));
  return ((pointer << 8) ^ (widened << 2)) | kind;
}

// The inputs a lookup takes: a kind of the three and a format that keys one to one.
inline bool ValidViewRequest(int32_t format, uint32_t kind) {
  return kind < kViewKindCount && static_cast<uint32_t>(format) < kKeyedFormatLimit;
}

// Drawing thread, its own cache (null before its first lookup). The index this frame's lookups
// gave the key, or false.
inline bool FindThreadDescriptor(DescriptorCache* cache, uint64_t key, uint64_t frame,
                                 uint32_t* index) {
  if (cache == nullptr) return false;
  const uint64_t* hit = cache->Find(key, frame);
  if (hit == nullptr) return false;
  *index = static_cast<uint32_t>(*hit);
  return true;
}

// Drawing thread. The hit path of the lookup: the index this frame's lookups on the thread gave
// the request, or false (for a request no table answers, too).
inline bool ThreadDescriptorHit(DescriptorCache* cache, const void* texture, int32_t format,
                                uint32_t kind, uint64_t frame, uint32_t* index) {
  return ValidViewRequest(format, kind) &&
         FindThreadDescriptor(cache, TextureDescriptorKey(texture, format, kind), frame, index);
}

}  // namespace quab2gpu
