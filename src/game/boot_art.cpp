#include "game/boot_art.h"

#include <windows.h>
#include <mfapi.h>
#include <mfidl.h>
#include <mfreadwrite.h>

#include <cstring>
#include <mutex>

#include "game/boot_movie.h"

namespace quab2gpu {
namespace {

constexpr int64_t kSeekTo = 160000000;     // 16.0 s
constexpr int64_t kFirstTaken = 159800000;  // 15.98 s
constexpr int kMaxReads = 600;
constexpr uint32_t kMaxSide = 16384;

struct BootArtCache {
  std::mutex lock;  // the picture lock: taken before the movie-path lock
  std::vector<uint8_t> pixels;
  int32_t width = 0;
  int32_t height = 0;
  std::filesystem::path lastTried;
};
BootArtCache& Art() {
  static BootArtCache cache;
  return cache;
}

template <typename T>
void Release(T*& object) {
  if (object != nullptr) object->Release();
  object = nullptr;
}

// The source reader's video samples; releases the sample and its locked buffer at each step.
class MediaFoundationFrames final : public BootFrameReader {
 public:
  explicit MediaFoundationFrames(IMFSourceReader* reader) : reader_(reader) {}
  ~MediaFoundationFrames() override { Drop(); }

  bool Next(int64_t* time100ns) override {
    Drop();
    DWORD flags = 0;
    LONGLONG time = 0;
    const HRESULT hr = reader_->ReadSample(static_cast<DWORD>(MF_SOURCE_READER_FIRST_VIDEO_STREAM),
                                           0, nullptr, &flags, &time, &sample_);
    if (FAILED(hr) || (flags & MF_SOURCE_READERF_ENDOFSTREAM) != 0) return false;
    // A read without a sample (a gap in the stream) counts as one below the time wanted.
    *time100ns = sample_ != nullptr ? time : INT64_MIN;
    return true;
  }

  bool Bytes(const uint8_t** bytes, size_t* length) override {
    if (sample_ == nullptr || buffer_ != nullptr) return false;
    if (FAILED(sample_->ConvertToContiguousBuffer(&buffer_))) return false;
    BYTE* data = nullptr;
    DWORD current = 0;
    if (FAILED(buffer_->Lock(&data, nullptr, &current))) {
      Release(buffer_);
      return false;
    }
    locked_ = true;
    *bytes = data;
    *length = current;
    return true;
  }

 private:
  void Drop() {
    if (locked_) buffer_->Unlock();
    locked_ = false;
    Release(buffer_);
    Release(sample_);
  }

  IMFSourceReader* reader_;
  IMFSample* sample_ = nullptr;
  IMFMediaBuffer* buffer_ = nullptr;
  bool locked_ = false;
};

// COM for the calling thread as multithreaded while the reader lives; undone only when this
// call did it.
class ComScope {
 public:
  ComScope() : initialised_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {}
  ~ComScope() {
    if (initialised_) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  bool initialised_;
};

IMFSourceReader* OpenVideoReader(const std::filesystem::path& movie) {
  IMFAttributes* attributes = nullptr;
  if (FAILED(MFCreateAttributes(&attributes, 1))) return nullptr;
  attributes->SetUINT32(MF_SOURCE_READER_ENABLE_VIDEO_PROCESSING, 1);
  IMFSourceReader* reader = nullptr;
  const HRESULT hr = MFCreateSourceReaderFromURL(movie.c_str(), attributes, &reader);
  Release(attributes);
  if (FAILED(hr)) return nullptr;
  reader->SetStreamSelection(static_cast<DWORD>(MF_SOURCE_READER_ALL_STREAMS), FALSE);
  reader->SetStreamSelection(static_cast<DWORD>(MF_SOURCE_READER_FIRST_VIDEO_STREAM), TRUE);
  IMFMediaType* type = nullptr;
  bool accepted = SUCCEEDED(MFCreateMediaType(&type)) &&
                  SUCCEEDED(type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video)) &&
                  SUCCEEDED(type->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_RGB32)) &&
                  SUCCEEDED(reader->SetCurrentMediaType(
                      static_cast<DWORD>(MF_SOURCE_READER_FIRST_VIDEO_STREAM), nullptr, type));
  Release(type);
  if (!accepted) Release(reader);
  return reader;
}

}  // namespace

BootFramePitch PitchFromStride(bool hasStride, int32_t stride, uint32_t width) {
  const uint64_t row = uint64_t{width} * 4;
  if (!hasStride || stride == 0) return {static_cast<uint32_t>(row), false};
  const uint64_t magnitude = stride < 0 ? uint64_t{0} - static_cast<int64_t>(stride)
                                        : static_cast<uint64_t>(stride);
  return {static_cast<uint32_t>(magnitude), stride < 0};
}

bool TakeBootFrame(BootFrameReader& reader, uint32_t width, uint32_t height,
                   BootFramePitch pitch, std::vector<uint8_t>* pixels) {
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) return false;
  const size_t row = size_t{width} * 4;
  // A pitch below a row's bytes would read the last row past the buffer's checked length.
  if (pitch.bytes < row) return false;
  const size_t needed = size_t{pitch.bytes} * height;
  for (int reads = 0; reads < kMaxReads; ++reads) {
    int64_t time = 0;
    if (!reader.Next(&time)) return false;
    if (time < kFirstTaken) continue;
    const uint8_t* bytes = nullptr;
    size_t length = 0;
    if (!reader.Bytes(&bytes, &length) || length < needed) continue;
    pixels->resize(row * height);
    for (uint32_t y = 0; y < height; ++y) {
      const uint32_t from = pitch.bottomUp ? height - 1 - y : y;
      const uint8_t* in = bytes + size_t{from} * pitch.bytes;
      uint8_t* out = pixels->data() + size_t{y} * row;
      for (uint32_t x = 0; x < width; ++x) {
        std::memcpy(out + x * 4, in + x * 4, 3);
        out[x * 4 + 3] = 255;
      }
    }
    return true;
  }
  return false;
}

bool StartMediaFoundation() {
  static const bool started = SUCCEEDED(MFStartup(0x20070, 1 /* MFSTARTUP_LITE */));
  return started;
}

bool DecodeMovieFrame(const std::filesystem::path& movie, std::vector<uint8_t>* pixels,
                      uint32_t* width, uint32_t* height) {
  ComScope com;
  if (!StartMediaFoundation()) return false;
  IMFSourceReader* reader = OpenVideoReader(movie);
  if (reader == nullptr) return false;
  uint32_t w = 0, h = 0;
  BootFramePitch pitch{0, false};
  IMFMediaType* current = nullptr;
  if (SUCCEEDED(reader->GetCurrentMediaType(
          static_cast<DWORD>(MF_SOURCE_READER_FIRST_VIDEO_STREAM), &current))) {
    UINT64 size = 0;
    if (SUCCEEDED(current->GetUINT64(MF_MT_FRAME_SIZE, &size))) {
      w = static_cast<uint32_t>(size >> 32);
      h = static_cast<uint32_t>(size);
    }
    UINT32 stride = 0;
    const bool hasStride = SUCCEEDED(current->GetUINT32(MF_MT_DEFAULT_STRIDE, &stride));
    pitch = PitchFromStride(hasStride, static_cast<int32_t>(stride), w);
    Release(current);
  }
  PROPVARIANT position;
  PropVariantInit(&position);
  position.vt = VT_I8;
  position.hVal.QuadPart = kSeekTo;
  reader->SetCurrentPosition(GUID_NULL, position);
  bool taken = false;
  {
    MediaFoundationFrames frames(reader);
    taken = TakeBootFrame(frames, w, h, pitch, pixels);
  }
  Release(reader);
  if (taken) {
    *width = w;
    *height = h;
  }
  return taken;
}

bool DecodeBootArt(const uint8_t** pixels, int32_t* width, int32_t* height) {
  BootArtCache& art = Art();
  std::lock_guard<std::mutex> hold(art.lock);
  if (art.pixels.empty()) {
    const std::filesystem::path movie = LocateBootMovie();
    if (!movie.empty() && movie != art.lastTried) {
      art.lastTried = movie;
      std::vector<uint8_t> decoded;
      uint32_t w = 0, h = 0;
      if (DecodeMovieFrame(movie, &decoded, &w, &h)) {
        art.pixels = std::move(decoded);
        art.width = static_cast<int32_t>(w);
        art.height = static_cast<int32_t>(h);
      }
    }
  }
  if (art.pixels.empty()) return false;
  *pixels = art.pixels.data();
  *width = art.width;
  *height = art.height;
  return true;
}

}  // namespace quab2gpu

bool tq5_movra_boot_art(uint8_t** pixels, int32_t* width, int32_t* height) {
  if (pixels == nullptr || width == nullptr || height == nullptr) return false;
  const uint8_t* bytes = nullptr;
  int32_t w = 0, h = 0;
  if (!quab2gpu::DecodeBootArt(&bytes, &w, &h)) return false;
  *pixels = const_cast<uint8_t*>(bytes);
  *width = w;
  *height = h;
  return true;
}
