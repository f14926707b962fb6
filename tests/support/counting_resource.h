// The parts every Direct3D 12 stand-in of the tests shares: the IUnknown and ID3D12Object
// methods (no other interfaces, no private data, no device), reference counting for the
// stand-ins the code under test retains, and a resource that only counts its references.
// Any thread; the counts are interlocked because tables and queues hand objects between threads.
#pragma once

#include <windows.h>

#include "d3d12/d3d12_extra.h"

namespace movratest {

// The ID3D12Object part of a stand-in that lives on the test's stack or heap: counts are not
// kept.
template <class Interface>
class StandInObject : public Interface {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID, UINT*, void*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID, UINT, const void*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID, const IUnknown*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetName(LPCWSTR) override { return S_OK; }
};

// The same for an ID3D12DeviceChild: it names no device.
template <class Interface>
class StandInChild : public StandInObject<Interface> {
 public:
  HRESULT STDMETHODCALLTYPE GetDevice(REFIID, void** out) override {
    if (out != nullptr) *out = nullptr;
    return E_NOTIMPL;
  }
};

// A stand-in that counts its references; it is never freed by its count (the test owns it).
template <class Interface>
class CountedObject : public StandInChild<Interface> {
 public:
  ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&references); }
  ULONG STDMETHODCALLTYPE Release() override { return InterlockedDecrement(&references); }

  volatile LONG references = 1;  // the test's own
};

// The ID3D12Resource methods of a resource nothing can map or read: an empty description.
template <class Base>
class StandInResource : public Base {
 public:
  HRESULT STDMETHODCALLTYPE Map(UINT, const D3D12_RANGE*, void**) override { return E_NOTIMPL; }
  void STDMETHODCALLTYPE Unmap(UINT, const D3D12_RANGE*) override {}
  D3D12_RESOURCE_DESC* STDMETHODCALLTYPE GetDesc(D3D12_RESOURCE_DESC* desc) override {
    *desc = D3D12_RESOURCE_DESC{};
    return desc;
  }
  D3D12_GPU_VIRTUAL_ADDRESS STDMETHODCALLTYPE GetGPUVirtualAddress() override { return 0; }
  HRESULT STDMETHODCALLTYPE WriteToSubresource(UINT, const D3D12_BOX*, const void*, UINT,
                                               UINT) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE ReadFromSubresource(void*, UINT, UINT, UINT,
                                                const D3D12_BOX*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetHeapProperties(D3D12_HEAP_PROPERTIES*,
                                              D3D12_HEAP_FLAGS*) override {
    return E_NOTIMPL;
  }
};

// A resource that only counts its references: for code that retains resources, and for tables
// too large for real textures.
class CountingResource final : public StandInResource<CountedObject<ID3D12Resource>> {};

}  // namespace movratest
