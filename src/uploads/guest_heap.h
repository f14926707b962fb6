// Guest physical memory as a GPU heap with one buffer placed over it (zero-copy mode).
#pragma once

#include "d3d12/d3d12_extra.h"

namespace quab2gpu {

// Renderer start-up and frame begin: opens the guest-memory heap and places the buffer; on
// failure neither exists and vertex data is copied.
void MapGuestMemory(ID3D12Device* device);

// Any thread. The placed buffer over guest physical memory; null in copy mode.
ID3D12Resource* GuestBuffer();

}  // namespace quab2gpu
