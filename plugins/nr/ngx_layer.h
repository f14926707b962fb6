// The narrow NGX layer movra-nr talks to: the start-up with the project identifier and the
// parameter blocks (the entry layer, our own), and the six exports of the neural runtime
// nvngx_dlssnr.dll that the plug-in binds at run time. Only what the plug-in uses is declared.
//
// The runtime receives the plug-in's parameter blocks as NgxParameters objects and reads them
// through its virtual accessors; the layout of that interface is fixed here for both sides.
#pragma once

#include <cstdint>

struct ID3D12Device;
struct ID3D12GraphicsCommandList;
struct ID3D12Resource;

namespace quab2gpu {

// NGX result codes: 1 is success; a failure has 0xBAD in its top 12 bits.
constexpr uint32_t kNgxSuccess = 1;
constexpr uint32_t kNgxFailBase = 0xBAD00001u;  // FeatureNotSupported; the others follow it
constexpr uint32_t kNgxFeatureNotSupported = 0xBAD00001u;
constexpr uint32_t kNgxPlatformError = 0xBAD00002u;
constexpr uint32_t kNgxInvalidParameter = 0xBAD00005u;
constexpr uint32_t kNgxUnableToInitializeFeature = 0xBAD0000Bu;
constexpr uint32_t kNgxOutOfGpuMemory = 0xBAD0000Du;
inline bool NgxFailed(uint32_t result) { return (result & 0xFFF00000u) == 0xBAD00000u; }

// The neural post-pass among NGX's features.
constexpr uint32_t kNgxFeatureNeuralRendering = 18;
constexpr uint32_t kNgxSdkVersion = 0x15;
constexpr int32_t kNgxEngineCustom = 0;

// A parameter block: named values of five kinds. A Get of a name never set (or set as another
// kind) answers false and leaves *value alone. Owned by the entry layer that allocated it.
class NgxParameters {
 public:
  virtual void SetUnsigned(const char* name, uint32_t value) = 0;
  virtual void SetInt(const char* name, int32_t value) = 0;
  virtual void SetFloat(const char* name, float value) = 0;
  virtual void SetResource(const char* name, ID3D12Resource* value) = 0;
  virtual void SetPointer(const char* name, void* value) = 0;
  virtual bool GetUnsigned(const char* name, uint32_t* value) const = 0;
  virtual bool GetInt(const char* name, int32_t* value) const = 0;
  virtual bool GetFloat(const char* name, float* value) const = 0;
  virtual bool GetResource(const char* name, ID3D12Resource** value) const = 0;
  virtual bool GetPointer(const char* name, void** value) const = 0;

 protected:
  ~NgxParameters() = default;
};

// A live feature of the runtime; opaque to the plug-in.
struct NgxFeatureHandle {
  uint32_t id;
};

using NgxLogCallback = void (*)(const char* message, int32_t level, int32_t component);

// What the start-up is given besides the identity: the runtime's search paths and the logging.
struct NgxFeatureInfo {
  const wchar_t* const* searchPaths;
  uint32_t searchPathCount;
  NgxLogCallback logCallback;
  int32_t minimumLoggingLevel;  // 1: on
};

// The start-up with a project identifier and the parameter blocks. The plug-in's own is
// OwnNgxEntryLayer(); tests hand the plug-in a scripted one.
class NgxEntryLayer {
 public:
  virtual uint32_t InitProjectId(const char* projectId, int32_t engineType,
                                 const char* engineVersion, const wchar_t* dataPath,
                                 ID3D12Device* device, const NgxFeatureInfo* info,
                                 uint32_t sdkVersion) = 0;
  virtual uint32_t AllocateParameters(NgxParameters** out) = 0;
  virtual uint32_t DestroyParameters(NgxParameters* parameters) = 0;

 protected:
  ~NgxEntryLayer() = default;
};

// The drawing thread. The plug-in's own layer: it keeps the start-up's identity and logging and
// answers success once a device is given; its parameter blocks are plain name-value maps.
NgxEntryLayer& OwnNgxEntryLayer();

// The exports of nvngx_dlssnr.dll, as bound by name. The first four are required.
extern "C" {
using NgxInitExtFn = uint32_t (*)(unsigned long long applicationId, const wchar_t* dataPath,
                                  ID3D12Device* device, uint32_t sdkVersion,
                                  const NgxFeatureInfo* info);
using NgxCreateFeatureFn = uint32_t (*)(ID3D12GraphicsCommandList* list, uint32_t feature,
                                        NgxParameters* parameters, NgxFeatureHandle** out);
using NgxEvaluateFeatureFn = uint32_t (*)(ID3D12GraphicsCommandList* list,
                                          const NgxFeatureHandle* feature,
                                          NgxParameters* parameters, void* progressCallback);
using NgxReleaseFeatureFn = uint32_t (*)(NgxFeatureHandle* feature);
using NgxShutdown1Fn = uint32_t (*)(ID3D12Device* device);
using NgxShutdownFn = uint32_t (*)();
}

struct NgxRuntime {
  NgxInitExtFn initExt = nullptr;
  NgxCreateFeatureFn createFeature = nullptr;
  NgxEvaluateFeatureFn evaluateFeature = nullptr;
  NgxReleaseFeatureFn releaseFeature = nullptr;
  NgxShutdown1Fn shutdown1 = nullptr;  // optional
  NgxShutdownFn shutdown = nullptr;    // optional
};

}  // namespace quab2gpu
