// The one way into Direct3D 12 and DXGI for the plug-in, its stand-ins and its tests: the
// interfaces of DirectX-Headers with their interface IDs for mingw-w64, then mingw's DXGI, then
// the declarations DirectX-Headers lacks, laid out as the runtime expects (methods in vtable
// order, no virtual destructor: it would add slots under g++).
#pragma once

#include <windows.h>

#include <directx/d3d12.h>
#include <directx/d3d12sdklayers.h>
#include <dxguids/dxguids.h>

#include <dxgi1_6.h>

// Methods that return a structure take the caller's storage under mingw-w64 (that is the
// ABI on Windows): these read the same under every compiler.
inline D3D12_RESOURCE_DESC ResourceDesc(ID3D12Resource* resource) {
  D3D12_RESOURCE_DESC desc;
#if defined(_MSC_VER)
  desc = resource->GetDesc();
#else
  resource->GetDesc(&desc);
#endif
  return desc;
}

inline D3D12_HEAP_DESC HeapDesc(ID3D12Heap* heap) {
  D3D12_HEAP_DESC desc;
#if defined(_MSC_VER)
  desc = heap->GetDesc();
#else
  heap->GetDesc(&desc);
#endif
  return desc;
}

inline D3D12_CPU_DESCRIPTOR_HANDLE CpuHeapStart(ID3D12DescriptorHeap* heap) {
  D3D12_CPU_DESCRIPTOR_HANDLE handle;
#if defined(_MSC_VER)
  handle = heap->GetCPUDescriptorHandleForHeapStart();
#else
  heap->GetCPUDescriptorHandleForHeapStart(&handle);
#endif
  return handle;
}

inline D3D12_GPU_DESCRIPTOR_HANDLE GpuHeapStart(ID3D12DescriptorHeap* heap) {
  D3D12_GPU_DESCRIPTOR_HANDLE handle;
#if defined(_MSC_VER)
  handle = heap->GetGPUDescriptorHandleForHeapStart();
#else
  heap->GetGPUDescriptorHandleForHeapStart(&handle);
#endif
  return handle;
}

inline D3D12_COMMAND_QUEUE_DESC QueueDesc(ID3D12CommandQueue* queue) {
  D3D12_COMMAND_QUEUE_DESC desc;
#if defined(_MSC_VER)
  desc = queue->GetDesc();
#else
  queue->GetDesc(&desc);
#endif
  return desc;
}
