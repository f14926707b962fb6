/*
 * Keeps several copies of the renderer's sampler set in one heap, so that a new filtering level
 * can be written without touching descriptors that recorded frames still use. At start-up
 * CreateSamplerBank binds the heap and writes a bank; afterwards SelectSamplerBank passes the
 * posted filtering level and the frame number to Select, which returns the GPU handle for the
 * draw. Binding has to finish before the first Select, because the bound members are plain fields
 * read without a lock.
 */
#include "uploads/sampler_bank.h"

#include <algorithm>

#include "command_processor/live_mailboxes.h"
#include "common/log.h"
#include "common/switches.h"
#include "renderer/frame_counters.h"
#include "renderer/frame_slot.h"
#include "renderer/renderer.h"

namespace quab2gpu {
namespace {

// Samplers whose filtering follows the setting; 1 to 3 are the clamped and point samplers.
constexpr bool kFollowsFiltering[kSamplersPerBank] = {true,  false, false, false,
                                                      true,  true,  true,  true};
constexpr uint32_t kLargestAnisotropy = 16;

SamplerBanks& RendererBanks() {
  static SamplerBanks* banks = new SamplerBanks;  // lives with the process, like the heap
  return *banks;
}

}  // namespace

void BankSamplers(const D3D12_SAMPLER_DESC (&templates)[kSamplersPerBank], int32_t filtering,
                  D3D12_SAMPLER_DESC (&out)[kSamplersPerBank]) {
  for (uint32_t i = 0; i < kSamplersPerBank; ++i) {
    out[i] = templates[i];
    if (filtering < 0 || !kFollowsFiltering[i]) continue;
    if (filtering <= 1) {
      out[i].Filter = D3D12_FILTER_MIN_MAG_MIP_LINEAR;
      out[i].MaxAnisotropy = static_cast<UINT>(filtering);
    } else {
      out[i].Filter = D3D12_FILTER_ANISOTROPIC;
      out[i].MaxAnisotropy = std::min(static_cast<uint32_t>(filtering), kLargestAnisotropy);
    }
  }
}

void SamplerBanks::Bind(ID3D12Device* device, ID3D12DescriptorHeap* heap, uint32_t increment,
                        const D3D12_SAMPLER_DESC (&templates)[kSamplersPerBank]) {
  device_ = device;
  cpuStart_ = CpuHeapStart(heap);
  gpuStart_ = GpuHeapStart(heap).ptr;
  increment_ = increment;
  std::copy(std::begin(templates), std::end(templates), std::begin(templates_));
}

void SamplerBanks::Create(uint32_t bank, int32_t filtering) {
  if (device_ == nullptr || bank >= kSamplerBankCount) return;
  D3D12_SAMPLER_DESC samplers[kSamplersPerBank];
  BankSamplers(templates_, filtering, samplers);
  for (uint32_t i = 0; i < kSamplersPerBank; ++i) {
    D3D12_CPU_DESCRIPTOR_HANDLE at = cpuStart_;
    // Bank 2, sampler 3 is descriptor 8 x 2 + 3 = 19 from the heap start.
    at.ptr += static_cast<SIZE_T>(kSamplersPerBank * bank + i) * increment_;
    device_->CreateSampler(&samplers[i], at);
  }
}

uint64_t SamplerBanks::Select(int32_t requested, uint64_t frame) {
  if (gpuStart_ == 0) return 0;
  // Tested without the mutex, so a draw with nothing to change, or one still told to wait, does
  // not take it.
  if (requested != filtering_.load(std::memory_order_acquire) &&
      frame >= waitUntil_.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> hold(lock_);
    const uint32_t current = bank_.load(std::memory_order_relaxed);
    // Banks are taken in rotation, so the next one is unused so far or the longest out of use.
    // With three frame slots, a bank left in frame 10 may be refilled from frame 13.
    const uint32_t next = (current + 1) % kSamplerBankCount;
    if (requested == filtering_.load(std::memory_order_relaxed)) {
      // Another draw made the change first.
    } else if (leftAt_[next] != kNeverCurrent && frame < leftAt_[next] + kFrameSlotCount) {
      // The next bank may still be read by the frame it was last current in: the current bank
      // stays, and the change is taken by the first draw once that frame has retired.
      waitUntil_.store(leftAt_[next] + kFrameSlotCount, std::memory_order_release);
    } else {
      // Filled before it is published; the bank being left is not written, as earlier draws refer
      // to it.
      Create(next, requested);
      leftAt_[current] = frame;
      // bank_ is published before filtering_, so a thread that reads the new filtering with
      // acquire and skips the lock also sees the bank that holds it.
      bank_.store(next, std::memory_order_release);
      filtering_.store(requested, std::memory_order_release);
      LogPrintf("renderer: texture filtering %d (sampler bank %u)", requested, next);
    }
  }
  return gpuStart_ + static_cast<uint64_t>(bank_.load(std::memory_order_acquire)) *
                         kSamplersPerBank * increment_;
}

void CreateSamplerBank(uint32_t bank, int32_t filtering) {
  RendererObjects& objects = RendererState();
  if (objects.device == nullptr || !objects.samplerHeap) return;
  SamplerBanks& banks = RendererBanks();
  banks.Bind(objects.device, objects.samplerHeap.Get(), objects.samplerDescriptorSize,
             objects.samplerTemplate);
  // Neither the current bank nor its recorded filtering changes here; the first Select starts from
  // bank 0 and filtering -1.
  banks.Create(bank, filtering);
}

uint64_t SelectSamplerBank() {
  return RendererBanks().Select(CurrentTextureFiltering(), FrameCounter());
}

bool AnisoFromFetch() {
  static Switch anisoFromFetch("MOVRA_ANISO_FROM_FETCH");
  return anisoFromFetch.on;
}

}  // namespace quab2gpu
