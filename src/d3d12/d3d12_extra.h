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

// ID3D12Device12 and ID3D12Device13, which DirectX-Headers 1.606 lacks (it ends at
// ID3D12Device11). Each adds its methods after all of its base's, in this order:
//   ID3D12Device12 : ID3D12Device11  GetResourceAllocationInfo3
//   ID3D12Device13 : ID3D12Device12  OpenExistingHeapFromAddress1
// ID3D12Device13 also reaches OpenExistingHeapFromAddress and OpenExistingHeapFromFileMapping
// through ID3D12Device3. The structure result follows the headers' own rule: returned under
// MSVC and off Windows, through a leading result pointer under mingw-w64 on Windows.
#ifndef __ID3D12Device12_INTERFACE_DEFINED__
#define __ID3D12Device12_INTERFACE_DEFINED__
MIDL_INTERFACE("5af5c532-4c91-4cd0-b541-15a405395fc5")
ID3D12Device12 : public ID3D12Device11 {
 public:
#if defined(_MSC_VER) || !defined(_WIN32)
  virtual D3D12_RESOURCE_ALLOCATION_INFO STDMETHODCALLTYPE GetResourceAllocationInfo3(
      UINT visibleMask, UINT numResourceDescs, const D3D12_RESOURCE_DESC1* pResourceDescs,
      const UINT32* pNumCastableFormats, const DXGI_FORMAT* const* ppCastableFormats,
      D3D12_RESOURCE_ALLOCATION_INFO1* pResourceAllocationInfo1) = 0;
#else
  virtual D3D12_RESOURCE_ALLOCATION_INFO* STDMETHODCALLTYPE GetResourceAllocationInfo3(
      D3D12_RESOURCE_ALLOCATION_INFO* RetVal, UINT visibleMask, UINT numResourceDescs,
      const D3D12_RESOURCE_DESC1* pResourceDescs, const UINT32* pNumCastableFormats,
      const DXGI_FORMAT* const* ppCastableFormats,
      D3D12_RESOURCE_ALLOCATION_INFO1* pResourceAllocationInfo1) = 0;
#endif
};
WINADAPTER_IID(ID3D12Device12, 0x5af5c532, 0x4c91, 0x4cd0, 0xb5, 0x41, 0x15, 0xa4, 0x05, 0x39,
               0x5f, 0xc5);
#endif

#ifndef __ID3D12Device13_INTERFACE_DEFINED__
#define __ID3D12Device13_INTERFACE_DEFINED__
MIDL_INTERFACE("14eecffc-4df8-40f7-a118-5c816f45695e")
ID3D12Device13 : public ID3D12Device12 {
 public:
  virtual HRESULT STDMETHODCALLTYPE OpenExistingHeapFromAddress1(const void* pAddress, SIZE_T size,
                                                                 REFIID riid, void** ppvHeap) = 0;
};
WINADAPTER_IID(ID3D12Device13, 0x14eecffc, 0x4df8, 0x40f7, 0xa1, 0x18, 0x5c, 0x81, 0x6f, 0x45,
               0x69, 0x5e);
#endif
