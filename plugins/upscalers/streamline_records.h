// The Streamline records and entry points movra-upscalers uses, declared from what the plug-in
// calls: every record starts with its header, its type identifier and the structure version the
// plug-in was built against (the record's kType and kVersion). Included by the plug-in and by the interposer stand-in of the tests.
#pragma once

#include <cstdint>
#include <cstring>

namespace quab2gpu {

struct SlTypeId {
  uint32_t data1;
  uint16_t data2, data3;
  uint8_t data4[8];
};

struct SlHeader {
  SlTypeId type;
  uint64_t version;
  const void* next;
};

// A record of its kind: the header names it (its type identifier and version, each record's
// kType and kVersion), every other field is 0.
template <typename Record>
Record MakeSlRecord() {
  Record record;
  std::memset(&record, 0, sizeof record);
  record.header.type = Record::kType;
  record.header.version = Record::kVersion;
  return record;
}

// Whether `header` is the one a record of this kind carries.
template <typename Record>
bool IsSlRecordHeader(const SlHeader& header) {
  return std::memcmp(&header.type, &Record::kType, sizeof header.type) == 0 &&
         header.version == Record::kVersion;
}

// Results: 0 is success; 21 is what the plug-in answers itself when a function cannot be had.
using SlResult = int32_t;
inline constexpr SlResult kSlOk = 0;
inline constexpr SlResult kSlMissingFunction = 21;

// Features.
inline constexpr uint32_t kSlFeatureDlssg = 1000;
inline constexpr uint32_t kSlFeatureReflex = 3;
inline constexpr uint32_t kSlFeaturePcl = 4;

// The SDK version the plug-in was built against: 16-bit fields 2, 14 and 16, then 0xFEDC.
inline constexpr uint64_t kSlSdkVersion = 0x0002000E0010FEDCull;

using SlLogCallback = void (*)(uint32_t type, const char* message);  // 0 info, 1 warning, 2 error

struct SlPreferences {
  static constexpr SlTypeId kType = {
      0x1ca10965, 0xbf8e, 0x432b, {0x8d, 0xa1, 0x67, 0x16, 0xd8, 0x79, 0xfb, 0x14}};
  static constexpr uint64_t kVersion = 1;
  SlHeader header;
  uint8_t showConsole;
  uint32_t logLevel;  // 1 default, 2 verbose
  const wchar_t* const* pluginPaths;
  uint32_t pluginPathCount;
  const wchar_t* logsAndDataPath;
  void* allocateCallback;
  void* releaseCallback;
  SlLogCallback logCallback;
  uint64_t flags;
  const uint32_t* featuresToLoad;
  uint32_t featureCount;
  uint32_t applicationId;
  uint32_t engine;  // 0 custom
  const char* engineVersion;
  const char* projectId;
  uint32_t renderApi;  // 1 D3D12
};

struct SlAdapterInfo {
  static constexpr SlTypeId kType = {
      0x0677315f, 0xa746, 0x4492, {0x9f, 0x42, 0xcb, 0x61, 0x42, 0xc9, 0xc3, 0xd4}};
  static constexpr uint64_t kVersion = 1;
  SlHeader header;
  const void* luid;
  uint32_t luidSize;
  void* vulkanPhysicalDevice;
};

struct SlReflexOptions {
  static constexpr SlTypeId kType = {
      0xf03af81a, 0x6d0b, 0x4902, {0xa6, 0x51, 0xc4, 0x96, 0x5e, 0x21, 0x5e, 0x30}};
  static constexpr uint64_t kVersion = 1;
  SlHeader header;
  uint32_t mode;  // 1 low latency
  uint32_t frameLimitUs;
  uint8_t useMarkersToOptimize;
  uint16_t virtualKey;
  uint32_t threadId;
};

struct SlDlssgOptions {
  static constexpr SlTypeId kType = {
      0xfac5f1cb, 0x2dfd, 0x4f36, {0xa1, 0xe6, 0x3a, 0x9e, 0x86, 0x5a, 0xa5, 0x31}};
  static constexpr uint64_t kVersion = 5;
  SlHeader header;
  uint32_t mode;  // 0 off, 1 on
  uint32_t numFramesToGenerate;
  uint32_t flags;
  uint32_t dynamicResWidth, dynamicResHeight;
  uint32_t numBackBuffers;
  uint32_t mvecDepthWidth, mvecDepthHeight;
  uint32_t colorWidth, colorHeight;
  uint32_t colorBufferFormat, mvecBufferFormat, depthBufferFormat, hudLessBufferFormat,
      uiBufferFormat;
  void* onErrorCallback;
  uint8_t useReflexMatrices;
};

struct SlFloat2 {
  float x, y;
};
struct SlFloat3 {
  float x, y, z;
};
struct SlFloat4x4 {
  float m[16];
};

struct SlConstants {
  static constexpr SlTypeId kType = {
      0xdcd35ad7, 0x4e4a, 0x4bad, {0xa9, 0x0c, 0xe0, 0xc4, 0x9e, 0xb2, 0x3a, 0xfe}};
  static constexpr uint64_t kVersion = 2;
  SlHeader header;
  SlFloat4x4 cameraViewToClip, clipToCameraView, clipToLensClip, clipToPrevClip, prevClipToClip;
  SlFloat2 jitterOffset, mvecScale, cameraPinholeOffset;
  SlFloat3 cameraPos, cameraUp, cameraRight, cameraFwd;
  float cameraNear, cameraFar, cameraFov, cameraAspectRatio, motionVectorsInvalidValue;
  uint8_t depthInverted, cameraMotionIncluded, motionVectors3D, reset, orthographicProjection,
      motionVectorsDilated, motionVectorsJittered;
  float minRelativeLinearDepthObjectSeparation;
};

struct SlResource {
  static constexpr SlTypeId kType = {
      0x3a9d70cf, 0x2418, 0x4b72, {0x83, 0x91, 0x13, 0xf8, 0x72, 0x1c, 0x72, 0x61}};
  static constexpr uint64_t kVersion = 1;
  SlHeader header;
  uint32_t type;  // 1 2D texture
  void* native;
  uint32_t state;
};

struct SlExtent {
  uint32_t left, top, width, height;
};

struct SlResourceTag {
  static constexpr SlTypeId kType = {
      0x4c6a5aad, 0xb445, 0x496c, {0x87, 0xff, 0x1a, 0xf3, 0x84, 0x5b, 0xe6, 0x53}};
  static constexpr uint64_t kVersion = 1;
  SlHeader header;
  const SlResource* resource;
  uint32_t bufferType;  // 0 depth, 1 motion vectors
  uint32_t lifecycle;   // 0 valid only now
  SlExtent extent;
};

struct SlViewport {
  static constexpr SlTypeId kType = {
      0x171b6435, 0x9b3c, 0x4fc8, {0x99, 0x94, 0xfb, 0xe5, 0x25, 0x69, 0xaa, 0xa4}};
  static constexpr uint64_t kVersion = 1;
  SlHeader header;
  uint32_t value;
};

struct SlFrameToken;

inline constexpr uint32_t kSlResourceTexture2D = 1;
inline constexpr uint32_t kSlBufferDepth = 0;
inline constexpr uint32_t kSlBufferMotionVectors = 1;
inline constexpr uint32_t kSlValidOnlyNow = 0;

// Latency markers.
inline constexpr uint32_t kSlSimulationStart = 0, kSlSimulationEnd = 1, kSlRenderSubmitStart = 2,
                          kSlRenderSubmitEnd = 3, kSlPresentStart = 4, kSlPresentEnd = 5;

// Entry points of the interposer.
using SlInitFn = SlResult (*)(const SlPreferences* preferences, uint64_t sdkVersion);
using SlShutdownFn = SlResult (*)();
using SlIsFeatureSupportedFn = SlResult (*)(uint32_t feature, const SlAdapterInfo* adapter);
using SlSetFeatureLoadedFn = SlResult (*)(uint32_t feature, bool loaded);
using SlSetTagForFrameFn = SlResult (*)(const SlFrameToken* token, const SlViewport* viewport,
                                        const SlResourceTag* tags, uint32_t count,
                                        void* commandList);
using SlSetConstantsFn = SlResult (*)(const SlConstants* constants, const SlFrameToken* token,
                                      const SlViewport* viewport);
using SlUpgradeInterfaceFn = SlResult (*)(void** object);
using SlGetFeatureFunctionFn = SlResult (*)(uint32_t feature, const char* name, void** function);
using SlGetNewFrameTokenFn = SlResult (*)(SlFrameToken** token, const uint32_t* frameIndex);
using SlSetD3DDeviceFn = SlResult (*)(void* device);
// Feature functions.
using SlReflexSetOptionsFn = SlResult (*)(const SlReflexOptions* options);
using SlReflexSleepFn = SlResult (*)(const SlFrameToken* token);
using SlPclSetMarkerFn = SlResult (*)(uint32_t marker, const SlFrameToken* token);
using SlDlssgSetOptionsFn = SlResult (*)(const SlViewport* viewport, const SlDlssgOptions* options);

}  // namespace quab2gpu
