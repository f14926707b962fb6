// A stand-in frame fence whose completed value the test sets: SetEventOnCompletion records each
// armed value and sets the event once the value is completed (at once when it already is), so a
// test sees every wait the code arms and decides when it ends.
#pragma once

#include <windows.h>

#include "d3d12/d3d12_extra.h"
#include "support/counting_resource.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace movratest {

// Owned by the test: its references are counted, never freed by the count.
class FakeFence final : public CountedObject<ID3D12Fence> {
 public:
  // Any thread. Completes every value up to `value`, firing the events armed on them.
  void Complete(uint64_t value) {
    std::lock_guard<std::mutex> lock(lock_);
    completed_ = value;
    for (size_t i = 0; i < pending_.size();) {
      if (pending_[i].value <= value) {
        SetEvent(pending_[i].event);
        pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
  }
  // The values armed so far, in order, and the events they were armed with.
  std::vector<uint64_t> Armed() {
    std::lock_guard<std::mutex> lock(lock_);
    return armed_;
  }
  std::vector<HANDLE> ArmedEvents() {
    std::lock_guard<std::mutex> lock(lock_);
    return armedEvents_;
  }
  uint32_t Arms() {
    std::lock_guard<std::mutex> lock(lock_);
    return static_cast<uint32_t>(armed_.size());
  }
  // Blocks until `count` waits have been armed (the gate of a test that holds the GPU back).
  void WaitUntilArmed(size_t count) {
    std::unique_lock<std::mutex> lock(lock_);
    armedChanged_.wait(lock, [&] { return armed_.size() >= count; });
  }

  UINT64 STDMETHODCALLTYPE GetCompletedValue() override {
    std::lock_guard<std::mutex> lock(lock_);
    return completed_;
  }
  HRESULT STDMETHODCALLTYPE SetEventOnCompletion(UINT64 value, HANDLE event) override {
    std::lock_guard<std::mutex> lock(lock_);
    armed_.push_back(value);
    armedEvents_.push_back(event);
    if (completed_ >= value)
      SetEvent(event);
    else
      pending_.push_back({value, event});
    armedChanged_.notify_all();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Signal(UINT64 value) override {
    Complete(value);
    return S_OK;
  }

 private:
  struct Pending {
    uint64_t value;
    HANDLE event;
  };
  std::mutex lock_;
  std::condition_variable armedChanged_;
  uint64_t completed_ = 0;
  std::vector<Pending> pending_;
  std::vector<uint64_t> armed_;
  std::vector<HANDLE> armedEvents_;
};

// An object that counts how often it is released, for deferred-release lists.
class CountingUnknown final : public IUnknown {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ++releases_;
    return --references_;
  }
  uint32_t releases() const { return releases_; }

 private:
  ULONG references_ = 1;  // the test's own
  uint32_t releases_ = 0;
};

}  // namespace movratest
