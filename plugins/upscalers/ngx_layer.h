// The one door to the NGX entry layer: exactly the calls and parameter-block accessors DLSS
// super resolution uses. The plug-in reaches NGX only through this interface, so what it hands
// over (names, values, order) can be read back by a scripted layer in the tests.
//
// This build carries no NGX entry layer: SystemNgxLayer() finds no runtime, so its start fails
// as it does on a machine without an NVIDIA RTX GPU and every later call fails the same way.
#pragma once

#include <cstdint>

struct ID3D12Device;
struct ID3D12GraphicsCommandList;
struct ID3D12Resource;

namespace quab2gpu {

// An NGX result; a failure has 0xBAD in its top 12 bits.
using NgxResult = uint32_t;
inline constexpr NgxResult kNgxSuccess = 1;
inline constexpr NgxResult kNgxFail = 0xBAD00000u;
inline constexpr bool NgxFailed(NgxResult result) { return (result >> 20) == 0xBADu; }

// Handles owned by the layer: the parameter block and a created feature.
struct NgxParameters;
struct NgxFeature;

// NGX's log callback: message, level, component. Called on whatever thread NGX logs from.
using NgxLogCallback = void (*)(const char* message, int level, int component);

// What the start hands NGX besides the identity: where to look for the feature DLLs and how to
// log.
struct NgxFeatureInfo {
  const wchar_t* const* searchPaths = nullptr;
  uint32_t searchPathCount = 0;
  NgxLogCallback logCallback = nullptr;
  int minimumLogLevel = 0;
};

struct NgxInitDesc {
  const char* projectId = nullptr;  // 36-character GUID text
  int engineType = 0;               // 0 custom
  const char* engineVersion = nullptr;
  const wchar_t* dataPath = nullptr;
  ID3D12Device* device = nullptr;
  const NgxFeatureInfo* featureInfo = nullptr;
  uint32_t sdkVersion = 0;
};

// The feature id of DLSS super resolution.
inline constexpr int kNgxFeatureSuperSampling = 1;

// The drawing thread, one call at a time (the plug-in's exports are not reentrant).
class NgxLayer {
 public:
  virtual ~NgxLayer() = default;
  // The start with a project identifier (NVSDK_NGX_D3D12_Init_ProjectID).
  virtual NgxResult InitProjectId(const NgxInitDesc& desc) = 0;
  // NVSDK_NGX_D3D12_GetCapabilityParameters: the block stays the layer's.
  virtual NgxResult GetCapabilityParameters(NgxParameters** block) = 0;
  virtual NgxResult CreateFeature(ID3D12GraphicsCommandList* list, int feature,
                                  NgxParameters* block, NgxFeature** out) = 0;
  // No progress callback is ever passed.
  virtual NgxResult EvaluateFeature(ID3D12GraphicsCommandList* list, NgxFeature* feature,
                                    NgxParameters* block) = 0;
  virtual NgxResult ReleaseFeature(NgxFeature* feature) = 0;
  // The parameter block's typed setters and the one getter used.
  virtual void SetUnsigned(NgxParameters* block, const char* name, uint32_t value) = 0;
  virtual void SetInt(NgxParameters* block, const char* name, int32_t value) = 0;
  virtual void SetFloat(NgxParameters* block, const char* name, float value) = 0;
  virtual void SetResource(NgxParameters* block, const char* name, ID3D12Resource* value) = 0;
  virtual NgxResult GetInt(NgxParameters* block, const char* name, int32_t* value) = 0;
};

// The layer the shipped plug-in uses (see the top of this file). Lives for the process.
NgxLayer& SystemNgxLayer();

}  // namespace quab2gpu
