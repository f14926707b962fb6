// The sampler banks: four banks of eight samplers in the renderer's shader-visible sampler heap
// (bank b at descriptors 8 × b to 8 × b + 7). Draws bind the current bank's table; a change of
// texture filtering fills the next bank and makes it current, so frames still in flight keep
// the samplers they were recorded with. A bank that a frame in flight may still read is not
// filled again: the change waits (without blocking anyone) until that frame has retired.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "d3d12/d3d12_extra.h"

namespace quab2gpu {

constexpr uint32_t kSamplerBankCount = 4;
constexpr uint32_t kSamplersPerBank = 8;

// The eight samplers of a bank at `filtering` made from the templates: below 0 the templates
// unchanged; otherwise samplers 0 and 4-7 take trilinear filtering (0), trilinear with
// anisotropy 1 (1) or anisotropic filtering at min(filtering, 16) (2 and above), and samplers
// 1-3 stay as their templates.
void BankSamplers(const D3D12_SAMPLER_DESC (&templates)[kSamplersPerBank], int32_t filtering,
                  D3D12_SAMPLER_DESC (&out)[kSamplersPerBank]);

// The banks of one sampler heap and the filtering each holds.
class SamplerBanks {
 public:
  // Start-up thread, before any Select. The heap (shader visible, at least 32 samplers), its
  // increment and the templates, which are copied.
  void Bind(ID3D12Device* device, ID3D12DescriptorHeap* heap, uint32_t increment,
            const D3D12_SAMPLER_DESC (&templates)[kSamplersPerBank]);

  // Start-up thread, or under the bank lock. Writes the eight samplers of `bank`.
  void Create(uint32_t bank, int32_t filtering);

  // Drawing thread, inside the open frame `frame` (the renderer's frame counter). The GPU handle
  // of the current bank's first sampler, after moving to the next bank when `requested` differs
  // from the current bank's filtering. The move is put off while the next bank may still be read
  // by a frame in flight: a bank stops being current in frame z, and frame z has retired once
  // frame z + 3 has begun (each frame begin waits for the frame three before it). 0 before Bind.
  uint64_t Select(int32_t requested, uint64_t frame);

  // Any thread.
  uint32_t CurrentBank() const { return bank_.load(std::memory_order_acquire); }
  int32_t CurrentFiltering() const { return filtering_.load(std::memory_order_acquire); }

 private:
  static constexpr uint64_t kNeverCurrent = ~0ull;

  ID3D12Device* device_ = nullptr;
  D3D12_CPU_DESCRIPTOR_HANDLE cpuStart_ = {};
  uint64_t gpuStart_ = 0;
  uint32_t increment_ = 0;
  D3D12_SAMPLER_DESC templates_[kSamplersPerBank] = {};

  std::mutex lock_;  // a leaf: only the log's locks are taken under it
  std::atomic<uint32_t> bank_{0};
  std::atomic<int32_t> filtering_{-1};
  // The first frame in which a put-off change may go ahead; draws before it skip the lock.
  std::atomic<uint64_t> waitUntil_{0};
  // The frame in which each bank stopped being current (under lock_).
  uint64_t leftAt_[kSamplerBankCount] = {kNeverCurrent, kNeverCurrent, kNeverCurrent,
                                          kNeverCurrent};
};

// Start-up thread (InitRenderer), once the renderer's sampler heap and templates exist. Writes
// the eight samplers of `bank` of the renderer's heap; filtering -1 keeps the templates.
void CreateSamplerBank(uint32_t bank, int32_t filtering);

// Drawing thread, inside an open frame, for each draw that binds the sampler table. The GPU
// handle of the current bank of the renderer's heap, after taking a changed texture filtering
// (the posted level, PostTextureFiltering); 0 while the renderer has no sampler heap.
uint64_t SelectSamplerBank();

// Any thread. The live switch MOVRA_ANISO_FROM_FETCH: anisotropy comes from the texture fetch
// constant rather than from the bank.
bool AnisoFromFetch();

}  // namespace quab2gpu
