// Direct3D 12 declarations the mingw-w64 headers lack, laid out as the runtime expects:
// methods in vtable order, no virtual destructor (it would add slots under g++). Each block is
// guarded by the same macro a newer mingw header defines, so such a header takes over cleanly.
#pragma once

#include <d3d12.h>
#include <d3d12sdklayers.h>

#ifndef __ID3D12DeviceRemovedExtendedDataSettings_INTERFACE_DEFINED__
#define __ID3D12DeviceRemovedExtendedDataSettings_INTERFACE_DEFINED__

enum D3D12_DRED_ENABLEMENT {
  D3D12_DRED_ENABLEMENT_SYSTEM_CONTROLLED = 0,
  D3D12_DRED_ENABLEMENT_FORCED_OFF = 1,
  D3D12_DRED_ENABLEMENT_FORCED_ON = 2,
};

// Reached through D3D12GetDebugInterface; settings apply to devices created afterwards.
struct ID3D12DeviceRemovedExtendedDataSettings : public IUnknown {
  virtual void STDMETHODCALLTYPE SetAutoBreadcrumbsEnablement(D3D12_DRED_ENABLEMENT enablement) = 0;
  virtual void STDMETHODCALLTYPE SetPageFaultEnablement(D3D12_DRED_ENABLEMENT enablement) = 0;
  virtual void STDMETHODCALLTYPE SetWatsonDumpEnablement(D3D12_DRED_ENABLEMENT enablement) = 0;
};
__CRT_UUID_DECL(ID3D12DeviceRemovedExtendedDataSettings, 0x82bc481c, 0x6b9b, 0x4030, 0xae, 0xdb,
                0x7e, 0xe3, 0xd1, 0xdf, 0x1e, 0x63)

#endif  // __ID3D12DeviceRemovedExtendedDataSettings_INTERFACE_DEFINED__
