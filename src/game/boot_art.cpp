/*
 * Decodes one frame of the opening movie and keeps it as the process's boot picture. The exported
 * function calls DecodeBootArt, which under the cache lock finds the movie and calls
 * DecodeMovieFrame; that opens a source reader, works out size and pitch, seeks, and lets
 * TakeBootFrame pull samples through the BootFrameReader interface. RGB32 rows are copied, while
 * NV12 and YUY2 go through ConvertYuvFrame. COM and Media Foundation must be up before the reader
 * is made, and a sample must be unlocked and released before the reader goes.
 */
#include "game/boot_art.h"

#include <windows.h>
#include <mfapi.h>
#include <mfidl.h>
#include <mfreadwrite.h>

#include <cstring>
#include <mutex>

#include "common/log.h"
#include "game/boot_movie.h"

namespace quab2gpu {
namespace {

// Time stamps count 100 ns units. A seek may land on an earlier key frame, so samples are read on
// until one reaches kFirstTaken, which also admits a frame stamped up to 20 ms before the seek
// target.
constexpr int64_t kSeekTo = 160000000;     // 16.0 s
constexpr int64_t kFirstTaken = 159800000;  // 15.98 s
constexpr int kMaxReads = 600;
constexpr uint32_t kMaxSide = 16384;

// Empty pixels mean no picture yet. Once filled the vector is not touched again, so pointers into
// it stay good after the lock is released.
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
  // The reader is borrowed, not released here, and must outlive this object.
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
    // Gives the bytes once per sample: a buffer still held from an earlier call makes this false
    // until Next drops it.
    if (sample_ == nullptr || buffer_ != nullptr || planar_ != nullptr) return false;
    if (want2d_ && LockPlanar(bytes, length)) return true;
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

  uint32_t BufferPitch() override { return pitch2d_; }

  // The frame's own row pitch from a one-buffer sample's 2D buffer, for the YUV formats (whose
  // contiguous form would not say it).
  void UseBufferPitch() { want2d_ = true; }

 private:
  // Locks the sample's single buffer as a 2D buffer that gives its length and a positive pitch;
  // false (nothing kept locked) otherwise.
  bool LockPlanar(const uint8_t** bytes, size_t* length) {
    DWORD count = 0;
    if (FAILED(sample_->GetBufferCount(&count)) || count != 1) return false;
    IMFMediaBuffer* only = nullptr;
    if (FAILED(sample_->GetBufferByIndex(0, &only))) return false;
    const HRESULT asked =
        only->QueryInterface(__uuidof(IMF2DBuffer2), reinterpret_cast<void**>(&planar_));
    Release(only);
    if (FAILED(asked) || planar_ == nullptr) {
      planar_ = nullptr;
      return false;
    }
    BYTE* scanline0 = nullptr;
    LONG pitch = 0;
    BYTE* start = nullptr;
    DWORD total = 0;
    if (FAILED(planar_->Lock2DSize(MF2DBuffer_LockFlags_Read, &scanline0, &pitch, &start,
                                   &total))) {
      Release(planar_);
      return false;
    }
    // Rows must run forward from the buffer's start and lie inside it.
    if (pitch <= 0 || scanline0 < start || scanline0 - start > static_cast<ptrdiff_t>(total)) {
      planar_->Unlock2D();
      Release(planar_);
      return false;
    }
    // The length counts from the first row, not the buffer's start: 64 bytes of lead in a total of
    // 1000 leave 936.
    locked2d_ = true;
    pitch2d_ = static_cast<uint32_t>(pitch);
    *bytes = scanline0;
    *length = total - static_cast<size_t>(scanline0 - start);
    return true;
  }

  // Unlocks before releasing, since the unlock calls need the interfaces; pitch2d_ returns to 0 so
  // a later contiguous buffer does not inherit it.
  void Drop() {
    if (locked_) buffer_->Unlock();
    locked_ = false;
    if (locked2d_) planar_->Unlock2D();
    locked2d_ = false;
    pitch2d_ = 0;
    Release(planar_);
    Release(buffer_);
    Release(sample_);
  }

  IMFSourceReader* reader_;
  IMFSample* sample_ = nullptr;
  IMFMediaBuffer* buffer_ = nullptr;
  bool locked_ = false;
  IMF2DBuffer2* planar_ = nullptr;
  bool locked2d_ = false;
  uint32_t pitch2d_ = 0;
  bool want2d_ = false;
};

// COM for the calling thread as multithreaded while the reader lives; undone only when this
// call did it.
class ComScope {
 public:
  // S_FALSE, meaning COM is already up in this mode, counts as success and needs its own
  // CoUninitialize. A thread already in another mode gets a failure, and its COM is left alone.
  ComScope() : initialised_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {}
  ~ComScope() {
    if (initialised_) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  bool initialised_;
};

// Asks the reader for `subtype` video from its first video stream.
bool AskForOutput(IMFSourceReader* reader, const GUID& subtype) {
  IMFMediaType* type = nullptr;
  const bool accepted = SUCCEEDED(MFCreateMediaType(&type)) &&
                        SUCCEEDED(type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video)) &&
                        SUCCEEDED(type->SetGUID(MF_MT_SUBTYPE, subtype)) &&
                        SUCCEEDED(reader->SetCurrentMediaType(
                            static_cast<DWORD>(MF_SOURCE_READER_FIRST_VIDEO_STREAM), nullptr, type));
  Release(type);
  return accepted;
}

// RGB32 first; a reader that gives none (Wine's, for one) is asked for NV12, then YUY2, which
// are converted here.
IMFSourceReader* OpenVideoReader(const std::filesystem::path& movie, BootFrameFormat* format) {
  IMFAttributes* attributes = nullptr;
  if (FAILED(MFCreateAttributes(&attributes, 1))) return nullptr;
  attributes->SetUINT32(MF_SOURCE_READER_ENABLE_VIDEO_PROCESSING, 1);
  IMFSourceReader* reader = nullptr;
  const HRESULT hr = MFCreateSourceReaderFromURL(movie.c_str(), attributes, &reader);
  Release(attributes);
  if (FAILED(hr)) return nullptr;
  // All streams go off first, then the first video stream on: the other order would switch it off
  // again. No audio is decoded this way.
  reader->SetStreamSelection(static_cast<DWORD>(MF_SOURCE_READER_ALL_STREAMS), FALSE);
  reader->SetStreamSelection(static_cast<DWORD>(MF_SOURCE_READER_FIRST_VIDEO_STREAM), TRUE);
  if (AskForOutput(reader, MFVideoFormat_RGB32)) {
    *format = BootFrameFormat::kRgb32;
  } else if (AskForOutput(reader, MFVideoFormat_NV12)) {
    LogPrintf("boot art: the reader gives no RGB32; converting NV12");
    *format = BootFrameFormat::kNv12;
  } else if (AskForOutput(reader, MFVideoFormat_YUY2)) {
    LogPrintf("boot art: the reader gives no RGB32; converting YUY2");
    *format = BootFrameFormat::kYuy2;
  } else {
    Release(reader);
  }
  return reader;
}

uint8_t Clamp255(int value) {
  return static_cast<uint8_t>(value < 0 ? 0 : (value > 255 ? 255 : value));
}

// One pixel from BT.601 limited-range Y, U, V in the usual 8-bit integer form.
void PutYuv(uint8_t* out, int y, int u, int v) {
  // The 128 rounds the shift by 8. Y 16 with U and V at 128 gives 128 >> 8 = 0, black; Y 235 gives
  // 65390 >> 8 = 255, white.
  const int c = 298 * (y - 16) + 128;
  const int d = u - 128;
  const int e = v - 128;
  out[0] = Clamp255((c + 516 * d) >> 8);
  out[1] = Clamp255((c - 100 * d - 208 * e) >> 8);
  out[2] = Clamp255((c + 409 * e) >> 8);
  out[3] = 255;
}

}  // namespace

BootFramePitch PitchFromStride(bool hasStride, int32_t stride, uint32_t width) {
  const uint64_t row = uint64_t{width} * 4;
  if (!hasStride || stride == 0) return {static_cast<uint32_t>(row), false};
  // Negated in 64 bits, as the lowest int32_t has no positive counterpart. A stride of -2560 gives
  // 2560 bytes, bottom-up.
  const uint64_t magnitude = stride < 0 ? uint64_t{0} - static_cast<int64_t>(stride)
                                        : static_cast<uint64_t>(stride);
  return {static_cast<uint32_t>(magnitude), stride < 0};
}

bool ConvertYuvFrame(BootFrameFormat format, const uint8_t* bytes, size_t length,
                     uint32_t width, uint32_t height, uint32_t pitch,
                     std::vector<uint8_t>* pixels) {
  if (format == BootFrameFormat::kRgb32 || bytes == nullptr) return false;
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) return false;
  const bool nv12 = format == BootFrameFormat::kNv12;
  // An odd width still reads a whole chroma pair: width 5 counts as 6, so rows need 6 bytes in
  // NV12 and 12 in YUY2.
  const uint64_t evenWidth = (uint64_t{width} + 1) & ~uint64_t{1};
  // The widest row read: NV12's chroma row (a U, V pair for every two pixels), YUY2's four bytes
  // for every two pixels.
  const uint64_t rowBytes = nv12 ? evenWidth : evenWidth * 2;
  const uint64_t chromaRows = nv12 ? (uint64_t{height} + 1) / 2 : 0;
  const uint64_t size = length;
  // An odd-height NV12 frame may keep its chroma plane at an even row.
  const bool evenLuma = nv12 && (height & 1) != 0;
  uint64_t lumaRows = height;
  uint64_t rowPitch = pitch;
  if (rowPitch == 0) {
    rowPitch = rowBytes;
    // The layout with the extra luma row is tried first. At 4 x 3 with 2 chroma rows, 24 bytes
    // divide into 6 rows of 4, so chroma starts at row 4; 20 bytes do not, and give 5 rows of 4
    // with chroma at row 3.
    for (const uint64_t rows : {evenLuma ? uint64_t{height} + 1 : uint64_t{0},
                                uint64_t{height}}) {
      if (rows == 0) continue;
      const uint64_t planeRows = rows + chromaRows;
      if (size % planeRows == 0 && size / planeRows >= rowBytes) {
        rowPitch = size / planeRows;
        lumaRows = rows;
        break;
      }
    }
  } else if (evenLuma && size >= rowPitch * (height + chromaRows) + rowBytes) {
    // With the pitch known, room for one more row decides: height 3 with pitch and row bytes of 4
    // needs 4 * 5 + 4 = 24 bytes.
    lumaRows = uint64_t{height} + 1;
  }
  if (rowPitch < rowBytes) return false;
  // The last row needs only the bytes it reads, not its padding.
  const uint64_t needed = nv12 ? rowPitch * (lumaRows + chromaRows - 1) + rowBytes
                               : rowPitch * (height - 1) + rowBytes;
  if (size < needed) return false;
  // Resized only after the checks above, which leaves the caller's pixels untouched on failure.
  pixels->resize(size_t{width} * height * 4);
  uint8_t* out = pixels->data();
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* row = bytes + y * rowPitch;
    if (nv12) {
      // Luma rows 0 and 1 share chroma row 0, and columns 0 and 1 its first U, V pair.
      const uint8_t* chroma = bytes + (lumaRows + y / 2) * rowPitch;
      for (uint32_t x = 0; x < width; ++x, out += 4) {
        const uint8_t* uv = chroma + (x & ~1u);
        PutYuv(out, row[x], uv[0], uv[1]);
      }
    } else {
      for (uint32_t x = 0; x < width; ++x, out += 4) {
        const uint8_t* pair = row + size_t{x / 2} * 4;
        // Pixel 3 uses the group at byte 4: Y at its byte 2, U and V shared with pixel 2.
        PutYuv(out, pair[(x & 1) * 2], pair[1], pair[3]);
      }
    }
  }
  return true;
}

bool TakeBootFrame(BootFrameReader& reader, uint32_t width, uint32_t height,
                   BootFramePitch pitch, std::vector<uint8_t>* pixels, BootFrameFormat format) {
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) return false;
  const bool rgb = format == BootFrameFormat::kRgb32;
  const size_t row = size_t{width} * 4;
  // A pitch below a row's bytes would read the last row past the buffer's checked length.
  if (rgb && pitch.bytes < row) return false;
  const size_t needed = size_t{pitch.bytes} * height;
  // A sample that is early, cannot be locked or is too short costs one read and the loop goes on;
  // a failed Next ends the search.
  for (int reads = 0; reads < kMaxReads; ++reads) {
    int64_t time = 0;
    if (!reader.Next(&time)) return false;
    if (time < kFirstTaken) continue;
    const uint8_t* bytes = nullptr;
    size_t length = 0;
    if (!reader.Bytes(&bytes, &length)) continue;
    if (!rgb) {
      // Asked after Bytes, because locking the 2D buffer is what sets the pitch.
      const uint32_t own = reader.BufferPitch();
      std::vector<uint8_t> converted;
      if (!ConvertYuvFrame(format, bytes, length, width, height, own != 0 ? own : pitch.bytes,
                           &converted)) {
        continue;
      }
      *pixels = std::move(converted);
      return true;
    }
    if (length < needed) continue;
    pixels->resize(row * height);
    for (uint32_t y = 0; y < height; ++y) {
      // Bottom-up frames are flipped: at height 480, output row 0 comes from input row 479.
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
  // The static runs MFStartup once even with several first callers; a failure is kept and not
  // retried.
  static const bool started = SUCCEEDED(MFStartup(0x20070, 1 /* MFSTARTUP_LITE */));
  return started;
}

bool DecodeMovieFrame(const std::filesystem::path& movie, std::vector<uint8_t>* pixels,
                      uint32_t* width, uint32_t* height) {
  // Declared first so COM is undone last, after the reader is released.
  ComScope com;
  if (!StartMediaFoundation()) return false;
  BootFrameFormat format = BootFrameFormat::kRgb32;
  IMFSourceReader* reader = OpenVideoReader(movie, &format);
  if (reader == nullptr) return false;
  // These stay 0 when the type or its frame size cannot be read, and TakeBootFrame then refuses
  // them.
  uint32_t w = 0, h = 0;
  BootFramePitch pitch{0, false};
  IMFMediaType* current = nullptr;
  if (SUCCEEDED(reader->GetCurrentMediaType(
          static_cast<DWORD>(MF_SOURCE_READER_FIRST_VIDEO_STREAM), &current))) {
    UINT64 size = 0;
    if (SUCCEEDED(current->GetUINT64(MF_MT_FRAME_SIZE, &size))) {
      // The attribute packs width in the high half and height in the low: 1280 x 720 is
      // 0x500000002D0.
      w = static_cast<uint32_t>(size >> 32);
      h = static_cast<uint32_t>(size);
    }
    UINT32 stride = 0;
    const bool hasStride = SUCCEEDED(current->GetUINT32(MF_MT_DEFAULT_STRIDE, &stride));
    if (format == BootFrameFormat::kRgb32) {
      pitch = PitchFromStride(hasStride, static_cast<int32_t>(stride), w);
    } else if (hasStride && static_cast<int32_t>(stride) > 0) {
      pitch = {stride, false};  // the luma rows' pitch; without it the samples' length tells
    }
    Release(current);
  }
  PROPVARIANT position;
  PropVariantInit(&position);
  position.vt = VT_I8;
  position.hVal.QuadPart = kSeekTo;
  reader->SetCurrentPosition(GUID_NULL, position);
  bool taken = false;
  {
    // The inner block destroys frames, with its sample and locks, before the reader it borrows is
    // released.
    MediaFoundationFrames frames(reader);
    if (format != BootFrameFormat::kRgb32) frames.UseBufferPitch();
    taken = TakeBootFrame(frames, w, h, pitch, pixels, format);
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
  // Held through the whole decode, so threads arriving meanwhile wait and get the same picture
  // instead of decoding again.
  std::lock_guard<std::mutex> hold(art.lock);
  if (art.pixels.empty()) {
    const std::filesystem::path movie = LocateBootMovie();
    // An empty path is not remembered, so a movie found later still gets its try; lastTried is set
    // before decoding so a failure is not repeated for the same path.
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
  // The const is cast away below for the exported signature; callers share one buffer, so a write
  // through the pointer would change the picture for later calls.
  if (!quab2gpu::DecodeBootArt(&bytes, &w, &h)) return false;
  *pixels = const_cast<uint8_t*>(bytes);
  *width = w;
  *height = h;
  return true;
}
