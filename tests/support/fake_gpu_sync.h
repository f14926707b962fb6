// Stand-ins for the Direct3D 12 objects that order work: a fence whose completed value the test
// sets, a queue that records what it executes and signals, an allocator, and a read-back buffer
// that counts its maps. Each lives on the test's stack; reference counts are not kept.
#pragma once

#include <windows.h>

#include "d3d12/d3d12_extra.h"
#include "support/counting_resource.h"
#include "support/fake_fence.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace movratest {

// A queue that records each ExecuteCommandLists (the lists' names, in order) and each Signal;
// it completes nothing by itself.
class FakeQueue final : public StandInChild<ID3D12CommandQueue> {
 public:
  // Names the lists in the record; unnamed lists show as "?".
  void Name(ID3D12CommandList* list, std::string name) {
    names_.push_back({list, std::move(name)});
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> hold(lock_);
    return calls_;
  }
  void Clear() {
    std::lock_guard<std::mutex> hold(lock_);
    calls_.clear();
  }

  void STDMETHODCALLTYPE UpdateTileMappings(ID3D12Resource*, UINT,
                                            const D3D12_TILED_RESOURCE_COORDINATE*,
                                            const D3D12_TILE_REGION_SIZE*, ID3D12Heap*, UINT,
                                            const D3D12_TILE_RANGE_FLAGS*, const UINT*,
                                            const UINT*, D3D12_TILE_MAPPING_FLAGS) override {}
  void STDMETHODCALLTYPE CopyTileMappings(ID3D12Resource*, const D3D12_TILED_RESOURCE_COORDINATE*,
                                          ID3D12Resource*, const D3D12_TILED_RESOURCE_COORDINATE*,
                                          const D3D12_TILE_REGION_SIZE*,
                                          D3D12_TILE_MAPPING_FLAGS) override {}
  void STDMETHODCALLTYPE ExecuteCommandLists(UINT count,
                                             ID3D12CommandList* const* lists) override {
    std::string call = "execute";
    for (UINT i = 0; i < count; ++i) call += " " + NameOf(lists[i]);
    std::lock_guard<std::mutex> hold(lock_);
    calls_.push_back(call);
  }
  void STDMETHODCALLTYPE SetMarker(UINT, const void*, UINT) override {}
  void STDMETHODCALLTYPE BeginEvent(UINT, const void*, UINT) override {}
  void STDMETHODCALLTYPE EndEvent() override {}
  HRESULT STDMETHODCALLTYPE Signal(ID3D12Fence*, UINT64 value) override {
    std::lock_guard<std::mutex> hold(lock_);
    calls_.push_back("signal " + std::to_string(value));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Wait(ID3D12Fence*, UINT64) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetTimestampFrequency(UINT64* frequency) override {
    *frequency = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetClockCalibration(UINT64* gpu, UINT64* cpu) override {
    *gpu = *cpu = 0;
    return S_OK;
  }
  D3D12_COMMAND_QUEUE_DESC* STDMETHODCALLTYPE GetDesc(D3D12_COMMAND_QUEUE_DESC* desc) override {
    *desc = {};
    return desc;
  }

 private:
  std::string NameOf(ID3D12CommandList* list) const {
    for (const auto& [named, name] : names_)
      if (named == list) return name;
    return "?";
  }
  std::mutex lock_;
  std::vector<std::pair<ID3D12CommandList*, std::string>> names_;
  std::vector<std::string> calls_;
};

class FakeAllocator final : public StandInChild<ID3D12CommandAllocator> {
 public:
  HRESULT STDMETHODCALLTYPE Reset() override {
    ++resets;
    return S_OK;
  }
  uint32_t resets = 0;
};

// A buffer whose Map hands out its own bytes (or fails when told to) and counts each call.
class FakeReadback final : public StandInResource<StandInChild<ID3D12Resource>> {
 public:
  HRESULT STDMETHODCALLTYPE Map(UINT, const D3D12_RANGE*, void** data) override {
    maps.fetch_add(1);
    if (failMap) {
      *data = nullptr;
      return E_OUTOFMEMORY;
    }
    *data = bytes;
    return S_OK;
  }
  void STDMETHODCALLTYPE Unmap(UINT, const D3D12_RANGE*) override { unmaps.fetch_add(1); }
  D3D12_RESOURCE_DESC* STDMETHODCALLTYPE GetDesc(D3D12_RESOURCE_DESC* desc) override {
    *desc = {};
    desc->Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
    desc->Width = sizeof(bytes);
    return desc;
  }

  std::atomic<uint32_t> maps{0};
  std::atomic<uint32_t> unmaps{0};
  bool failMap = false;
  uint8_t bytes[256] = {};
};

}  // namespace movratest
