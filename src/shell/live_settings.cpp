#include "shell/live_settings.h"

#include <atomic>

namespace quab2gpu {
namespace {

std::atomic<int32_t>& TextureFilteringMailbox() {
  static std::atomic<int32_t> value{-1};
  return value;
}

}  // namespace

void ApplyLiveSettings(ID3D12CommandQueue*, ID3D12Resource*) {
  // The per-present settings arrive with the presenter.
}

void PostTextureFiltering(int32_t value) {
  TextureFilteringMailbox().store(value, std::memory_order_release);
}

int32_t CurrentTextureFiltering() {
  return TextureFilteringMailbox().load(std::memory_order_acquire);
}

}  // namespace quab2gpu
