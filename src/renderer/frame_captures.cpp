#include "renderer/frame_captures.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "command_processor/draw_context.h"
#include "common/log.h"
#include "common/png_writer.h"
#include "d3d12/d3d12_extra.h"
#include "diagnostics/debug_server.h"
#include "renderer/command_recorder.h"
#include "renderer/renderer.h"

namespace quab2gpu {
namespace {

// The debug server's screenshot, from its take-over at the frame end to its file. Frame-ending
// thread only.
struct ShotCapture {
  bool pending = false;   // taken over at this frame end
  std::string path;
  bool readBack = false;  // its copy is recorded into the output read-back buffer
  uint32_t width = 0;
  uint32_t height = 0;
};
ShotCapture& Shot() {
  static ShotCapture shot;
  return shot;
}

constexpr uint32_t kRawWidth = 640;
constexpr uint32_t kRawHeight = 360;

bool EndsWithRaw(const std::string& path) {
  return path.size() >= 5 && path.compare(path.size() - 4, 4, ".raw") == 0;
}

// 640 x 360 nearest samples of the packed image, RGBA, rows top to bottom, no header.
bool WriteRaw(const std::string& path, const std::vector<uint8_t>& rgba, uint32_t width,
              uint32_t height) {
  std::vector<uint8_t> raw(size_t{kRawWidth} * kRawHeight * 4);
  for (uint32_t y = 0; y < kRawHeight; ++y) {
    const uint32_t sy = static_cast<uint32_t>(uint64_t{height} * y / kRawHeight);
    for (uint32_t x = 0; x < kRawWidth; ++x) {
      const uint32_t sx = static_cast<uint32_t>(uint64_t{x} * width / kRawWidth);
      std::memcpy(&raw[(size_t{y} * kRawWidth + x) * 4], &rgba[(size_t{sy} * width + sx) * 4], 4);
    }
  }
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(raw.data(), 1, raw.size(), file) == raw.size();
  return std::fclose(file) == 0 && written;
}

}  // namespace

// No other capture or dump is made yet: only the debug server's screenshots are read back.
void CaptureTriggers(uint32_t) {}
void TimedDump() {}
void ResolvedImageDumps(DrawContext&, bool) {}

void SetShotPending(bool pending, const std::string& path) {
  ShotCapture& shot = Shot();
  shot.pending = pending;
  shot.path = pending ? path : std::string();
}

bool ReadBackDecision(DrawContext& context, ID3D12Resource* shown) {
  ShotCapture& shot = Shot();
  const bool pending = shot.pending;
  shot.pending = false;
  shot.readBack = false;
  if (!pending) return false;
  ID3D12Resource* readback = RendererState().outputReadback.Get();
  const D3D12_RESOURCE_DESC desc = shown != nullptr ? ResourceDesc(shown) : D3D12_RESOURCE_DESC{};
  if (shown == nullptr || readback == nullptr || desc.Format != DXGI_FORMAT_R8G8B8A8_UNORM) {
    LogPrintf("debug: shot %s: the frame's image can't be read back", shot.path.c_str());
    ShotWritten(shot.path, false);
    return false;
  }
  // The shown image (in the copy-source state here) at most at the output size the read-back
  // buffer was made for.
  shot.width = std::min<uint32_t>(static_cast<uint32_t>(desc.Width), OutputWidth());
  shot.height = std::min<uint32_t>(desc.Height, OutputHeight());
  rec::Copy copy{};
  copy.dst.pResource = readback;
  copy.dst.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
  copy.dst.PlacedFootprint.Offset = 0;
  copy.dst.PlacedFootprint.Footprint.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
  copy.dst.PlacedFootprint.Footprint.Width = shot.width;
  copy.dst.PlacedFootprint.Footprint.Height = shot.height;
  copy.dst.PlacedFootprint.Footprint.Depth = 1;
  copy.dst.PlacedFootprint.Footprint.RowPitch = ReadbackRowPitch(OutputWidth());
  copy.src.pResource = shown;
  copy.src.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
  copy.src.SubresourceIndex = 0;
  copy.hasBox = 1;
  copy.box = D3D12_BOX{0, 0, 0, shot.width, shot.height, 1};
  CurrentRecorder(context).Append(kOpCopy, copy);
  shot.readBack = true;
  return true;
}

void WriteFrameDumps(uint64_t) {
  ShotCapture& shot = Shot();
  if (!shot.readBack) return;
  shot.readBack = false;
  ID3D12Resource* readback = RendererState().outputReadback.Get();
  const uint32_t pitch = ReadbackRowPitch(OutputWidth());
  std::vector<uint8_t> rgba(size_t{shot.width} * shot.height * 4);
  void* mapped = nullptr;
  const D3D12_RANGE read{0, size_t{pitch} * shot.height};
  bool ok = SUCCEEDED(readback->Map(0, &read, &mapped)) && mapped != nullptr;
  if (ok) {
    for (uint32_t y = 0; y < shot.height; ++y)
      std::memcpy(&rgba[size_t{y} * shot.width * 4],
                  static_cast<const uint8_t*>(mapped) + size_t{y} * pitch, size_t{shot.width} * 4);
    const D3D12_RANGE none{0, 0};
    readback->Unmap(0, &none);
    for (size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;
    const std::filesystem::path path = std::filesystem::u8path(shot.path);
    std::error_code ignored;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
    ok = EndsWithRaw(shot.path) ? WriteRaw(shot.path, rgba, shot.width, shot.height)
                                : WritePng(path, shot.width, shot.height, rgba.data());
  }
  if (!ok) LogPrintf("debug: shot %s: can't write the file", shot.path.c_str());
  ShotWritten(shot.path, ok);
}

}  // namespace quab2gpu
