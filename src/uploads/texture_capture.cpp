/*
 * Records which textures a frame's draws sample, as an index line in textures.txt and, where
 * possible, a PNG under tex and raw guest bytes under mem. CaptureTextures gathers one slot's
 * facts and hands them to a single TextureCapture under a lock of its own. Capture calls Start
 * when the frame number changes, skips a texture already seen in that frame, and then uses
 * WriteImage and WriteMemory before adding the line. When Start fails, no files are written until
 * the frame number changes again.
 */
#include "uploads/texture_capture.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "command_processor/texture_fetch_registers.h"
#include "common/guest_memory.h"
#include "common/log.h"
#include "common/png_writer.h"
#include "edram/resolved_images.h"
#include "platform/guarded_copy.h"
#include "renderer/frame_counters.h"
#include "renderer/frame_end.h"
#include "uploads/texture_uploads.h"
#include "xenos/texture_decode.h"
#include "xenos/texture_format.h"

namespace quab2gpu {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kPhysicalTop = 0x20000000;   // the physical view's 512 MiB
constexpr uint64_t kMostMemoryBytes = 0x1000000;  // a raw file holds at most 16 MiB
constexpr size_t kStatusChars = 160;
constexpr uint32_t kMostDecodedSide = 4096;        // the decoder's limit

const char* Reason(const char* reason) {
  return reason != nullptr && reason[0] != '\0' ? reason : "unknown";
}

const char* FormatName(const TextureFetch& fetch) {
  return TextureFormatName(FoldTextureFormat(fetch.format()));
}

// Guest bytes are read inside a guarded read: a page that is not readable ends the read, not
// the process.
struct DecodeJob {
  const TextureFetch* fetch;
  const uint8_t* source;
  size_t bytes;
  std::vector<uint8_t>* pixels;
  TextureSwitches switches;
  // Tells a refusal by the decoder from a page that could not be read, which GuardedRead itself
  // reports.
  bool decoded;
};

struct CopyJob {
  uint8_t* destination;
  const uint8_t* source;
  size_t bytes;
};

// The host address of the fetch's level 0 and the bytes from there to the physical view's top;
// null before the set-up gave the guest base.
const uint8_t* GuestLevel(const TextureFetch& fetch, size_t& bytes) {
  if (GuestBase() == nullptr) return nullptr;
  const uint32_t physical = fetch.physicalAddress();
  // Relies on an address no higher than the top, as the subtraction is unsigned. An address of
  // 0x1F000000 leaves 0x1000000 bytes.
  bytes = kPhysicalTop - physical;
  return GuestPointer(PhysicalOffset(physical));
}

std::string PathText(const fs::path& path) { return path.generic_string(); }

}  // namespace

uint64_t TextureCaptureKey(const TextureFetch& fetch, bool cube) {
  const uint64_t width = fetch.widthMinusOne() + 1;
  const uint64_t height = fetch.heightMinusOne() + 1;
  const uint64_t page = fetch.words[1] >> 12;
  const uint64_t format = FoldTextureFormat(fetch.format());
  // The cube flag sits in a bit of its own, so a cube map and a 2D texture at the same place are
  // both recorded. Pitch, tiling and swizzle are not part of the key: fetches that differ only in
  // those count as one texture, and the first is the one written.
  return (uint64_t{cube} << 62) | ((width << 4) ^ ((page << 36) | (format << 16)) ^ height);
}

std::string CaptureFileName(std::string_view text) {
  std::string name(text);
  for (char& c : name) {
    // Separators, colons, spaces and non-ASCII bytes turn into underscores, so a/b:c.png becomes
    // a_b_c.png and stays a single path component.
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-' || c == '.';
    if (!kept) c = '_';
  }
  if (name.empty() || name.find("..") != std::string::npos || name == ".") return {};
  // Windows opens a device for these names, whatever their extension.
  std::string device = name.substr(0, name.find('.'));
  // Upper-casing by hand does not depend on the locale; nul.txt is compared as NUL.
  for (char& c : device) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  static const char* const kDevices[] = {"CON", "PRN", "AUX", "NUL"};
  for (const char* reserved : kDevices)
    if (device == reserved) return {};
  // COM1 to COM9 and LPT1 to LPT9 are refused, with or without an extension; COM10 has five
  // characters and passes.
  if (device.size() == 4 && (device.rfind("COM", 0) == 0 || device.rfind("LPT", 0) == 0) &&
      device[3] >= '1' && device[3] <= '9')
    return {};
  return name;
}

std::optional<fs::path> CaptureFilePath(const fs::path& folder, std::string_view text) {
  const std::string name = CaptureFileName(text);
  if (name.empty()) return std::nullopt;
  fs::path path = folder / name;
  // The name is one plain component, so this holds; kept as the last word on where files go.
  if (path.filename() != name || path.has_root_name() != folder.has_root_name())
    return std::nullopt;
  return path;
}

std::string CaptureStem(const TextureFetch& fetch) {
  char stem[96];
  // A 1280x720 fetch at 0x1A2B3000 gives 1A2B3000_, the format's name and _1280x720. The frame is
  // not part of it, so a later frame's picture with the same stem replaces the earlier one.
  std::snprintf(stem, sizeof stem, "%08X_%s_%ux%u", fetch.baseAddress(), FormatName(fetch),
                fetch.widthMinusOne() + 1, fetch.heightMinusOne() + 1);
  return stem;
}

TextureCapture::TextureCapture(fs::path folder) : folder_(std::move(folder)) {}

bool TextureCapture::Start(uint64_t frame) {
  frame_ = frame;
  // Marked as started and inactive before the first thing that can fail: after an error the rest
  // of this frame's calls find the frame already begun and do not try, or log, the set-up again
  // for each texture.
  started_ = true;
  active_ = false;
  seen_.clear();
  if (index_.is_open()) index_.close();
  index_.clear();

  std::error_code error;
  const fs::path images = folder_ / "tex";
  fs::create_directories(images, error);
  if (error) {
    LogPrintf("capture: cannot make %s (%s): frame %llu is not captured",
              PathText(images).c_str(), error.message().c_str(),
              static_cast<unsigned long long>(frame));
    return false;
  }
  const fs::path memory = folder_ / "mem";
  // Raw files of the previous capture go away here, while pictures in tex are kept. A folder that
  // does not exist is not an error for remove_all.
  fs::remove_all(memory, error);
  if (error) {
    LogPrintf("capture: cannot empty %s (%s): frame %llu is not captured",
              PathText(memory).c_str(), error.message().c_str(),
              static_cast<unsigned long long>(frame));
    return false;
  }
  const fs::path indexPath = folder_ / "textures.txt";
  index_.open(indexPath, std::ios::out | std::ios::trunc | std::ios::binary);
  if (index_.is_open()) {
    index_ << "frame " << frame
           << " (draw numbers are those of the 'draw #N' lines in out/play.log)\n"
           << "draw slot address format size pitch tiled swizzle: status [image]\n";
    index_.flush();
  }
  if (!index_.is_open() || !index_.good()) {
    LogPrintf("capture: cannot write %s: frame %llu is not captured",
              PathText(indexPath).c_str(), static_cast<unsigned long long>(frame));
    index_.close();
    return false;
  }
  active_ = true;
  return true;
}

std::string TextureCapture::WriteImage(const TextureFetch& fetch, const std::string& stem) {
  if (fetch.dimension() != kTexture2D) return {};
  if (!IsDecodableFormat(FoldTextureFormat(fetch.format()))) return {};
  size_t bytes = 0;
  const uint8_t* source = GuestLevel(fetch, bytes);
  if (source == nullptr) return {};
  const uint32_t width = fetch.widthMinusOne() + 1, height = fetch.heightMinusOne() + 1;
  // Checked before the buffer is sized, which bounds it to 4096 x 4096 x 4 bytes, or 64 MiB.
  if (width > kMostDecodedSide || height > kMostDecodedSide) return {};
  // Sized here, so the decode's own assign allocates nothing inside the guarded read.
  std::vector<uint8_t> pixels(size_t{width} * height * 4);
  DecodeJob job{&fetch, source, bytes, &pixels, CurrentTextureSwitches(), false};
  const bool read = GuardedRead(
      [](void* context) {
        auto* j = static_cast<DecodeJob*>(context);
        j->decoded = DecodeTextureAt(*j->fetch, j->source, j->bytes, *j->pixels, j->switches);
      },
      &job);
  if (!read) {
    LogPrintf("capture: %08X %s %ux%u: guest memory unreadable, no picture", fetch.baseAddress(),
              FormatName(fetch), width, height);
    return {};
  }
  // A texture the decoder refuses is left without a picture and without a log line here.
  if (!job.decoded || pixels.size() < size_t{width} * height * 4) return {};
  const std::optional<fs::path> path = CaptureFilePath(folder_ / "tex", stem + ".png");
  if (!path) return {};
  if (!WritePng(*path, width, height, pixels.data())) {
    LogPrintf("capture: cannot write %s", PathText(*path).c_str());
    return {};
  }
  return PathText(*path);
}

void TextureCapture::WriteMemory(const TextureFetch& fetch, const std::string& stem) {
  // Neither the dimension nor the decodable format is checked here, so a texture that gets no
  // picture can still leave its raw bytes.
  const uint64_t size = TextureByteSize(fetch, CurrentTextureSwitches());
  if (size == 0) return;
  size_t readable = 0;
  const uint8_t* source = GuestLevel(fetch, readable);
  if (source == nullptr) return;
  // The smallest of three bounds: a 32 MiB texture is cut to 16 MiB, and one that starts 64 KiB
  // below the physical top yields no more than 64 KiB.
  const size_t bytes = static_cast<size_t>(std::min<uint64_t>({size, kMostMemoryBytes, readable}));
  const fs::path memory = folder_ / "mem";
  const std::optional<fs::path> path = CaptureFilePath(memory, stem + ".bin");
  if (!path) return;
  std::error_code error;
  fs::create_directories(memory, error);
  if (error) {
    LogPrintf("capture: cannot make %s (%s)", PathText(memory).c_str(), error.message().c_str());
    return;
  }
  // Copied to memory first, so an unreadable page is found before a file is created.
  std::vector<uint8_t> copy(bytes);
  CopyJob job{copy.data(), source, bytes};
  const bool read = GuardedRead(
      [](void* context) {
        auto* j = static_cast<CopyJob*>(context);
        std::memcpy(j->destination, j->source, j->bytes);
      },
      &job);
  if (!read) {
    LogPrintf("capture: %08X %s: guest memory unreadable, no raw file", fetch.baseAddress(),
              FormatName(fetch));
    return;
  }
  std::ofstream out(*path, std::ios::out | std::ios::trunc | std::ios::binary);
  if (out.is_open()) out.write(reinterpret_cast<const char*>(copy.data()),
                               static_cast<std::streamsize>(copy.size()));
  // Closing writes out what is still buffered, so a full disk shows in good(). A failed open also
  // leaves good() false, and whatever was written is then removed.
  if (out.is_open()) out.close();
  if (!out.good()) {
    LogPrintf("capture: cannot write %s", PathText(*path).c_str());
    fs::remove(*path, error);
  }
}

void TextureCapture::Capture(const TextureCaptureSlot& in) {
  const TextureFetch& fetch = in.fetch;
  if (!started_ || in.frame != frame_) Start(in.frame);

  const char* name = FormatName(fetch);
  const uint32_t width = fetch.widthMinusOne() + 1, height = fetch.heightMinusOne() + 1;
  // Comes before the active and seen tests, so an unbound slot is logged on each call, even when
  // the frame's files could not be set up.
  if (!in.cube && !in.bound)
    LogPrintf("    texture t%u %08X %s %ux%u is not bound: the draw samples white (%s)", in.slot,
              fetch.baseAddress(), name, width, height, Reason(in.reason));
  if (!active_) return;
  if (!seen_.insert(TextureCaptureKey(fetch, in.cube)).second) return;

  const bool resolved = in.bound && in.resolvedImage && !StartsWithBlockName(name);
  char status[kStatusChars];
  if (!in.bound)
    std::snprintf(status, sizeof status, "WHITE FALLBACK: %s", Reason(in.reason));
  else if (resolved)
    std::snprintf(status, sizeof status, "a resolved render target (out/res)");
  else
    std::snprintf(status, sizeof status, "bound%s, bindless %u",
                  in.native ? " (compressed on the GPU)" : "", in.descriptor);

  const char* prefix = in.cube ? "(cube map) " : "";
  std::string image;
  // A resolved image is a GPU copy, so guest memory need not hold what the draw sampled; neither a
  // picture nor a raw file is made for it.
  if (!in.cube && !resolved && fetch.fetchType() == kFetchConstantTexture) {
    // Names come from the fetch (hex address, the format table's name, decimal sizes) and pass
    // CaptureFileName all the same.
    const std::string stem = CaptureStem(fetch);
    image = WriteImage(fetch, stem);
    WriteMemory(fetch, stem);
  }

  char line[512];
  // The pitch field is printed times 32, so a field of 40 reads as pitch 1280.
  std::snprintf(line, sizeof line, "%u t%u %08X %s %ux%u pitch %u %s sw%03X: %s %s%s\n",
                in.drawNumber, in.slot, fetch.baseAddress(), name, width, height,
                fetch.pitch() * 32, fetch.tiled() ? "tiled" : "linear", fetch.swizzle(), status,
                prefix, image.c_str());
  index_ << line;
  index_.flush();
}

void CaptureTextures(const TextureFetch& fetch, uint32_t slot, bool cube, bool bound,
                     uint32_t descriptor, uint8_t swizzleInShader, const char* failure) {
  static std::mutex lock;
  static TextureCapture capture("out/capture");
  TextureCaptureSlot in;
  in.frame = DrawTraceFrame();
  in.drawNumber = FrameDrawCount().load(std::memory_order_relaxed);
  in.fetch = fetch;
  in.slot = slot;
  in.cube = cube;
  in.bound = bound;
  in.descriptor = descriptor;
  in.native = swizzleInShader != 0;
  in.reason = failure;
  // Looked up before the capture's lock, which stays a leaf: ResolvedImageLock is never taken
  // under it.
  in.resolvedImage = bound && FetchResolvedImage(fetch).has_value();
  // Held across the file writes, since all callers share one index stream, one seen set and one
  // current frame.
  std::lock_guard<std::mutex> hold(lock);
  capture.Capture(in);
}

}  // namespace quab2gpu
