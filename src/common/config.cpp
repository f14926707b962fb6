#include "common/config.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "platform/file.h"

namespace quab2gpu {

Config& GetConfig() {
  static Config config;
  return config;
}

void Config::OutputSize(uint32_t* width, uint32_t* height) const {
  uint64_t w = outputWidth;
  uint64_t h = outputHeight;
  if (w == 0 || h == 0) {
    *width = outputWidth;
    *height = outputHeight;
    return;
  }
  uint64_t rw = w, rh = h;
  if (aspectWidth != 0 && aspectHeight != 0) {
    rw = aspectWidth;
    rh = aspectHeight;
  }
  // Narrower than 16:9 (or degenerate): the picture is the 16:9 band.
  if (rw * 9 < rh * 16) {
    rw = 16;
    rh = 9;
  }
  // A computed side of 0 or 1 would round down to 0, leaving nothing to draw into.
  if (w * rh <= h * rw)
    h = std::max<uint64_t>((w * rh / rw) & ~uint64_t{1}, 1);
  else
    w = std::max<uint64_t>((h * rw / rh) & ~uint64_t{1}, 1);
  *width = static_cast<uint32_t>(w);
  *height = static_cast<uint32_t>(h);
}

float RenderScale(const Config& config) {
  // Native, quality, balanced, performance, ultra performance, as exact float bit patterns.
  static constexpr uint32_t kScales[] = {0x3F800000, 0x3F2AAAAB, 0x3F169696, 0x3F000000,
                                         0x3EAAAAAB};
  if (config.upscaler == kUpscalerOff) return 1.0f;
  return std::bit_cast<float>(kScales[std::min<uint32_t>(config.upscalerQuality, 4)]);
}

namespace {

enum class Side { kNone, kValue, kOutOfRange };

// One side of "WIDTHxHEIGHT" from `at`, read as "%u" reads: blanks, an optional sign, decimal
// digits. kNone without a digit; a minus sign or a value outside 1 to kMaxOutputSide is out of
// range.
Side ReadOutputSide(std::string_view text, size_t& at, uint32_t& side) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  const size_t digits = at;
  uint64_t value = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at)
    value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(text[at] - '0'),
                               uint64_t{kMaxOutputSide} + 1);
  if (at == digits) return Side::kNone;
  if (negative || value < 1 || value > kMaxOutputSide) return Side::kOutOfRange;
  side = static_cast<uint32_t>(value);
  return Side::kValue;
}

}  // namespace

OutputSizeRead ReadOutputSizeText(std::string_view text, uint32_t& width, uint32_t& height) {
  size_t at = 0;
  uint32_t w = width, h = height;
  Side first = ReadOutputSide(text, at, w);
  Side second = Side::kNone;
  if (first != Side::kNone && at < text.size() && text[at] == 'x') {
    ++at;
    second = ReadOutputSide(text, at, h);
  }
  if (first == Side::kOutOfRange || second == Side::kOutOfRange || first == Side::kNone)
    return OutputSizeRead::kIgnored;
  width = w;
  if (second == Side::kNone) return OutputSizeRead::kPart;
  height = h;
  return OutputSizeRead::kTaken;
}

bool CacheFolderWritable() { return !GetConfig().cacheReadOnly; }

FolderUse PrepareWritableFolder(const std::filesystem::path& folder, std::string& why) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    why = error.message();
    return FolderUse::kUnusable;
  }
  if (!std::filesystem::is_directory(folder, error)) {
    why = "not a folder";
    return FolderUse::kUnusable;
  }
  const std::filesystem::path probe = folder / L"movra-write-probe.tmp";
  std::FILE* file = OpenStdioFile(probe, "wb");
  const int openError = errno;
  bool written = file != nullptr && std::fputs("probe", file) >= 0;
  if (file != nullptr && std::fclose(file) != 0) written = false;
  if (written) {
    std::filesystem::remove(probe, error);
    return FolderUse::kWritable;
  }
  if (file != nullptr) {
    // Made but not filled (a full disk): the folder takes files, so it is not read-only.
    std::filesystem::remove(probe, error);
    why = "no file can be written there";
    return FolderUse::kUnusable;
  }
  // A folder whose entries cannot even be listed is of no use to read from either.
  std::filesystem::directory_iterator listing(folder, error);
  if (error) {
    why = error.message();
    return FolderUse::kUnusable;
  }
  why = std::strerror(openError);
  return FolderUse::kReadOnly;
}

uint32_t FitHeightToClient(int clientWidth, int clientHeight, uint32_t width, uint32_t height) {
  if (clientWidth <= 0 || clientHeight <= 0 || width == 0 || height == 0) return height;
  if (int64_t{clientWidth} * 9 >= int64_t{clientHeight} * 16) return height;
  uint64_t fitted = (uint64_t{static_cast<uint32_t>(clientHeight)} * width /
                     static_cast<uint32_t>(clientWidth)) & ~uint64_t{1};
  return fitted > height ? static_cast<uint32_t>(fitted) : height;
}

}  // namespace quab2gpu
