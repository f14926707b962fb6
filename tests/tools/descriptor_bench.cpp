// What a texture descriptor lookup costs when the drawing thread's cache already has the frame's
// answer: GetTextureDescriptor's hit path (the frame number, the request check, the key, the
// cache probe), run natively so callgrind can count it (scripts/lib/bench.sh descriptors).
//   movra_descriptor_bench hits [textures [reference]]
// makes `hits` lookups over `textures` (default 256) textures that one frame's draws bind; with
// a third argument the same loop reads the indices from a plain array instead (the reference).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "renderer/frame_counters.h"
#include "uploads/texture_descriptor_cache.h"

namespace {

using namespace quab2gpu;

// The hit path as GetTextureDescriptor runs it; a miss would go on to the table.
__attribute__((noinline)) uint32_t DescriptorHit(DescriptorCache* cache, const void* texture,
                                                 int32_t format, uint32_t kind) {
  uint32_t index = 0;
  if (ThreadDescriptorHit(cache, texture, format, kind, FrameCounter(), &index)) return index;
  std::abort();  // every lookup of the bench is a hit
}

__attribute__((noinline)) uint32_t ArrayRead(const uint32_t* indices, uint32_t which) {
  return indices[which];
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t hits = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const uint32_t textures = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 256;
  if (textures == 0) return 2;
  // Texture pointers as the heap hands them out: 16-byte aligned, some hundred bytes apart.
  std::vector<uintptr_t> pointers(textures);
  std::vector<uint32_t> indices(textures);
  DescriptorCache cache;
  const uint64_t frame = FrameCounter();
  for (uint32_t i = 0; i < textures; ++i) {
    pointers[i] = 0x7f0012340000ull + uint64_t{i} * 0x1a0;
    indices[i] = 3 + i;
    cache.Insert(TextureDescriptorKey(reinterpret_cast<const void*>(pointers[i]), 28, 0), frame,
                 indices[i]);
  }
  uint64_t sum = 0;
  if (argc > 3) {
    for (uint64_t i = 0; i < hits; ++i) sum += ArrayRead(indices.data(), i % textures);
  } else {
    for (uint64_t i = 0; i < hits; ++i)
      sum += DescriptorHit(&cache, reinterpret_cast<const void*>(pointers[i % textures]), 28, 0);
  }
  std::printf("%llu\n", static_cast<unsigned long long>(sum));
  return 0;
}
