// Stand-ins for tests of descriptor writers: a device that records each shader resource view
// and sampler it is asked to write (and forwards them to the real device unless told not to),
// and a texture that only counts its references, for tables too large for real textures.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

#include "d3d12/d3d12_extra.h"
#include "support/forwarding_device.h"

namespace movratest {

class ViewRecordingDevice : public ForwardingDevice {
 public:
  struct View {
    ID3D12Resource* resource;
    D3D12_SHADER_RESOURCE_VIEW_DESC desc;
    SIZE_T at;  // CPU handle
  };
  struct Sampler {
    D3D12_SAMPLER_DESC desc;
    SIZE_T at;
  };

  explicit ViewRecordingDevice(ID3D12Device* inner) : ForwardingDevice(inner) {}

  bool forwardViews = true;  // false for stand-in resources, which the real device cannot read
  std::vector<View> views;
  std::vector<Sampler> samplers;

  void STDMETHODCALLTYPE CreateShaderResourceView(ID3D12Resource* resource,
                                                  const D3D12_SHADER_RESOURCE_VIEW_DESC* desc,
                                                  D3D12_CPU_DESCRIPTOR_HANDLE dest) override {
    views.push_back({resource, *desc, dest.ptr});
    if (forwardViews) ForwardingDevice::CreateShaderResourceView(resource, desc, dest);
  }
  void STDMETHODCALLTYPE CreateSampler(const D3D12_SAMPLER_DESC* desc,
                                       D3D12_CPU_DESCRIPTOR_HANDLE dest) override {
    samplers.push_back({*desc, dest.ptr});
    ForwardingDevice::CreateSampler(desc, dest);
  }
};

// A resource that only counts its references (atomically: tables hand them between threads).
class CountedTexture final : public ID3D12Resource {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&references); }
  ULONG STDMETHODCALLTYPE Release() override { return InterlockedDecrement(&references); }
  HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID, UINT*, void*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID, UINT, const void*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID, const IUnknown*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetName(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetDevice(REFIID, void** out) override {
    *out = nullptr;
    return E_NOTIMPL;
  }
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

  volatile LONG references = 1;  // the test's own
};

}  // namespace movratest
