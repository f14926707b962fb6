// The plug-in's settings record and the size arithmetic built on it. Free of Windows headers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

struct HWND__;
struct ID3D12Device;
struct ID3D12CommandQueue;

namespace quab2gpu {

enum UpscalerKind : uint32_t {
  kUpscalerOff = 0,
  kUpscalerFsr1 = 1,
  kUpscalerFsr3 = 2,
  kUpscalerDlss = 3,
  kUpscalerFsr4 = 4,
};

// One per process, built on first use. Filled by the set-up on the host's thread; afterwards
// each field has its own writers (frame begin, presenter, frame cap, live settings) and readers
// on other threads read plain values.
struct Config {
  uint32_t outputWidth = 1280;
  uint32_t outputHeight = 720;
  uint32_t aspectWidth = 0;  // aspect pair for OutputSize; 0: the output size's own
  uint32_t aspectHeight = 0;
  uint8_t fullscreen = 0;
  uint8_t vsync = 1;
  uint32_t frameRateCap = 60;
  uint8_t enhance = 0;
  uint32_t msaaSamples = 1;
  uint32_t upscaler = kUpscalerOff;
  uint32_t upscalerQuality = 1;
  float sharpness = 0.5f;
  uint32_t neuralRendering = 0;
  float nrIntensity = 1.0f;
  uint32_t frameGeneration = 0;  // 0 off, 1 FSR frame generation, 2 DLSS frame generation
  std::filesystem::path cacheDir = L".";
  // The cache folder is read but never written: it is there and can be listed, but takes no
  // file. Set by the set-up before anything reads or writes the folder; read through
  // CacheFolderWritable.
  bool cacheReadOnly = false;
  std::wstring windowTitle = L"Movra";
  HWND__* hostWindow = nullptr;
  ID3D12Device* hostDevice = nullptr;  // lent by the host together with hostQueue, or neither
  ID3D12CommandQueue* hostQueue = nullptr;
  uint32_t uploadRingMegabytes = 0;  // 0: the renderer's own default
  uint8_t constantsInRing = 0;

  // The largest rectangle of the aspect ratio (at least 16:9) inside the output size. The
  // computed side is rounded down to even, but never below 1.
  void OutputSize(uint32_t* width, uint32_t* height) const;
};

// Any thread. The record lives until the process ends.
Config& GetConfig();

// Fraction of the output size the scene is drawn at.
float RenderScale(const Config& config);

// Every side of the output lies in 1 to this, whether it comes from QUAB2GPU_RES or from the
// shape of the host's window: the swap chain and the render targets are made at that size.
constexpr uint32_t kMaxOutputSide = 16384;

// QUAB2GPU_RES's text "WIDTHxHEIGHT", read as "%ux%u" reads it, into the size: a side that does
// not convert leaves its field (and stops the reading), and a side outside 1 to kMaxOutputSide
// leaves the whole size as it was.
enum class OutputSizeRead {
  kTaken,    // both sides
  kPart,     // the width only: the height did not convert
  kIgnored,  // neither: the width did not convert, or a side lies outside 1 to kMaxOutputSide
};
OutputSizeRead ReadOutputSizeText(std::string_view text, uint32_t& width, uint32_t& height);

// Any thread. False while the cache folder is read-only: every writer of a file under
// Config::cacheDir (shader cache, microcode files, manifest, pipeline library, dumps, the log)
// then leaves the folder as it is, and readers still read it.
bool CacheFolderWritable();

enum class FolderUse {
  kWritable,  // made or there, and a file can be written in it
  kReadOnly,  // there and listable, but no file can be written in it
  kUnusable,  // cannot be made, is not a folder, or cannot be listed
};
// Makes `folder` with its parents and writes and removes a probe file in it. The reason of
// anything but kWritable is in `why`.
FolderUse PrepareWritableFolder(const std::filesystem::path& folder, std::string& why);

// The output height for a window narrower than 16:9: the output keeps its width and takes the
// window's shape, rounded down to even. Returns the height unchanged for a window of at least
// 16:9 or a degenerate size.
uint32_t FitHeightToClient(int clientWidth, int clientHeight, uint32_t width, uint32_t height);

}  // namespace quab2gpu
