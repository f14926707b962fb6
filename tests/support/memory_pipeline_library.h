// An in-memory ID3D12PipelineLibrary for tests (Wine's device has no ID3D12Device1, so no real
// library): pipelines stored by name, loaded back by name, serialized as a text of the sorted
// names after a preamble the test chooses. And a pipeline state that is only a counted object,
// for tests that store pipelines without a device.
#pragma once

#include <windows.h>
#include <wrl/client.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "d3d12/d3d12_extra.h"
#include "support/counting_resource.h"

namespace movratest {

// Counts the instances alive, so that a test can see what was released.
inline std::atomic<int>& LiveMemoryObjects() {
  static std::atomic<int> live{0};
  return live;
}

template <typename Interface>
class MemoryObject : public StandInChild<Interface> {
 public:
  MemoryObject() { ++LiveMemoryObjects(); }
  virtual ~MemoryObject() { --LiveMemoryObjects(); }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (riid == __uuidof(Interface) || riid == __uuidof(IUnknown)) {
      this->AddRef();
      *out = static_cast<Interface*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 private:
  std::atomic<ULONG> references_{1};
};

class MemoryPipelineState final : public MemoryObject<ID3D12PipelineState> {
 public:
  HRESULT STDMETHODCALLTYPE GetCachedBlob(ID3DBlob** blob) override {
    if (blob != nullptr) *blob = nullptr;
    return E_NOTIMPL;
  }
};

// mingw's ComPtr::Attach adds a reference, so the made objects are handed over by hand.
template <typename Object, typename Interface = Object>
Microsoft::WRL::ComPtr<Interface> TakeNew(Object* object) {
  Microsoft::WRL::ComPtr<Interface> held(object);
  object->Release();
  return held;
}

inline Microsoft::WRL::ComPtr<ID3D12PipelineState> MakeMemoryPipelineState() {
  return TakeNew<MemoryPipelineState, ID3D12PipelineState>(new MemoryPipelineState);
}

class MemoryPipelineLibrary final : public MemoryObject<ID3D12PipelineLibrary> {
 public:
  // A name already stored is refused, as the real library does.
  HRESULT STDMETHODCALLTYPE StorePipeline(LPCWSTR name, ID3D12PipelineState* pipeline) override {
    std::lock_guard<std::mutex> hold(lock_);
    ++stores;
    if (name == nullptr || pipeline == nullptr || failStores) return E_INVALIDARG;
    if (!pipelines_.emplace(name, pipeline).second) return E_INVALIDARG;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE LoadGraphicsPipeline(LPCWSTR name,
                                                 const D3D12_GRAPHICS_PIPELINE_STATE_DESC*,
                                                 REFIID riid, void** out) override {
    std::lock_guard<std::mutex> hold(lock_);
    ++loads;
    *out = nullptr;
    auto found = pipelines_.find(name);
    if (found == pipelines_.end()) return E_INVALIDARG;
    return found->second->QueryInterface(riid, out);
  }
  HRESULT STDMETHODCALLTYPE LoadComputePipeline(LPCWSTR, const D3D12_COMPUTE_PIPELINE_STATE_DESC*,
                                                REFIID, void** out) override {
    *out = nullptr;
    return E_INVALIDARG;
  }
  // sizeOverride when not 0, else the length of Bytes().
  SIZE_T STDMETHODCALLTYPE GetSerializedSize() override {
    if (sizeOverride != 0) return sizeOverride;
    return Bytes().size();
  }
  HRESULT STDMETHODCALLTYPE Serialize(void* data, SIZE_T size) override {
    ++serializes;
    const std::string bytes = Bytes();
    if (failSerialize || data == nullptr || size != bytes.size()) return E_INVALIDARG;
    std::memcpy(data, bytes.data(), size);
    return S_OK;
  }

  // The serialized form: the preamble, then each stored name (narrowed) and a newline.
  std::string Bytes() {
    std::lock_guard<std::mutex> hold(lock_);
    std::string bytes = preamble;
    for (const auto& [name, pipeline] : pipelines_) {
      for (wchar_t c : name) bytes += static_cast<char>(c);
      bytes += '\n';
    }
    return bytes;
  }
  bool Holds(const std::wstring& name) {
    std::lock_guard<std::mutex> hold(lock_);
    return pipelines_.count(name) != 0;
  }
  size_t Count() {
    std::lock_guard<std::mutex> hold(lock_);
    return pipelines_.size();
  }

  // Set before the code under test runs.
  std::string preamble = "memory pipeline library\n";
  SIZE_T sizeOverride = 0;
  bool failSerialize = false;
  bool failStores = false;
  std::atomic<int> loads{0};
  std::atomic<int> stores{0};
  std::atomic<int> serializes{0};

 private:
  std::mutex lock_;
  std::map<std::wstring, Microsoft::WRL::ComPtr<ID3D12PipelineState>> pipelines_;
};

// A new library with one reference, held by the returned pointer.
inline Microsoft::WRL::ComPtr<MemoryPipelineLibrary> MakeMemoryPipelineLibrary() {
  return TakeNew(new MemoryPipelineLibrary);
}

}  // namespace movratest
