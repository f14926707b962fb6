// A stand-in for tests of descriptor writers: a device that records each shader resource view
// and sampler it is asked to write (and forwards them to the real device unless told not to).
// Tables too large for real textures use support/counting_resource.h.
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

}  // namespace movratest
