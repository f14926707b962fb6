// The plug-in's one Direct3D 12 device and direct command queue, shared by the presenter, the
// renderer and the upscaling clients so that everything recorded can be presented from one queue.
#pragma once

struct ID3D12Device;
struct ID3D12CommandQueue;

namespace quab2gpu {

// Any thread. Makes the pair on the first call (the host's lent pair, else an own device on the
// chosen adapter); concurrent callers wait for it. Every failure to make it ends the process
// through Fatal. Later calls return at once.
void EnsureDevice();

// Any thread. EnsureDevice, then the device. Not AddRef'ed: it lives until the process ends.
ID3D12Device* GetDevice();

// Any thread. EnsureDevice, then the direct queue. Not AddRef'ed: it lives until the process ends.
ID3D12CommandQueue* GetCommandQueue();

}  // namespace quab2gpu
