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

// The DirectX Shader Compiler (dxcompiler.dll), loaded at run time: its entry and the interfaces
// the plug-in, the worker program and their stand-ins call. IDxcBlob shares its identifier and
// its two methods with ID3D10Blob, so it is that interface here.
#ifndef __dxcapi_h__
__CRT_UUID_DECL(ID3D10Blob, 0x8ba5fb08, 0x5195, 0x40e2, 0xac, 0x58, 0x0d, 0x98, 0x9c, 0x3a, 0x01,
                0x02)
using IDxcBlob = ID3D10Blob;

struct DxcBuffer {
  LPCVOID Ptr;
  SIZE_T Size;
  UINT Encoding;
};

enum DXC_OUT_KIND : UINT32 {
  DXC_OUT_NONE = 0,
  DXC_OUT_OBJECT = 1,
  DXC_OUT_ERRORS = 2,
  DXC_OUT_PDB = 3,
  DXC_OUT_SHADER_HASH = 4,
  DXC_OUT_DISASSEMBLY = 5,
  DXC_OUT_HLSL = 6,
  DXC_OUT_TEXT = 7,
  DXC_OUT_REFLECTION = 8,
  DXC_OUT_ROOT_SIGNATURE = 9,
  DXC_OUT_EXTRA_OUTPUTS = 10,
  DXC_OUT_FORCE_DWORD = 0xFFFFFFFF,
};

constexpr UINT DXC_CP_UTF8 = 65001;

typedef HRESULT(__stdcall* DxcCreateInstanceProc)(REFCLSID rclsid, REFIID riid, LPVOID* ppv);

struct IDxcBlobEncoding : public IDxcBlob {
  virtual HRESULT STDMETHODCALLTYPE GetEncoding(BOOL* known, UINT32* codePage) = 0;
};

struct IDxcBlobWide : public IDxcBlobEncoding {
  virtual LPCWSTR STDMETHODCALLTYPE GetStringPointer() = 0;
  virtual SIZE_T STDMETHODCALLTYPE GetStringLength() = 0;
};

struct IDxcBlobUtf8 : public IDxcBlobEncoding {
  virtual LPCSTR STDMETHODCALLTYPE GetStringPointer() = 0;
  // Characters without the terminating NUL (GetBufferSize counts it).
  virtual SIZE_T STDMETHODCALLTYPE GetStringLength() = 0;
};

struct IDxcIncludeHandler : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE LoadSource(LPCWSTR fileName, IDxcBlob** includeSource) = 0;
};

struct IDxcOperationResult : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetStatus(HRESULT* status) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetResult(IDxcBlob** result) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetErrorBuffer(IDxcBlobEncoding** errors) = 0;
};

struct IDxcResult : public IDxcOperationResult {
  virtual BOOL STDMETHODCALLTYPE HasOutput(DXC_OUT_KIND kind) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetOutput(DXC_OUT_KIND kind, REFIID iid, void** object,
                                              IDxcBlobWide** outputName) = 0;
  virtual UINT32 GetNumOutputs() = 0;
  virtual DXC_OUT_KIND GetOutputByIndex(UINT32 index) = 0;
  virtual DXC_OUT_KIND PrimaryOutput() = 0;
};

struct IDxcCompiler3 : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Compile(const DxcBuffer* source, LPCWSTR* arguments,
                                            UINT32 argumentCount,
                                            IDxcIncludeHandler* includeHandler, REFIID riid,
                                            LPVOID* result) = 0;
  virtual HRESULT STDMETHODCALLTYPE Disassemble(const DxcBuffer* object, REFIID riid,
                                                LPVOID* result) = 0;
};

// Only made, never called: its later slots differ between releases.
struct IDxcUtils : public IUnknown {};

__CRT_UUID_DECL(IDxcBlobEncoding, 0x7241d424, 0x2646, 0x4191, 0x97, 0xc0, 0x98, 0xe9, 0x6e, 0x42,
                0xfc, 0x68)
__CRT_UUID_DECL(IDxcBlobWide, 0xa3f84eab, 0x0faa, 0x497e, 0xa3, 0x9c, 0xee, 0x6e, 0xd6, 0x0b,
                0x2d, 0x84)
__CRT_UUID_DECL(IDxcBlobUtf8, 0x3da636c9, 0xba71, 0x4024, 0xa3, 0x01, 0x30, 0xcb, 0xf1, 0x25,
                0x30, 0x5b)
__CRT_UUID_DECL(IDxcIncludeHandler, 0x7f61fc7d, 0x950d, 0x467f, 0xb3, 0xe3, 0x3c, 0x02, 0xfb,
                0x49, 0x18, 0x7c)
__CRT_UUID_DECL(IDxcOperationResult, 0xcedb484a, 0xd4e9, 0x445a, 0xb9, 0x91, 0xca, 0x21, 0xca,
                0x15, 0x7d, 0xc2)
__CRT_UUID_DECL(IDxcResult, 0x58346cda, 0xdde7, 0x4497, 0x94, 0x61, 0x6f, 0x87, 0xaf, 0x5e, 0x06,
                0x59)
__CRT_UUID_DECL(IDxcCompiler3, 0x228b4687, 0x5a6a, 0x4730, 0x90, 0x0c, 0x97, 0x02, 0xb2, 0x20,
                0x3f, 0x54)
__CRT_UUID_DECL(IDxcUtils, 0x4605c4cb, 0x2019, 0x492a, 0xad, 0xa4, 0x65, 0xf2, 0x0b, 0xb7, 0xd6,
                0x7f)

inline constexpr CLSID CLSID_DxcCompiler = {
    0x73e22d93, 0xe6ce, 0x47f3, {0xb5, 0xbf, 0xf0, 0x66, 0x4f, 0x39, 0xc1, 0xb0}};
inline constexpr CLSID CLSID_DxcUtils = {
    0x6245d6af, 0x66e0, 0x48fd, {0x80, 0xb4, 0x4d, 0x27, 0x17, 0x96, 0x74, 0x8c}};
#endif
