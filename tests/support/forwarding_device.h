// A Direct3D 12 device for tests that forwards every call to a real device, except the ones a
// test replaces: so a test can give the real (Wine) device other feature answers or make one
// creation fail, and check how the code under test takes it. Only ID3D12Device is offered;
// QueryInterface for later interfaces answers E_NOINTERFACE.
#pragma once

#include <windows.h>
#include <wrl/client.h>

#include <atomic>
#include <functional>

#include "d3d12/d3d12_extra.h"

namespace movratest {

// Wraps a real device and passes calls on to it, with public hooks that a test fills to step in.
// An empty hook means plain forwarding. The hooks named before... can only refuse a call, while
// the others take it over completely, including its result. Objects created through the wrapper
// are the real device's own, so the device they report is the real one, without the hooks. The
// hooks are plain members read without a lock: set them before other threads use the device.
class ForwardingDevice : public ID3D12Device {
 public:
  // Takes its own reference through the ComPtr, so the real device outlives the wrapper's use of
  // it and the caller keeps its own reference. It must not be null, as the forwarding calls don't
  // test for it.
  explicit ForwardingDevice(ID3D12Device* inner) : inner_(inner) {}

  // When set, answers CheckFeatureSupport in place of the real device.
  std::function<HRESULT(D3D12_FEATURE, void*, UINT)> checkFeatureSupport;
  // When set, runs before each CreateGraphicsPipelineState; a failure HRESULT is returned
  // without creating anything, S_OK forwards the call.
  std::function<HRESULT(const D3D12_GRAPHICS_PIPELINE_STATE_DESC&)> beforeGraphicsPipeline;
  // When set, likewise before CreateRootSignature.
  std::function<HRESULT()> beforeRootSignature;
  // When set, likewise before CreateDescriptorHeap.
  std::function<HRESULT(const D3D12_DESCRIPTOR_HEAP_DESC&)> beforeDescriptorHeap;
  // When set, answers CreateCommittedResource in place of the real device (it may forward a
  // changed description to Inner()).
  std::function<HRESULT(const D3D12_RESOURCE_DESC&, D3D12_RESOURCE_STATES, const D3D12_CLEAR_VALUE*,
                        REFIID, void**)>
      createCommittedResource;
  // When set, run in place of the real view creations.
  std::function<void(ID3D12Resource*, const D3D12_RENDER_TARGET_VIEW_DESC*,
                     D3D12_CPU_DESCRIPTOR_HANDLE)>
      createRenderTargetView;
  // Separate from createRenderTargetView: setting one leaves the other forwarding. A hook that
  // still wants the real view has to create it through Inner().
  std::function<void(ID3D12Resource*, const D3D12_DEPTH_STENCIL_VIEW_DESC*,
                     D3D12_CPU_DESCRIPTOR_HANDLE)>
      createDepthStencilView;

  // A borrowed pointer, with no reference added. Calls through it skip the hooks, which is how a
  // hook forwards its own call; calling the same method on the wrapper instead would enter the
  // hook again without end.
  ID3D12Device* Inner() const { return inner_.Get(); }

  // Hands out the wrapper and never the real device, so code under test can't get around the hooks
  // by asking for another interface.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    // The three interfaces form one inheritance chain, so the same pointer serves for each, and
    // IUnknown keeps one identity as COM requires.
    if (riid == __uuidof(IUnknown) || riid == __uuidof(ID3D12Object) ||
        riid == __uuidof(ID3D12Device)) {
      *object = static_cast<ID3D12Device*>(this);
      // The caller receives a reference of its own and will release it; without this, a ComPtr's
      // release would take away one it never had.
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    // The out pointer is cleared first, so a caller that tests the pointer instead of the result
    // also sees the refusal. Code that tries for ID3D12Device1 or later has to take its fallback
    // path.
    return E_NOINTERFACE;
  }
  // The test owns the object; the counts only keep COM pointers honest.
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  // Reaching zero deletes nothing, so the wrapper may sit on the stack. It has to outlive every
  // pointer to it, whatever the count says. A matched pair runs 1, 2, 1.
  ULONG STDMETHODCALLTYPE Release() override { return --references_; }

  // Private data lives on the real device, so what is set here can also be read through Inner(),
  // and the other way round.
  HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID guid, UINT* size, void* data) override {
    return inner_->GetPrivateData(guid, size, data);
  }
  HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID guid, UINT size, const void* data) override {
    return inner_->SetPrivateData(guid, size, data);
  }
  // The real device, not the wrapper, holds the reference to the stored interface, so it can last
  // beyond the wrapper if others keep the real device alive.
  HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID guid, const IUnknown* data) override {
    return inner_->SetPrivateDataInterface(guid, data);
  }
  HRESULT STDMETHODCALLTYPE SetName(LPCWSTR name) override { return inner_->SetName(name); }

  UINT STDMETHODCALLTYPE GetNodeCount() override { return inner_->GetNodeCount(); }
  // The queue is real: work submitted to it runs, and its signals complete by themselves.
  HRESULT STDMETHODCALLTYPE CreateCommandQueue(const D3D12_COMMAND_QUEUE_DESC* desc, REFIID riid,
                                               void** out) override {
    return inner_->CreateCommandQueue(desc, riid, out);
  }
  HRESULT STDMETHODCALLTYPE CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE type, REFIID riid,
                                                   void** out) override {
    return inner_->CreateCommandAllocator(type, riid, out);
  }
  // With the hook set, desc is dereferenced before the real device could reject it, so it must not
  // be null.
  HRESULT STDMETHODCALLTYPE CreateGraphicsPipelineState(
      const D3D12_GRAPHICS_PIPELINE_STATE_DESC* desc, REFIID riid, void** out) override {
    if (beforeGraphicsPipeline) {
      HRESULT hr = beforeGraphicsPipeline(*desc);
      // FAILED looks at the sign bit alone, so S_FALSE forwards just like S_OK, while
      // E_OUTOFMEMORY stops here.
      if (FAILED(hr)) {
        // D3D12 accepts a null out for a call that merely validates, hence the test. Clearing it
        // gives the caller the same null a failed creation would.
        if (out != nullptr) *out = nullptr;
        return hr;
      }
    }
    return inner_->CreateGraphicsPipelineState(desc, riid, out);
  }
  // Has no hook, so a test that refuses graphics pipelines still gets its compute pipelines.
  HRESULT STDMETHODCALLTYPE CreateComputePipelineState(
      const D3D12_COMPUTE_PIPELINE_STATE_DESC* desc, REFIID riid, void** out) override {
    return inner_->CreateComputePipelineState(desc, riid, out);
  }
  HRESULT STDMETHODCALLTYPE CreateCommandList(UINT nodeMask, D3D12_COMMAND_LIST_TYPE type,
                                              ID3D12CommandAllocator* allocator,
                                              ID3D12PipelineState* initial, REFIID riid,
                                              void** out) override {
    return inner_->CreateCommandList(nodeMask, type, allocator, initial, riid, out);
  }
  HRESULT STDMETHODCALLTYPE CheckFeatureSupport(D3D12_FEATURE feature, void* data,
                                                UINT size) override {
    // The hook answers for each feature asked about, not just those it wants to change, so it
    // should pass the rest to Inner(). For some features data is also input, such as the format in
    // a format support query.
    if (checkFeatureSupport) return checkFeatureSupport(feature, data, size);
    return inner_->CheckFeatureSupport(feature, data, size);
  }
  HRESULT STDMETHODCALLTYPE CreateDescriptorHeap(const D3D12_DESCRIPTOR_HEAP_DESC* desc,
                                                 REFIID riid, void** out) override {
    // The hook sees the description, so it can refuse one heap type or size and let the others
    // through.
    if (beforeDescriptorHeap) {
      const HRESULT hr = beforeDescriptorHeap(*desc);
      if (FAILED(hr)) return hr;
    }
    return inner_->CreateDescriptorHeap(desc, riid, out);
  }
  // Has to be the real device's step, because handles are computed from the start of real heaps.
  // Another value would make views land between or on top of other descriptors.
  UINT STDMETHODCALLTYPE GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE type) override {
    return inner_->GetDescriptorHandleIncrementSize(type);
  }
  HRESULT STDMETHODCALLTYPE CreateRootSignature(UINT nodeMask, const void* blob, SIZE_T length,
                                                REFIID riid, void** out) override {
    // The hook gets no arguments, so a test that wants to fail a particular creation has to count
    // calls itself, for example returning S_OK once and then a failure.
    if (beforeRootSignature) {
      HRESULT hr = beforeRootSignature();
      if (FAILED(hr)) {
        if (out != nullptr) *out = nullptr;
        return hr;
      }
    }
    return inner_->CreateRootSignature(nodeMask, blob, length, riid, out);
  }
  void STDMETHODCALLTYPE CreateConstantBufferView(const D3D12_CONSTANT_BUFFER_VIEW_DESC* desc,
                                                  D3D12_CPU_DESCRIPTOR_HANDLE dest) override {
    inner_->CreateConstantBufferView(desc, dest);
  }
  void STDMETHODCALLTYPE CreateShaderResourceView(ID3D12Resource* resource,
                                                  const D3D12_SHADER_RESOURCE_VIEW_DESC* desc,
                                                  D3D12_CPU_DESCRIPTOR_HANDLE dest) override {
    inner_->CreateShaderResourceView(resource, desc, dest);
  }
  void STDMETHODCALLTYPE CreateUnorderedAccessView(ID3D12Resource* resource,
                                                   ID3D12Resource* counter,
                                                   const D3D12_UNORDERED_ACCESS_VIEW_DESC* desc,
                                                   D3D12_CPU_DESCRIPTOR_HANDLE dest) override {
    inner_->CreateUnorderedAccessView(resource, counter, desc, dest);
  }
  void STDMETHODCALLTYPE CreateRenderTargetView(ID3D12Resource* resource,
                                                const D3D12_RENDER_TARGET_VIEW_DESC* desc,
                                                D3D12_CPU_DESCRIPTOR_HANDLE dest) override {
    // Returning the hook's void result ends the method, so the real view is not created and the
    // descriptor at dest keeps its old contents unless the hook writes it.
    if (createRenderTargetView) return createRenderTargetView(resource, desc, dest);
    inner_->CreateRenderTargetView(resource, desc, dest);
  }
  void STDMETHODCALLTYPE CreateDepthStencilView(ID3D12Resource* resource,
                                                const D3D12_DEPTH_STENCIL_VIEW_DESC* desc,
                                                D3D12_CPU_DESCRIPTOR_HANDLE dest) override {
    // As with render targets, a hook that merely records leaves dest unwritten; drawing with that
    // handle on a real command list would use whatever was there.
    if (createDepthStencilView) return createDepthStencilView(resource, desc, dest);
    inner_->CreateDepthStencilView(resource, desc, dest);
  }
  void STDMETHODCALLTYPE CreateSampler(const D3D12_SAMPLER_DESC* desc,
                                       D3D12_CPU_DESCRIPTOR_HANDLE dest) override {
    inner_->CreateSampler(desc, dest);
  }
  // Copies go by handle on the real device and know nothing of the hooks: a slot whose view
  // creation was replaced is copied with whatever it holds.
  void STDMETHODCALLTYPE CopyDescriptors(UINT destCount,
                                         const D3D12_CPU_DESCRIPTOR_HANDLE* destStarts,
                                         const UINT* destSizes, UINT srcCount,
                                         const D3D12_CPU_DESCRIPTOR_HANDLE* srcStarts,
                                         const UINT* srcSizes,
                                         D3D12_DESCRIPTOR_HEAP_TYPE type) override {
    inner_->CopyDescriptors(destCount, destStarts, destSizes, srcCount, srcStarts, srcSizes, type);
  }
  void STDMETHODCALLTYPE CopyDescriptorsSimple(UINT count, D3D12_CPU_DESCRIPTOR_HANDLE dest,
                                               D3D12_CPU_DESCRIPTOR_HANDLE src,
                                               D3D12_DESCRIPTOR_HEAP_TYPE type) override {
    inner_->CopyDescriptorsSimple(count, dest, src, type);
  }
#if defined(_MSC_VER) || !defined(_WIN32)
  // The headers declare methods that return a struct in two ways. Here the struct comes back by
  // value; the other branch, for Windows compilers without _MSC_VER, takes a pointer to the result
  // first. The override must match the header in use or it won't compile.
  D3D12_RESOURCE_ALLOCATION_INFO STDMETHODCALLTYPE GetResourceAllocationInfo(
      UINT visibleMask, UINT count, const D3D12_RESOURCE_DESC* descs) override {
    return inner_->GetResourceAllocationInfo(visibleMask, count, descs);
  }
  D3D12_HEAP_PROPERTIES STDMETHODCALLTYPE GetCustomHeapProperties(UINT nodeMask,
                                                                  D3D12_HEAP_TYPE type) override {
    return inner_->GetCustomHeapProperties(nodeMask, type);
  }
#else
  // The caller's result pointer is passed on and the real device's return value handed back, so
  // the struct is filled once and not copied here.
  D3D12_RESOURCE_ALLOCATION_INFO* STDMETHODCALLTYPE GetResourceAllocationInfo(
      D3D12_RESOURCE_ALLOCATION_INFO* result, UINT visibleMask, UINT count,
      const D3D12_RESOURCE_DESC* descs) override {
    return inner_->GetResourceAllocationInfo(result, visibleMask, count, descs);
  }
  D3D12_HEAP_PROPERTIES* STDMETHODCALLTYPE GetCustomHeapProperties(D3D12_HEAP_PROPERTIES* result,
                                                                   UINT nodeMask,
                                                                   D3D12_HEAP_TYPE type) override {
    return inner_->GetCustomHeapProperties(result, nodeMask, type);
  }
#endif
  HRESULT STDMETHODCALLTYPE CreateCommittedResource(const D3D12_HEAP_PROPERTIES* heap,
                                                    D3D12_HEAP_FLAGS flags,
                                                    const D3D12_RESOURCE_DESC* desc,
                                                    D3D12_RESOURCE_STATES state,
                                                    const D3D12_CLEAR_VALUE* clear, REFIID riid,
                                                    void** out) override {
    // The heap properties and flags are not given to the hook, so one that forwards a changed
    // description has to choose its own. It also has to fill out and return the matching HRESULT.
    // desc must not be null when the hook is set.
    if (createCommittedResource) return createCommittedResource(*desc, state, clear, riid, out);
    return inner_->CreateCommittedResource(heap, flags, desc, state, clear, riid, out);
  }
  HRESULT STDMETHODCALLTYPE CreateHeap(const D3D12_HEAP_DESC* desc, REFIID riid,
                                       void** out) override {
    return inner_->CreateHeap(desc, riid, out);
  }
  // Doesn't pass through createCommittedResource, so a test that makes committed allocations fail
  // leaves placed ones working; the same goes for reserved resources.
  HRESULT STDMETHODCALLTYPE CreatePlacedResource(ID3D12Heap* heap, UINT64 offset,
                                                 const D3D12_RESOURCE_DESC* desc,
                                                 D3D12_RESOURCE_STATES state,
                                                 const D3D12_CLEAR_VALUE* clear, REFIID riid,
                                                 void** out) override {
    return inner_->CreatePlacedResource(heap, offset, desc, state, clear, riid, out);
  }
  HRESULT STDMETHODCALLTYPE CreateReservedResource(const D3D12_RESOURCE_DESC* desc,
                                                   D3D12_RESOURCE_STATES state,
                                                   const D3D12_CLEAR_VALUE* clear, REFIID riid,
                                                   void** out) override {
    return inner_->CreateReservedResource(desc, state, clear, riid, out);
  }
  HRESULT STDMETHODCALLTYPE CreateSharedHandle(ID3D12DeviceChild* object,
                                               const SECURITY_ATTRIBUTES* attributes,
                                               DWORD access, LPCWSTR name,
                                               HANDLE* handle) override {
    return inner_->CreateSharedHandle(object, attributes, access, name, handle);
  }
  HRESULT STDMETHODCALLTYPE OpenSharedHandle(HANDLE handle, REFIID riid, void** out) override {
    return inner_->OpenSharedHandle(handle, riid, out);
  }
  HRESULT STDMETHODCALLTYPE OpenSharedHandleByName(LPCWSTR name, DWORD access,
                                                   HANDLE* handle) override {
    return inner_->OpenSharedHandleByName(name, access, handle);
  }
  // The array is passed on untouched, so each element has to be an object of the real device.
  HRESULT STDMETHODCALLTYPE MakeResident(UINT count, ID3D12Pageable* const* objects) override {
    return inner_->MakeResident(count, objects);
  }
  HRESULT STDMETHODCALLTYPE Evict(UINT count, ID3D12Pageable* const* objects) override {
    return inner_->Evict(count, objects);
  }
  // Gives a real fence, completed by real queue work or a CPU signal; a hook's failure elsewhere
  // has no effect on it.
  HRESULT STDMETHODCALLTYPE CreateFence(UINT64 initial, D3D12_FENCE_FLAGS flags, REFIID riid,
                                        void** out) override {
    return inner_->CreateFence(initial, flags, riid, out);
  }
  // Reports the real device's state. A hook that returns a device-removed error does not change
  // this answer, so code that asks for the reason afterwards still sees a healthy device's S_OK.
  HRESULT STDMETHODCALLTYPE GetDeviceRemovedReason() override {
    return inner_->GetDeviceRemovedReason();
  }
  // The layout comes from the real device, so row pitches and totals match what its copies expect.
  // Output pointers the caller left null are passed on as null.
  void STDMETHODCALLTYPE GetCopyableFootprints(const D3D12_RESOURCE_DESC* desc, UINT first,
                                               UINT count, UINT64 baseOffset,
                                               D3D12_PLACED_SUBRESOURCE_FOOTPRINT* layouts,
                                               UINT* rows, UINT64* rowSizes,
                                               UINT64* totalBytes) override {
    inner_->GetCopyableFootprints(desc, first, count, baseOffset, layouts, rows, rowSizes,
                                  totalBytes);
  }
  HRESULT STDMETHODCALLTYPE CreateQueryHeap(const D3D12_QUERY_HEAP_DESC* desc, REFIID riid,
                                            void** out) override {
    return inner_->CreateQueryHeap(desc, riid, out);
  }
  HRESULT STDMETHODCALLTYPE SetStablePowerState(BOOL enable) override {
    return inner_->SetStablePowerState(enable);
  }
  // The root signature may be null when the commands change no root arguments; otherwise it must
  // be a real one.
  HRESULT STDMETHODCALLTYPE CreateCommandSignature(const D3D12_COMMAND_SIGNATURE_DESC* desc,
                                                   ID3D12RootSignature* rootSignature,
                                                   REFIID riid, void** out) override {
    return inner_->CreateCommandSignature(desc, rootSignature, riid, out);
  }
  void STDMETHODCALLTYPE GetResourceTiling(ID3D12Resource* resource, UINT* tiles,
                                           D3D12_PACKED_MIP_INFO* packedMips,
                                           D3D12_TILE_SHAPE* tileShape, UINT* subresourceCount,
                                           UINT firstSubresource,
                                           D3D12_SUBRESOURCE_TILING* tilings) override {
    inner_->GetResourceTiling(resource, tiles, packedMips, tileShape, subresourceCount,
                              firstSubresource, tilings);
  }
#if defined(_MSC_VER) || !defined(_WIN32)
  // The same split by header as for the allocation info above: the LUID by value here, through a
  // result pointer in the other branch.
  LUID STDMETHODCALLTYPE GetAdapterLuid() override { return inner_->GetAdapterLuid(); }
#else
  LUID* STDMETHODCALLTYPE GetAdapterLuid(LUID* result) override {
    return inner_->GetAdapterLuid(result);
  }
#endif

 private:
  // Releases the real device when the wrapper is destroyed, which is why the wrapper's own count
  // never has to.
  Microsoft::WRL::ComPtr<ID3D12Device> inner_;
  // Atomic because a device may be used from several threads, each adding and dropping references.
  // The initial 1 stands for the owner.
  std::atomic<ULONG> references_{1};
};

}  // namespace movratest
