// A stand-in resource for the upscaler plug-in's tests, which build against the plug-in's own
// Direct3D 12 headers: it answers only GetDesc (and its reference count), and the plug-in must
// take no reference of it.
#pragma once

#include <windows.h>
#include <d3d12.h>

namespace movratest {

// Keeps a copy of one resource description and hands it out on request, while calls for a device,
// a mapping or data fail and the GPU address is 0. References are counted but never control the
// object's lifetime, so a test can read the count afterwards.
class DescribedResource : public ID3D12Resource {
 public:
  explicit DescribedResource(const D3D12_RESOURCE_DESC& desc) : desc_(desc) {}
  // Refuses every interface, IUnknown included, and so leaves the count alone; out is written
  // unchecked and must not be null.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  // Reaching 0 deletes nothing: whoever made the object ends it.
  ULONG STDMETHODCALLTYPE Release() override { return --references_; }
  HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID, UINT*, void*) override { return E_FAIL; }
  HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID, UINT, const void*) override { return E_FAIL; }
  HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID, const IUnknown*) override {
    return E_FAIL;
  }
  HRESULT STDMETHODCALLTYPE SetName(const WCHAR*) override { return E_FAIL; }
  HRESULT STDMETHODCALLTYPE GetDevice(REFIID, void** out) override {
    *out = nullptr;
    return E_FAIL;
  }
  HRESULT STDMETHODCALLTYPE Map(UINT, const D3D12_RANGE*, void**) override { return E_FAIL; }
  void STDMETHODCALLTYPE Unmap(UINT, const D3D12_RANGE*) override {}
  // Overrides the form of GetDesc that takes an explicit out pointer; headers declaring it to
  // return the description by value would reject this override.
  D3D12_RESOURCE_DESC* STDMETHODCALLTYPE GetDesc(D3D12_RESOURCE_DESC* out) override {
    *out = desc_;
    return out;
  }
  D3D12_GPU_VIRTUAL_ADDRESS STDMETHODCALLTYPE GetGPUVirtualAddress() override { return 0; }
  HRESULT STDMETHODCALLTYPE WriteToSubresource(UINT, const D3D12_BOX*, const void*, UINT,
                                               UINT) override {
    return E_FAIL;
  }
  HRESULT STDMETHODCALLTYPE ReadFromSubresource(void*, UINT, UINT, UINT,
                                                const D3D12_BOX*) override {
    return E_FAIL;
  }
  HRESULT STDMETHODCALLTYPE GetHeapProperties(D3D12_HEAP_PROPERTIES*, D3D12_HEAP_FLAGS*) override {
    return E_FAIL;
  }
  // One AddRef still held reads 2; a balanced AddRef and Release read 1 again.
  ULONG references() const { return references_; }

 private:
  D3D12_RESOURCE_DESC desc_;
  ULONG references_ = 1;
};

}  // namespace movratest
